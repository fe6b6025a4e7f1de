/*
 * Runs the X programs that tests need as child processes and turns what they print or write into
 * values. A server comes first, since its display string is what the panel, window and screenshot
 * functions use to reach it, and it has to stay alive while they do. Window questions go through
 * run_text and are answered by searching xwininfo's text, while a screenshot passes through a PNG
 * file. Failures come back as an error string, an empty string or nullopt.
 */
#include "testing/x_display.h"

#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/process/run_to_completion.h"
#include "common/process/spawn.h"
#include "testing/temp_folder.h"

namespace zarn::test {

namespace {

using namespace std::chrono_literals;
namespace process = common::process;

// The first line a child prints, read within `limit`; empty when none came.
std::string first_line(int fd, std::chrono::milliseconds limit)
{
    std::string text;
    auto const deadline = std::chrono::steady_clock::now() + limit;
    // Polling in slices of at most 100 ms lets the deadline be checked even when the child stays
    // silent, and read is called only once poll has reported the descriptor ready.
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd ready { .fd = fd, .events = POLLIN, .revents = 0 };
        if (poll(&ready, 1, 100) <= 0)
            continue;
        char buffer[32];
        ssize_t const got = read(fd, buffer, sizeof buffer);
        // End of output means that no newline can follow, so the wait ends early instead of
        // lasting the whole limit.
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    // An unfinished line counts as none: "9" without its newline might be the start of "99".
    auto const end = text.find('\n');
    return end == std::string::npos ? std::string() : text.substr(0, end);
}

}

XServer::XServer(process::Child xvfb, std::string display)
    : xvfb_(std::move(xvfb))
    , display_(std::move(display))
{
}

std::expected<XServer, std::string> XServer::start(
    std::string const& screen, std::vector<std::string> const& more_arguments)
{
    // Descriptor 1 is the child's stdout, which is a pipe here, so the display number arrives
    // where first_line reads it.
    std::vector<std::string> arguments = { "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", screen };
    arguments.insert(arguments.end(), more_arguments.begin(), more_arguments.end());
    auto xvfb = process::spawn(process::SpawnOptions {
        .program = "Xvfb",
        .arguments = std::move(arguments),
        .stdin_mode = process::Stdio::Null,
        .stdout_mode = process::Stdio::Pipe,
        .stderr_mode = process::Stdio::Null,
    });
    if (!xvfb)
        return std::unexpected(xvfb.error().message());
    auto out = xvfb->take_stdout();
    std::string const number = first_line(out.get(), 10s);
    if (number.empty())
        return std::unexpected(std::string("Xvfb did not report its display"));
    return XServer(std::move(*xvfb), ":" + number);
}

std::expected<process::Child, std::string> start_tray_panel(
    std::string const& display, std::filesystem::path const& folder)
{
    // jwm without its file would read the system's configuration (menus, start-up programs) instead.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    auto const config = folder / "jwmrc";
    write_file(config, R"(<?xml version="1.0"?>
<JWM><Tray x="0" y="-1" height="32" autohide="off"><Dock/></Tray></JWM>
)");
    // The panel's tray selection exists once jwm runs. A suite running many X servers, sound servers
    // and browsers side by side on two loaded cores can take seconds to get there: wait by the clock.
    // A jwm that ends before its panel shows (seen rarely on a loaded machine) is started again, and
    // its own words are kept for the failure.
    auto const log = folder / "jwm.log";
    // One deadline covers all the attempts together; a restart does not get a fresh 30 s.
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    std::string ended;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // O_TRUNC empties the log for each attempt, so the text read after an exit comes from that
        // run alone.
        int const log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        auto jwm = process::spawn({ .program = "jwm",
            .arguments = { "-display", display, "-f", config.string() },
            .stdin_mode = process::Stdio::Null,
            .stdout_mode = process::Stdio::Null,
            .stderr_mode = log_fd >= 0 ? process::Stdio::Descriptor : process::Stdio::Null,
            .stderr_descriptor = log_fd });
        if (log_fd >= 0)
            ::close(log_fd);
        if (!jwm)
            return std::unexpected(jwm.error().message());
        do {
            // A failed xwininfo gives an empty string, which counts as "not there yet" and leads
            // to another try.
            if (run_text("xwininfo", { "-display", display, "-root", "-tree" }).find("\"JWM\"") != std::string::npos)
                return std::move(*jwm);
            // The outer test is for the call having worked, the inner one for the child having
            // ended; a jwm that still runs is polled again after 50 ms.
            if (auto status = jwm->try_wait(); status && *status) {
                ended = fmt::format("jwm ended ({}): {}", (*status)->text(), read_file(log));
                break;
            }
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < deadline);
        // The inner loop ends either on an exit or on the deadline; only an exit with time left
        // leads to another attempt.
        if (std::chrono::steady_clock::now() >= deadline)
            break;
    }
    return std::unexpected(ended.empty() ? std::string("jwm did not start within 30 s") : ended);
}

// A program that succeeds without printing looks the same as one that failed, so callers take an
// empty result as "nothing found".
std::string run_text(std::string program, std::vector<std::string> arguments)
{
    auto run = process::run_to_completion({ .program = std::move(program), .arguments = std::move(arguments) },
        { .time_limit = 10s, .stdout_limit_bytes = 4 * 1024 * 1024, .stderr_limit_bytes = 64 * 1024 });
    return run && run->status.success() ? run->stdout_bytes : std::string();
}

std::optional<Geometry> x_window_geometry(std::string const& display, std::string const& name)
{
    std::string const info = run_text("xwininfo", { "-display", display, "-name", name });
    if (info.empty())
        return std::nullopt;
    // The label goes into the pattern unescaped, so it must hold no regex metacharacters. The
    // match is case-sensitive, which keeps "Width" from matching xwininfo's "Border width" line. A
    // missing label gives -1, which for x and y is also a possible position.
    auto number = [&](std::string const& label) {
        std::smatch match;
        std::regex const pattern(label + R"(:\s+(-?\d+))");
        return std::regex_search(info, match, pattern) ? std::stoi(match[1]) : -1;
    };
    return Geometry {
        .x = number("Absolute upper-left X"),
        .y = number("Absolute upper-left Y"),
        .width = number("Width"),
        .height = number("Height"),
        .is_viewable = info.find("Map State: IsViewable") != std::string::npos,
    };
}

std::optional<Geometry> docked_window(std::string const& display, std::string const& window_class)
{
    std::istringstream lines(run_text("xwininfo", { "-display", display, "-root", "-tree" }));
    std::string const quoted = "\"" + window_class + "\"";
    // For a line ending in `("app" "app")  24x24+0+0  +600+450` the groups are 24, 24, 600 and
    // 450: the size, then the absolute position. The middle pair is relative to the parent and is
    // not captured.
    std::regex const place(R"(\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))");
    std::string line;
    while (std::getline(lines, line)) {
        // Instance and class must both equal `window_class`; a window listed as ("app" "App") is
        // passed over.
        if (line.find("(" + quoted + " " + quoted + ")") == std::string::npos)
            continue;
        // The root's own children are indented by five spaces.
        if (line.find_first_not_of(' ') <= 5)
            continue;
        std::smatch match;
        if (!std::regex_search(line, match, place))
            continue;
        // The tree listing carries no map state, so is_viewable is set to true without being
        // checked.
        return Geometry { std::stoi(match[3]), std::stoi(match[4]), std::stoi(match[1]), std::stoi(match[2]), true };
    }
    return std::nullopt;
}

std::optional<Screenshot> take_screenshot(std::string const& display, std::filesystem::path const& file)
{
    auto shot = process::run_to_completion(
        { .program = "import", .arguments = { "-display", display, "-window", "root", file.string() } },
        { .time_limit = 20s });
    if (!shot || !shot->status.success())
        return std::nullopt;
    png_image image {};
    // libpng's simplified API expects a zeroed structure with its version set before the first
    // call.
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, file.c_str()) == 0)
        return std::nullopt;
    // Choosing the format between the two read calls makes libpng convert any PNG to four 8-bit
    // channels, the layout Screenshot::at indexes.
    image.format = PNG_FORMAT_RGBA;
    Screenshot screenshot { static_cast<int>(image.width), static_cast<int>(image.height), {} };
    screenshot.rgba.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows packed without padding, so pixel (x, y) starts at byte (y *
    // width + x) * 4; a 640x480 screen fills 1,228,800 bytes.
    if (png_image_finish_read(&image, nullptr, screenshot.rgba.data(), 0, nullptr) == 0) {
        png_image_free(&image);
        return std::nullopt;
    }
    return screenshot;
}

}
