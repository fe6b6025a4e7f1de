/*
 * Checks how a turn's events become numbered frames, how much of them the journal keeps for
 * replay, and which reply closes the turn. A frame goes through record_turn_frame, which adds the
 * sequence and the identity members, keeps the frame within the retention bounds and returns the
 * text to send. Replay then reads back what is still kept. The bound tests pad frames to an exact
 * size, so they must know beforehand what the journal will add. The sink tests follow frames on to
 * a link's outbox, and the reply test needs no journal.
 */
#include "edge-core/ws/acp/acp_turn_events.h"

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/timeout.h"
#include "common/json/json_writer.h"
#include "edge-core/acp/record/turn_replay.h"
#include "edge-core/tests/acp_journal_test_support.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

namespace zarn::edge::acp::test {
namespace {

using common::json::Value;
using namespace std::chrono_literals;

class TurnFrames : public JournalFixture {
protected:
    void SetUp() override { journal = open(); }

    // Records a session-update frame of `turn` whose text is `size` bytes long (sequences of one
    // digit, as the probe's).
    std::optional<std::string> record_sized(std::string const& turn, std::size_t size)
    {
        // One builder makes both the probe and the real frame, so the two differ only in padding.
        auto frame = [](std::string pad) {
            return Value { { "action", "acp_result" }, { "request_id", "x" }, { "session_update", std::move(pad) } };
        };
        // Must be measured anew for each frame, because the sequence number moves on and may gain
        // a digit.
        std::size_t const overhead = measure_overhead(turn, frame(""));
        // Each p takes one byte in JSON, with no escaping. If the empty frame took 200 bytes, a
        // size of 131,072 would need 130,872 of them. The size must not be below the overhead, or
        // the unsigned subtraction wraps round.
        return record_turn_frame(*journal, "agent", "conv", turn, frame(std::string(size - overhead, 'p')));
    }

    // The written size of the frame with empty padding and the recorded members of `turn`'s next
    // sequence.
    std::size_t measure_overhead(std::string const& turn, Value frame)
    {
        auto const state = journal->snapshot();
        for (auto const& entry : state.entries) {
            if (entry->turn == turn) {
                Value probe = std::move(frame);
                // These five members must match in name and value those that record_turn_frame
                // adds, or every sized frame misses its target. Their order does not affect the
                // size.
                probe["sequence"] = entry->last_sequence + 1;
                probe["replay_protocol"] = 1;
                probe["result_id"] = entry->result_id;
                probe["generation"] = entry->generation;
                probe["turn_id"] = entry->turn;
                return common::json::write(probe).size();
            }
        }
        // Reached for a turn without an entry. The recording call that follows gives nothing for
        // such a turn either.
        return 0;
    }

    // Sequences begin at 1, so the default of 0 asks for everything still kept. A failed read
    // marks the test as failed and gives a default Value.
    Value replay(std::string const& turn, std::uint64_t after = 0)
    {
        auto page = replay_turn_events(*journal, "agent", "conv", turn, std::nullopt, after);
        EXPECT_TRUE(page) << page.error();
        return page ? (*page)["replay"] : Value();
    }

    // Adds up the bytes entry by entry, as a check on the total that the journal reports itself.
    // The two drift apart if frames are dropped or released without being subtracted.
    std::uint64_t summed_retained_bytes()
    {
        std::uint64_t total = 0;
        for (auto const& entry : journal->snapshot().entries)
            total += entry->replay.retained_bytes;
        return total;
    }

    std::shared_ptr<TurnJournal> journal;
};

TEST_F(TurnFrames, AFrameIsNumberedGivenTheRecordedMembersAndSentAsWritten)
{
    auto recorder = admit(journal, admission("t1"));
    ASSERT_TRUE(recorder);
    // The result id comes from the admission, so the expected text has to be put together around
    // it.
    std::string const result = recorder->result_id();
    auto first = record_turn_frame(
        *journal, "agent", "conv", "t1", Value { { "action", "acp_result" }, { "session_update", { { "k", 1 } } } });
    auto second = record_turn_frame(*journal, "agent", "conv", "t1", Value { { "action", "acp_result" } });
    ASSERT_TRUE(first && second);
    // The caller's members come first and the added ones follow in a fixed order. The comparison
    // is of bytes, since this text is what gets sent.
    EXPECT_EQ(*first,
        R"({"action":"acp_result","session_update":{"k":1},"sequence":1,"replay_protocol":1,"result_id":")" + result
            + R"(","generation":1,"turn_id":"t1"})");
    EXPECT_EQ(Value::parse(*second)["sequence"], 2);
    EXPECT_EQ(common::json::write(replay("t1")["events"][0]), *first);

    // Another agent, conversation or turn, and an ended turn, take nothing.
    EXPECT_FALSE(record_turn_frame(*journal, "other", "conv", "t1", Value::object()));
    EXPECT_FALSE(record_turn_frame(*journal, "agent", "other", "t1", Value::object()));
    EXPECT_FALSE(record_turn_frame(*journal, "agent", "conv", "t2", Value::object()));
    ASSERT_TRUE(record_turn_outcome(*recorder, TurnCompleted { .session_id = "s", .stop_reason = "end_turn" }));
    EXPECT_FALSE(record_turn_frame(*journal, "agent", "conv", "t1", Value::object()));
    // Still 2 after four refusals: a refused frame uses up no sequence number, so readers see no
    // false gap.
    EXPECT_EQ(journal->snapshot().entries[0]->last_sequence, 2u);
}

TEST_F(TurnFrames, TheBoundsOfOneTurn)
{
    auto recorder = admit(journal, admission("t1"));
    ASSERT_TRUE(recorder);
    // Exactly 131,072 bytes is kept; one byte more is sent but empties the buffer.
    ASSERT_TRUE(record_sized("t1", 131'072));
    EXPECT_EQ(replay("t1")["events"].size(), 1u);
    // Too large to keep, yet it is returned for sending and takes sequence 2.
    auto too_big = record_sized("t1", 131'073);
    ASSERT_TRUE(too_big);
    EXPECT_EQ(too_big->size(), 131'073u);
    // The floor is the highest sequence no longer kept. Here it rises to 2, so a reader starting
    // at 0 has missed both frames and is told of a gap.
    EXPECT_EQ(common::json::write(replay("t1")),
        R"({"events":[],"through_sequence":2,"gap":true,"unavailable":false,"more":false,"floor_sequence":2})");
    EXPECT_EQ(journal->retained_event_bytes(), 0u);

    // The 129th kept frame drops the oldest.
    auto fresh = admit(journal, admission("t2"));
    ASSERT_TRUE(fresh);
    // These get sequences 1 to 129. Dropping the first leaves 2 to 129, which is 128 frames, with
    // the floor at 1.
    for (int i = 0; i < 129; ++i)
        ASSERT_TRUE(record_turn_frame(*journal, "agent", "conv", "t2", Value { { "i", i } }));
    auto page = replay("t2");
    EXPECT_EQ(page["floor_sequence"], 1);
    EXPECT_EQ(page["events"][0]["sequence"], 2);
    EXPECT_EQ(journal->retained_event_bytes(), summed_retained_bytes());

    // More than 524,288 bytes drop the oldest too.
    auto bytes = admit(journal, admission("t3"));
    ASSERT_TRUE(bytes);
    // Five frames make 600,000 bytes, over the bound. Dropping one brings them to 480,000, so four
    // remain.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(record_sized("t3", 120'000));
    EXPECT_EQ(replay("t3")["floor_sequence"], 1);
    EXPECT_EQ(replay("t3")["events"].size(), 4u);
    EXPECT_EQ(journal->retained_event_bytes(), summed_retained_bytes());
}

// Seventeen turns of four 131,000-byte frames come to 8,908,000 bytes, over the bound of
// 8,388,608. One turn holds 524,000, just below its own 524,288, so nothing is dropped for a
// turn's own sake and the journal-wide bound acts alone.
TEST_F(TurnFrames, TheJournalWideBoundTakesTheOldestTurnsFramesFirst)
{
    std::vector<std::unique_ptr<TurnRecorder>> recorders;
    std::vector<std::string> turns;
    // Admission and recording both run from t00 upwards, so t00 is the oldest turn by either
    // measure.
    for (int i = 0; i < 17; ++i) {
        turns.push_back(fmt::format("t{:02}", i));
        recorders.push_back(admit(journal, admission(turns.back())));
        ASSERT_TRUE(recorders.back());
    }
    for (auto const& turn : turns) {
        // Sixteen turns make 8,384,000 bytes and still fit. Each frame of the last turn, t16, then
        // goes over the bound and pushes out one frame of t00, until all four are gone.
        for (int frame = 0; frame < 4; ++frame)
            ASSERT_TRUE(record_sized(turn, 131'000));
    }
    EXPECT_LE(journal->retained_event_bytes(), 8'388'608u);
    EXPECT_EQ(journal->retained_event_bytes(), summed_retained_bytes());
    // The turn itself is still known and reports its last sequence, but its floor has caught up
    // with it.
    EXPECT_EQ(common::json::write(replay("t00")),
        R"({"events":[],"through_sequence":4,"gap":true,"unavailable":false,"more":false,"floor_sequence":4})");
    for (std::size_t i = 1; i < turns.size(); ++i)
        EXPECT_EQ(replay(turns[i])["events"].size(), 4u) << turns[i];

    // A release gives its bytes back to the total.
    (void)journal->mutate([](JournalState& state) -> std::expected<void, std::string> {
        // Index 1 is t01, because t00 keeps its entry even without frames. Releasing t00 would
        // give back nothing and prove nothing.
        release_turn_entry(own_entry(state.entries[1]), "acknowledged");
        return {};
    });
    EXPECT_EQ(journal->retained_event_bytes(), summed_retained_bytes());
    // Sixteen turns held frames and one was released: 15 × 4 × 131,000 = 7,860,000 bytes.
    EXPECT_EQ(journal->retained_event_bytes(), 15u * 4u * 131'000u);
}

TEST_F(TurnFrames, AFailedJournalOrAnExhaustedSequenceDropsTheFrame)
{
    auto recorder = admit(journal, admission("t1"));
    ASSERT_TRUE(recorder);
    (void)journal->change_in_place([](JournalState& state) {
        // The highest value the counter can hold. One more would wrap to 0 and break the order of
        // the frames, so the frame is dropped instead.
        own_entry(state.entries[0]).last_sequence = std::numeric_limits<std::uint64_t>::max();
    });
    EXPECT_FALSE(record_turn_frame(*journal, "agent", "conv", "t1", Value::object()));
    (void)journal->change_in_place([](JournalState& state) {
        // Put back to 0 so that the second refusal can come only from the failure text.
        own_entry(state.entries[0]).last_sequence = 0;
        state.failure = "acp_journal_failed: disk; restart the node after restoring storage";
    });
    EXPECT_FALSE(record_turn_frame(*journal, "agent", "conv", "t1", Value::object()));
}

class TurnSink : public TurnFrames {
protected:
    std::string next_written()
    {
        // Three nested results must each hold something: the timeout's own and the two layers of
        // outbox_next. If any is empty, the marker text makes the comparison fail readably. A
        // silent outbox costs two seconds.
        auto taken = common::async::block_on(runtime, common::async::with_timeout(2s, outbox_next(pair.receiver)));
        if (!taken || !*taken || !**taken)
            return "<nothing>";
        return std::move(***taken);
    }

    common::async::Runtime runtime {};
    std::shared_ptr<LinkState> link = std::make_shared<LinkState>();
    OutboxPair pair = make_outbox();
};

TEST_F(TurnSink, EventsBecomeFramesAndPermissionQuestionsAreSentUnrecorded)
{
    // The test reads from the other end of this pair, so the link needs its outbox before the
    // first event is delivered.
    link->lock()->outbox = pair.outbox;
    auto recorder = admit(journal, admission("t1"));
    ASSERT_TRUE(recorder);
    // The end shared by the recorded frames compared here as text. It starts right after the
    // sequence number, the part that changes between them.
    std::string const tail
        = R"(,"replay_protocol":1,"result_id":")" + recorder->result_id() + R"(","generation":1,"turn_id":"t1"})";
    auto state = std::make_shared<TurnRequestState>(link, "t1", "agent", "conv", journal);
    auto sink = make_turn_event_sink(state);

    sink.deliver(SessionUpdateEvent { Value::parse(R"({"sessionUpdate":"tool_call","toolCallId":"c1"})") });
    sink.deliver(SessionUpdateEvent { Value::parse(R"({"sessionUpdate":"tool_call_update","toolCallId":"c1"})") });
    sink.deliver(SessionUpdateEvent {
        Value::parse(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})") });
    // A question is sent under its own action and its own request id, with the turn in
    // turn_request_id. It carries no sequence, so it cannot be replayed.
    sink.deliver(PermissionRequestEvent { .request_id = "p1",
        .tool_call = Value { { "toolCallId", "c1" } },
        .options = Value::array(),
        .timeout_ms = 300000 });
    sink.deliver(PermissionOutcomeEvent { .tool_call = Value { { "toolCallId", "c1" } },
        .options = Value::array(),
        .decision = "allow_once",
        .reason = "user",
        .request_id = "p1" });

    EXPECT_EQ(next_written(),
        R"({"action":"acp_result","request_id":"t1","session_update":{"sessionUpdate":"tool_call","toolCallId":"c1"},"sequence":1)"
            + tail);
    EXPECT_EQ(Value::parse(next_written())["sequence"], 2);
    EXPECT_EQ(Value::parse(next_written())["sequence"], 3);
    EXPECT_EQ(next_written(),
        R"({"action":"acp_permission_request","request_id":"p1","agent":"agent","conversation_id":"conv","turn_request_id":"t1","tool_call":{"toolCallId":"c1"},"options":[],"timeout_ms":300000})");
    // The outcome is recorded like an update. Its sequence is 4, directly after the three updates,
    // because the question took no number.
    EXPECT_EQ(next_written(),
        R"({"action":"acp_result","request_id":"t1","permission_request":{"tool_call":{"toolCallId":"c1"},"options":[],"decision":"allow_once","reason":"user","request_id":"p1"},"sequence":4)"
            + tail);
    // Only the tool_call update adds to the count. The tool_call_update concerns the same call c1
    // and must not be counted again.
    EXPECT_EQ(state->tool_calls.load(), 1u);
    EXPECT_EQ(state->text, "hi");

    // Once the outcome is recorded, frames are dropped; questions still go out.
    ASSERT_TRUE(record_turn_outcome(*recorder, TurnCompleted { .session_id = "s", .stop_reason = "end_turn" }));
    sink.deliver(SessionUpdateEvent { Value::parse(R"({"sessionUpdate":"plan"})") });
    sink.deliver(PermissionRequestEvent { .request_id = "p2", .tool_call = {}, .options = {}, .timeout_ms = 1 });
    // Reading p2 first shows that the plan update delivered before it was not sent.
    EXPECT_EQ(Value::parse(next_written())["request_id"], "p2");
}

TEST(TurnFinalReply, TheThreeForms)
{
    // Includes two members, state and ended_ago_ms, that the success reply must leave out while
    // copying the others.
    Value const finished = Value::parse(
        R"({"agent":"a","conversation_id":"c","turn_id":"t","result_id":"r","generation":1,"replay_protocol":1,"last_sequence":3,"result_protocol":1,"retention_secs":86400,"stop_reason":"end_turn","text":"hello","text_truncated":true,"state":"finished","ended_ago_ms":0,"replayed":true})");
    Value const running = Value::parse(R"({"agent":"a","turn_id":"t","state":"running","running_for_ms":5})");
    struct Case {
        std::string name;
        TurnOutput output;
        // Concerns the text gathered while the turn ran, and is passed separately from the output.
        bool is_truncated;
        std::string expected;
        FinalReplyKind kind;
    };
    std::vector<Case> const cases {
        { "in flight", { TurnFailure { "acp_turn_in_progress: this admission is already owned" }, running }, false,
            R"({"agent":"a","turn_id":"t","state":"running","running_for_ms":5,"action":"acp_result","request_id":"q"})",
            FinalReplyKind::InFlight },
        { "failure without status", { TurnFailure { "no such ACP agent running: a1" } }, false,
            R"({"action":"acp_result","request_id":"q","error":"no such ACP agent running: a1"})",
            FinalReplyKind::Error },
        { "failure with a cut text", { TurnFailure { "acp_turn_interrupted: gone" } }, true,
            R"({"action":"acp_result","request_id":"q","error":"acp_turn_interrupted: gone","error_code":"acp_turn_interrupted","text_truncated":true})",
            FinalReplyKind::Error },
        { "success",
            { TurnCompleted { .session_id = "s1", .stop_reason = "end_turn", .usage = Value { { "in", 1 } } } }, false,
            R"({"action":"acp_result","request_id":"q","stop_reason":"end_turn","done":true,"session_id":"s1","usage":{"in":1}})",
            FinalReplyKind::Ok },
        // A finished status copies its result members; its "text_truncated" wins over the running text's.
        { "success with a finished status", { TurnCompleted { .session_id = "", .stop_reason = "end_turn" }, finished },
            false,
            R"({"action":"acp_result","request_id":"q","stop_reason":"end_turn","done":true,"agent":"a","conversation_id":"c","turn_id":"t","result_id":"r","generation":1,"result_protocol":1,"replayed":true,"replay_protocol":1,"last_sequence":3,"retention_secs":86400,"text":"hello","text_truncated":true})",
            FinalReplyKind::Ok },
    };
    // A failure that comes with a running status is answered with that status and no error. Among
    // plain failures, "acp_turn_interrupted: gone" yields an error_code from the part before the
    // colon, while "no such ACP agent running: a1" yields none although it has a colon too.
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto final = final_turn_reply("q", row.output, row.is_truncated);
        // Compares the written text, so the order of members counts as well as their values.
        EXPECT_EQ(common::json::write(final.reply), row.expected);
        EXPECT_EQ(final.kind, row.kind);
    }
}

}
}
