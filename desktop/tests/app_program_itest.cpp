// The whole program under a private X server: it shows the embedded page in its main window, and
// a second launch with a deep link hands over to it and ends with exit code 0.
#include "desktop/app/run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/process/run_to_completion.h"
#include "common/process/spawn.h"
#include "testing/temp_folder.h"

namespace zarn::desktop {
namespace {

using namespace std::chrono_literals;
namespace process = common::process;

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

// Reads a binary PPM ("P6 w h 255" then RGB bytes).
std::optional<Image> read_ppm(const std::string& bytes)
{
    std::istringstream in(bytes);
    // Header fields, skipping the comment lines some writers add ("#xwdump").
    auto next_field = [&in](auto& value) {
        in >> std::ws;
        while (in.peek() == '#') {
            std::string comment;
            std::getline(in, comment);
            in >> std::ws;
        }
        return static_cast<bool>(in >> value);
    };
    std::string magic;
    int max_value = 0;
    Image image;
    if (!next_field(magic) || !next_field(image.width) || !next_field(image.height) || !next_field(max_value)
        || magic != "P6" || max_value != 255)
        return std::nullopt;
    in.get();
    image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
    in.read(reinterpret_cast<char*>(image.rgb.data()), static_cast<std::streamsize>(image.rgb.size()));
    if (in.gcount() != static_cast<std::streamsize>(image.rgb.size()))
        return std::nullopt;
    return image;
}

class AppProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (auto folder : { "home", "runtime", "data", "state" })
            std::filesystem::create_directories(temp_ / folder);
        std::filesystem::permissions(temp_ / "runtime", std::filesystem::perms::owner_all);
        display_ = ":" + std::to_string(90 + ::getpid() % 400);
        auto xvfb = process::spawn({ .program = "Xvfb",
            .arguments = { display_, "-screen", "0", "1600x1000x24", "-nolisten", "tcp" },
            .stdout_mode = process::Stdio::Null,
            .stderr_mode = process::Stdio::Null });
        ASSERT_TRUE(xvfb) << xvfb.error().message();
        xvfb_.emplace(std::move(*xvfb));
        std::this_thread::sleep_for(500ms);
    }

    process::SpawnOptions program(std::vector<std::string> arguments)
    {
        process::SpawnOptions options { .program = ZARN_EDGE_EXECUTABLE, .arguments = std::move(arguments) };
        options.environment_additions = {
            { "DISPLAY", display_ },
            { "HOME", (temp_ / "home").string() },
            { "XDG_RUNTIME_DIR", (temp_ / "runtime").string() },
            { "XDG_DATA_HOME", (temp_ / "data").string() },
            { "XDG_STATE_HOME", (temp_ / "state").string() },
            { "ZARN_LOG", "warn" },
        };
        options.stdout_mode = process::Stdio::Null;
        options.stderr_mode = process::Stdio::Null;
        return options;
    }

    std::optional<Image> screenshot()
    {
        auto shot = process::run_to_completion({ .program = "/bin/sh",
                                                   .arguments = { "-c", "xwd -root -silent -display \"$1\" | convert xwd:- ppm:-", "sh", display_ } },
            { .time_limit = 20s, .stdout_limit_bytes = 64 * 1024 * 1024, .stderr_limit_bytes = 4096 });
        if (!shot || !shot->status.success())
            return std::nullopt;
        return read_ppm(shot->stdout_bytes);
    }

    zarn::test::TempFolder temp_ { "zarn-program" };
    std::string display_;
    std::optional<process::Child> xvfb_;
};

TEST_F(AppProgram, ShowsTheEmbeddedPageAndTakesOverASecondLaunch)
{
    auto first = process::spawn(program({}));
    ASSERT_TRUE(first) << first.error().message();

    // The page is rendered when the window holds its light background and the brand's dark title.
    bool is_rendered = false;
    for (int attempt = 0; attempt < 40 && !is_rendered; ++attempt) {
        std::this_thread::sleep_for(500ms);
        auto running = first->try_wait();
        ASSERT_TRUE(running && !running->has_value()) << "the program ended early";
        auto image = screenshot();
        if (!image)
            continue;
        std::size_t light = 0;
        std::size_t dark_text = 0;
        for (std::size_t i = 0; i + 2 < image->rgb.size(); i += 3) {
            auto r = image->rgb[i], g = image->rgb[i + 1], b = image->rgb[i + 2];
            if (r > 235 && g > 235 && b > 235)
                ++light;
            else if (r < 140 && g < 110 && b > 90 && b > g)
                ++dark_text;
        }
        std::size_t pixels = image->rgb.size() / 3;
        is_rendered = light > pixels / 3 && dark_text > 50;
    }
    EXPECT_TRUE(is_rendered) << "no rendered page seen on the screen";

    auto second = process::run_to_completion(program({ "qzx-desktop://auth/callback?code=1" }), { .time_limit = 15s });
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->status.success()) << second->status.text();
    EXPECT_TRUE(first->try_wait().value_or(std::nullopt) == std::nullopt) << "the first instance must keep running";
}

}
}
