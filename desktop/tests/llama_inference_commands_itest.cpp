/*
 * Drives the inference commands from the page's side: a test sends a command with JSON arguments
 * through the harness, then checks the reply, the messages on the channel, and the launches and
 * requests the fake server recorded. SetUp registers the commands with a services object that the
 * test also holds, so configuration and server slot can be inspected directly after a call. The
 * scenario text decides how the fake server behaves, and it has to be written before the call that
 * launches the server. The cases follow a server through streaming, reuse, warm-up, unloading,
 * failed start and one-off use.
 */
#include "desktop/llama/inference_commands.h"

#include "common/http/http_client.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "desktop/tests/cloud_commands_harness.h"
#include "edge-core/llama/local_inference.h"
#include "testing/fake_llama.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace zarn::desktop {
namespace {

using namespace std::chrono_literals;
using common::json::Value;
using zarn::test::FakeLlama;
using zarn::test::process_is_running;
using zarn::test::ScopedEnvironment;

// The tool calls arrive out of order and in pieces on purpose: index 1 comes before index 0, and
// its arguments are split over two chunks, `{"n":` and then `2}`. A reader that emitted chunks as
// they came, or joined them without looking at the index, would give a different channel
// transcript. The last chunk has no choices and carries just the token counts.
std::string const chat_scenario = R"({"chat": {"done": true, "lines": [
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\",\"reasoning_content\":\"plan\"}}]}",
    "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}",
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"call-b\",\"function\":{\"name\":\"second\",\"arguments\":\"{\\\"n\\\":\"}}]}}]}",
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call-a\",\"function\":{\"name\":\"first\",\"arguments\":\"{}\"}}]}}]}",
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"function\":{\"arguments\":\"2}\"}}]}}]}",
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":21,\"completion_tokens\":8}}"
]}})";

// The inference commands through the dispatcher and the page transport's fake shell, with the fake
// llama-server as the server. The fake runs from a copy of its own, so that nothing else can mistake
// it for a server of another test.
class LlamaInferenceCommands : public ::testing::Test {
protected:
    // Order matters here: the executable is in place before the environment points at it, and the
    // scenario is written before a command can start the server. Tests that need another scenario
    // overwrite it before their first call.
    void SetUp() override
    {
        auto const executable = fake.folder() / "llama-server";
        std::filesystem::copy_file(zarn::test::fake_llama_server_path(), executable);
        // The permission is added to those the copy already has, since the file must be executable
        // to be launched.
        std::filesystem::permissions(
            executable, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
        fake.point_environment(environment, executable);
        fake.write_scenario(chat_scenario);

        auto client = common::http::HttpClient::create();
        ASSERT_TRUE(client) << client.error();
        local_ = std::make_shared<edge::LocalInferenceServices>();
        local_->launch
            = edge::default_llama_launch_settings(std::make_shared<common::http::HttpClient const>(std::move(*client)));
        // A short poll keeps the wait for a healthy server small, as several tests start one.
        local_->launch.timings.health_poll_interval = 20ms;
        auto const folders = page_.folders();
        roaming_ = *folders.roaming();
        page_.start([&](CommandBodies& bodies) {
            // `local_` is shared with the registered commands, so a test sees the same
            // configuration and server slot that the commands change.
            return register_inference_commands(
                bodies, std::make_shared<InferenceCommandServices const>(InferenceCommandServices { folders, local_ }));
        });
    }

    // Unloads whatever a test left in the slot, so that a server started by a chat or a warm-up
    // does not outlive its test. The slot may already be empty by then.
    void TearDown() override { local_->server_slot.unload(); }

    std::shared_ptr<platform::shell::ShellFake::Call const> call(std::string command, Value arguments)
    {
        return page_.call(std::move(command), std::move(arguments));
    }

    // The messages of channel `id`, as compact JSON.
    std::vector<std::string> channel_messages(std::uint64_t id)
    {
        std::vector<std::string> messages;
        for (auto const& message : page_.channel_messages(id))
            messages.push_back(common::json::write(message));
        return messages;
    }

    // Makes the catalogue row `id` look downloaded, using the row's own size and digest rather
    // than real weights. The id must be in the catalogue, and the returned path is what the launch
    // is expected to name.
    std::filesystem::path install_model(std::string const& id)
    {
        auto const row = edge::llm_catalog_lookup(local_->catalog, id);
        EXPECT_TRUE(row);
        auto const path = roaming_ / "models" / row->file;
        zarn::test::install_sparse_model(path, row->size, row->sha256);
        return path;
    }

    // Members are destroyed in reverse order, so `fake`, whose folder holds the executable,
    // outlives the environment that points at it and the services that launch it.
    FakeLlama fake;
    ScopedEnvironment environment;
    test_support::CloudCommandsHarness page_ { "zarn-inference-commands" };
    std::filesystem::path roaming_;
    std::shared_ptr<edge::LocalInferenceServices> local_;
};

// One streamed answer checks how chunks become channel messages and how arguments become the
// request body. A second run on the same model then checks the optional parts and the reuse of the
// server.
TEST_F(LlamaInferenceCommands, ChatStreamsPiecesToolCallsThenDoneToTheChannel)
{
    Value arguments {
        { "modelPath", fake.model_path().string() },
        { "messages", Value::array({ Value { { "role", "user" }, { "content", "hi" } } }) },
        { "tools", Value::array({ Value { { "type", "function" }, { "function", Value { { "name", "first" } } } } }) },
        { "maxTokens", 256 },
        { "enableThinking", true },
        { "onToken", "__CHANNEL__:5" },
    };
    auto const reply = call("inference_run", arguments);
    ASSERT_EQ(reply->reply().status, 200) << reply->reply().body_json;
    EXPECT_EQ(reply->body(), Value(nullptr));
    // Text and reasoning pass through in chunk order, with the text first when one chunk holds
    // both. Tool calls wait until they are complete and then come out by index, so `call-a` (index
    // 0) precedes `call-b` (index 1) although it arrived later. The counts 21 and 8 end up in the
    // closing `done` message.
    EXPECT_EQ(channel_messages(5),
        (std::vector<std::string> {
            R"({"type":"token","text":"Hel"})",
            R"({"type":"reasoning","text":"plan"})",
            R"({"type":"token","text":"lo"})",
            R"({"type":"tool_call","id":"call-a","name":"first","arguments":"{}"})",
            R"({"type":"tool_call","id":"call-b","name":"second","arguments":"{\"n\":2}"})",
            R"({"type":"done","prompt_tokens":21,"completion_tokens":8})",
        }));
    auto const requests = fake.records("request");
    ASSERT_EQ(requests.size(), 1u);
    // Compared as text, so the order of the keys in the body is part of what is checked.
    EXPECT_EQ(requests[0]["body"],
        R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":256,"stream":true,"stream_options":{"include_usage":true},)"
        R"("chat_template_kwargs":{"enable_thinking":true},"reasoning_format":"deepseek","tools":[{"type":"function","function":{"name":"first"}}]})");

    // Without enableThinking and tools: no reasoning format, no tools, and the same server.
    arguments.erase("enableThinking");
    // A null `tools` must act like an absent one: the key is left out of the request instead of
    // being sent as null. `enable_thinking`, by contrast, is still sent, as false.
    arguments["tools"] = nullptr;
    arguments["onToken"] = "__CHANNEL__:6";
    ASSERT_EQ(call("inference_run", arguments)->reply().status, 200);
    EXPECT_EQ(fake.records("request").at(1)["body"],
        R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":256,"stream":true,"stream_options":{"include_usage":true},)"
        R"("chat_template_kwargs":{"enable_thinking":false}})");
    // Still one launch after two runs, so the second request went to the server the first one had
    // started.
    EXPECT_EQ(fake.records("launch").size(), 1u);
}

// Three shapes of `opts` are tried: an object with a field missing, null, and a full object with
// an extra field. They are respectively refused, replaced by the defaults, and accepted with the
// extra field ignored.
TEST_F(LlamaInferenceCommands, OptsAreReadStrictly)
{
    auto const missing = call("edge_inference_set_config",
        Value { { "model", "qwen3.5-4b-q4" }, { "opts", Value { { "ctxSize", 8192 }, { "flashAttn", "auto" } } } });
    EXPECT_EQ(missing->reply().status, 400);
    EXPECT_EQ(
        missing->body(), "invalid args `opts` for command `edge_inference_set_config`: missing field `kvCacheType`");
    // The refused call must leave no half-set configuration behind.
    EXPECT_FALSE(local_->config.copy());

    // The model name is stored without being looked up in the catalogue, so an unknown name still
    // succeeds here.
    ASSERT_EQ(
        call("edge_inference_set_config", Value { { "model", "not-a-model" }, { "opts", nullptr } })->reply().status,
        200);
    auto const config = local_->config.copy();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->model, "not-a-model");
    EXPECT_EQ(config->opts, edge::server_opts_default());

    ASSERT_EQ(
        call("edge_inference_set_config",
            Value { { "model", "m" },
                { "opts",
                    Value { { "ctxSize", 4096 }, { "flashAttn", "on" }, { "kvCacheType", "q8_0" }, { "x", 1 } } } })
            ->reply()
            .status,
        200);
    EXPECT_EQ(local_->config.copy()->opts, (edge::ServerOpts { 4096, "on", "q8_0" }));
}

// Follows one server from a warm-up that cannot start it to an unload that has nothing left to
// stop.
TEST_F(LlamaInferenceCommands, WarmupStartsOnceUnloadStopsAndClears)
{
    // Not downloaded: nothing starts, nothing is reported.
    auto const absent = call("inference_warmup", Value { { "id", "qwen3.5-4b-q4" } });
    ASSERT_EQ(absent->reply().status, 200) << absent->reply().body_json;
    EXPECT_TRUE(fake.records("launch").empty());

    auto const model = install_model("qwen3.5-4b-q4");
    ASSERT_EQ(call("inference_warmup", Value { { "id", "qwen3.5-4b-q4" } })->reply().status, 200);
    // Null `opts` must count as the same settings as absent `opts`; otherwise this call would
    // replace the server and a second launch would be recorded.
    ASSERT_EQ(call("inference_warmup", Value { { "id", "qwen3.5-4b-q4" }, { "opts", nullptr } })->reply().status, 200);
    auto const launches = fake.records("launch");
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0]["argv"][2], model.string());
    int const pid = launches[0]["pid"].get<int>();
    EXPECT_TRUE(process_is_running(pid));

    // Sets a configuration first so that the later check can tell that unloading cleared it, not
    // that it was never there.
    ASSERT_EQ(call("edge_inference_set_config", Value { { "model", "qwen3.5-4b-q4" } })->reply().status, 200);
    auto const unloaded = call("inference_unload", Value::object());
    ASSERT_EQ(unloaded->reply().status, 200);
    EXPECT_EQ(unloaded->body(), Value(nullptr));
    // Checked without polling: the process has to be gone by the time the command replies.
    EXPECT_FALSE(process_is_running(pid));
    EXPECT_FALSE(local_->config.copy());
    // Unloading again, with nothing loaded, is fine.
    EXPECT_EQ(call("inference_unload", Value::object())->reply().status, 200);
}

TEST_F(LlamaInferenceCommands, FailuresReachThePage)
{
    // Replaces the scenario from SetUp before the first launch, so the server exits with code 1
    // instead of becoming healthy.
    fake.write_scenario(R"({"exit_code": 1})");
    auto const exited = call("inference_run",
        Value { { "modelPath", fake.model_path().string() }, { "messages", Value::array() }, { "maxTokens", 8 },
            { "onToken", "__CHANNEL__:1" } });
    EXPECT_EQ(exited->reply().status, 400);
    EXPECT_EQ(exited->body(), "llama-server exited before becoming healthy (exit code: 1)");
    // The failure travels in the reply alone; the channel gets neither a `done` nor an error
    // message.
    EXPECT_TRUE(channel_messages(1).empty());

    auto const missing = call(
        "llama_smoke_test", Value { { "modelPath", (page_.temp() / "none.gguf").string() }, { "prompt", "hi" } });
    EXPECT_EQ(missing->body(), "model not found: " + (page_.temp() / "none.gguf").string());
}

TEST_F(LlamaInferenceCommands, SmokeTestAnswersAndLeavesNoServer)
{
    // This answer is one whole JSON body, not a stream of `data:` lines, and the text is taken
    // from `message` instead of `delta`.
    fake.write_scenario(R"({"chat": {"body": "{\"choices\":[{\"message\":{\"content\":\"pong\"}}]}"}})");
    auto const answered
        = call("llama_smoke_test", Value { { "modelPath", fake.model_path().string() }, { "prompt", "ping" } });
    ASSERT_EQ(answered->reply().status, 200) << answered->reply().body_json;
    EXPECT_EQ(answered->body(), "pong");
    auto const launches = fake.records("launch");
    ASSERT_EQ(launches.size(), 1u);
    // The launch is recorded but the process has ended and the slot is empty, so the smoke test's
    // server is not kept for a later chat.
    EXPECT_FALSE(process_is_running(launches[0]["pid"].get<int>()));
    EXPECT_EQ(local_->server_slot.current(), nullptr);
}

}
}
