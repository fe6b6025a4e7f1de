// Local inference in the running backend (zarn-test-shell, the program's own pieces behind the
// loopback shell) with the fake llama-server as the server: a server left by an earlier run is
// ended at start-up, the page's warm-up starts one, system_info reports the server's device, and
// the end of the program stops the server, even one still in its health wait.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/http/http_client.h"
#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "common/process/spawn.h"
#include "edge-core/llama/llm_catalog.h"
#include "testing/eventually.h"
#include "testing/fake_llama.h"
#include "testing/temp_folder.h"

namespace zarn::desktop {
namespace {

using namespace std::chrono_literals;
using common::json::Value;
using zarn::test::eventually;
using zarn::test::FakeLlama;
using zarn::test::process_is_running;
namespace process = common::process;

std::string read_line(int descriptor, std::chrono::milliseconds limit)
{
    std::string line;
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd watched { .fd = descriptor, .events = POLLIN, .revents = 0 };
        if (::poll(&watched, 1, 100) <= 0)
            continue;
        char byte = 0;
        if (::read(descriptor, &byte, 1) != 1)
            return {};
        if (byte == '\n')
            return line;
        line.push_back(byte);
    }
    return {};
}

class AppLocalInference : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A copy of its own, so that the start-up clean-up cannot reach another test's servers.
        executable_ = fake.folder() / "llama-server";
        std::filesystem::copy_file(zarn::test::fake_llama_server_path(), executable_);
        std::filesystem::permissions(executable_, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
        for (auto folder : { "home", "data", "state", "runtime" })
            std::filesystem::create_directories(temp / folder);
        auto client = common::http::HttpClient::create();
        ASSERT_TRUE(client) << client.error();
        client_.emplace(std::move(*client));
    }

    void start_shell()
    {
        process::SpawnOptions options { .program = ZARN_TEST_SHELL_EXECUTABLE };
        options.environment_removals = { "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS" };
        options.environment_additions = {
            { "HOME", (temp / "home").string() },
            { "XDG_DATA_HOME", (temp / "data").string() },
            { "XDG_STATE_HOME", (temp / "state").string() },
            { "XDG_RUNTIME_DIR", (temp / "runtime").string() },
            { "ZARN_LOG", "warn" },
            { "ZARN_EDGE_LLAMA_SERVER", executable_.string() },
            { "ZARN_FAKE_LLAMA_SCENARIO", (fake.folder() / "scenario.json").string() },
            { "ZARN_FAKE_LLAMA_RECORD", (fake.folder() / "record.jsonl").string() },
        };
        options.stdin_mode = process::Stdio::Pipe;
        options.stdout_mode = process::Stdio::Pipe;
        auto shell = process::spawn(options);
        ASSERT_TRUE(shell) << shell.error().message();
        shell_.emplace(std::move(*shell));
        stdin_ = shell_->take_stdin();
        stdout_ = shell_->take_stdout();
        auto ready = common::json::parse(read_line(stdout_.get(), 30s));
        ASSERT_TRUE(ready) << "no ready line: " << ready.error().to_string();
        origin_ = (*ready)["origin"].get<std::string>();
        std::string const page = (*ready)["windows"]["main"].get<std::string>();
        key_ = page.substr(page.find("zarnTestKey=") + std::string_view("zarnTestKey=").size());
    }

    // The page's call of `command`: the status and the reply's JSON.
    std::pair<int, Value> invoke(std::string const& command, Value const& arguments)
    {
        auto const answered = client_->perform(common::http::HttpRequest {
            .method = "POST",
            .url = origin_ + "/ipc/" + command,
            .headers = { { "Origin", origin_ }, { "Zarn-Test-Key", key_ }, { "Content-Type", "application/json" } },
            .body = common::json::write(arguments),
        });
        if (!answered)
            return { 0, Value(answered.error().text) };
        auto body = common::json::parse(answered->body);
        return { answered->status, body ? *body : Value(answered->body) };
    }

    std::optional<process::ExitStatus> terminate(std::chrono::milliseconds limit)
    {
        EXPECT_EQ(::kill(shell_->pid(), SIGTERM), 0);
        auto ended = shell_->wait_for(limit);
        if (!ended || !*ended)
            return std::nullopt;
        return **ended;
    }

    FakeLlama fake;
    zarn::test::TempFolder temp { "zarn-app-inference" };
    std::filesystem::path executable_;
    std::optional<common::http::HttpClient> client_;
    std::optional<process::Child> shell_;
    process::OwnedFd stdin_;
    process::OwnedFd stdout_;
    std::string origin_;
    std::string key_;
};

TEST_F(AppLocalInference, StartUpEndsAnOrphanWarmUpStartsExitStops)
{
    fake.write_scenario(R"({"devices": "Vulkan0: Example GPU (8192 MiB, 7000 MiB free)\n"})");
    process::SpawnOptions orphan_options { .program = executable_.string(), .arguments = { "--host", "127.0.0.1", "--port", "0" } };
    orphan_options.stdin_mode = process::Stdio::Null;
    orphan_options.environment_removals = { "ZARN_FAKE_LLAMA_RECORD" };
    auto orphan = process::spawn(orphan_options);
    ASSERT_TRUE(orphan) << orphan.error().message();
    ASSERT_TRUE(eventually([&] { return std::filesystem::read_symlink("/proc/" + std::to_string(orphan->pid()) + "/exe") == executable_; }));

    start_shell();
    auto const ended = orphan->wait_for(10s);
    ASSERT_TRUE(ended && *ended) << "the orphan still runs";
    EXPECT_EQ((*ended)->signal(), SIGKILL);

    auto const row = *edge::llm_catalog_lookup(edge::default_llm_catalog(), "qwen3.5-4b-q4");
    zarn::test::install_sparse_model(temp / "data" / "dev.zarn.desktop" / "models" / row.file, row.size, row.sha256);
    auto const [status, reply] = invoke("inference_warmup", Value { { "id", row.id } });
    ASSERT_EQ(status, 200) << reply;
    auto const launches = fake.records("launch");
    ASSERT_EQ(launches.size(), 1u);
    int const server_pid = launches[0]["pid"].get<int>();
    EXPECT_TRUE(process_is_running(server_pid));

    auto const [info_status, info] = invoke("system_info", Value::object());
    ASSERT_EQ(info_status, 200) << info;
    EXPECT_EQ(info["gpu_name"], "Example GPU");
    EXPECT_EQ(info["gpu_budget_bytes"], 8'589'934'592ull);

    auto const exit = terminate(60s);
    ASSERT_TRUE(exit) << "the shell did not end after SIGTERM";
    EXPECT_EQ(exit->code(), 0) << exit->text();
    EXPECT_FALSE(process_is_running(server_pid));
}

TEST_F(AppLocalInference, TheExitAbandonsALaunchInItsHealthWait)
{
    fake.write_scenario(R"({"never_healthy": true})");
    start_shell();
    auto const row = *edge::llm_catalog_lookup(edge::default_llm_catalog(), "qwen3.5-4b-q4");
    zarn::test::install_sparse_model(temp / "data" / "dev.zarn.desktop" / "models" / row.file, row.size, row.sha256);
    std::thread warmup([this, id = row.id] { (void)invoke("inference_warmup", Value { { "id", id } }); });
    ASSERT_TRUE(eventually([&] { return !fake.records("launch").empty(); }));
    int const server_pid = fake.records("launch")[0]["pid"].get<int>();

    auto const started = std::chrono::steady_clock::now();
    auto const exit = terminate(60s);
    warmup.join();
    ASSERT_TRUE(exit) << "the shell did not end after SIGTERM";
    EXPECT_EQ(exit->code(), 0) << exit->text();
    // Far less than the 180 s health deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_FALSE(process_is_running(server_pid));
}

}
}
