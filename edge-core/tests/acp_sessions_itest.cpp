// Opening, restoring and closing agent sessions against the scenario agent on the ACP SDK, with a
// real turn journal in a temporary folder.
#include "edge-core/acp/agent/session_table.h"

#include "edge-core/tests/acp_session_host.h"

#include "common/async/join_handle.h"
#include "common/time/clock_system.h"
#include "edge-core/acp/agent/stop_all_agents.h"
#include "edge-core/acp/profile/profile_descriptors.h"
#include "testing/process_log.h"

#include <signal.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

namespace zarn::edge::acp::test {
namespace {

using common::json::Value;

// Adds nothing to the shared host fixture. It only gives these tests a suite name of their own.
class AgentSessions : public AgentSessionHost { };

// The result points into `state`, so the caller must keep that value alive while using it. The
// calls that pass a temporary only compare the pointer with nullptr within the same statement.
Value const* find_context(Value const& state, std::string const& conversation)
{
    for (auto const& context : state["contexts"]) {
        if (context["conversation"] == Value(conversation))
            return &context;
    }
    return nullptr;
}

// Follows one opening through each place that remembers it: the returned session, the request the
// agent saw, the dossier in the state file and the agent's own session record.
TEST_F(AgentSessions, AnExplicitOpenCreatesOneSessionAndRetainsItsDossier)
{
    auto agent = launch();
    ASSERT_TRUE(agent);
    std::filesystem::create_directories(project() / "extra");
    auto params = open_params();
    // The same folder is given in two spellings. Together with the working directory the record
    // below must therefore hold two directories, not three.
    params.additional_directories = { project() / "extra", project() / "extra/" };
    params.mcp_servers
        = { parse_json(R"({"name":"files","command":"/usr/bin/mcp-files","args":["--root","/"],"env":[]})") };
    params.instructions = "  keep it short \n";

    auto opened = ensure(agent, "conv-1", params);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)->restore_state().kind, RestoreKind::Ready);
    // Not the Claude adapter: the owner's instructions become the briefing, sent with the next prompt.
    EXPECT_EQ((*opened)->briefing(), "[Instructions from your owner]\nkeep it short");
    EXPECT_FALSE((*opened)->system_prompt);

    auto const lines = raw_lines("session/new");
    ASSERT_EQ(lines.size(), 1u);
    auto const request = parse_json(lines[0]);
    // The members are gathered in the order they were sent, because comparing the objects as JSON
    // would not show a change of order. The instructions must not appear among them, since this
    // agent gets them as a briefing.
    std::vector<std::string> members;
    for (auto member = request["params"].begin(); member != request["params"].end(); ++member)
        members.push_back(member.key());
    EXPECT_EQ(members, (std::vector<std::string> { "cwd", "additionalDirectories", "mcpServers" }));
    EXPECT_EQ(request["params"]["cwd"], Value(project().native()));

    auto const state = state_json();
    auto const* context = find_context(state, "conv-1");
    ASSERT_NE(context, nullptr);
    // The dossier has to name the native session id, the unsent briefing and the agent's instance.
    // Without the id nothing could be loaded later, and the instance is what keeps another process
    // from adopting it.
    EXPECT_EQ((*context)["dossier"]["id"], Value((*opened)->id));
    EXPECT_EQ((*context)["dossier"]["briefing"], Value("[Instructions from your owner]\nkeep it short"));
    EXPECT_EQ((*context)["dossier"]["instance"], Value(agent->instance));

    // The same conversation gets the same session back, without asking the agent again.
    auto again = ensure(agent, "conv-1", {}, false);
    ASSERT_TRUE(again) << again.error();
    // The same object, not an equal copy. The empty parameters of the second call neither change
    // the session nor lead to a new one.
    EXPECT_EQ(again->get(), opened->get());
    EXPECT_EQ(raw_lines("session/new").size(), 1u);

    // The record of the native session holds its directory list, each directory once.
    std::lock_guard lock(agent->lock);
    // The records are keyed by the native session id, not by the conversation, and are read here
    // under the agent's lock.
    auto const& record = agent->session_records.at((*opened)->id);
    EXPECT_EQ(record.directories.size(), 2u);
    ASSERT_TRUE(record.identity);
    EXPECT_EQ(record.identity->adapter_info, "zarn-scenario-agent 1.0.0");
}

// The last argument of `ensure` separates an explicit opening from an ordinary use. Opening
// silently on ordinary use would start a conversation without the instructions and settings its
// owner expects.
TEST_F(AgentSessions, AConversationWithoutADossierIsNotOpenedImplicitly)
{
    auto agent = launch();
    ASSERT_TRUE(agent);
    auto lost = ensure(agent, "never-opened", {}, false);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error(),
        "acp_session_context_lost: conversation has no retained dossier; explicitly open it with "
        "its instructions and settings before prompting");
    // A refusal must leave nothing behind, neither a table entry that would block a later explicit
    // opening nor a session on the agent's side.
    EXPECT_TRUE(agent->sessions.entries.empty());
    EXPECT_EQ(raw_lines("session/new").size(), 0u);
}

TEST_F(AgentSessions, OpeningFailuresCarryWhatTheAgentSaid)
{
    // The list answers successive calls: the first fails, the second succeeds but has no session
    // id. Stderr and the protocol use separate pipes with no order between them, so the delay
    // gives the two lines time to be read before the error arrives.
    write_scenario(R"({"session/new": [
        {"stderr": ["warming up", "model quota exhausted"], "delay_ms": 1000, "error": {"code": -32603, "message": "Internal error"}},
        {"result": {"configOptions": []}}
    ]})");
    auto agent = launch();
    ASSERT_TRUE(agent);
    auto failed = ensure(agent, "conv", open_params());
    ASSERT_FALSE(failed);
    // Only the last stderr line is kept, so "warming up" must not be the one quoted.
    EXPECT_TRUE(failed.error().ends_with(" \u2014 the agent said: model quota exhausted")) << failed.error();
    // A failed opening leaves no entry: the next call opens again.
    EXPECT_TRUE(agent->sessions.entries.empty());
    auto no_id = ensure(agent, "conv", open_params());
    // A successful answer without an id cannot be used, because every later request has to name
    // the session. The exact comparison also shows that no diagnostic is appended to this message.
    ASSERT_FALSE(no_id);
    EXPECT_EQ(no_id.error(), "session/new answered without a session id");
}

// The checks run before any request, so a bad parameter does not leave a half-made session with
// the agent.
TEST_F(AgentSessions, ParametersThatCannotBeUsedFailBeforeTheAgentIsAsked)
{
    auto agent = launch();
    ASSERT_TRUE(agent);
    std::ofstream(project() / "a-file") << "x";
    struct Row {
        char const* name;
        SessionOpenParams params;
        std::string expected;
    };
    std::vector<Row> rows;
    rows.push_back({ "relative cwd", SessionOpenParams { .cwd = "project" }, "cwd project must be an absolute path" });
    // The path exists but is a file. The check asks for a directory, so the file is reported in
    // the same words as a missing one.
    rows.push_back({ "cwd is a file", SessionOpenParams { .cwd = project() / "a-file" },
        "cwd " + (project() / "a-file").native() + " does not exist" });
    rows.push_back({ "additional directory missing",
        SessionOpenParams { .cwd = project(), .additional_directories = { project() / "gone" } },
        "additional directory " + (project() / "gone").native() + " does not exist" });
    rows.push_back({ "MCP server without a command",
        SessionOpenParams { .cwd = project(), .mcp_servers = { parse_json(R"({"name":"x"})") } }, "" });
    // Not const, because the parameters are moved out of each row. The row's name doubles as the
    // conversation, which gives each row its own opening.
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto refused = ensure(agent, row.name, std::move(row.params));
        ASSERT_FALSE(refused);
        // A row may leave the expected text empty. It then requires only that the opening is
        // refused, without fixing the wording.
        if (!row.expected.empty()) {
            EXPECT_EQ(refused.error(), row.expected);
        }
    }
    // Checked once after the loop: a request caused by any of the rows would show up in this
    // count.
    EXPECT_EQ(raw_lines("session/new").size(), 0u);
}

TEST_F(AgentSessions, ADossierOfAnotherAgentProcessIsNeverAdopted)
{
    auto first = launch();
    ASSERT_TRUE(first);
    ASSERT_TRUE(ensure(first, "conv", open_params()));
    // Only the connection is closed. That alone does not show that the old process tree has ended,
    // and the old process might still be working on the session.
    first->connection->close("replaced");

    // The same agent id, started again: its instance differs from the one the dossier names.
    auto second = launch();
    ASSERT_TRUE(second);
    // An ordinary use, not an explicit opening, so the retained dossier is consulted and its
    // instance compared with that of the new process.
    auto refused = ensure(second, "conv", {}, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
        "acp_session_restore_failed: this platform cannot verify retirement of the previous ACP "
        "process tree; no prompt sent");
    // The refusal comes before session/load, so the second process never touches a session the
    // first might still own.
    EXPECT_EQ(raw_lines("session/load").size(), 0u);
}

TEST_F(AgentSessions, ClosingAConversationClosesItsSessionAndDropsItsContext)
{
    auto agent = launch();
    ASSERT_TRUE(agent);
    auto opened = ensure(agent, "conv", open_params());
    ASSERT_TRUE(opened) << opened.error();

    auto closed = run(close_conversation(agent, "conv"));
    ASSERT_TRUE(closed) << closed.error();
    // True means that there was something to close. The second call further down gets false, which
    // is still a success and not an error.
    EXPECT_TRUE(*closed);
    auto const lines = raw_lines("session/close");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(parse_json(lines[0])["params"], parse_json(R"({"sessionId":")" + (*opened)->id + R"("})"));
    EXPECT_EQ(find_context(state_json(), "conv"), nullptr);
    EXPECT_TRUE(agent->sessions.entries.empty());
    // The caller still holds the session object after the close. Its state has left Ready, so a
    // later use of this handle has to restore the session first and cannot prompt into a closed
    // one.
    EXPECT_EQ((*opened)->restore_state().kind, RestoreKind::Restoring);
    {
        // The inner scope releases the lock before the next close runs, as that may need the lock
        // itself.
        std::lock_guard lock(agent->lock);
        EXPECT_FALSE(agent->session_records.contains((*opened)->id));
    }

    // Nothing is left to close; a second close of the same session sends nothing.
    auto again = run(close_conversation(agent, "conv"));
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    // Closing by handle is repeatable too. The count in the next line stays at one, so the agent
    // is not asked to close an id it no longer knows.
    ASSERT_TRUE(run(close_session(agent, *opened)));
    EXPECT_EQ(raw_lines("session/close").size(), 1u);
}

// The close comes before the agent has named the session, so the close itself has no id to send.
// The opener has to finish the job when the late answer arrives.
TEST_F(AgentSessions, AConversationClosedWhileOpeningClosesTheSessionItGot)
{
    // The delay keeps the opening unfinished long enough for the close to get in between.
    write_scenario(R"({"session/new": {"delay_ms": 800, "result": {"sessionId": "late-session"}}})");
    auto agent = launch();
    ASSERT_TRUE(agent);
    // Spawned rather than run, because the opening has to be in progress while this thread closes
    // the conversation.
    auto opening = common::async::spawn(runtime.executor(), ensure_session(agent, "conv", open_params(), true));
    // The entry is in the table as soon as the opener started.
    for (int i = 0; i < 200 && agent->sessions.entries.empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto closed = run(close_conversation(agent, "conv"));
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_TRUE(*closed);

    auto outcome = common::async::block_on(runtime, opening.join());
    // The first two layers come from running and joining the task. The third is the answer of
    // ensure_session, and that is the one that must be an error.
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(*outcome);
    ASSERT_FALSE(**outcome);
    // The close published its outcome first, so this is what the waiting caller gets, even though
    // the agent later answers with a usable session.
    EXPECT_EQ((**outcome).error(), "session closed while it was opening");
    // The opener closes the session it was given once the agent answers.
    ASSERT_TRUE(wait_for_lines("session/close"));
    // The caller may get its answer before the agent has replied to session/new, hence the wait
    // above. Exactly one close must go out; without it the agent would keep a session nobody
    // refers to.
    ASSERT_EQ(raw_lines("session/close").size(), 1u);
    EXPECT_NE(raw_lines("session/close")[0].find("late-session"), std::string::npos);
    EXPECT_EQ(find_context(state_json(), "conv"), nullptr);
}

// Three sources answer in turn: the registry of running agents, the table entry that explains why
// an agent is not running, and a general text when neither knows the id.
TEST_F(AgentSessions, FindRunningAgentAnswersTheRegistryOrTheAgentTable)
{
    auto agent = launch();
    ASSERT_TRUE(agent);
    auto found = run(find_running_agent(services, "scenario"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->get(), agent.get());

    auto missing = run(find_running_agent(services, "nobody"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "no such ACP agent running: nobody");

    // The entries are written straight into the table, with no process behind them, so the two
    // states can be tested without having to provoke a failed cleanup or a restart.
    services.agents.entries["retiring"] = AgentTableEntry { .generation = 2,
        .retiring = RetiringProcess { .failure = "ACP cleanup job still has 1 live processes" } };
    services.agents.entries["restarting"] = AgentTableEntry { .status_text = "restart scheduled after failure 1/5" };
    auto retiring = run(find_running_agent(services, "retiring"));
    ASSERT_FALSE(retiring);
    EXPECT_EQ(retiring.error(),
        "acp_agent_cleanup_failed: ACP cleanup job still has 1 live processes; waiting for the "
        "previous process group to retire");
    auto restarting = run(find_running_agent(services, "restarting"));
    ASSERT_FALSE(restarting);
    // The status text is handed on word for word, so whoever writes it into the table is also
    // writing the message a caller will see.
    EXPECT_EQ(restarting.error(), "restart scheduled after failure 1/5");
}

TEST_F(AgentSessions, StopAllAgentsEmptiesTheRegistryAndStopsEveryProcess)
{
    auto first = launch("first");
    auto second = launch("second");
    ASSERT_TRUE(first && second);
    // The process ids are copied before the stop, so the check below does not depend on what the
    // agent object still holds afterwards.
    int const first_pid = *first->process_id;
    int const second_pid = *second->process_id;

    common::SystemClock clock;
    // Returns only when the stop is complete: the checks that follow look at once, without
    // polling, and expect both processes to be gone.
    run(stop_all_agents(services, agent_process_environment(runtime.executor(), clock)));

    EXPECT_TRUE(services.running_agents.agents.empty());
    EXPECT_TRUE(services.agents.entries.empty());
    EXPECT_TRUE(first->connection->is_closed());
    EXPECT_TRUE(process_is_gone(first_pid));
    EXPECT_TRUE(process_is_gone(second_pid));
    auto missing = run(find_running_agent(services, "first"));
    ASSERT_FALSE(missing);
    // The table entry has gone along with the process, so a deliberate stop leaves the general
    // text and no note of a planned restart.
    EXPECT_EQ(missing.error(), "no such ACP agent running: first");
}

// Shared by the two restore tests. The ids are entered out of order, so the requests the agent
// receives show the replay order: the mode, then model, A and Z.
Applied settings_a_model_z()
{
    Applied applied;
    applied.mode = "plan";
    applied.options["Z"] = parse_json(R"({"value":"z"})");
    applied.options["model"] = parse_json(R"({"value":"m"})");
    applied.options["A"] = parse_json(R"({"value":"a"})");
    return applied;
}

// The methods the agent received after the first line that names `method`.
std::vector<std::string> methods_after(std::vector<std::string> const& methods, std::string const& method)
{
    // The returned list begins with `method` itself and is empty if the agent never received it.
    auto found = std::find(methods.begin(), methods.end(), method);
    return found == methods.end() ? std::vector<std::string> {} : std::vector<std::string>(found, methods.end());
}

// Eviction needs two things at once: the session was released with close_session, and nobody
// outside the table holds it any more. The test brings these about one after the other.
TEST_F(AgentSessions, AFullTableEvictsTheEarliestReleasedSessionWhichComesBackOnItsNextUse)
{
    auto agent = launch();
    ASSERT_TRUE(agent);
    std::vector<std::shared_ptr<OpenedSession>> opened;
    // Fills the table to its limit of 128. `opened` keeps a reference to each session, which is
    // what makes the next opening fail.
    for (int i = 0; i < 128; ++i) {
        auto session = ensure(agent, "conv-" + std::to_string(i), open_params());
        ASSERT_TRUE(session) << session.error();
        opened.push_back(*session);
    }
    // Two released sessions: conv-5 has the earlier activity.
    opened[5]->set_applied(settings_a_model_z());
    // Unlike close_conversation, close_session leaves the table entry and the dossier in place.
    // That is why the conversation can give up its place now and still be restored later.
    ASSERT_TRUE(run(close_session(agent, opened[5])));
    // Makes conv-9 the more recently used of the two released sessions, so conv-5 has to go first.
    opened[9]->touch();
    ASSERT_TRUE(run(close_session(agent, opened[9])));
    // A session somebody still holds is never evicted.
    auto held = ensure(agent, "held-out", open_params());
    ASSERT_FALSE(held);
    // Two sessions are released by now, but `opened` still refers to both, so the table finds no
    // place to give away and refuses the newcomer.
    EXPECT_EQ(held.error(), "ACP session capacity exceeded; close an idle conversation");
    // Copied before the reset, because the expected log line below needs the id when the object
    // may be gone.
    std::string const evicted = opened[5]->id;
    opened[5].reset();
    opened[9].reset();

    auto& log = zarn::test::ProcessLog::capture();
    ASSERT_TRUE(log.is_installed());
    // Records written before this point are left out, so the comparison below sees the eviction
    // alone.
    auto const mark = log.mark();
    auto newcomer = ensure(agent, "newcomer", open_params());
    ASSERT_TRUE(newcomer) << newcomer.error();
    // One out and one in: the size stays at the limit, and the place taken is that of the earliest
    // activity.
    EXPECT_EQ(agent->sessions.entries.size(), 128u);
    EXPECT_FALSE(agent->sessions.entries.contains("conv-5"));
    EXPECT_TRUE(agent->sessions.entries.contains("conv-9"));
    EXPECT_EQ(log.records_since(mark, "zarn_edge_core::acp::agent::sessions"),
        (std::vector<std::string> { "INFO acp: 'scenario' gave the place of released session " + evicted
            + " up to a new conversation (it will be restored from its dossier on its next turn)" }));

    // Its next use restores it from the dossier (evicting conv-9 in turn) and re-applies its settings.
    auto restored = ensure(agent, "conv-5", {}, false);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ((*restored)->restore_state().kind, RestoreKind::Ready);
    // The table was full again, so bringing conv-5 back needed a place as well, and conv-9 was the
    // only released session left.
    EXPECT_FALSE(agent->sessions.entries.contains("conv-9"));
    // The session is loaded first and only then given its settings, in the fixed replay order. A
    // setting sent before the load would name a session that the agent does not have open.
    EXPECT_EQ(methods_after(methods_received(), "session/load"),
        (std::vector<std::string> { "session/load", "session/set_mode", "session/set_config_option",
            "session/set_config_option", "session/set_config_option" }));
    auto const options = raw_lines("session/set_config_option");
    ASSERT_EQ(options.size(), 3u);
    EXPECT_EQ(parse_json(options[0])["params"],
        parse_json(R"({"sessionId":")" + (*restored)->id + R"(","configId":"model","value":"m"})"));
    EXPECT_EQ(parse_json(options[1])["params"]["configId"], Value("A"));
    EXPECT_EQ(parse_json(options[2])["params"]["configId"], Value("Z"));
    auto const load = parse_json(raw_lines("session/load")[0])["params"];
    std::vector<std::string> members;
    for (auto member = load.begin(); member != load.end(); ++member)
        members.push_back(member.key());
    // Pins the order in which the members of session/load are sent, which is not that of
    // session/new: here the working directory comes second.
    EXPECT_EQ(members, (std::vector<std::string> { "mcpServers", "cwd", "sessionId" }));
}

// A session with settings other than those its owner chose must not be prompted. One unconfirmed
// setting therefore fails the whole restore.
TEST_F(AgentSessions, AnUnconfirmedSettingLeavesTheSessionFailed)
{
    // The first request for an option gets the scenario agent's usual answer, the second an empty
    // result. In replay order these are model and A, so model is confirmed and A is not.
    write_scenario(R"({"session/set_config_option": [{}, {"result": {}}]})");
    auto agent = launch();
    ASSERT_TRUE(agent);
    auto session = ensure(agent, "conv", open_params());
    ASSERT_TRUE(session) << session.error();
    (*session)->set_applied(settings_a_model_z());
    // Releasing the session makes the next open_session load it and replay the settings. An open
    // session would have nothing to restore.
    ASSERT_TRUE(run(close_session(agent, *session)));

    std::string const failed
        = "acp_session_restore_failed: could not restore A: acp_session_config_unconfirmed: agent did "
          "not confirm A; no prompt sent; close and explicitly reopen the conversation to recover";
    auto loaded = run(open_session(agent, *session));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), failed);
    // The replay stops at the first failure: model and A were sent, Z was not.
    EXPECT_EQ(raw_lines("session/set_config_option").size(), 2u);
    // The confirmed "model" is not recorded into the session's settings.
    EXPECT_EQ((*session)->applied().options.at("model"), parse_json(R"({"value":"m"})"));

    // A baseline for the rest of the test. Whatever the later calls do, the agent must receive
    // nothing more.
    auto const requests = received().size();
    auto again = run(open_session(agent, *session));
    ASSERT_FALSE(again);
    // The failure is remembered in the session, so trying again gives the same text at once
    // instead of repeating a restore that could end half applied.
    EXPECT_EQ(again.error(), failed);
    EXPECT_EQ(received().size(), requests);

    // The conversation's next turn gets the same text without a request to the agent.
    RecordingSink sink;
    auto turn = start_turn(agent, "t1", "go", sink);
    auto output = finish(turn);
    ASSERT_TRUE(std::holds_alternative<TurnFailure>(output.outcome));
    // A turn adds the agent's generation to the error, which open_session alone does not.
    EXPECT_EQ(std::get<TurnFailure>(output.outcome).error, failed + " [ACP generation 1]");
    EXPECT_EQ(received().size(), requests);
}

// A process that leaves session/new unanswered is not kept for other conversations: the timeout
// ends the opening and the process with it.
TEST_F(AgentSessions, AnAgentThatNeverAnswersSessionNewIsRetired)
{
    write_scenario(R"({"session/new": {"hang": true}})");
    auto agent = launch();
    ASSERT_TRUE(agent);
    // Shortens the wait for this one agent, so the test does not sit through the regular timeout.
    agent->environment.timings.session_open_wait = std::chrono::milliseconds(300);
    int const pid = *agent->process_id;
    auto opened = ensure(agent, "conv", open_params());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "session/new timed out; ACP agent stopped");
    EXPECT_TRUE(agent->sessions.entries.empty());
    // The process is already gone when the opening returns, so the caller is not told "stopped"
    // while it is still running.
    EXPECT_TRUE(process_is_gone(pid));
    auto found = run(find_running_agent(services, "scenario"));
    ASSERT_FALSE(found);
    // The opening's error becomes the reason of the restart plan, with the generation and the
    // count added. This is the first failure, hence 1/5.
    EXPECT_EQ(found.error(),
        "session/new timed out; ACP agent stopped [ACP generation 1]; restart scheduled after failure 1/5");
}

TEST_F(AgentSessions, TheProfileCheckIsCalledThroughItsSlotAndFailsWithoutOne)
{
    auto agent = launch();
    ASSERT_TRUE(agent);
    // The profile is set after the launch, so it does not affect how the process was started, only
    // the openings that follow.
    agent->launch.profile = AgentAuthProfile { .provider = AuthProvider::Codex, .directory = "/profiles/work" };

    // No check installed: the opening fails rather than passing unchecked.
    auto unchecked = ensure(agent, "unchecked", open_params());
    ASSERT_FALSE(unchecked);
    EXPECT_EQ(unchecked.error(), profile_check_unavailable_text);

    std::vector<std::filesystem::path> checked;
    // The lambda refers to `checked` in this test's frame, so the slot must not be called after
    // the test has ended.
    agent->environment.check_profile_directory
        = [&checked](AuthProvider provider, std::filesystem::path const& profile,
              std::filesystem::path const& cwd) -> std::expected<void, std::string> {
        EXPECT_EQ(provider, AuthProvider::Codex);
        EXPECT_EQ(profile, "/profiles/work");
        checked.push_back(cwd);
        // The first call refuses and later ones accept, so one slot covers both results.
        if (checked.size() == 1)
            return std::unexpected(std::string("project .codex/config.toml overrides the credential store"));
        return {};
    };
    auto refused = ensure(agent, "refused", open_params());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "project .codex/config.toml overrides the credential store");
    auto accepted = ensure(agent, "accepted", open_params());
    ASSERT_TRUE(accepted) << accepted.error();
    // Two entries mean that the check ran for each opening, with that opening's working directory,
    // and that an earlier result was not reused.
    EXPECT_EQ(checked, (std::vector<std::filesystem::path> { project(), project() }));
    // Of the three openings only the accepted one reached the agent. Both the missing check and
    // the refusal stopped before the request.
    EXPECT_EQ(raw_lines("session/new").size(), 1u);
}

TEST_F(AgentSessions, SettingsFindTheOpenSessionOrRestoreOnlyThisInstancesDossier)
{
    // The first opening is answered normally. The second is slowed down so that the entry "slow"
    // can be caught while it is still opening.
    write_scenario(R"({"session/new": [{}, {"delay_ms": 600}]})");
    auto agent = launch();
    ASSERT_TRUE(agent);
    auto opened = ensure(agent, "conv", open_params());
    ASSERT_TRUE(opened) << opened.error();
    auto found = run(session_for_settings(agent, "conv"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->get(), opened->get());
    // An unknown conversation gives a null session and not an error, so callers must test both the
    // result and the pointer.
    EXPECT_TRUE(run(session_for_settings(agent, "unknown")).value() == nullptr);

    // Out of the table (as after a restart of the node): restored from the dossier and loaded.
    run([&]() -> boost::asio::awaitable<void> {
        // The table may only be changed under its lock, which the coroutine holds until it ends.
        // `run` blocks until then, so the references captured by the lambda stay valid.
        auto table = co_await agent->sessions.lock.lock();
        agent->sessions.entries.erase("conv");
    }());
    // Drops this test's reference to the old object too, so the session found next has to come
    // from the dossier.
    opened->reset();
    auto restored = run(session_for_settings(agent, "conv"));
    ASSERT_TRUE(restored) << restored.error();
    ASSERT_TRUE(*restored);
    EXPECT_EQ((*restored)->restore_state().kind, RestoreKind::Ready);
    EXPECT_EQ(raw_lines("session/load").size(), 1u);

    // With a turn holding the opening lock, a Ready session is used without the lock or a request.
    auto held = (*restored)->opening_lock->try_lock();
    ASSERT_TRUE(held);
    // With the opening lock taken, waiting for it would block for as long as the turn lasts. The
    // success without a lock tells the caller that the session is usable but not exclusively its
    // own.
    auto exclusive = run(open_session_exclusive(agent, *restored));
    ASSERT_TRUE(exclusive);
    EXPECT_FALSE(*exclusive);
    held->unlock();
    // With the lock free, open_session runs and the caller gets the lock.
    auto locked = run(open_session_exclusive(agent, *restored));
    ASSERT_TRUE(locked);
    ASSERT_TRUE(*locked);
    EXPECT_TRUE((*locked)->owns_lock());
    // A failed attempt shows that the lock really is held by the result above. Resetting that
    // result releases it.
    EXPECT_FALSE((*restored)->opening_lock->try_lock());
    locked->reset();

    // An entry that is still opening gives none.
    auto opening = common::async::spawn(runtime.executor(), ensure_session(agent, "slow", open_params(), true));
    // Waits until the second session/new has reached the agent. From then until the delayed answer
    // the entry exists but has no session.
    ASSERT_TRUE(wait_for_lines("session/new", 2));
    EXPECT_TRUE(run(session_for_settings(agent, "slow")).value() == nullptr);
    (void)common::async::block_on(runtime, opening.join());

    // Another instance of the agent does not adopt the dossier: none, not an error.
    auto second = launch();
    ASSERT_TRUE(second);
    auto foreign = run(session_for_settings(second, "conv"));
    // Reading settings is gentler than prompting: `ensure` reports an error for a dossier of
    // another process, while this call just says that there is no session.
    ASSERT_TRUE(foreign) << foreign.error();
    EXPECT_EQ(*foreign, nullptr);
}

TEST_F(AgentSessions, AProfileWhoseSettingsOverrideItsLoginIsRefused)
{
    // Filled as the program fills it, with the machine-wide settings file moved into the test's folder.
    ProfileCheckSettings const settings { .claude_managed_settings = data() / "managed-settings.json" };
    // Installed before the launch, so that the started agent gets it through the services. The
    // settings are captured by value and do not depend on this frame.
    services.check_profile_directory
        = [settings](AuthProvider provider, std::filesystem::path const& folder, std::filesystem::path const& cwd) {
              return check_config_conflicts(provider, folder, cwd, settings);
          };
    auto agent = launch();
    ASSERT_TRUE(agent);
    auto const profile = data() / "claude-profile";
    std::filesystem::create_directories(profile);
    agent->launch.profile = AgentAuthProfile { .provider = AuthProvider::Claude, .directory = profile };

    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the opening reads it.
    std::ofstream(profile / "settings.json") << R"({"env":{"ANTHROPIC_BASE_URL":"https://proxy.invalid"}})";
    auto refused = ensure(agent, "refused", open_params());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "auth_profile_conflict: remove ANTHROPIC_BASE_URL to use an ACP profile");
    // The conflict is found before the agent is asked, so no session is started with a login that
    // the settings would override.
    EXPECT_TRUE(raw_lines("session/new").empty());

    // Opening the stream truncates the file, so this replaces the earlier settings. The same agent
    // then accepts the opening, so the file is read at each opening and not once at launch.
    std::ofstream(profile / "settings.json") << R"({"env":{"ANTHROPIC_BASE_URL":""}})";
    auto accepted = ensure(agent, "accepted", open_params());
    ASSERT_TRUE(accepted) << accepted.error();
}

}
}
