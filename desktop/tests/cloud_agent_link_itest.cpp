// The cloud link's commands and the agent service of the program together: the program's services
// and command bodies behind a fake shell, a loopback fake cloud, and real agents on the ACP SDK put
// into the program's own AgentServices by the agent test host. Disconnecting answers every
// permission request that waits for the cloud "cancelled", with one log record for all of them; a
// token the cloud refuses also stops every running agent.
#include "desktop/app/command_registry.h"

#include "common/async/block_on.h"
#include "common/async/timeout.h"
#include "common/json/json_value.h"
#include "common/process/spawn.h"
#include "desktop/tests/program_commands_harness.h"
#include "edge-core/acp/agent/session_table.h"
#include "edge-core/acp/approval/permission_registry.h"
#include "edge-core/tests/acp_session_host.h"
#include "testing/acp_agent/acp_agent_launcher.h"
#include "testing/eventually.h"
#include "testing/fake_cloud.h"
#include "testing/process_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace zarn::desktop {
namespace {

using common::json::Value;
using edge::acp::AcpAgent;
using edge::acp::PermissionOutcomeEvent;
using edge::acp::PermissionRequestEvent;
using edge::acp::TurnCompleted;
using edge::acp::TurnOutput;
using edge::acp::test::RecordingSink;
using edge::acp::test::StartedTurn;
using namespace std::chrono_literals;

// Log records are filtered by this target, so lines from other parts of the program do not disturb
// the exact comparisons.
constexpr std::string_view approval_target = "zarn_edge_core::acp::approval";

// Turns are started directly on the agents and not through the cloud, so permission requests can
// already be waiting before a link exists. The tests then end the link in two ways and compare
// three views of the result: the events in the sinks, the program's log and the transcript of what
// the agent process read.
class CloudAgentLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Agents and connections are closed while the other side may still write, and an unhandled
        // SIGPIPE would end the test process.
        common::process::ignore_sigpipe_process_wide();
        ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(ZARN_DEPS_DIR) / "acp-agent" / "node_modules"))
            << "run scripts/setup: the ACP SDK of the scenario agent is missing";
        auto cloud = zarn::test::FakeCloud::start();
        ASSERT_TRUE(cloud) << cloud.error();
        cloud_ = std::move(*cloud);
        ASSERT_NO_FATAL_FAILURE(harness_.start());
        program_ = harness_.program();
        std::filesystem::create_directories(project());
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before an agent reads it. The single object serves each prompt alike: ask for
        // permission, then end the turn with "end_turn" once an answer is in.
        std::ofstream(harness_.temp() / "scenario.json") << R"({"session/prompt": {
            "permission": {"options": [
                {"optionId": "yes", "name": "Allow", "kind": "allow_once"},
                {"optionId": "no", "name": "Reject", "kind": "reject_once"}
            ]},
            "result": {"stopReason": "end_turn"}
        }})";
    }

    void TearDown() override
    {
        // The link is ended first, while the agents are still there, and only if the harness came
        // up at all.
        if (harness_.is_started())
            (void)call("ws_disconnect", Value::object());
        for (auto const& agent : agents_)
            agent->connection->close("test over");
    }

    std::filesystem::path project() const { return harness_.temp() / "project"; }
    std::filesystem::path transcript(std::string const& id) const { return harness_.temp() / (id + ".jsonl"); }

    Value call(std::string command, Value arguments) { return harness_.call(std::move(command), std::move(arguments)); }

    // Drives a coroutine to its end from the test's own thread. Failure is thrown because the
    // fatal gtest assertions need a function that returns void, and this one returns a value.
    template <typename T>
    T run(boost::asio::awaitable<T> work)
    {
        auto bounded = common::async::with_timeout(std::chrono::seconds(60), std::move(work));
        auto outcome = common::async::block_on(harness_.runtime(), std::move(bounded));
        // The outer result tells whether the task ran to its end, the inner one whether it did so
        // within the limit.
        if (!outcome || !*outcome)
            throw std::runtime_error("task failed or did not end within 60 s");
        return std::move(**outcome);
    }

    // A scenario agent in the program's agent services, with its journal in the roaming folder.
    std::shared_ptr<AcpAgent> launch(std::string const& id)
    {
        zarn::test::AcpAgentLaunchOptions options;
        options.agent_id = id;
        options.launch
            = zarn::test::scenario_agent_launch(project(), harness_.temp() / "scenario.json", transcript(id));
        options.journals = program_->acp_journals;
        options.data_folder = harness_.roaming();
        auto launched
            = run(zarn::test::launch_acp_agent(harness_.runtime(), *program_->acp_agents, std::move(options)));
        EXPECT_TRUE(launched) << launched.error();
        if (!launched)
            return nullptr;
        // Long enough for any loaded machine, short enough to end a test whose requests are never
        // released.
        (*launched)->environment.timings.permission_wait = std::chrono::seconds(30);
        // Listed here so that TearDown closes its connection, whatever the test does with it.
        agents_.push_back(*launched);
        return *launched;
    }

    // A turn of `conversation` that waits for the cloud's answer to its permission request.
    StartedTurn start_asking_turn(
        std::shared_ptr<AcpAgent> const& agent, std::string const& conversation, RecordingSink& sink)
    {
        // The session is opened before the turn, with the project folder as its working directory,
        // so the turn finds its conversation ready.
        edge::acp::SessionOpenParams params;
        params.cwd = project();
        auto opened = run(edge::acp::ensure_session(agent, conversation, params, true));
        EXPECT_TRUE(opened) << opened.error();
        // The turn id is derived from the conversation, so parallel turns stay distinct:
        // conversation "a" runs turn "t-a".
        auto turn = edge::acp::test::start_admitted_turn(agent, "t-" + conversation, "write it", sink, conversation);
        // Returning only after the sink has seen the request ensures that ending the link
        // afterwards has something to cancel.
        EXPECT_TRUE(sink.wait_for<PermissionRequestEvent>(1));
        return turn;
    }

    // Waited for on this thread: a request the registry never releases ends by its own wait.
    TurnOutput finish(StartedTurn& turn)
    {
        auto joined = turn.task.blocking_join();
        if (!joined)
            throw std::runtime_error("turn task failed: " + joined.error().to_string());
        return std::move(*joined);
    }

    // The option ids the agent was answered with, in the order it received them.
    std::vector<std::string> permission_answers(std::string const& id) const
    {
        std::vector<std::string> answers;
        std::ifstream input(transcript(id));
        std::string line;
        while (std::getline(input, line)) {
            auto const parsed = edge::acp::test::parse_json(line);
            if (parsed.contains("result") && parsed["result"].is_object() && parsed["result"].contains("outcome"))
                answers.push_back(parsed["result"]["outcome"].value("optionId", "<none>"));
        }
        return answers;
    }

    std::unique_ptr<zarn::test::FakeCloud> cloud_;
    test_support::ProgramCommandsHarness harness_ { "zarn-cloud-agent-link" };
    std::shared_ptr<ProgramServices> program_;
    std::vector<std::shared_ptr<AcpAgent>> agents_;
};

// Three conversations of one agent wait at the same time, so the count in the log and the single
// record for all of them can be told apart from one record per request.
TEST_F(CloudAgentLink, DisconnectingCancelsEveryWaitingPermissionRequestWithOneRecord)
{
    auto agent = launch("scenario");
    ASSERT_TRUE(agent);
    // Turns keep delivering events to their sink after start_asking_turn has returned. Each sink
    // is therefore allocated on its own, so that growth of the vector does not move it.
    std::vector<std::unique_ptr<RecordingSink>> sinks;
    std::vector<StartedTurn> turns;
    for (std::string const conversation : { "a", "b", "c" }) {
        sinks.push_back(std::make_unique<RecordingSink>());
        turns.push_back(start_asking_turn(agent, conversation, *sinks.back()));
    }
    // All three must be registered before the link is opened and closed, or the count in the log
    // would be lower.
    ASSERT_EQ(program_->acp_agents->permissions->size(), 3u);

    // The link is opened only after the requests began to wait; ending it cancels them all the
    // same.
    EXPECT_EQ(call("ws_connect", Value { { "url", cloud_->url() }, { "token", "t" } }), Value(nullptr));
    ASSERT_TRUE(cloud_->wait_until(
        [](auto const& connections) { return !connections.empty() && connections[0].is_upgraded; }, 10s));
    auto& log = zarn::test::ProcessLog::capture();
    ASSERT_TRUE(log.is_installed());
    // Marked after the upgrade, so only what the disconnect causes is compared.
    auto const mark = log.mark();
    EXPECT_EQ(call("ws_disconnect", Value::object()), Value(nullptr));

    for (std::size_t i = 0; i < turns.size(); ++i) {
        SCOPED_TRACE(i);
        auto output = finish(turns[i]);
        // A cancelled permission does not make the turn fail: the agent gets the answer and still
        // ends its turn normally.
        EXPECT_TRUE(std::holds_alternative<TurnCompleted>(output.outcome));
        auto const outcomes = sinks[i]->of_kind<PermissionOutcomeEvent>();
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].decision, "cancelled");
        EXPECT_EQ(outcomes[0].reason, "no answer");
    }
    EXPECT_EQ(log.records_since(mark, approval_target),
        (std::vector<std::string> { "INFO acp: 3 permission request(s) answered \"cancelled\" \u2014 the link to Zarn "
                                    "ended while they were waiting" }));
    // The turns have finished, so the agent has read all three answers by now and the transcript
    // can be compared without polling.
    EXPECT_EQ(permission_answers("scenario"), (std::vector<std::string> { "<none>", "<none>", "<none>" }));
    EXPECT_EQ(program_->acp_agents->permissions->size(), 0u);
    // A disconnect leaves the agents running.
    auto found = run(edge::acp::find_running_agent(*program_->acp_agents, "scenario"));
    EXPECT_TRUE(found);
    // The agent is looked up in the services and its connection is checked too, since either could
    // be lost without the other.
    EXPECT_FALSE(agent->connection->is_closed());
}

// Two agents run, one with a waiting request and one without work, to show that the stop does not
// depend on a turn being active.
TEST_F(CloudAgentLink, ARefusedTokenStopsEveryAgent)
{
    auto asking = launch("asking");
    auto idle = launch("idle");
    ASSERT_TRUE(asking && idle);
    // The process ids are copied while both agents run, because they are needed after the agents
    // have left the services.
    int const asking_pid = *asking->process_id;
    int const idle_pid = *idle->process_id;
    // Declared before the turn, so it outlives the task that reports to it.
    RecordingSink sink;
    auto turn = start_asking_turn(asking, "conv", sink);

    // Set before the link is opened, so that the first attempt already meets the 401.
    cloud_->set_default_script(zarn::test::FakeCloudScript { .refuse_status = 401 });
    auto& log = zarn::test::ProcessLog::capture();
    ASSERT_TRUE(log.is_installed());
    auto const mark = log.mark();
    // The command succeeds although the token will be refused: it starts the link, and the refusal
    // shows up later as a status event.
    EXPECT_EQ(call("ws_connect", Value { { "url", cloud_->url() }, { "token", "expired" } }), Value(nullptr));

    auto output = finish(turn);
    ASSERT_TRUE(sink.wait_for<PermissionOutcomeEvent>(1));
    auto const outcomes = sink.of_kind<PermissionOutcomeEvent>();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].decision, "cancelled");
    // The request wakes when the registry is cleared; the agents' stop may already have begun then.
    EXPECT_TRUE(outcomes[0].reason == "no answer" || outcomes[0].reason == "turn stopped") << outcomes[0].reason;
    // The idle agent had no request, so the record counts 1.
    EXPECT_EQ(log.records_since(mark, approval_target),
        (std::vector<std::string> { "INFO acp: 1 permission request(s) answered \"cancelled\" \u2014 the link to Zarn "
                                    "ended while they were waiting" }));
    for (auto const& id : { "asking", "idle" }) {
        SCOPED_TRACE(id);
        // The agents are stopped in the background, so the lookup is repeated until it reports the
        // agent as not running. The message starts as a std::string because two character pointers
        // cannot be added.
        EXPECT_TRUE(zarn::test::eventually([&] {
            auto found = run(edge::acp::find_running_agent(*program_->acp_agents, id));
            return !found && found.error() == std::string("no such ACP agent running: ") + id;
        }));
    }
    // There is no polling here: once the lookup fails, the process has to be gone already.
    EXPECT_TRUE(edge::acp::test::process_is_gone(asking_pid));
    EXPECT_TRUE(edge::acp::test::process_is_gone(idle_pid));
    EXPECT_TRUE(idle->connection->is_closed());
    EXPECT_TRUE(zarn::test::eventually([&] {
        // Status events reach the record only when the shell's posted work is run, so each attempt
        // runs it again. The list is searched as a whole because other statuses may surround
        // "unauthorized".
        harness_.shell().run_posted();
        auto const seen = harness_.emitted("zarn://ws-status");
        return std::find(seen.begin(), seen.end(), "unauthorized") != seen.end();
    }));
}

}
}
