/*
 * Tests what a client can learn about a turn, and settle, after the fact. Turns are written
 * straight into the harness's journal, without an agent, and the acp_turn_state and acp_turn_ack
 * messages are then routed through the service, whose JSON replies are checked. The tests follow a
 * turn from admission through recorded frames to its outcome, and from there to a claim, an
 * acknowledgement or expiry. Recorder and service work on the same journal, so a turn has to be
 * admitted before frames or an outcome can be recorded for it.
 */
#include "edge-core/ws/acp/acp_turn_state.h"

#include "common/json/json_writer.h"
#include "edge-core/acp/record/turn_admission.h"
#include "edge-core/acp/record/turn_replay.h"
#include "edge-core/tests/acp_service_harness.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace zarn::edge::acp::test {
namespace {

using common::json::Value;
using namespace std::chrono_literals;

// Every turn and question here belongs to agent a1 and conversation c, so the tests vary only the
// turn and the extra message members.
class TurnState : public ::testing::Test {
protected:
    void SetUp() override
    {
        journal = harness.journal();
        ASSERT_TRUE(journal);
    }

    // Returns null both when admission fails and when it yields something other than a recorder,
    // so callers must check the pointer before use. Generation 3 is fixed here, and the replay and
    // acknowledgement identities below have to repeat it.
    std::unique_ptr<TurnRecorder> admit(std::string turn)
    {
        auto admitted = admit_turn(journal,
            TurnAdmission { .agent = "a1", .conversation = "c", .turn = turn, .prompt = "p", .generation = 3 });
        if (!admitted || !std::holds_alternative<TurnRecorder>(*admitted))
            return nullptr;
        return std::make_unique<TurnRecorder>(std::move(std::get<TurnRecorder>(*admitted)));
    }

    // The payload's i counts from 0, but the journal numbers the events from 1: forty frames carry
    // i 0 to 39 and sequences 1 to 40.
    void frames(std::string const& turn, int count)
    {
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(record_turn_frame(*journal, "a1", "c", turn, Value { { "action", "acp_result" }, { "i", i } }));
    }

    static void finish(TurnRecorder& recorder)
    {
        ASSERT_TRUE(record_turn_outcome(recorder, TurnCompleted { .session_id = "s", .stop_reason = "end_turn" }));
    }

    // The members are pasted in as raw JSON after the conversation id, so a non-empty string must
    // begin with a comma. An empty string asks about the conversation as a whole.
    Value ask(std::string const& members)
    {
        harness.route(
            R"({"type":"acp_turn_state","request_id":"q","agent":"a1","conversation_id":"c")" + members + "}");
        return Value::parse(harness.next_written());
    }

    // Builds the message the same way as ask, so the leading comma is needed here too. The reply
    // is read at once, which keeps questions and answers paired.
    Value ack(std::string const& members)
    {
        harness.route(R"({"type":"acp_turn_ack","request_id":"k","agent":"a1","conversation_id":"c")" + members + "}");
        return Value::parse(harness.next_written());
    }

    AcpServiceHarness harness;
    std::shared_ptr<TurnJournal> journal;
};

TEST_F(TurnState, AnEmptyJournalIsIdleAndKnowsNoTurn)
{
    harness.route(R"({"type":"acp_turn_state","request_id":"q","agent":"a1","conversation_id":"c"})");
    // With no turn named, an empty conversation is a normal idle answer; naming an unknown turn,
    // as below, is an error. The retention of 86400 seconds is the 24 hours by which a later test
    // advances the clock.
    EXPECT_EQ(harness.next_written(),
        R"({"state":"idle","result_protocol":1,"retention_secs":86400,"action":"acp_turn_state","request_id":"q","agent":"a1","conversation_id":"c"})");
    EXPECT_EQ(ask(R"(,"turn_id":"t9")")["error"], "acp_result_unavailable: unknown turn or retention window elapsed");
    EXPECT_EQ(ask(R"(,"turn_id":"t9")")["error_code"], "acp_result_unavailable");
}

TEST_F(TurnState, ReplayPagesFortyEventsAsThirtyTwoThenEight)
{
    auto recorder = admit("t1");
    ASSERT_TRUE(recorder);
    frames("t1", 40);
    // The cursor is exclusive: after_sequence 0 starts at event 1. A page ends at 32 events and
    // sets more, and its through_sequence is the cursor for the next request.
    auto first = ask(R"(,"turn_id":"t1","replay_protocol":1,"after_sequence":0)");
    auto const& replay = first["replay"];
    EXPECT_EQ(replay["events"].size(), 32u);
    EXPECT_EQ(replay["events"][0]["sequence"], 1);
    EXPECT_EQ(replay["through_sequence"], 32);
    EXPECT_EQ(replay["more"], true);
    EXPECT_EQ(first["state"], "queued");
    EXPECT_EQ(first["action"], "acp_turn_state");
    // Continuing from 32 leaves events 33 to 40, so 8 events and no further page. The result id
    // and generation are optional, but when sent they must both match the admitted turn.
    auto second = ask(R"(,"turn_id":"t1","replay_protocol":1,"after_sequence":32,"result_id":")" + recorder->result_id()
        + R"(","generation":3)");
    EXPECT_EQ(second["replay"]["events"].size(), 8u);
    EXPECT_EQ(second["replay"]["through_sequence"], 40);
    EXPECT_EQ(second["replay"]["more"], false);

    struct Case {
        std::string members;
        std::string error;
    };
    // A negative cursor counts as a missing one, and half an identity is refused before it is
    // compared. Cursor 41 is refused because only 40 events were recorded.
    std::vector<Case> const refusals {
        { R"(,"replay_protocol":1,"after_sequence":0)", "acp_replay_invalid: turn_id required" },
        { R"(,"turn_id":"t1","replay_protocol":1)", "acp_replay_invalid: after_sequence required" },
        { R"(,"turn_id":"t1","replay_protocol":1,"after_sequence":-1)", "acp_replay_invalid: after_sequence required" },
        { R"(,"turn_id":"t1","replay_protocol":1,"after_sequence":0,"result_id":"r")",
            "acp_replay_invalid: result_id and generation required together" },
        { R"(,"turn_id":"t1","replay_protocol":1,"after_sequence":0,"generation":3)",
            "acp_replay_invalid: result_id and generation required together" },
        { R"(,"turn_id":"t1","replay_protocol":1,"after_sequence":0,"result_id":"other","generation":3)",
            "acp_result_identity_mismatch: replay belongs to another result" },
        { R"(,"turn_id":"t1","replay_protocol":1,"after_sequence":41)",
            "acp_replay_cursor_invalid: cursor is beyond this turn" },
        { R"(,"turn_id":"t2","replay_protocol":1,"after_sequence":0)",
            "acp_result_unavailable: replay identity is not retained" },
    };
    for (auto const& row : refusals) {
        SCOPED_TRACE(row.members);
        EXPECT_EQ(ask(row.members)["error"], row.error);
    }
    // Any other protocol value is the status form.
    for (auto const* protocol : { "2", "1.0", "\"1\"" }) {
        auto status = ask(fmt::format(R"(,"turn_id":"t1","replay_protocol":{},"after_sequence":0)", protocol));
        EXPECT_FALSE(status.contains("replay")) << protocol;
        EXPECT_EQ(status["state"], "queued") << protocol;
    }
}

TEST_F(TurnState, ClaimsHideAFinishedTurnUntilANewerOne)
{
    auto recorder = admit("t1");
    ASSERT_TRUE(recorder);
    // A turn that has not ended is not claimed.
    EXPECT_EQ(ask(R"(,"claim":true)")["state"], "queued");
    // The earlier claim came too soon and left no mark; otherwise the finished turn would already
    // be hidden from the next question.
    finish(*recorder);
    // Claiming under result protocol 1 marks nothing.
    EXPECT_EQ(ask(R"(,"claim":true,"result_protocol":1)")["state"], "finished");
    // The claim that marks the turn still receives the full result. Only later questions that name
    // no turn see the conversation as idle.
    auto claimed = ask(R"(,"claim":true)");
    EXPECT_EQ(claimed["state"], "finished");
    EXPECT_EQ(claimed["stop_reason"], "end_turn");
    EXPECT_EQ(ask("")["state"], "idle");
    // The named turn is still shown.
    EXPECT_EQ(ask(R"(,"turn_id":"t1")")["state"], "finished");
    // A claim covers the finished turn, not the conversation, so the newly admitted t2 shows up at
    // once.
    auto newer = admit("t2");
    ASSERT_TRUE(newer);
    EXPECT_EQ(ask("")["turn_id"], "t2");
}

TEST_F(TurnState, AnAcknowledgementReleasesTheResultAndAnExpiredOneIsRefused)
{
    auto recorder = admit("t1");
    ASSERT_TRUE(recorder);
    // The result id is generated at admission, so the matching identity can only be built from the
    // recorder.
    std::string const identity = R"(,"turn_id":"t1","result_id":")" + recorder->result_id() + R"(","generation":3)";
    struct Case {
        std::string members;
        std::string error;
    };
    // The rows go from missing members to an unknown turn, then a foreign result, and last the
    // right identity for a turn that is still open. A generation of 1.0 counts as missing because
    // it is not an integer.
    std::vector<Case> const refusals {
        { R"(,"result_id":"r","generation":3)", "acp_turn_identity_invalid: ACK needs turn_id" },
        { R"(,"turn_id":"t1","generation":3)", "acp_turn_identity_invalid: ACK needs result_id" },
        { R"(,"turn_id":"t1","result_id":"r","generation":1.0)", "acp_turn_identity_invalid: ACK needs generation" },
        { R"(,"turn_id":"t9","result_id":"r","generation":3)", "acp_result_unavailable: ACK identity is not retained" },
        { R"(,"turn_id":"t1","result_id":"r","generation":3)",
            "acp_result_identity_mismatch: ACK belongs to another result" },
        { identity, "acp_result_not_finished: cannot acknowledge a running turn" },
    };
    for (auto const& row : refusals) {
        SCOPED_TRACE(row.members);
        EXPECT_EQ(ack(row.members)["error"], row.error);
    }
    finish(*recorder);
    // The identity refused a moment ago is accepted now that the outcome is recorded. The reply
    // drops the stop reason, since the result has been released.
    auto acknowledged = ack(identity);
    EXPECT_EQ(acknowledged["state"], "acknowledged");
    EXPECT_EQ(acknowledged["action"], "acp_turn_ack");
    EXPECT_FALSE(acknowledged.contains("stop_reason"));
    // A second acknowledgement answers the same; the conversation is idle after it.
    EXPECT_EQ(common::json::write(ack(identity)), common::json::write(acknowledged));
    EXPECT_EQ(ask("")["state"], "idle");

    auto later = admit("t2");
    ASSERT_TRUE(later);
    finish(*later);
    // Exactly 24 hours is already too late: the result expires when its age reaches the retention
    // time, not only after it.
    harness.clock->advance(24h);
    auto expired = ack(R"(,"turn_id":"t2","result_id":")" + later->result_id() + R"(","generation":3)");
    EXPECT_EQ(expired["error"], "acp_result_expired: cannot acknowledge an expired result");
    // A status question reports expiry in error_reason, whereas the acknowledgement above reports
    // it in error.
    EXPECT_EQ(ask(R"(,"turn_id":"t2")")["error_reason"], "acp_result_expired: retained result expired");
}

TEST_F(TurnState, AFailedSnapshotWriteIsTheAnswerFromThenOn)
{
    auto recorder = admit("t1");
    ASSERT_TRUE(recorder);
    finish(*recorder);
    // Installed only after admission and outcome are recorded, so the claim is the first request
    // to meet the failure. Each write step gets EIO, and the fault is never lifted.
    harness.write_faults->fail_with = [](common::files::AtomicWriteStep) { return EIO; };
    auto claimed = ask(R"(,"claim":true)");
    auto const error = claimed["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with("acp_journal_failed: ")) << error;
    EXPECT_TRUE(error.ends_with("; restart the node after restoring storage")) << error;
    // This question claims nothing, yet it gets the very same text: once a write has failed, the
    // journal's error is the answer to plain status questions too.
    EXPECT_EQ(ask("")["error"], error);
}

}
}
