/*
 * Runs the llama code against a fake llama-server that is a real child process. A test writes a
 * scenario to steer the fake, starts it through the slot or a chat call, then checks the launches
 * and requests that the fake recorded, and often whether a pid still runs. The slot holds one
 * server, reuses it while model and options match, and replaces or unloads it otherwise. Handles
 * to the server are shared, so tests let go of theirs before they expect a process to end.
 */
#include "edge-core/llama/llama_runtime.h"

#include "common/http/http_client.h"
#include "common/http/http_request.h"
#include "common/http/http_response.h"
#include "common/json/json_writer.h"
#include "common/process/spawn.h"
#include "edge-core/llama/llama_chat.h"
#include "edge-core/llama/llama_discovery.h"
#include "edge-core/llama/local_inference.h"
#include "testing/eventually.h"
#include "testing/fake_llama.h"
#include "testing/temp_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

namespace zarn::edge {
namespace {

using namespace std::chrono_literals;
using common::json::Value;
using test::eventually;
using test::FakeLlama;
using test::process_is_running;
using test::ScopedEnvironment;
using testing::HasSubstr;
using testing::Not;

// Linux separates the arguments in this file with zero bytes. A search for text within one
// argument still works.
std::string read_cmdline(int pid)
{
    std::string text = test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    return text;
}

// Members are destroyed in reverse order, so the slot goes first, while the settings, the
// environment and the fake that its server depends on still exist.
class LlamaServerTest : public testing::Test {
protected:
    void SetUp() override
    {
        fake.point_environment(environment);
        auto client = common::http::HttpClient::create();
        ASSERT_TRUE(client) << client.error();
        settings.http_client = std::make_shared<common::http::HttpClient const>(std::move(*client));
        // Frequent polling keeps healthy launches quick, while the long deadline leaves room for a
        // slow machine. Tests about failing launches shorten it.
        settings.timings.health_poll_interval = 20ms;
        settings.timings.health_deadline = 20s;
        // A function and not a stored path, so the search runs when it is called and sees the
        // environment as it is then.
        settings.locate = [] { return locate_llama_server(); };
    }

    std::string model() const { return fake.model_path().string(); }

    FakeLlama fake;
    ScopedEnvironment environment;
    LlamaLaunchSettings settings;
    LlamaServerSlot slot;
};

TEST_F(LlamaServerTest, ReusedWhileMatchingReplacedWhenOptionsChange)
{
    auto first = slot.ensure(model(), {}, settings);
    ASSERT_TRUE(first) << first.error();
    auto again = slot.ensure(model(), {}, settings);
    ASSERT_TRUE(again) << again.error();
    // The same object, not merely an equal one: the second call started nothing.
    EXPECT_EQ(first->get(), again->get());
    EXPECT_EQ(fake.records("launch").size(), 1u);

    // Taken before the handles are released, since the old server may be gone after the
    // replacement.
    int const old_pid = (*first)->pid();
    first->reset();
    again->reset();
    ServerOpts flash_on;
    // The model stays the same, so a difference in this one option has to be enough for a new
    // server.
    flash_on.flash_attn = "on";
    auto replaced = slot.ensure(model(), flash_on, settings);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_NE((*replaced)->pid(), old_pid);
    EXPECT_NE((*replaced)->port(), 0);
    // Nobody held the old server, so the replacement stopped it.
    EXPECT_FALSE(process_is_running(old_pid));
    EXPECT_EQ(fake.records("launch").size(), 2u);
}

TEST_F(LlamaServerTest, TheKeyIsInTheEnvironmentOnly)
{
    auto server = slot.ensure(model(), {}, settings);
    ASSERT_TRUE(server) << server.error();
    auto const& key = (*server)->api_key();
    // The key is 48 lower-case hex digits, which stand for 24 bytes.
    EXPECT_EQ(key.size(), 48u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Command lines can usually be read by other users of a Linux machine, so the key must not
    // appear there.
    EXPECT_THAT(read_cmdline((*server)->pid()), Not(HasSubstr(key)));
    auto const launches = fake.records("launch");
    ASSERT_EQ(launches.size(), 1u);
    // The fake records only that it was given a key. The next check makes sure that the key itself
    // is not in the record either.
    EXPECT_EQ(launches[0]["has_api_key"], true);
    EXPECT_THAT(common::json::write(launches[0]), Not(HasSubstr(key)));
}

TEST_F(LlamaServerTest, ChatsNeedTheServersKey)
{
    auto server = slot.ensure(model(), {}, settings);
    ASSERT_TRUE(server) << server.error();
    common::http::HttpRequest request;
    request.method = "POST";
    request.url = (*server)->base_url() + "/v1/chat/completions";
    // Has the length and form of a real key, so the request is refused for its value and not for
    // its shape.
    request.headers = { { "Authorization", "Bearer " + std::string(48, '0') } };
    request.body = "{}";
    auto const refused = settings.http_client->perform(request);
    // A 401 is still a completed exchange: perform succeeds and the refusal is in the status.
    ASSERT_TRUE(refused) << refused.error().text;
    EXPECT_EQ(refused->status, 401);
    auto const requests = fake.records("request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["authorized"], false);
}

TEST_F(LlamaServerTest, ArgumentsFollowTheOptions)
{
    ServerOpts options;
    options.ctx_size = 8192;
    // Asks for "off" together with a q8_0 cache, yet the command line expected below says "on".
    // The stored options keep "off", so a later call with the same options still matches this
    // server.
    options.flash_attn = "off";
    options.kv_cache_type = "q8_0";
    auto server = slot.ensure(model(), options, settings);
    ASSERT_TRUE(server) << server.error();
    auto const launches = fake.records("launch");
    ASSERT_EQ(launches.size(), 1u);
    // The port is chosen at launch, so it has to be read from the running server.
    Value expected = Value::array({ test::fake_llama_server_path().string(), "--model", model(), "--host", "127.0.0.1",
        "--port", std::to_string((*server)->port()), "--ctx-size", "8192", "--flash-attn", "on", "--jinja",
        "--context-shift", "-lv", "1", "--cache-type-k", "q8_0", "--cache-type-v", "q8_0" });
    EXPECT_EQ(launches[0]["argv"], expected);
    // The stored options are the ones asked for.
    EXPECT_EQ((*server)->options(), options);

    // Only the cache type is set, which shows the defaults: a context of 16384 and flash attention
    // on. The type goes to both caches as it was written, capitals included. Unlike the recorded
    // argv, this list does not begin with the program.
    ServerOpts upper;
    upper.kv_cache_type = "F16";
    auto const arguments = llama_server_arguments("m", 1, upper);
    EXPECT_THAT(arguments,
        testing::ElementsAreArray(
            { "--model", "m", "--host", "127.0.0.1", "--port", "1", "--ctx-size", "16384", "--flash-attn", "on",
                "--jinja", "--context-shift", "-lv", "1", "--cache-type-k", "F16", "--cache-type-v", "F16" }));
}

TEST_F(LlamaServerTest, AServerThatDiedIsLaunchedAnew)
{
    auto server = slot.ensure(model(), {}, settings);
    ASSERT_TRUE(server) << server.error();
    int const pid = (*server)->pid();
    // The slot still holds the server, so current() below is not null.
    server->reset();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // kill returns before the process has ended. Without this wait, ensure could still find the
    // old server alive and hand it out again.
    ASSERT_TRUE(eventually([&] { return slot.current()->exit_status().has_value(); }));

    // Model and options are unchanged, so the exit alone causes the new launch.
    auto fresh = slot.ensure(model(), {}, settings);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_NE((*fresh)->pid(), pid);
    EXPECT_EQ(fake.records("launch").size(), 2u);
}

TEST_F(LlamaServerTest, LaunchFailuresLeaveThePreviousServer)
{
    auto running = slot.ensure(model(), {}, settings);
    ASSERT_TRUE(running) << running.error();
    int const pid = (*running)->pid();
    running->reset();

    ServerOpts other;
    // Any options other than those of the running server will do: they make ensure launch and not
    // reuse.
    other.ctx_size = 1024;
    struct Row {
        char const* scenario;
        std::string expected;
    };
    Row const rows[] = {
        { R"({"exit_code": 1})", "llama-server exited before becoming healthy (exit code: 1)" },
        { R"({"never_healthy": true})", "llama-server did not become healthy within 1s" },
    };
    // Shortened only now, so the first server had the full time to start. The value also appears
    // in the expected message, as "within 1s".
    settings.timings.health_deadline = 1s;
    for (auto const& row : rows) {
        SCOPED_TRACE(row.scenario);
        fake.write_scenario(row.scenario);
        auto const failed = slot.ensure(model(), other, settings);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), row.expected);
        // The old server gives way only to a new one that has become healthy. After a failure, the
        // slot must hold the same process as before, and it must still run.
        ASSERT_TRUE(slot.current());
        EXPECT_EQ(slot.current()->pid(), pid);
        EXPECT_TRUE(process_is_running(pid));
        // The failed launch left nothing running.
        EXPECT_FALSE(process_is_running(fake.records("launch").back()["pid"].get<int>()));
    }

    // The check of the model file has its own message, so a wrong path is not reported as a failed
    // launch.
    auto const missing = slot.ensure((fake.folder() / "nothing.gguf").string(), {}, settings);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "model not found: " + (fake.folder() / "nothing.gguf").string());
}

TEST_F(LlamaServerTest, AnUnloadDuringALaunchWaitsThenUnloads)
{
    // Keeps the launch waiting for 800 ms, which gives the unload time to arrive in the middle of
    // it.
    fake.write_scenario(R"({"unhealthy_ms": 800})");
    std::expected<std::shared_ptr<LlamaServer>, std::string> launched;
    // The launcher lets go of its own handle, or the server would live on after the unload. Only
    // the pointer is reset and the expected keeps its value, so the check for success after the
    // join still works.
    std::thread launcher([&] {
        launched = slot.ensure(model(), {}, settings);
        if (launched)
            launched->reset();
    });
    // The child has recorded its start, so the launch is under way and the unload cannot run
    // before it.
    ASSERT_TRUE(eventually([&] { return !fake.records("launch").empty(); }));
    slot.unload();
    launcher.join();
    // The launch succeeded, so the unload did not break it off but waited, and then emptied the
    // slot.
    ASSERT_TRUE(launched) << launched.error();
    EXPECT_EQ(slot.current(), nullptr);
    EXPECT_FALSE(process_is_running(fake.records("launch")[0]["pid"].get<int>()));
}

TEST_F(LlamaServerTest, AnAbandonedLaunchEndsEarlyAndKillsItsChild)
{
    fake.write_scenario(R"({"never_healthy": true})");
    std::expected<std::shared_ptr<LlamaServer>, std::string> launched;
    auto const started = std::chrono::steady_clock::now();
    std::thread launcher([&] { launched = slot.ensure(model(), {}, settings); });
    ASSERT_TRUE(eventually([&] { return !fake.records("launch").empty(); }));
    // Has to come before the unload, which waits for a running launch. This child never becomes
    // healthy, so without the call the wait would last for the whole deadline of 20 s.
    slot.abandon_launches();
    slot.unload();
    launcher.join();
    // Shows that the launch was broken off and did not simply run into its deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - started, settings.timings.health_deadline);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), "llama-server launch abandoned: the program is ending");
    EXPECT_FALSE(process_is_running(fake.records("launch")[0]["pid"].get<int>()));
}

TEST_F(LlamaServerTest, SmokeTestAsksOnceAndLeavesNoProcess)
{
    fake.write_scenario(
        R"({"chat": {"body": "{\"choices\":[{\"message\":{\"role\":\"assistant\",\"content\":\"hello there\"}}]}"}})");
    // Gets the settings but not the slot, so it starts a server of its own, asks one question and
    // stops that server before it returns.
    auto const answer = llama_chat_once(settings, model(), "hi?");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "hello there");
    auto const launches = fake.records("launch");
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_FALSE(process_is_running(launches[0]["pid"].get<int>()));
    // The single question runs with a context of 4096, smaller than the default of 16384.
    EXPECT_THAT(common::json::write(launches[0]["argv"]), HasSubstr(R"("--ctx-size","4096")"));
    auto const requests = fake.records("request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["body"],
        R"({"messages":[{"role":"user","content":"hi?"}],"max_tokens":128,"stream":false,"chat_template_kwargs":{"enable_thinking":false}})");
    // The smoke test must not leave its server in the slot or replace one there.
    EXPECT_EQ(slot.current(), nullptr);

    // A valid answer without any choice is an error that quotes the whole body, so the caller sees
    // what came back.
    fake.write_scenario(R"({"chat": {"body": "{\"choices\":[]}"}})");
    auto const odd = llama_chat_once(settings, model(), "hi?");
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error(), R"(unexpected completion shape: {"choices":[]})");
}

TEST_F(LlamaServerTest, StreamedChatSendsPiecesThenToolCallsThenDone)
{
    // Call 1 arrives before call 0, and its arguments come in two pieces, {"x" and :1}, with the
    // id and name only in the first. The pieces have to be joined by index into {"x":1}. The last
    // chunk has no choices, just the token counts.
    fake.write_scenario(R"({"chat": {"done": true, "lines": [
        "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"Let me think\"}}]}",
        {"delay_ms": 20},
        "data: {\"choices\":[{\"delta\":{\"content\":\"Hello\"}}]}",
        "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"b\",\"function\":{\"name\":\"g\",\"arguments\":\"{\\\"x\\\"\"}}]}}]}",
        "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"a\",\"function\":{\"name\":\"f\",\"arguments\":\"{}\"}}]}}]}",
        "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"function\":{\"arguments\":\":1}\"}}]}}]}",
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":5}}"
    ]}})");
    LlamaChatRequest request;
    request.model_path = model();
    request.messages = Value::array({ Value { { "role", "user" }, { "content", "hi" } } });
    request.tools = Value::array({ Value { { "type", "function" } } });
    request.max_tokens = 64;
    request.enable_thinking = true;
    std::vector<LlamaStreamEvent> events;
    auto const outcome
        = llama_chat_stream(slot, settings, request, [&](LlamaStreamEvent const& event) { events.push_back(event); });
    ASSERT_TRUE(outcome) << outcome.error().text;
    EXPECT_EQ(outcome->tool_calls, 2u);
    // Text is passed on as it arrives. Tool calls are held back until they are complete and then
    // sent in the order of their index, so a comes before b, and the token counts come last.
    EXPECT_EQ(events,
        (std::vector<LlamaStreamEvent> { LlamaReasoningText { "Let me think" }, LlamaAnswerText { "Hello" },
            LlamaToolCall { "a", "f", "{}" }, LlamaToolCall { "b", "g", "{\"x\":1}" }, LlamaDone { 11, 5 } }));
    auto const requests = fake.records("request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["authorized"], true);
    // The body is compared as text, so the order of its members is fixed too. reasoning_format is
    // sent along because thinking is on.
    EXPECT_EQ(requests[0]["body"],
        R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":64,"stream":true,"stream_options":{"include_usage":true},)"
        R"("chat_template_kwargs":{"enable_thinking":true},"reasoning_format":"deepseek","tools":[{"type":"function"}]})");

    // Without thinking and tools the body has neither member.
    request.enable_thinking = false;
    request.tools.reset();
    // Both chats name the same model and options, so the second one uses the server of the first.
    // The count of launches at the end checks this.
    ASSERT_TRUE(llama_chat_stream(slot, settings, request, [](LlamaStreamEvent const&) {}));
    EXPECT_EQ(fake.records("request").at(1)["body"],
        R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":64,"stream":true,"stream_options":{"include_usage":true},)"
        R"("chat_template_kwargs":{"enable_thinking":false}})");
    EXPECT_EQ(fake.records("launch").size(), 1u);
}

TEST_F(LlamaServerTest, TheEndMarkerEndsTheChatWhileTheServerKeepsTheConnectionOpen)
{
    // The fake sends "[DONE]" and then holds the connection without a byte more. Reading on until
    // the server closes would end in a read time-out after the chat had finished.
    fake.write_scenario(R"({"chat": {"done": true, "stall": true, "lines": [
        "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}",
        "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"a\",\"function\":{\"name\":\"f\",\"arguments\":\"{}\"}}]}}]}",
        "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":1}}"
    ]}})");
    // Bounds the test: a client that read on past the end marker would fail here after 5 s, and
    // the chat would be reported as an error.
    settings.timings.read_timeout = 5s;
    LlamaChatRequest request;
    request.model_path = model();
    std::vector<LlamaStreamEvent> events;
    auto const outcome
        = llama_chat_stream(slot, settings, request, [&](LlamaStreamEvent const& event) { events.push_back(event); });
    ASSERT_TRUE(outcome) << outcome.error().text;
    EXPECT_EQ(outcome->tool_calls, 1u);
    // The token counts come back in the outcome as well as in the last event.
    EXPECT_EQ(outcome->usage, (LlamaDone { 3, 1 }));
    EXPECT_EQ(events,
        (std::vector<LlamaStreamEvent> {
            LlamaAnswerText { "Hi" }, LlamaToolCall { "a", "f", "{}" }, LlamaDone { 3, 1 } }));
}

TEST_F(LlamaServerTest, StreamedChatFailures)
{
    std::string const overflow = R"({"error":{"code":400,"message":"too long","type":"exceed_context_size_error"}})";
    // Longer than the part of an error body that is kept. The message is expected to hold the
    // first 65,536 of the 100,000 bytes.
    std::string const big(100'000, 'x');
    struct Row {
        std::string scenario;
        std::string text;
        std::optional<std::string> code;
    };
    // The failures come from different stages: a refusal with a status before the stream, silence
    // in the middle of it, and an error object sent as a chunk. Only the type
    // exceed_context_size_error becomes the code context_overflow; the others have no code. The
    // first body is escaped twice because it is a JSON text inside the scenario's JSON.
    std::vector<Row> const rows = {
        { R"({"chat": {"status": 400, "body": ")"
                + std::string(
                    "{\\\"error\\\":{\\\"code\\\":400,\\\"message\\\":\\\"too long\\\",\\\"type\\\":\\\"exceed_context_size_error\\\"}}")
                + R"("}})",
            "llama-server returned 400: " + overflow, "context_overflow" },
        { R"({"chat": {"status": 500, "body": ")" + big + R"("}})",
            "llama-server returned 500: " + big.substr(0, 65'536), std::nullopt },
        { R"({"chat": {"lines": ["data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}"], "stall": true}})",
            "read stream: ", std::nullopt },
        { R"({"chat": {"lines": ["data: {\"error\":{\"message\":\"boom\"}}"]}})",
            R"(llama-server error: {"message":"boom"})", std::nullopt },
    };
    // Lets the stalled row fail after half a second. The longer default would only slow the test
    // down.
    settings.timings.read_timeout = 500ms;
    LlamaChatRequest request;
    request.model_path = model();
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text.substr(0, 40));
        fake.write_scenario(row.scenario);
        auto const failed = llama_chat_stream(slot, settings, request, [](LlamaStreamEvent const&) {});
        ASSERT_FALSE(failed);
        // What follows this prefix comes from the HTTP layer and may differ, so only the beginning
        // is compared.
        if (row.text == "read stream: ")
            EXPECT_THAT(failed.error().text, testing::StartsWith(row.text));
        else
            EXPECT_EQ(failed.error().text, row.text);
        EXPECT_EQ(failed.error().code, row.code);
    }
}

TEST_F(LlamaServerTest, OrphanCleanUpKillsOnlyCopiesOfTheLocatedFile)
{
    auto const located = fake.folder() / "llama-server";
    // A copy has the same bytes under another path, so the clean-up has to tell programs apart by
    // the file they run from and not by their content.
    std::filesystem::copy_file(test::fake_llama_server_path(), located);
    // The copy must be executable by its owner, or the spawn below could not start it.
    std::filesystem::permissions(located, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    environment.unset("ZARN_FAKE_LLAMA_RECORD");
    auto start = [](std::filesystem::path const& program) {
        common::process::SpawnOptions options;
        options.program = program.string();
        options.arguments = { "--host", "127.0.0.1", "--port", "0" };
        options.stdin_mode = common::process::Stdio::Null;
        return common::process::spawn(options);
    };
    auto orphan = start(located);
    ASSERT_TRUE(orphan) << orphan.error().message();
    auto other = start(test::fake_llama_server_path());
    ASSERT_TRUE(other) << other.error().message();
    // A new child can for a moment still show the program it was started from. Waiting until the
    // link names the copy makes sure that the clean-up has something to find.
    ASSERT_TRUE(eventually(
        [&] { return std::filesystem::read_symlink("/proc/" + std::to_string(orphan->pid()) + "/exe") == located; }));

    auto const killed = kill_orphaned_llama_servers(located);
    EXPECT_THAT(killed, testing::ElementsAre(orphan->pid()));
    // Collects the ended child and shows that it was stopped by SIGKILL and did not exit by
    // itself.
    auto const status = orphan->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal(), SIGKILL);
    EXPECT_TRUE(process_is_running(other->pid()));
}

TEST_F(LlamaServerTest, DeviceProbeReadsTheListingWithinItsLimit)
{
    // The log line and the heading before the device have to be skipped, as the server prints more
    // than the bare list.
    fake.write_scenario(
        R"({"devices": "ggml_vulkan: found 1 device\nAvailable devices:\n  Vulkan0: Example GPU (8192 MiB, 7000 MiB free)\n"})");
    EXPECT_EQ(probe_llama_devices(test::fake_llama_server_path()), (LlamaDeviceInfo { "Example GPU", 8'589'934'592 }));

    // The fake holds back its answer for 30 s. A probe that ended at its limit of 300 ms returns
    // well before that, and the bound of 20 s leaves room for a slow machine.
    fake.write_scenario(R"({"devices": "Vulkan0: Late GPU (8 MiB)\n", "devices_delay_ms": 30000})");
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_llama_devices(test::fake_llama_server_path(), { .time_limit = 300ms }), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(LlamaServerTest, TheProgramsDeviceRecordIsProbedOnce)
{
    LocalInferenceServices local;
    local.launch = settings;
    fake.write_scenario(R"({"devices": "CUDA0: First Card (4096 MiB)\n"})");
    EXPECT_EQ(local.device_info(), (LlamaDeviceInfo { "First Card", 4096 * 1'048'576ull }));
    // The fake would now name another card, so getting the first one again shows that the answer
    // was kept and no second probe was made.
    fake.write_scenario(R"({"devices": "CUDA0: Second Card (2048 MiB)\n"})");
    EXPECT_EQ(local.device_info(), (LlamaDeviceInfo { "First Card", 4096 * 1'048'576ull }));

    // Without a server to ask there is no device, and that too is kept.
    LocalInferenceServices unlocated;
    // Stands for a machine without a llama-server: the search fails, and the device is simply
    // absent, with no error for the caller.
    unlocated.launch.locate
        = [] { return std::expected<std::filesystem::path, std::string>(std::unexpected(std::string("none"))); };
    EXPECT_EQ(unlocated.device_info(), std::nullopt);
}

}
}
