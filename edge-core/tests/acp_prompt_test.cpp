// The prompt layer over an in-process pipe pair whose agent side the test plays: what reaches the
// agent, what the journal records, and every failure in its order.
#include "edge-core/acp/agent/acp_prompt.h"

#include "common/json/json_writer.h"
#include "edge-core/acp/agent/acp_agent.h"
#include "edge-core/acp/record/turn_replay.h"
#include "edge-core/tests/acp_journal_test_support.h"
#include "edge-core/tests/acp_test_support.h"

namespace zarn::edge::acp::test {
namespace {

using common::json::Value;
using namespace std::chrono_literals;

// Each test starts with an open connection, a record for session "s1" that has a valid identity,
// and turn "t1" admitted to the journal but not yet started.
class PromptLayer : public JournalFixture {
protected:
    void SetUp() override
    {
        auto made = zarn::test::AcpPipePair::create(runtime.executor());
        ASSERT_TRUE(made);
        pipes = std::move(*made);
        agent = std::make_shared<AcpAgent>();
        agent->id = "agent";
        agent->generation = 1;
        agent->connection = AcpConnection::open(
            runtime, pipes->take_child_stdin(), pipes->take_child_stdout(), handler, AcpConnectionOptions {});
        agent->journal = open();
        auto identity = validate_session_id("s1", std::string("pkg 1.0"));
        ASSERT_TRUE(identity);
        // Sending needs this identity: a record without one is refused with "ACP session identity
        // is missing".
        agent->session_records["s1"].identity = *identity;
        recorder = admit(agent->journal, admission("t1"));
        ASSERT_TRUE(recorder);
    }

    // Uses whatever `turn` and `recorder` hold at the moment of the call, so a test starts another
    // turn by replacing those members first. The session id goes in twice, once to find the
    // session record and once inside the parameters written to the agent.
    std::expected<PromptSendOutcome, std::string> send(std::string const& session_id = "s1")
    {
        PromptParams params { .session_id = std::make_shared<std::string const>(session_id) };
        return acp_send_prompt(*turn, agent, session_id, nullptr, turn, recorder->result_id(), params, *clock);
    }

    // Declared first so that it is destroyed last of these members, after the pipes and the
    // agent's connection that were built on it.
    common::async::Runtime runtime;
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    std::unique_ptr<zarn::test::AcpPipePair> pipes;
    std::shared_ptr<AcpAgent> agent;
    std::unique_ptr<TurnRecorder> recorder;
    std::shared_ptr<TurnHandle> turn = std::make_shared<TurnHandle>();
};

TEST_F(PromptLayer, ASentPromptIsMarkedInTheJournalAndTiedToItsSession)
{
    // Both options qualify, one by its id and one by its category. The category match wins
    // although it comes second, so the journal must show "b".
    agent->session_records["s1"].config.config_options
        = Value::parse(R"([{"id":"model","currentValue":"a"},{"category":"model","currentValue":"b"}])");
    auto sent = send();
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(std::holds_alternative<PromptDispatch>(*sent));
    EXPECT_EQ(std::get<DispatchDispatched>(turn->slot).session_id, "s1");
    // The id is 1 because this is the first request on a new connection, and the prompt array is
    // empty because send() fills in only the session id.
    EXPECT_EQ(pipes->agent_read_line(5s),
        R"({"jsonrpc":"2.0","id":1,"method":"session/prompt","params":{"sessionId":"s1","prompt":[]}})");

    auto const state = agent->journal->snapshot();
    // An exact comparison works only while the fixture's clock stands still between the send and
    // this line.
    EXPECT_EQ(state.entries[0]->started, static_cast<std::uint64_t>(clock->now_unix_ms()));
    ASSERT_TRUE(state.entries[0]->session);
    EXPECT_EQ(state.entries[0]->session->model, "b");
    // The search text stops at the opening quote of the epoch because its value is fresh for each
    // validated identity.
    EXPECT_NE(state_text().find(R"("session":{"session_id":"s1","session_epoch":")"), std::string::npos);
    {
        // The inner scope gives the lock back before the dispatch is dropped below, so the release
        // of the session never runs while the test holds it.
        std::lock_guard lock(agent->lock);
        EXPECT_TRUE(agent->session_records["s1"].active_turn);
        EXPECT_EQ(agent->session_records["s1"].journal_reference->result_id, recorder->result_id());
    }
    // Dropping the dispatch releases the session's active turn.
    sent->emplace<PromptNotSent>();
    std::lock_guard lock(agent->lock);
    EXPECT_FALSE(agent->session_records["s1"].journal_reference);
}

TEST_F(PromptLayer, TheModelComesFromTheConfigurationOptions)
{
    struct Case {
        char const* options;
        std::optional<std::string> model;
    };
    Case const cases[] = {
        { R"([{"id":"model","currentValue":"a"},{"category":"model","currentValue":"b"}])", "b" },
        { R"([{"id":"model","currentValue":"a"}])", "a" },
        { R"([{"category":"model","currentValue":""}])", std::nullopt },
        { R"([{"category":"model","currentValue":3}])", std::nullopt },
        { "null", std::nullopt },
        { R"({"category":"model","currentValue":"a"})", std::nullopt },
    };
    // Built apart from the table because its value is generated. At 257 bytes the model name is
    // too long to be recorded, yet the prompt still goes out.
    Value long_model = Value::parse(R"([{"category":"model"}])");
    long_model[0]["currentValue"] = std::string(257, 'm');
    for (auto const& row : cases) {
        SCOPED_TRACE(row.options);
        agent->session_records["s1"].config.config_options = Value::parse(row.options);
        // A turn handle and a journal entry serve one dispatch, so each row brings its own, with
        // the row text keeping the turn ids distinct. `sent` dies at the end of the pass, which
        // frees the session for the next row.
        turn = std::make_shared<TurnHandle>();
        recorder = admit(agent->journal, admission(std::string("t-") + row.options));
        auto sent = send();
        ASSERT_TRUE(sent) << sent.error();
        // The last entry is the turn admitted in this pass; earlier rows stay in the journal
        // before it.
        EXPECT_EQ(agent->journal->snapshot().entries.back()->session->model, row.model);
    }
    agent->session_records["s1"].config.config_options = long_model;
    recorder = admit(agent->journal, admission("t-long"));
    turn = std::make_shared<TurnHandle>();
    ASSERT_TRUE(send());
    EXPECT_FALSE(agent->journal->snapshot().entries.back()->session->model);
}

// The steps build on one another: each repairs or replaces just what the previous one broke, so a
// later failure can show only if the earlier checks pass. None of the sends before the capacity
// step may use up a request id, since the count at that step depends on it.
TEST_F(PromptLayer, FailuresInTheirOrder)
{
    // Cancelled first: nothing sent, nothing recorded.
    ASSERT_TRUE(request_turn_cancel(*turn, *agent, *clock));
    // A cancel that comes before the dispatch is no error: the send succeeds with PromptNotSent,
    // and turn "t1" stays unstarted for the steps that follow.
    auto not_sent = send();
    ASSERT_TRUE(not_sent);
    EXPECT_TRUE(std::holds_alternative<PromptNotSent>(*not_sent));
    EXPECT_FALSE(agent->journal->snapshot().entries[0]->started);

    // A session that was never opened gets no record; one whose record has no identity keeps it.
    turn = std::make_shared<TurnHandle>();
    // The new handle matters here, since the cancelled one would end in PromptNotSent before the
    // session is looked up.
    EXPECT_EQ(send("s2").error(), "ACP session is not tracked");
    EXPECT_FALSE(agent->session_records.contains("s2"));
    // operator[] creates the record with its identity unset, which is the state the next send must
    // refuse.
    agent->session_records["s3"];
    EXPECT_EQ(send("s3").error(), "ACP session identity is missing");
    EXPECT_TRUE(agent->session_records.contains("s3"));

    agent->session_records["s1"].identity->session_epoch = "not hex";
    EXPECT_EQ(send().error(), "acp_usage_invalid: invalid session metadata");
    // Puts a valid identity back, without adapter information, so that the next send gets past the
    // metadata check and reaches the journal.
    agent->session_records["s1"].identity = *validate_session_id("s1", std::nullopt);

    // Once "t1" has an outcome, its result id can no longer be marked as dispatched.
    ASSERT_TRUE(record_turn_outcome(*recorder, TurnFailure { "x" }));
    EXPECT_EQ(send().error(), "acp_journal_failed: turn disappeared before dispatch");

    // 64 calls waiting: the prompt fails, the journal keeps the dispatch mark, the id is used up.
    recorder = admit(agent->journal, admission("t2"));
    // The calls are kept in the vector so that all 64 are still waiting when the prompt is tried.
    std::vector<AcpPendingCall> pending;
    for (int i = 0; i < 64; ++i)
        pending.push_back(*acp_send_request(*agent->connection, "x", Value::object()));
    EXPECT_EQ(send().error(), "ACP request capacity exceeded");
    EXPECT_TRUE(agent->journal->snapshot().entries.back()->started);
    // The 64 calls took ids 1 to 64 and the refused prompt took 65, so the next one is 66. An id
    // is not handed out again after a failure.
    EXPECT_EQ(agent->connection->take_request_id(), 66u);
    pending.clear();

    // A closed connection: its reason, for the prompt and for a cancel.
    agent->connection->close("gone away");
    EXPECT_EQ(send().error(), "gone away");
    SessionRefParams cancel { .session_id = std::make_shared<std::string const>("s1") };
    EXPECT_EQ(acp_send_cancel(*agent->connection, cancel).error(), "gone away");

    // A failed journal answers its own text before anything is sent.
    agent->journal.reset();
    // The agent and the registry let go of the old journal before its folder is deleted, so the
    // new registry starts from an empty one.
    registry.reset();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    auto faults = std::make_shared<common::files::AtomicWriteFaults>();
    auto count = std::make_shared<int>(0);
    // Only renames are counted, because the step is tested before the counter moves. Counts 0 and
    // 1 pass and count 2 fails with EIO, so the third rename is the one that breaks, and later
    // ones would work again.
    faults->fail_with = [count](common::files::AtomicWriteStep step) {
        return step == common::files::AtomicWriteStep::Rename && (*count)++ == 2 ? EIO : 0;
    };
    registry = std::make_unique<JournalRegistry>(options(faults));
    agent->journal = open();
    recorder = admit(agent->journal, admission("t3"));
    // The connection is still closed from the step above, so getting the journal's text instead of
    // "gone away" shows that the journal is written before the connection is tried.
    auto failed = send();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("acp_journal_failed: write ")) << failed.error();
    // The injected fault fires once, so the same text the second time comes from a failure the
    // journal has kept, not from a second failed write.
    EXPECT_EQ(send().error(), failed.error());
}

TEST(PromptParamsJson, MetaIsWrittenLastAndOnlyWhenPresent)
{
    auto const id = std::make_shared<std::string const>("s");
    // An unset meta leaves the key out, while an empty object is written as {}: presence decides,
    // not content.
    EXPECT_EQ(common::json::write(prompt_params_to_json(PromptParams { .session_id = id })),
        R"({"sessionId":"s","prompt":[]})");
    EXPECT_EQ(common::json::write(prompt_params_to_json(PromptParams { .session_id = id, .meta = Value::object() })),
        R"({"sessionId":"s","prompt":[],"_meta":{}})");
    EXPECT_EQ(
        common::json::write(session_ref_params_to_json(SessionRefParams { .session_id = id })), R"({"sessionId":"s"})");
}

}
}

namespace zarn::edge::acp::test {
namespace {

TEST(TurnText, PushCappedTextKeepsTheLastBytesAtACharacterBoundary)
{
    struct Case {
        char const* what;
        std::string text;
        std::string chunk;
        std::size_t max_bytes;
        std::string expected;
        bool is_truncated;
    };
    // In the third row "a\xC3\xA9" plus "bcd" is 6 bytes. Keeping the last 4 would start at \xA9,
    // the second half of a two-byte character, so that byte goes too and 3 bytes remain. The first
    // row shows that a text exactly as long as the cap is not truncated.
    Case const cases[] = {
        { "fits", "ab", "cd", 4, "abcd", false },
        { "cut at the front", "ab", "cde", 4, "bcde", true },
        { "cut moved past a continuation byte", "a\xC3\xA9", "bcd", 4, "bcd", true },
        { "one chunk longer than the cap", "", "abcdef", 3, "def", true },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.what);
        std::string text = row.text;
        bool is_truncated = false;
        push_capped_text(text, is_truncated, row.chunk, row.max_bytes);
        EXPECT_EQ(text, row.expected);
        EXPECT_EQ(is_truncated, row.is_truncated);
    }
}

TEST(SessionIdentity, ValidateSessionIdMakesAFreshEpoch)
{
    EXPECT_EQ(
        validate_session_id("", std::nullopt).error(), "acp_session_identity_invalid: session ID must be 1..256 bytes");
    EXPECT_EQ(validate_session_id(std::string(257, 's'), std::nullopt).error(),
        "acp_session_identity_invalid: session ID must be 1..256 bytes");
    // 256 bytes is the longest session id accepted. Adapter information of 1025 bytes is too long,
    // but it is dropped without failing the validation.
    auto first = validate_session_id(std::string(256, 's'), std::string(1025, 'a'));
    auto second = validate_session_id("s", std::string("pkg 1.2"));
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->adapter_info);
    EXPECT_EQ(second->adapter_info, "pkg 1.2");
    EXPECT_TRUE(is_hex_text(first->session_epoch, 32));
    EXPECT_NE(first->session_epoch, second->session_epoch);
    EXPECT_TRUE(session_usage_is_valid(*second));
}

TEST_F(PromptLayer, ACancelFiresOnceAndCancelsTheSessionItWentTo)
{
    // The dispatch is dropped at the end of this statement, yet the cancel below still finds the
    // session that the prompt went to.
    ASSERT_TRUE(send());
    // Takes the prompt off the pipe, so that the next line read is the cancel.
    ASSERT_TRUE(pipes->agent_read_line(5s));
    ASSERT_TRUE(request_turn_cancel(*turn, *agent, *clock));
    EXPECT_TRUE(turn->is_cancelled());
    EXPECT_EQ(turn->cancel_time_ms(), clock->now_unix_ms());
    // The cancel carries no id: it is a notification, and no answer is awaited.
    EXPECT_EQ(pipes->agent_read_line(5s), R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s1"}})");
    // Fired already, or finished: nothing more is sent.
    ASSERT_TRUE(request_turn_cancel(*turn, *agent, *clock));
    auto finished = std::make_shared<TurnHandle>();
    finished->slot = DispatchFinished {};
    ASSERT_TRUE(request_turn_cancel(*finished, *agent, *clock));
    // Cancelling a finished turn succeeds but leaves the handle unmarked.
    EXPECT_FALSE(finished->is_cancelled());
    // Silence can only be seen by waiting, so this read is expected to run out its 200 ms.
    EXPECT_FALSE(pipes->agent_read_line(200ms));
}

}
}
