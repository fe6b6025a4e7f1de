// Local inference in the running backend (zarn-test-shell, the program's own pieces behind the
// loopback shell) with the fake llama-server as the server: a server left by an earlier run is
// ended at start-up, the page's warm-up starts one, system_info reports the server's device, and
// the end of the program stops the server, even one still in its health wait.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/http/http_client.h"
#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "common/process/spawn.h"
#include "desktop/tests/test_shell_output.h"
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
using test::read_line;

// The page's side of the events websocket: every message the backend delivers to the main window.
class PageEvents {
public:
    // Connects and completes the websocket handshake before it returns. The connect and handshake
    // calls take no error code, so a failure throws and the test fails with that exception.
    PageEvents(std::string const& origin, std::string const& key)
    {
        auto const port = origin.substr(origin.rfind(':') + 1);
        boost::asio::ip::tcp::resolver resolver(io_);
        boost::asio::connect(socket_.next_layer(), resolver.resolve("127.0.0.1", port));
        // A stuck read fails the test instead of hanging it.
        timeval limit { .tv_sec = 20, .tv_usec = 0 };
        ::setsockopt(socket_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // The decorator edits the upgrade request while the handshake builds it, so it has to be
        // set first. It captures the origin by copy because the stream keeps it after the
        // constructor's arguments are gone.
        socket_.set_option(
            boost::beast::websocket::stream_base::decorator([origin](boost::beast::websocket::request_type& request) {
                request.set(boost::beast::http::field::origin, origin);
            }));
        socket_.handshake("127.0.0.1:" + port, "/events?zarnTestKey=" + key);
    }

    // The messages of channel `id` up to its end.
    std::vector<std::string> channel(std::uint64_t id)
    {
        // Keeps the order of arrival. A read error ends the list early and returns what came so
        // far, so the caller's comparison shows which messages are absent.
        std::vector<std::string> messages;
        for (;;) {
            boost::beast::flat_buffer buffer;
            boost::system::error_code error;
            socket_.read(buffer, error);
            if (error)
                return messages;
            // A message without an id counts as id 0, so it is passed over when channel 7 is
            // wanted. Messages of other channels are read and dropped; a later call cannot get
            // them back.
            auto const message = common::json::parse(boost::beast::buffers_to_string(buffer.data()));
            if (!message || message->value("id", 0u) != id)
                continue;
            if ((*message)["kind"] == "channel-end")
                return messages;
            // Only the inner message is kept, written back as text. The test compares whole
            // strings, so the order of the keys counts too.
            messages.push_back(common::json::write((*message)["message"]));
        }
    }

private:
    // Must stay above socket_, which is built on it and has to be destroyed before it.
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> socket_ { io_ };
};

// Gives each test its own server executable, home and data folders, then drives the shell over
// HTTP as the page would. Call start_shell before invoke or terminate: it sets the origin, the key
// and the child process that they use.
class AppLocalInference : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A copy of its own, so that the start-up clean-up cannot reach another test's servers.
        executable_ = fake.folder() / "llama-server";
        // The copy throws when it fails, which ends SetUp and fails the test. The execute
        // permission is added afterwards to the permissions the copy already has.
        std::filesystem::copy_file(zarn::test::fake_llama_server_path(), executable_);
        std::filesystem::permissions(
            executable_, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
        for (auto folder : { "home", "data", "state", "runtime" })
            std::filesystem::create_directories(temp / folder);
        auto client = common::http::HttpClient::create();
        ASSERT_TRUE(client) << client.error();
        client_.emplace(std::move(*client));
    }

    // Starts the shell and waits for its first output line, a JSON object with the origin and the
    // address of the main window. A scenario that the server should follow is written before this
    // call.
    void start_shell()
    {
        process::SpawnOptions options { .program = ZARN_TEST_SHELL_EXECUTABLE };
        // Without a display or session bus in its environment, the shell cannot find the desktop
        // of the user who runs the tests.
        options.environment_removals = { "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS" };
        // The last two entries are meant for the fake server, which gets them through the shell:
        // one names the scenario it plays, the other the record that the tests read back.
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
        // The fixture holds both pipe ends for the rest of the test; closing them would give the
        // shell an end of input and a broken output pipe.
        stdin_ = shell_->take_stdin();
        stdout_ = shell_->take_stdout();
        auto ready = common::json::parse(read_line(stdout_.get(), 30s));
        ASSERT_TRUE(ready) << "no ready line: " << ready.error().to_string();
        origin_ = (*ready)["origin"].get<std::string>();
        std::string const page = (*ready)["windows"]["main"].get<std::string>();
        // The key is everything after "zarnTestKey=", so it has to be the last part of the
        // address: "...?zarnTestKey=abc" gives "abc".
        key_ = page.substr(page.find("zarnTestKey=") + std::string_view("zarnTestKey=").size());
    }

    // The page's call of `command`: the status and the reply's JSON.
    std::pair<int, Value> invoke(std::string const& command, Value const& arguments)
    {
        // Blocks until the reply is there. Status 0 means that no HTTP reply came, with the error
        // text as the value; a body that is not JSON comes back as a JSON string. Either way a
        // failed status check can print the reason.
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

    // Sends SIGTERM and waits. An empty result means either that the wait failed or that the shell
    // was still running at the limit.
    std::optional<process::ExitStatus> terminate(std::chrono::milliseconds limit)
    {
        EXPECT_EQ(::kill(shell_->pid(), SIGTERM), 0);
        auto ended = shell_->wait_for(limit);
        if (!ended || !*ended)
            return std::nullopt;
        return **ended;
    }

    // Members are destroyed from the last to the first, so the shell's handle goes before the
    // folders its process works in.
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
    // The stream is out of order on purpose: tool call 1 comes before tool call 0, and the
    // arguments of call 0 arrive in two pieces, "[" and "]". The last line has no choices, only
    // the token counts.
    fake.write_scenario(
        R"({"devices": "Vulkan0: Example GPU (8192 MiB, 7000 MiB free)\n", "chat": {"done": true, "lines": [
        "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"hmm\"}}]}",
        "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}",
        "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"b\",\"function\":{\"name\":\"g\",\"arguments\":\"{}\"}}]}}]}",
        "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"a\",\"function\":{\"name\":\"f\",\"arguments\":\"[\"}}]}}]}",
        "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"]\"}}]}}]}",
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":2}}"]}})");
    process::SpawnOptions orphan_options { .program = executable_.string(),
        .arguments = { "--host", "127.0.0.1", "--port", "0" } };
    orphan_options.stdin_mode = process::Stdio::Null;
    // Keeps this server's launch out of any record named by the test's own environment, since
    // exactly one launch is expected later.
    orphan_options.environment_removals = { "ZARN_FAKE_LLAMA_RECORD" };
    auto orphan = process::spawn(orphan_options);
    ASSERT_TRUE(orphan) << orphan.error().message();
    // Right after the fork, the child's exe link can still name the test program. The shell must
    // not start before the link names the copied server, by which the orphan can be recognised.
    ASSERT_TRUE(eventually([&] {
        return std::filesystem::read_symlink("/proc/" + std::to_string(orphan->pid()) + "/exe") == executable_;
    }));

    start_shell();
    auto const ended = orphan->wait_for(10s);
    ASSERT_TRUE(ended && *ended) << "the orphan still runs";
    // The signal shows that the server was killed and did not end by itself.
    EXPECT_EQ((*ended)->signal(), SIGKILL);

    auto const row = *edge::llm_catalog_lookup(edge::default_llm_catalog(), "qwen3.5-4b-q4");
    // The model file has to be in place before the warm-up. It gets the size and digest of the
    // catalogue row and lies under the XDG_DATA_HOME given to the shell.
    zarn::test::install_sparse_model(temp / "data" / "dev.zarn.desktop" / "models" / row.file, row.size, row.sha256);
    auto const [status, reply] = invoke("inference_warmup", Value { { "id", row.id } });
    ASSERT_EQ(status, 200) << reply;
    auto const launches = fake.records("launch");
    ASSERT_EQ(launches.size(), 1u);
    int const server_pid = launches[0]["pid"].get<int>();
    EXPECT_TRUE(process_is_running(server_pid));

    // A chat from the page, on the model file the status names, streams to the page's channel.
    PageEvents events(origin_, key_);
    auto const [model_status, model] = invoke("model_status", Value { { "id", row.id } });
    ASSERT_EQ(model_status, 200) << model;
    ASSERT_EQ(model["present"], true);
    // The number in "__CHANNEL__:7" is the one read below. The websocket is already open, so
    // messages sent during this call wait in it until they are read.
    auto const [run_status, ran] = invoke("inference_run",
        Value { { "modelPath", model["path"] },
            { "messages", Value::array({ Value { { "role", "user" }, { "content", "hi" } } }) }, { "maxTokens", 32 },
            { "onToken", "__CHANNEL__:7" } });
    ASSERT_EQ(run_status, 200) << ran;
    // Call "a" has index 0 and comes before "b", although its pieces arrived later, and "[" and
    // "]" are joined to "[]". Both calls follow the text and precede the token counts.
    EXPECT_EQ(events.channel(7),
        (std::vector<std::string> { R"({"type":"reasoning","text":"hmm"})", R"({"type":"token","text":"Hi"})",
            R"({"type":"tool_call","id":"a","name":"f","arguments":"[]"})",
            R"({"type":"tool_call","id":"b","name":"g","arguments":"{}"})",
            R"({"type":"done","prompt_tokens":3,"completion_tokens":2})" }));
    // The page's maxTokens of 32 appears as max_tokens. The body is compared as text, so a new
    // field or another key order fails here.
    EXPECT_EQ(fake.records("request").at(0)["body"],
        R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":32,"stream":true,"stream_options":{"include_usage":true},"chat_template_kwargs":{"enable_thinking":false}})");
    EXPECT_EQ(fake.records("launch").size(), 1u) << "the warmed-up server serves the chat";

    auto const [info_status, info] = invoke("system_info", Value::object());
    ASSERT_EQ(info_status, 200) << info;
    EXPECT_EQ(info["gpu_name"], "Example GPU");
    // The budget is the device's total, not its free memory: 8192 MiB * 1,048,576 = 8,589,934,592
    // bytes.
    EXPECT_EQ(info["gpu_budget_bytes"], 8'589'934'592ull);

    auto const exit = terminate(60s);
    ASSERT_TRUE(exit) << "the shell did not end after SIGTERM";
    EXPECT_EQ(exit->code(), 0) << exit->text();
    // Checked with no waiting once the shell has ended, so the server must be gone by the time the
    // shell exits.
    EXPECT_FALSE(process_is_running(server_pid));
}

TEST_F(AppLocalInference, TheExitAbandonsALaunchInItsHealthWait)
{
    fake.write_scenario(R"({"never_healthy": true})");
    start_shell();
    auto const row = *edge::llm_catalog_lookup(edge::default_llm_catalog(), "qwen3.5-4b-q4");
    zarn::test::install_sparse_model(temp / "data" / "dev.zarn.desktop" / "models" / row.file, row.size, row.sha256);
    // The call blocks while the server stays unhealthy, so it runs on its own thread. Its result
    // is dropped because the shell ends underneath it.
    std::thread warmup([this, id = row.id] { (void)invoke("inference_warmup", Value { { "id", id } }); });
    // The recorded launch shows that the server process is up, so the signal below arrives after
    // the launch and not before it.
    ASSERT_TRUE(eventually([&] { return !fake.records("launch").empty(); }));
    int const server_pid = fake.records("launch")[0]["pid"].get<int>();

    auto const started = std::chrono::steady_clock::now();
    auto const exit = terminate(60s);
    // Joined before the checks that can leave the test, since destroying a thread that is still
    // joinable ends the whole test program.
    warmup.join();
    ASSERT_TRUE(exit) << "the shell did not end after SIGTERM";
    EXPECT_EQ(exit->code(), 0) << exit->text();
    // Far less than the 180 s health deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_FALSE(process_is_running(server_pid));
}

}
}
