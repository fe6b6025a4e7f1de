// Against real agent processes: the example agent on the ACP SDK, which checks every params object
// the system sends against the ACP schemas, and the scripted python3 agent.
#include "edge-core/acp/agent/agent_process_stop.h"

#include "edge-core/acp/proto/acp_call.h"
#include "edge-core/acp/proto/acp_content_block.h"
#include "edge-core/acp/proto/acp_mcp_server.h"
#include "edge-core/acp/proto/acp_methods.h"
#include "edge-core/acp/proto/acp_usage.h"
#include "edge-core/tests/acp_test_support.h"

#include "common/async/join_handle.h"
#include "common/async/timeout.h"
#include "common/json/json_writer.h"
#include "common/process/spawn.h"
#include "common/time/clock_system.h"
#include "platform/containment/process_tree_linux.h"
#include "testing/acp_agent/acp_agent_launcher.h"
#include "testing/acp_agent/process_probe.h"
#include "testing/eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace zarn::edge::acp::test {
namespace {

using namespace std::chrono_literals;
using common::json::Value;

// Answers permission requests with "allow", noting that it ran on the blocking pool.
class PermissionHandler final : public AcpClientHandler {
public:
    explicit PermissionHandler(common::async::Runtime& runtime)
        : runtime_(runtime)
    {
    }

    // Any method but the permission request is answered with MethodNotFound. The two records are
    // written without mutex_; the test reads them only after the prompt reply has come back, and
    // that reply already carries the permission outcome, so the writes are done by then.
    std::expected<Value, AcpRpcError> handle_request(std::string const& method, Value params) override
    {
        if (method != method::session_request_permission)
            return std::unexpected(acp_rpc_error_new(AcpErrorKind::MethodNotFound));
        // Asks about the thread this call runs on, so it has to be read here and not later from
        // the test thread.
        ran_on_blocking_pool = runtime_.is_blocking_thread();
        permission_params = params;
        return parse_json(R"({"outcome":{"outcome":"selected","optionId":"allow"}})");
    }
    void handle_notification(std::string const& method, Value params) override
    {
        // Notifications arrive on a runtime thread while the test thread may be reading the
        // vector, so both sides take mutex_.
        std::lock_guard lock(mutex_);
        notifications.emplace_back(method, std::move(params));
    }
    bool log_ignored_lines() const override { return false; }

    // Starts false, so the expectation on it also fails when no permission request arrived at all.
    std::atomic<bool> ran_on_blocking_pool { false };
    Value permission_params;
    std::mutex mutex_;
    std::vector<std::pair<std::string, Value>> notifications;

private:
    common::async::Runtime& runtime_;
};

// Drives the asynchronous agent API from a plain test thread: launch, call and stop each build a
// task and block on it, while the runtime's own threads serve the connection and the handler.
class ExampleAgentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Writing to a pipe whose reader has exited raises SIGPIPE, which by default ends the
        // process. Agents here exit on purpose, so without this one such write could take down the
        // whole test binary instead of giving an error.
        common::process::ignore_sigpipe_process_wide();
        // A fatal failure in SetUp makes gtest skip the test body, so the tests that use only the
        // scripted agent need this directory too.
        ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(ZARN_DEPS_DIR) / "acp-agent" / "node_modules"))
            << "run scripts/setup: the ACP SDK of the example agent is missing";
    }

    // A refused launch is recorded as a failure with its error text and comes back as nullptr, so
    // callers assert on the pointer before they use it. The scripted agents are launched with
    // sends_initialize off.
    std::shared_ptr<AcpAgent> launch(AgentLaunch launch, bool sends_initialize = true)
    {
        zarn::test::AcpAgentLaunchOptions options;
        options.agent_id = "example";
        options.launch = std::move(launch);
        options.handler = handler;
        options.sends_initialize = sends_initialize;
        auto launching = zarn::test::launch_acp_agent(runtime, services, std::move(options));
        auto agent = common::async::block_on(runtime, std::move(launching));
        EXPECT_TRUE(agent);
        EXPECT_TRUE(*agent) << agent->error();
        return agent && *agent ? **agent : nullptr;
    }

    // Three layers are folded into one reply. If the blocking wait or the 30 s limit yields
    // nothing, the result is the error "call did not end"; otherwise the agent's own answer or
    // error passes through unchanged. The limit turns a hung agent into a failed expectation.
    AcpReply call(AcpAgent& agent, std::string_view method, Value params)
    {
        auto calling = acp_call(*agent.connection, std::string(method), std::move(params));
        auto bounded = common::async::with_timeout(30s, std::move(calling));
        auto outcome = common::async::block_on(runtime, std::move(bounded));
        if (!outcome || !*outcome)
            return std::unexpected(std::string("call did not end"));
        return std::move(**outcome);
    }

    bool stop(std::shared_ptr<AcpAgent> const& agent)
    {
        auto stopping
            = stop_agent_process(services, agent->id, agent, agent_process_environment(runtime.executor(), clock));
        auto stopped = common::async::block_on(runtime, std::move(stopping));
        // A stop task that gave no result counts as not stopped.
        return stopped.value_or(false);
    }

    // Members are built in this order and destroyed in reverse. The runtime has to precede
    // handler, whose initialiser binds a reference to it, and it is destroyed after this fixture's
    // own pointer to the handler.
    common::async::Runtime runtime;
    common::SystemClock clock;
    AgentServices services;
    std::shared_ptr<PermissionHandler> handler = std::make_shared<PermissionHandler>(runtime);
};

// One block of each of five kinds. Adding or removing one changes the "blocks":5 that the prompt
// test expects back from the agent.
std::vector<ContentBlock> all_block_kinds()
{
    std::vector<ContentBlock> blocks;
    blocks.push_back(
        TextContent { .annotations = Annotations { .audience = std::vector { Role::User }, .priority = 0.5 },
            .text = "Summarise the attached files." });
    blocks.push_back(ImageContent { .data = "iVBORw0KGgo=", .mime_type = "image/png", .uri = "file:///tmp/a.png" });
    blocks.push_back(AudioContent { .data = "UklGRg==", .mime_type = "audio/wav" });
    blocks.push_back(ResourceLink { .description = "notes",
        .mime_type = "text/plain",
        .name = "notes.txt",
        .size = 12,
        .title = "Notes",
        .uri = "file:///tmp/notes.txt" });
    blocks.push_back(EmbeddedResource { .resource
        = TextResourceContents { .mime_type = "text/x-c", .text = "int main(){}", .uri = "file:///tmp/main.c" } });
    return blocks;
}

// Runs one agent through a whole life: session/new gives the id that session/prompt needs, then
// come two refused calls on the same connection, which show that an error reply leaves it usable,
// and at last the stop.
TEST_F(ExampleAgentTest, APromptTurnWithEveryBlockKindAndMcpServerForm)
{
    auto agent = launch(zarn::test::example_agent_launch(std::filesystem::temp_directory_path()));
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->login_methods, std::vector<std::string> { "example-login" });

    // One server of each form: a URL with headers, a URL without, and a command with arguments and
    // environment. The agent reports their number back as "mcpServers":3.
    std::vector<McpServer> const servers = {
        McpServerHttp {
            .name = "docs", .url = "http://127.0.0.1:9/mcp", .headers = { { "Authorization", "Bearer t" } } },
        McpServerSse { .name = "events", .url = "http://127.0.0.1:9/sse" },
        McpServerStdio {
            .name = "files", .command = "/usr/bin/env", .args = { "true" }, .env = { { "MODE", "test" } } },
    };
    Value session_params = Value::object();
    session_params["cwd"] = std::filesystem::temp_directory_path().string();
    acp_mcp_servers_field_to_json(session_params, "mcpServers", servers);
    auto session = call(*agent, method::session_new, session_params);
    ASSERT_TRUE(session) << session.error();
    auto const session_id = (*session)["sessionId"].get<std::string>();
    EXPECT_EQ((*session)["configOptions"][0]["id"], "model");

    Value prompt_params = Value::object();
    prompt_params["sessionId"] = session_id;
    prompt_params["prompt"] = Value::array();
    for (auto const& block : all_block_kinds())
        prompt_params["prompt"].push_back(acp_content_block_to_json(block));
    // The test thread blocks here while the agent asks for permission in the middle of the turn.
    // The handler answers from another thread; if it needed this one, the call would run into its
    // 30 s limit.
    auto reply = call(*agent, method::session_prompt, prompt_params);
    ASSERT_TRUE(reply) << reply.error();
    auto response = acp_prompt_response_from_json(*reply);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->stop_reason, StopReason::EndTurn);
    ASSERT_TRUE(response->usage);
    // The total is 20 input plus 10 output tokens; the 5 cached reads are not added on top.
    // Comparing text also pins the member order.
    EXPECT_EQ(common::json::write(acp_usage_to_json(*response->usage)),
        R"({"totalTokens":30,"inputTokens":20,"outputTokens":10,"cachedReadTokens":5})");
    ASSERT_TRUE(response->meta);
    // The numbers come from both requests: 5 blocks from the prompt, 3 servers from session/new.
    // "allow" is the optionId that PermissionHandler chose, so its answer did reach the agent.
    EXPECT_EQ(common::json::write(*response->meta), R"({"blocks":5,"mcpServers":3,"permission":"allow"})");
    EXPECT_TRUE(handler->ran_on_blocking_pool);
    EXPECT_EQ(handler->permission_params["sessionId"], session_id);
    {
        // The agent is still running and may send more updates, hence the lock. The inner scope
        // frees it before the next calls, as a notification would otherwise wait on mutex_.
        std::lock_guard lock(handler->mutex_);
        ASSERT_FALSE(handler->notifications.empty());
        EXPECT_EQ(handler->notifications[0].first, method::session_update);
    }

    // The SDK refuses what it does not know and what it is told to refuse.
    auto unknown = call(*agent, "abc", Value::object());
    ASSERT_FALSE(unknown);
    // -32601 is the JSON-RPC code for an unknown method. Only the suffix is compared, which leaves
    // the wording before it open.
    EXPECT_TRUE(unknown.error().ends_with("(code -32601)")) << unknown.error();
    Value login_params = Value::object();
    login_params["cwd"] = "/requires-login";
    login_params["mcpServers"] = Value::array();
    auto refused = call(*agent, method::session_new, login_params);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Authentication required (code -32000)");
    // The refusal text is kept whole and the hint is appended to it, listing the login methods
    // that the launch stored on the agent.
    EXPECT_EQ(acp_error_with_auth_hint(refused.error(), agent->login_methods),
        "Authentication required (code -32000) \u2014 log in with the agent's own CLI first; it accepts: example-login");

    // It exits when its input ends: retired without the 3 s wait.
    auto const started = std::chrono::steady_clock::now();
    EXPECT_TRUE(stop(agent));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    // Stopping alone keeps the registry entry. The next test marks its entry with RemoveEntry
    // first and then expects it to be gone.
    EXPECT_TRUE(services.agents.entries.count("example"));
}

TEST_F(ExampleAgentTest, AStubbornTreeIsRetiredWithNoMemberLeft)
{
    // The two grandchildren stay in the agent's process group, or leave it (setsid, setpgid).
    for (std::string const mode : { "stubborn", "escaping" }) {
        SCOPED_TRACE(mode);
        bool const escapes = mode == "escaping";
        auto agent = launch(zarn::test::scripted_agent_launch(mode, std::filesystem::temp_directory_path()), false);
        ASSERT_TRUE(agent);
        // The leader's process id is also used as its process group id in the checks below.
        auto const leader = *agent->process_id;
        std::vector<platform::ProcessEntry> grandchildren;
        // The grandchildren start, and may change group, after launch has returned, so this polls
        // until both exist and are settled. The last snapshot stays in the vector for the checks
        // after the stop.
        ASSERT_TRUE(zarn::test::eventually([&] {
            grandchildren = zarn::test::children_of(leader);
            return grandchildren.size() == 2 && std::ranges::all_of(grandchildren, [&](auto const& grandchild) {
                // Works for both modes: in "stubborn" the group matches and escapes is false, in
                // "escaping" the group differs and escapes is true. Either way the two sides are
                // unequal.
                return (grandchild.group_id == leader) != escapes;
            });
        }));
        // The leader and two grandchildren make 3, in "escaping" mode as well, so this count
        // reaches beyond the process group. The fallback 99 makes a failed count fail the check.
        EXPECT_EQ(agent->process->active_processes().value_or(99), 3u);
        services.agents.entries["example"].retiring = RetiringProcess { RetireMark::RemoveEntry, std::nullopt, agent };

        // Two stops at once share the one clean-up, which waits out the ignored end of input.
        auto const started = std::chrono::steady_clock::now();
        auto environment = agent_process_environment(runtime.executor(), clock);
        auto first
            = common::async::spawn(runtime.executor(), stop_agent_process(services, "example", agent, environment));
        auto second
            = common::async::spawn(runtime.executor(), stop_agent_process(services, "example", agent, environment));
        EXPECT_EQ(first.blocking_join(), true);
        EXPECT_EQ(second.blocking_join(), true);
        // The wait for the ignored end of input is 3 s; the bound leaves 100 ms of slack for
        // timing.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);
        // Uses the ids noted before the stop: once the leader is dead, its children are given
        // another parent and could no longer be found through it.
        for (auto const& grandchild : grandchildren)
            EXPECT_TRUE(zarn::test::eventually([&] { return zarn::test::is_process_gone(grandchild.process_id); }))
                << grandchild.process_id;
        EXPECT_EQ(platform::count_process_group_members(leader).value_or(99), 0u);
        EXPECT_FALSE(services.agents.entries.count("example"));
        EXPECT_TRUE(agent->process->is_reaped());
    }
}

TEST_F(ExampleAgentTest, ScriptedAgentLimits)
{
    // 4 MiB lines from a real child: the first is handled, one byte more closes the connection.
    auto agent = launch(zarn::test::scripted_agent_launch("limits", std::filesystem::temp_directory_path()), false);
    ASSERT_TRUE(agent);
    auto first = call(*agent, "big", Value::object());
    ASSERT_TRUE(first) << first.error();
    // The line is exactly 4 MiB. The 36 bytes are the envelope
    // {"jsonrpc":"2.0","id":1,"result":""}: 17 up to the first comma, 7 for the id, 11 for the
    // empty result and 1 for the closing brace. This needs a one-digit id, which holds as no long
    // series of calls came before.
    EXPECT_EQ(first->get_ref<std::string const&>().size(), 4u * 1024 * 1024 - 36);
    auto second = call(*agent, "bigger", Value::object());
    EXPECT_EQ(second, AcpReply(std::unexpected(std::string("ACP incoming frame size limit exceeded"))));
    EXPECT_TRUE(stop(agent));

    // Odd output around the one real answer, which has no final line feed.
    auto odd = launch(zarn::test::scripted_agent_launch("odd-output", std::filesystem::temp_directory_path()), false);
    ASSERT_TRUE(odd);
    EXPECT_EQ(call(*odd, "x", Value::object()), AcpReply(Value("answer")));
    EXPECT_TRUE(stop(odd));

    // An agent that exits in the middle of a call.
    auto leaving
        = launch(zarn::test::scripted_agent_launch("exit-mid-call", std::filesystem::temp_directory_path()), false);
    ASSERT_TRUE(leaving);
    // The waiting call has to end with this error as soon as the process is gone, not with the
    // "call did not end" of the 30 s limit.
    EXPECT_EQ(call(*leaving, "x", Value::object()), AcpReply(std::unexpected(std::string(acp_process_ended))));
    EXPECT_TRUE(stop(leaving));
}

TEST_F(ExampleAgentTest, ScriptedAgentFloodAndSilence)
{
    // 17 requests at once from a real child: the 17th is refused at once while 16 wait in the handler.
    auto recording = std::make_shared<RecordingHandler>(
        [](std::string const&, Value) -> std::expected<Value, AcpRpcError> { return Value("granted"); });
    // Must come before the launch. If early requests were answered at once, their places would be
    // free again and the 17th would be accepted.
    recording->hold();
    handler.reset();
    zarn::test::AcpAgentLaunchOptions options;
    options.agent_id = "flood";
    options.launch = zarn::test::scripted_agent_launch("flood", std::filesystem::temp_directory_path());
    options.handler = recording;
    options.sends_initialize = false;
    auto flooding = common::async::block_on(runtime, zarn::test::launch_acp_agent(runtime, services, options));
    ASSERT_TRUE(flooding && *flooding);
    auto flood = **flooding;
    // The agent echoes every line it reads as a notification.
    ASSERT_TRUE(recording->wait_for_notifications(1));
    // With all 16 handler calls held, no answer has been written yet, so the first line echoed
    // back is the refusal, and its id 17 shows which request it was. Notifications still get
    // through while the requests wait.
    EXPECT_EQ(common::json::write(recording->notifications()[0].second),
        R"({"jsonrpc":"2.0","id":17,"error":{"code":-32603,"message":"Internal error","data":{"reason":"ACP callback capacity exceeded"}}})");
    // One refusal plus the 16 answers now let go make the 17 echoed lines awaited next; without
    // the release that wait could not be met.
    recording->release();
    ASSERT_TRUE(recording->wait_for_notifications(17));
    EXPECT_TRUE(stop(flood));

    // An agent that never reads: the writer gives up after its timeout.
    options.agent_id = "silent";
    options.launch = zarn::test::scripted_agent_launch("stop-reading", std::filesystem::temp_directory_path());
    options.connection.write_timeout = 300ms;
    auto silencing = common::async::block_on(runtime, zarn::test::launch_acp_agent(runtime, services, options));
    ASSERT_TRUE(silencing && *silencing);
    auto silent = **silencing;
    // 1 MiB is far more than a Linux pipe holds by default (64 KiB), so the write has to stall. A
    // short message would fit into the buffer and the 300 ms timeout would not be reached.
    auto reply = call(*silent, "session/prompt", Value(std::string(1 << 20, 'p')));
    EXPECT_EQ(reply, AcpReply(std::unexpected(std::string("ACP write timeout"))));
    EXPECT_TRUE(stop(silent));
}

TEST_F(ExampleAgentTest, TheTestHostRefusesDirectoriesThatAreNotUtf8)
{
    zarn::test::AcpAgentLaunchOptions options;
    options.agent_id = "refused";
    // The byte 0xE9 opens a three-byte UTF-8 sequence, but the string ends there. The error shows
    // it as the replacement character U+FFFD, so the message itself stays valid UTF-8.
    options.launch = zarn::test::example_agent_launch("/tmp/caf\xe9");
    options.handler = handler;
    auto refused = common::async::block_on(runtime, zarn::test::launch_acp_agent(runtime, services, options));
    // The outer result says that the task ran to its end, the inner one that the launch was
    // refused.
    ASSERT_TRUE(refused);
    ASSERT_FALSE(*refused);
    EXPECT_EQ(refused->error(), "agent working directory is not valid UTF-8: /tmp/caf\ufffd");
    // A valid working directory is needed now, or its error would come up again in place of the
    // profile directory's.
    options.launch.cwd = "/tmp";
    options.launch.profile = AgentAuthProfile { AuthProvider::Kimi, std::nullopt, "/p/\xff" };
    refused = common::async::block_on(runtime, zarn::test::launch_acp_agent(runtime, services, options));
    ASSERT_TRUE(refused);
    ASSERT_FALSE(*refused);
    EXPECT_EQ(refused->error(), "agent profile directory is not valid UTF-8: /p/\ufffd");
    // A refused launch must leave no entry behind, for either of the two errors.
    EXPECT_TRUE(services.agents.entries.empty());
}

}
}
