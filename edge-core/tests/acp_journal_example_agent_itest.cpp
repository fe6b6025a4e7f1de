// Whole turns against the example ACP agent (a real child on the ACP SDK) started through the test
// launcher, with the journal in the roaming data folder of a temporary XDG_DATA_HOME: admission,
// dispatch, the agent's updates forwarded into the journal, the outcome, replay in pages,
// acknowledgement, and the race of a cancellation against the dispatch.
#include "edge-core/acp/agent/acp_prompt.h"

#include "common/async/block_on.h"
#include "common/async/timeout.h"
#include "common/files/data_folders.h"
#include "common/json/json_writer.h"
#include "common/process/spawn.h"
#include "common/time/clock_system.h"
#include "edge-core/acp/agent/acp_agent.h"
#include "edge-core/acp/agent/agent_identity.h"
#include "edge-core/acp/agent/agent_process_stop.h"
#include "edge-core/acp/agent/dossier_retention.h"
#include "edge-core/acp/proto/acp_call.h"
#include "edge-core/acp/proto/acp_methods.h"
#include "edge-core/acp/proto/acp_usage.h"
#include "edge-core/acp/record/session_context.h"
#include "edge-core/acp/record/turn_replay.h"
#include "edge-core/tests/acp_journal_test_support.h"
#include "edge-core/tests/acp_test_support.h"
#include "testing/acp_agent/acp_agent_launcher.h"

#include <condition_variable>
#include <fstream>
#include <thread>

namespace zarn::edge::acp::test {
namespace {

using common::json::Value;
using namespace std::chrono_literals;

// The cloud agent service's part in a turn, as far as the journal sees it: every session update
// and permission request of the running turn is forwarded into the journal, agent text is
// collected, and permission requests are answered "allow" unless the test holds them.
class TurnForwarder final : public AcpClientHandler {
public:
    // Runs while the agent waits for its answer: the request is put in the journal first, then the
    // call blocks on changed_ until permissions are no longer held or release_held() has run since
    // it arrived. A method other than the permission request is refused as not found.
    std::expected<Value, AcpRpcError> handle_request(std::string const& method, Value params) override
    {
        if (method != method::session_request_permission)
            return std::unexpected(acp_rpc_error_new(AcpErrorKind::MethodNotFound));
        // Comes before the lock below because forward() takes mutex_ itself, through current(),
        // and a std::mutex must not be locked twice by one thread.
        forward(Value { { "type", "acp_permission_request" }, { "params", params } });
        std::unique_lock lock(mutex_);
        ++permission_requests_;
        // A request that arrives at generation 3 waits until the counter has moved to 4; one that
        // arrives after that release reads 4 and waits for the next. A plain flag could not tell
        // the two apart.
        auto const generation = release_generation_;
        changed_.wait(
            lock, [this, generation] { return !is_holding_permissions_ || release_generation_ != generation; });
        return Value::parse(R"({"outcome":{"outcome":"selected","optionId":"allow"}})");
    }

    // Splits a session update two ways: text chunks are added to the turn's collected text, and
    // the whole update, text or not, becomes a journal event.
    void handle_notification(std::string const& method, Value params) override
    {
        if (method != method::session_update)
            return;
        {
            // The block ends the lock before text() and forward(), which take it again.
            std::lock_guard lock(mutex_);
            ++updates_;
            changed_.notify_all();
        }
        auto const& update = params["update"];
        if (update.value("sessionUpdate", "") == "agent_message_chunk" && update["content"].value("type", "") == "text")
            text(update["content"]["text"].get<std::string>());
        forward(Value { { "type", "acp_session_update" }, { "params", params } });
    }

    bool log_ignored_lines() const override { return false; }

    // Until this is called journal_ is null and events are dropped, though updates are still
    // counted; the cancellation test relies on the count alone.
    void set_turn(std::shared_ptr<TurnJournal> journal, std::string result_id)
    {
        std::lock_guard lock(mutex_);
        journal_ = std::move(journal);
        result_id_ = std::move(result_id);
    }

    // The notification matters for the change to false, which lets waiting requests go at once.
    void hold_permissions(bool is_holding)
    {
        std::lock_guard lock(mutex_);
        is_holding_permissions_ = is_holding;
        changed_.notify_all();
    }

    // Answers the permission requests held so far.
    void release_held()
    {
        std::lock_guard lock(mutex_);
        ++release_generation_;
        changed_.notify_all();
    }

    int updates()
    {
        std::lock_guard lock(mutex_);
        return updates_;
    }

private:
    void forward(Value event)
    {
        // Works on copies, so the journal is called without mutex_ held, and the shared pointer
        // keeps it alive for the call.
        auto [journal, result_id] = current();
        if (journal)
            record_frame_of_result(*journal, result_id, std::move(event));
    }
    void text(std::string const& chunk)
    {
        auto [journal, result_id] = current();
        if (journal)
            append_turn_text(*journal, result_id, chunk);
    }
    // Reads both under one lock, so a result id is not paired with the journal of another turn.
    std::pair<std::shared_ptr<TurnJournal>, std::string> current()
    {
        std::lock_guard lock(mutex_);
        return { journal_, result_id_ };
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<TurnJournal> journal_;
    std::string result_id_;
    bool is_holding_permissions_ = false;
    std::uint64_t release_generation_ = 0;
    int permission_requests_ = 0;
    int updates_ = 0;
};

// Gives each test its own temporary data folder, journal and running example agent. SetUp opens
// the journal before the launch and hangs it on the agent afterwards; admit() goes through
// agent->journal and so works only after that.
class AcpJournalExampleAgent : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without this, a write to the pipe of an agent that has already ended would kill the test
        // process with SIGPIPE instead of failing with EPIPE.
        common::process::ignore_sigpipe_process_wide();
        ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(ZARN_DEPS_DIR) / "acp-agent" / "node_modules"))
            << "run scripts/setup: the ACP SDK of the example agent is missing";
        // The lookup takes the place of the environment, so the roaming folder lands in temp and
        // not in the user's own data folder.
        auto folders = common::files::DataFolders::create(
            "zarn-test", [this](std::string_view name) -> std::optional<std::string> {
                if (name == "XDG_DATA_HOME")
                    return temp.path().string();
                if (name == "HOME")
                    return temp.path().string();
                return std::nullopt;
            });
        ASSERT_TRUE(folders);
        auto roaming = folders->roaming();
        ASSERT_TRUE(roaming);
        journal_folder = *roaming / "acp-turns";
        // The journal's times come from the manual clock, so they can be compared exactly and
        // written into the golden file.
        registry = std::make_unique<JournalRegistry>(JournalOptions { .clock = clock });
        auto journal = registry->open(journal_folder);
        ASSERT_TRUE(journal) << journal.error();

        zarn::test::AcpAgentLaunchOptions options;
        options.agent_id = "example";
        options.launch = zarn::test::example_agent_launch(temp.path());
        options.handler = forwarder;
        auto launched
            = common::async::block_on(runtime, zarn::test::launch_acp_agent(runtime, services, std::move(options)));
        // Two layers: the outer value is empty when the launch did not end, the inner one holds
        // the launch's own error.
        ASSERT_TRUE(launched && *launched) << (launched ? launched->error() : "launch did not end");
        agent = **launched;
        agent->journal = *journal;
    }

    void TearDown() override
    {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, and then agent may still
        // be null.
        if (agent) {
            auto stopping = stop_agent_process(
                services, agent->id, agent, agent_process_environment(runtime.executor(), system_clock));
            (void)common::async::block_on(runtime, std::move(stopping));
        }
    }

    // "session/new", then the session's record as the agent sessions keep it, and its dossier.
    std::string open_session(std::string const& conversation)
    {
        Value params = Value::object();
        params["cwd"] = temp.path().string();
        params["mcpServers"] = Value::array();
        auto calling = acp_call(*agent->connection, std::string(method::session_new), params);
        auto reply = common::async::block_on(runtime, common::async::with_timeout(30s, std::move(calling)));
        EXPECT_TRUE(reply && *reply && **reply);
        // The reply is wrapped three deep, by block_on, the time limit and the call itself. The
        // layers are checked from the outside in, because each may only be read once the one
        // around it holds a value.
        if (!reply || !*reply || !**reply)
            return {};
        Value const& session = ***reply;
        std::string const session_id = session["sessionId"].get<std::string>();
        {
            // session_records belongs to the running agent and is changed under its lock; the
            // block lets the lock go before the dossier is retained.
            std::lock_guard lock(agent->lock);
            auto& record = agent->session_records[session_id];
            record.identity = *validate_session_id(session_id, agent->launch.adapter);
            record.config.config_options = session["configOptions"];
        }
        // The root is given twice, as the path in use and in canonical form, which differ when the
        // temporary folder lies behind a symlink.
        Dossier dossier { .id = session_id,
            .process_id = static_cast<std::uint32_t>(agent->process_id.value_or(0)),
            .opened = { .cwd = temp.path() },
            .roots = { { temp.path(), std::filesystem::canonical(temp.path()) } } };
        dossier.config.config_options = session["configOptions"];
        dossier.instance = agent->instance;
        EXPECT_TRUE(retain_session_context(*agent, conversation, dossier));
        return session_id;
    }

    // Returns null when the admission fails or when the turn is already known, and only the first
    // is reported as a test failure here; callers must check the pointer.
    std::unique_ptr<TurnRecorder> admit(TurnAdmission const& request)
    {
        auto outcome = admit_turn(agent->journal, request);
        EXPECT_TRUE(outcome) << outcome.error();
        if (!outcome || !std::holds_alternative<TurnRecorder>(*outcome))
            return nullptr;
        return std::make_unique<TurnRecorder>(std::move(std::get<TurnRecorder>(*outcome)));
    }

    // Reads the file itself, so checks made with it show what is on disk and not what the journal
    // holds in memory.
    std::string state_text() const { return zarn::test::read_file(journal_folder / "state.json"); }

    zarn::test::TempFolder temp { "zarn-acp-turn" };
    std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
    common::SystemClock system_clock;
    common::async::Runtime runtime;
    AgentServices services;
    std::shared_ptr<TurnForwarder> forwarder = std::make_shared<TurnForwarder>();
    std::filesystem::path journal_folder;
    std::unique_ptr<JournalRegistry> registry;
    // Declared last, so this reference is dropped first, before the registry, the forwarder and
    // the runtime.
    std::shared_ptr<AcpAgent> agent;
};

TEST_F(AcpJournalExampleAgent, AWholeTurnFromAdmissionToAcknowledgement)
{
    std::string const session_id = open_session("conv-1");
    ASSERT_FALSE(session_id.empty());
    TurnAdmission const request { .agent = "example",
        .conversation = "conv-1",
        .turn = "turn-1",
        .prompt = "Say hello",
        .issued_at_ms = static_cast<std::uint64_t>(clock->now_unix_ms()) - 50,
        .generation = agent->generation };
    auto recorder = admit(request);
    ASSERT_TRUE(recorder);
    // Must come before the prompt is sent, as the agent may send updates at once and those
    // arriving without a turn are not journalled.
    forwarder->set_turn(agent->journal, recorder->result_id());

    auto turn = std::make_shared<TurnHandle>();
    PromptParams params { .session_id = std::make_shared<std::string const>(session_id),
        .prompt = { TextContent { .text = "Say hello" } } };
    auto sent = acp_send_prompt(*turn, agent, session_id, nullptr, turn, recorder->result_id(), params, *clock);
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(std::holds_alternative<PromptDispatch>(*sent));
    // Read back: the dispatch is on disk before the agent answers.
    std::string const dispatched = state_text();
    // The manual clock has not moved since the admission, so the time of the dispatch is known
    // exactly.
    EXPECT_NE(dispatched.find(R"("started":)" + std::to_string(clock->now_unix_ms())), std::string::npos);
    EXPECT_NE(
        dispatched.find(R"("session":{"session_id":")" + session_id + R"(","session_epoch":")"), std::string::npos);
    EXPECT_NE(dispatched.find(R"("model":"small")"), std::string::npos);

    auto& dispatch = std::get<PromptDispatch>(*sent);
    auto awaiting = acp_await_response(std::move(dispatch.call));
    auto reply = common::async::block_on(runtime, common::async::with_timeout(30s, std::move(awaiting)));
    ASSERT_TRUE(reply && *reply && **reply);
    auto response = acp_prompt_response_from_json(***reply);
    ASSERT_TRUE(response) << response.error();
    // Destroys the spent dispatch by putting another alternative in its place; the reference taken
    // above must not be used from here on.
    sent->emplace<PromptNotSent>();

    // More events than one replay page holds, after the agent's own.
    for (int i = 0; i < 38; ++i)
        record_frame_of_result(
            *agent->journal, recorder->result_id(), Value { { "type", "acp_tool_progress" }, { "step", i } });

    clock->advance(1500ms);
    auto status = record_turn_outcome(*recorder,
        TurnCompleted { .session_id = session_id,
            .stop_reason = std::string(acp_stop_reason_text(response->stop_reason)),
            .usage = acp_usage_to_json(*response->usage) });
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["state"], "finished");
    EXPECT_EQ((*status)["text"], "working");
    // The agent's run gave two events, an update and a permission request; with the 38 added above
    // that makes 40.
    EXPECT_EQ((*status)["last_sequence"], 40);

    // Replay in pages of 32 from the start, then from where the first page ended.
    auto first = replay_turn_events(
        *agent->journal, "example", "conv-1", "turn-1", ReplayIdentity { recorder->result_id(), 1 }, 0);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["replay"]["events"].size(), 32u);
    EXPECT_EQ((*first)["replay"]["events"][0]["type"], "acp_session_update");
    EXPECT_EQ((*first)["replay"]["events"][1]["type"], "acp_permission_request");
    EXPECT_EQ((*first)["replay"]["through_sequence"], 32);
    EXPECT_EQ((*first)["replay"]["more"], true);
    EXPECT_EQ((*first)["replay"]["gap"], false);
    // The last sequence already read is the new starting point: after 32 come events 33 to 40,
    // eight in all.
    auto second = replay_turn_events(*agent->journal, "example", "conv-1", "turn-1", std::nullopt, 32);
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["replay"]["events"].size(), 8u);
    EXPECT_EQ((*second)["replay"]["through_sequence"], 40);
    EXPECT_EQ((*second)["replay"]["more"], false);

    // A repeated admission answers the retained status; a changed payload the conflict.
    auto repeated = admit_turn(agent->journal, request);
    ASSERT_TRUE(repeated);
    ASSERT_TRUE(std::holds_alternative<AdmissionExisting>(*repeated));
    EXPECT_EQ(std::get<AdmissionExisting>(*repeated).status["state"], "finished");
    // Same turn name with another prompt: the request no longer matches what was retained, so it
    // is neither run nor answered with the old status.
    TurnAdmission changed = request;
    changed.prompt = "Say goodbye";
    EXPECT_EQ(admit_turn(agent->journal, changed).error(),
        "acp_turn_conflict: retained admission has different content or timestamp");

    // The acknowledgement releases the entry, once.
    auto acknowledge = [&] {
        return agent->journal->mutate([&](JournalState& state) -> std::expected<void, std::string> {
            prune_expired_entries(state, agent->journal->limits(), agent->journal->now_ms());
            for (auto& entry : state.entries) {
                // An entry that has already expired keeps that reason instead of being marked
                // acknowledged.
                if (entry_matches_turn(*entry, "example", "conv-1", "turn-1") && entry->released != "expired")
                    release_turn_entry(own_entry(entry), "acknowledged");
            }
            return {};
        });
    };
    ASSERT_TRUE(acknowledge());
    std::string const released = state_text();
    ASSERT_TRUE(acknowledge());
    // Compared byte for byte: repeating the acknowledgement leaves the file as it was.
    EXPECT_EQ(state_text(), released);

    // The file, with the run's random ids and the agent's process facts put in their places.
    std::string normalized = released;
    auto replace_all = [&normalized](std::string const& from, std::string const& to) {
        // An empty search text would match at each position without end, hence the check. The
        // search goes on behind the inserted text, so a replacement is not searched again.
        for (std::size_t at = normalized.find(from); !from.empty() && at != std::string::npos;
             at = normalized.find(from, at + to.size()))
            normalized.replace(at, from.size(), to);
    };
    replace_all(recorder->result_id(), "<result-id>");
    replace_all(context_binding_key(*agent->journal->snapshot().contexts[0]), "<session-binding>");
    replace_all(acp_agent_identity(*agent), "<binding>");
    // The canonical path goes first: where it is the longer one, such as /private/tmp/x for
    // /tmp/x, replacing the short form first would leave /private<folder> behind.
    replace_all(std::filesystem::canonical(temp.path()).string(), "<folder>");
    replace_all(temp.path().string(), "<folder>");
    // Includes the member name, so equal digits in other numbers are left alone.
    replace_all(R"("process_id":)" + std::to_string(agent->process_id.value_or(0)), R"("process_id":0)");
    replace_all(R"("instance":")" + agent->instance + '"', R"("instance":"<instance>")");
    std::string const golden_path = std::string(ZARN_TEST_DATA_DIR) + "/acp/journal_whole_turn.golden.json";
    // With the variable set the run writes the golden file and ends without comparing anything.
    if (std::getenv("ZARN_REGEN_JSON_GOLDEN") != nullptr) {
        std::ofstream(golden_path) << normalized << '\n';
        return;
    }
    EXPECT_EQ(normalized + '\n', zarn::test::read_file(golden_path));
}

TEST_F(AcpJournalExampleAgent, ACancellationRacingTheDispatchEitherStopsThePromptOrCancelsIt)
{
    std::string const session_id = open_session("conv-race");
    ASSERT_FALSE(session_id.empty());
    // The agent waits for permission while a cancellation decides the turn.
    forwarder->hold_permissions(true);
    int sent_count = 0;
    int not_sent_count = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // Each round needs a new turn name, because a repeated one would be answered with the
        // retained status and give no recorder.
        auto recorder = admit(TurnAdmission { .agent = "example",
            .conversation = "conv-race",
            .turn = "race-" + std::to_string(round),
            .prompt = "wait",
            .generation = agent->generation });
        ASSERT_TRUE(recorder);
        auto turn = std::make_shared<TurnHandle>();
        PromptParams params { .session_id = std::make_shared<std::string const>(session_id) };

        std::optional<std::expected<PromptSendOutcome, std::string>> sent;
        std::expected<void, std::string> cancelled;
        // sent and cancelled are each written by one thread and read only after both joins, which
        // order those writes before the reads.
        std::thread sender([&] {
            sent.emplace(
                acp_send_prompt(*turn, agent, session_id, nullptr, turn, recorder->result_id(), params, *clock));
        });
        std::thread canceller([&] {
            // Even rounds give the sender a slight head start, which makes it likelier that both
            // orders occur.
            if (round % 2 == 0)
                std::this_thread::yield();
            cancelled = request_turn_cancel(*turn, *agent, *clock);
        });
        sender.join();
        canceller.join();
        ASSERT_TRUE(cancelled) << cancelled.error();
        ASSERT_TRUE(*sent) << (*sent).error();
        if (std::holds_alternative<PromptNotSent>(**sent)) {
            ++not_sent_count;
            // The cancellation came first, so the journal must show a turn that never started.
            EXPECT_FALSE(agent->journal->snapshot().entries.back()->started);
            (void)record_turn_outcome(
                *recorder, TurnCompleted { .session_id = session_id, .stop_reason = "cancelled" });
            continue;
        }
        ++sent_count;
        auto& dispatch = std::get<PromptDispatch>(**sent);
        auto awaiting = acp_await_response(std::move(dispatch.call));
        auto reply = common::async::block_on(runtime, common::async::with_timeout(30s, std::move(awaiting)));
        // The answer must arrive although the permission request is still held; the cancellation
        // alone has to end the prompt.
        ASSERT_TRUE(reply && *reply && **reply) << "the agent did not answer a cancelled prompt";
        auto response = acp_prompt_response_from_json(***reply);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->stop_reason, StopReason::Cancelled);
        // The permission request of the cancelled prompt is answered late; the agent ignores it.
        forwarder->release_held();
        (void)record_turn_outcome(*recorder, TurnCompleted { .session_id = session_id, .stop_reason = "cancelled" });
    }
    forwarder->hold_permissions(false);
    // Every prompt that went out reached the agent, which sent one update for each; none other did.
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (forwarder->updates() < sent_count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // The loop above stops as soon as the count is reached; the extra wait gives a surplus update
    // time to show itself.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(forwarder->updates(), sent_count);
    std::cout << "rounds: " << sent_count << " sent and cancelled, " << not_sent_count << " not sent\n";
}

}
}
