// Turn admission, outcomes, replay and expiry on a real journal folder with a manual clock.
#include "edge-core/acp/record/turn_admission.h"

#include "common/json/json_writer.h"
#include "edge-core/acp/record/session_context.h"
#include "edge-core/acp/record/turn_replay.h"
#include "edge-core/tests/acp_journal_test_support.h"

namespace zarn::edge::acp::test {
namespace {

using common::json::Value;
using zarn::test::read_file;
using namespace std::chrono_literals;

// Drives turns through admission, streamed frames, outcome, release and expiry against one journal
// folder, checking returned errors and statuses, the in-memory snapshot and the bytes of
// state.json. Time moves only when a test advances the manual clock, so limits are checked to the
// millisecond. A test that simulates a restart or changes the options drops its journal before a
// new registry opens the same folder; what is then read can come only from the file. Recorders are
// kept in variables where a turn has to stay unended, because a recorder that goes away may still
// record an outcome for its turn.
class JournalTurns : public JournalFixture {
protected:
    void SetUp() override { journal = open(); }

    // Folds the result into one string for table comparison. A repeated turn that is answered from
    // its retained entry also counts as "admitted", and the recorder of a new turn is destroyed on
    // return, so use `admit` where the turn has to stay open.
    std::string admit_error(TurnAdmission const& request)
    {
        auto outcome = admit_turn(journal, request);
        return outcome ? std::string("admitted") : outcome.error();
    }

    // Unsigned to match the journal's timestamps. Tests subtract up to seven days from it, so the
    // manual clock has to start later than that or the subtraction would wrap.
    std::uint64_t now() const { return static_cast<std::uint64_t>(clock->now_unix_ms()); }

    std::shared_ptr<TurnJournal> journal;
};

// The rows run in order on one journal with the clock standing still. Each row that expects
// admission has its own agent or turn id, so it can't be answered from an entry that an earlier
// row left behind.
TEST_F(JournalTurns, AdmissionBoundaries)
{
    std::string const expired = "acp_admission_expired: request is outside this profile's retained admission window";
    std::uint64_t const t = now();
    struct Case {
        char const* what;
        TurnAdmission request;
        std::string expected;
    };
    // Starts from a valid admission and applies one row's change, so a refusal can be traced to
    // the fields named in that row.
    auto with = [](auto change) {
        TurnAdmission request = admission("turn");
        change(request);
        return request;
    };
    std::vector<Case> const cases = {
        // Ids and prompt size are checked before the journal.
        { "256-byte ids", with([](auto& r) {
             r.agent = std::string(256, 'a');
             r.turn = std::string(256, 't');
         }),
            "admitted" },
        { "empty id", with([](auto& r) { r.conversation = ""; }),
            "acp_turn_identity_invalid: identifiers must be 1..256 bytes" },
        { "257-byte id", with([](auto& r) { r.turn = std::string(257, 't'); }),
            "acp_turn_identity_invalid: identifiers must be 1..256 bytes" },
        // An entry of generation 0 would make every later open refuse the snapshot.
        { "generation 0", with([](auto& r) {
             r.turn = "g0";
             r.generation = 0;
         }),
            "acp_turn_identity_invalid: generation must not be 0" },
        { "prompt of exactly 131072 as JSON", with([](auto& r) {
             r.turn = "p1";
             // The budget counts the prompt as JSON text: 131,070 letters plus the two enclosing
             // quotes make exactly 131,072 bytes.
             r.prompt = std::string(131'070, 'x');
         }),
            "admitted" },
        { "one byte more", with([](auto& r) {
             r.turn = "p2";
             r.prompt = std::string(131'071, 'x');
         }),
            "acp_prompt_context_capacity: the prompt exceeds the durable restoration budget" },
        { "65536 quotes", with([](auto& r) {
             r.turn = "p3";
             // Each quote is escaped to two bytes, so 65,536 of them become 131,072, and the
             // enclosing quotes bring the total to 131,074. Counting raw bytes would let this
             // prompt through.
             r.prompt = std::string(65'536, '"');
         }),
            "acp_prompt_context_capacity: the prompt exceeds the durable restoration budget" },
        // The admission window.
        { "5 minutes ahead", with([t](auto& r) {
             r.turn = "w1";
             // The future side of the window is inclusive: 300,000 ms ahead passes and 300,001
             // does not.
             r.issued_at_ms = t + 300'000;
         }),
            "admitted" },
        { "one ms further", with([t](auto& r) {
             r.turn = "w2";
             r.issued_at_ms = t + 300'001;
         }),
            expired },
        { "7 days less 1 ms old", with([t](auto& r) {
             r.turn = "w3";
             // The past side is exclusive: an age of 604,799,999 ms passes, while the full seven
             // days, 604,800,000 ms, is already expired.
             r.issued_at_ms = t - 604'799'999;
         }),
            "admitted" },
        { "7 days old", with([t](auto& r) {
             r.turn = "w4";
             r.issued_at_ms = t - 604'800'000;
         }),
            expired },
        // Continuations.
        { "continuation with a fifth member", with([](auto& r) {
             r.turn = "c1";
             // All four required members are valid here, so the extra one alone causes the
             // refusal.
             r.continuation = Value::parse(R"({"turn_id":"x","result_id":")" + hex32 + R"(","generation":1,"binding":")"
                 + hex64 + R"(","more":1})");
         }),
            "acp_continuation_invalid: expected a bounded parent identity" },
        { "continuation with generation 0", with([](auto& r) {
             r.turn = "c2";
             r.continuation = Value::parse(
                 R"({"turn_id":"x","result_id":")" + hex32 + R"(","generation":0,"binding":")" + hex64 + R"("})");
         }),
            "acp_continuation_invalid: expected a bounded parent identity" },
        { "continuation without context", with([](auto& r) {
             r.turn = "c3";
             // The shape is valid, with uppercase hex digits accepted, so this request passes the
             // identity check and is refused only because no session context was retained for the
             // conversation.
             r.continuation = Value::parse(R"({"turn_id":"x","result_id":")" + std::string(32, 'A')
                 + R"(","generation":1,"binding":")" + hex64 + R"("})");
         }),
            "acp_session_context_lost: continuation has no retained session" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(admit_error(row.request), row.expected);
    }
}

TEST_F(JournalTurns, RepeatsAnswerTheRetainedTurnAndChangesConflict)
{
    TurnAdmission request = admission("t1");
    // Issue time and admission time are set 10 ms apart so that the wait below shows which one it
    // counts from: after 2,000 ms it reads 2,000, not 2,010.
    request.issued_at_ms = now() - 10;
    auto recorder = admit(journal, request);
    ASSERT_TRUE(recorder);
    std::string const written = state_text();
    clock->advance(2000ms);

    auto repeated = admit_turn(journal, request);
    ASSERT_TRUE(repeated);
    auto const* existing = std::get_if<AdmissionExisting>(&*repeated);
    ASSERT_TRUE(existing);
    EXPECT_EQ(existing->status["result_id"], recorder->result_id());
    EXPECT_EQ(existing->status["state"], "queued");
    EXPECT_EQ(existing->status["waiting_for_ms"], 2000);
    // Answering a repeat leaves the file byte for byte the same.
    EXPECT_EQ(state_text(), written);

    // The unary plus turns each lambda into a plain function pointer, giving the three one common
    // type to loop over. Together they show that the prompt, the presence of a timestamp and its
    // exact value all belong to what a repeat must match.
    for (auto change : { +[](TurnAdmission& r) { r.prompt = "other"; },
             +[](TurnAdmission& r) { r.issued_at_ms.reset(); }, +[](TurnAdmission& r) { *r.issued_at_ms += 1; } }) {
        TurnAdmission changed = request;
        change(changed);
        EXPECT_EQ(admit_error(changed), "acp_turn_conflict: retained admission has different content or timestamp");
    }
    EXPECT_EQ(journal->snapshot().entries.size(), 1u);
}

TEST_F(JournalTurns, CapacityCompactionAndTheFloor)
{
    // 256 unreleased turns: the next is refused. The recorders go at the end of the test, when their
    // entries, released below, leave them nothing to record.
    std::vector<std::unique_ptr<TurnRecorder>> recorders;
    for (int i = 0; i < 256; ++i) {
        TurnAdmission request = admission("t" + std::to_string(i));
        // Timestamps rise by 1 ms per turn, from now - 1000 for t0, so the floor checked later
        // identifies exactly which entry was compacted.
        request.issued_at_ms = now() - 1000 + static_cast<std::uint64_t>(i);
        recorders.push_back(admit(journal, request));
        ASSERT_TRUE(recorders.back());
    }
    EXPECT_EQ(admit_error(admission("over")), "acp_record_capacity: acknowledge retained results before another turn");

    // Released entries are compacted front first once 1,024 are retained, raising the floor.
    journal->mutate([&](JournalState& state) -> std::expected<void, std::string> {
        for (auto& ref : state.entries) {
            // The reference is to the state's own slot, and the change goes through `own_entry`
            // because entries are held by shared pointer.
            Entry& entry = own_entry(ref);
            entry.ended = now();
            release_turn_entry(entry, "acknowledged");
        }
        // Adds 768 entries to the 256 admitted ones to reach 1,024 without that many admissions.
        // The source, entry 0, has just been ended and released, so every copy is too.
        for (int i = 256; i < 1024; ++i) {
            auto copy = std::make_shared<Entry>(*state.entries[0]);
            copy->turn = "t" + std::to_string(i);
            char id[33];
            // Gives each copy a distinct result id of 32 hex digits, zero padded: 256 becomes 29
            // zeros followed by 100. The buffer has one more byte for the terminator.
            std::snprintf(id, sizeof id, "%032x", i);
            copy->result_id = id;
            // Continues the series without a break. The last copy, 1023, lies 23 ms in the future,
            // well inside the five minutes allowed.
            copy->issued_at_ms = now() - 1000 + static_cast<std::uint64_t>(i);
            state.entries.push_back(copy);
        }
        return {};
    });
    TurnAdmission request = admission("new");
    request.issued_at_ms = now();
    ASSERT_TRUE(admit(journal, request));
    auto const state = journal->snapshot();
    // One entry left for the one that came: t0 was dropped from the front, so t1 now leads and the
    // floor is t0's timestamp, now - 1000.
    EXPECT_EQ(state.entries.size(), 1024u);
    EXPECT_EQ(state.entries.front()->turn, "t1");
    EXPECT_EQ(state.admission_floor_ms, now() - 1000);
    // Once the floor is raised, a request without a timestamp can't be told apart from a turn
    // whose entry was compacted away, so it is refused.
    EXPECT_EQ(admit_error(admission("no-timestamp")),
        "acp_admission_required: compacted history requires a stable original admission timestamp");
    // The floor itself is excluded: a request issued at exactly the dropped entry's time is
    // refused, although it is only one second old.
    TurnAdmission at_floor = admission("at-floor");
    at_floor.issued_at_ms = now() - 1000;
    EXPECT_EQ(
        admit_error(at_floor), "acp_admission_expired: request is outside this profile's retained admission window");
}

TEST_F(JournalTurns, AFailedWriteLeavesMemoryAndFileAsTheyWereAndStaysFailed)
{
    journal.reset();
    // Fail each step of the snapshot write in turn; every run starts from a fresh journal.
    for (int failing = 0;; ++failing) {
        SCOPED_TRACE(failing);
        std::filesystem::remove_all(folder);
        // Counts write steps across the open and the admission. It is shared because the fault
        // callback outlives this scope's direct use of it and the test resets it further down.
        auto step = std::make_shared<int>(0);
        auto failed_step = std::make_shared<std::optional<common::files::AtomicWriteStep>>();
        auto faults = std::make_shared<common::files::AtomicWriteFaults>();
        // Returns 0 to let a step proceed and an error number to fail it. With `failing` at 2,
        // steps 0 and 1 pass, step 2 gets EIO and later steps pass again, so one run has one
        // fault.
        faults->fail_with = [step, failed_step, failing](common::files::AtomicWriteStep at) {
            if ((*step)++ != failing)
                return 0;
            *failed_step = at;
            return EIO;
        };
        registry = std::make_unique<JournalRegistry>(options());
        // The returned journal is dropped at the end of this statement and its registry is
        // replaced on the next line, so neither is left holding the folder when the faulty
        // registry opens it.
        ASSERT_TRUE(open()); // the first write happens here, without faults
        registry = std::make_unique<JournalRegistry>(options(faults));
        // Calls the registry's opener directly, since the fixture's `open` would report an
        // expected failure as a test failure.
        auto faulty = open_turn_journal(*registry, folder);
        if (!faulty) {
            // The open's own write failed: the open fails with the write's text and registers nothing.
            EXPECT_TRUE(faulty.error().starts_with("write ") || faulty.error().starts_with("remove "))
                << faulty.error();
            continue;
        }
        std::string const before = state_text();
        auto first = admit_turn(*faulty, admission("t1"));
        // Success means the open and the admission together took no more than `failing` steps, so
        // every step has had its turn and the loop can end.
        if (first) {
            EXPECT_NE(state_text(), before);
            break;
        }
        EXPECT_TRUE(first.error().starts_with("acp_journal_failed: ")) << first.error();
        EXPECT_TRUE(first.error().ends_with("; restart the node after restoring storage"));
        EXPECT_TRUE((*faulty)->snapshot().entries.empty());
        // Only a failed flush of the folder comes after the rename: the file then already holds
        // the new snapshot, whose survival of a crash is what is uncertain.
        if (*failed_step != common::files::AtomicWriteStep::SyncFolder) {
            EXPECT_EQ(state_text(), before);
        }
        // Sticky: every later operation answers the same text, even with storage healthy again.
        *step = -1000;
        // With the counter at -1000, no write in this run can reach the failing step again. The
        // same error must therefore come from the journal's remembered failure, not from a second
        // fault.
        auto again = admit_turn(*faulty, admission("t2"));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), first.error());
        // A healthy journal would answer that t1 is not retained; the stored failure comes first,
        // even for a read.
        auto replay = replay_turn_events(**faulty, "agent", "conv", "t1", std::nullopt, 0);
        EXPECT_EQ(replay.error(), first.error());
        // Stops the loop if an admission never succeeds, which would otherwise run without end.
        ASSERT_LT(failing, 20);
    }
}

TEST_F(JournalTurns, AMutationOverTheSnapshotBoundFailsTheJournal)
{
    JournalOptions bounded = options();
    // The empty snapshot takes 63 bytes and fits, so the open succeeds. One entry, with its
    // 64-digit hash and 32-digit result id, goes over 200.
    bounded.limits.max_snapshot_bytes = 200;
    journal.reset();
    std::filesystem::remove_all(folder);
    registry = std::make_unique<JournalRegistry>(bounded);
    journal = open();
    auto refused = admit_turn(journal, admission("t1"));
    ASSERT_FALSE(refused);
    // The capacity text names 40 MiB whatever bound is configured; here the bound in force is 200
    // bytes.
    EXPECT_EQ(refused.error(),
        "acp_journal_failed: acp_journal_capacity: snapshot exceeds 40 MiB; restart the node after restoring storage");
    // The size is checked before the file is replaced, so it still holds the empty snapshot from
    // the open.
    EXPECT_EQ(state_text(), R"({"version":3,"entries":[],"admission_floor_ms":0,"contexts":[]})");
}

TEST_F(JournalTurns, OutcomesBecomeBoundedTerminalMetadata)
{
    auto recorder = admit(journal, admission("t1"));
    append_turn_text(*journal, recorder->result_id(), "hi");
    auto status = record_turn_outcome(*recorder,
        TurnCompleted { .session_id = "s", .stop_reason = "end_turn", .usage = Value::parse(R"({"totalTokens":5})") });
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["state"], "finished");
    // The clock has not moved since the outcome was recorded, so the age is exactly 0.
    EXPECT_EQ((*status)["ended_ago_ms"], 0);
    auto const state = journal->snapshot();
    EXPECT_EQ(common::json::write(*state.entries[0]->terminal),
        R"({"text":"hi","text_truncated":false,"stop_reason":"end_turn","usage":{"totalTokens":5},"session_id":"s"})");
    // A second recording finds no unended entry and writes nothing.
    std::string const written = state_text();
    EXPECT_FALSE(record_turn_outcome(*recorder, TurnFailure { "late" }));
    EXPECT_EQ(state_text(), written);
}

TEST_F(JournalTurns, AnOutcomesSessionUsageIsKeptOnlyWhenTheJournalCouldReadItBack)
{
    SessionUsage const usage { .session_id = "s1", .session_epoch = hex32, .model = "m", .adapter_info = "agent 1.0" };
    auto kept = admit(journal, admission("t1"));
    auto status = record_turn_outcome(*kept,
        TurnCompleted { .session_id = "s1", .stop_reason = "end_turn", .session_usage = usage, .usage = std::nullopt });
    ASSERT_TRUE(status);
    // Compares only the part before `tool_checkpoint`, which holds the identity, protocol and
    // session members in their written order.
    EXPECT_EQ(common::json::write(*status).substr(0, common::json::write(*status).find(",\"tool_checkpoint\"")),
        R"({"agent":"agent","conversation_id":"conv","turn_id":"t1","result_id":")" + kept->result_id()
            + R"(","generation":1,"replay_protocol":1,"last_sequence":0,"result_protocol":1,"retention_secs":86400,)"
              R"("usage_protocol":1,"session_id":"s1","session_epoch":")"
            + hex32 + R"(","model":"m","adapter_info":"agent 1.0")");
    // The session record names the session: the terminal metadata does not repeat its id.
    EXPECT_EQ(common::json::write(*journal->snapshot().entries[0]->terminal),
        R"({"text":"","text_truncated":false,"stop_reason":"end_turn"})");

    // An epoch that is no 32 hex digits would make the snapshot unreadable: the id stays in the
    // terminal metadata instead.
    auto refused = admit(journal, admission("t2"));
    // Only the epoch is broken. The recording still succeeds, but the whole session record is left
    // out instead of being stored in part.
    SessionUsage broken = usage;
    broken.session_epoch = "not-hex";
    auto without = record_turn_outcome(*refused,
        TurnCompleted {
            .session_id = "s1", .stop_reason = "end_turn", .session_usage = broken, .usage = std::nullopt });
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->contains("session_epoch"));
    EXPECT_EQ((*without)["session_id"], "s1");

    // Both read back after a restart.
    journal.reset();
    kept.reset();
    refused.reset();
    // The journal and both recorders are gone by now, so the new registry has to read the entries
    // back from state.json.
    registry = std::make_unique<JournalRegistry>(options());
    journal = open();
    ASSERT_TRUE(journal);
    auto const state = journal->snapshot();
    ASSERT_EQ(state.entries.size(), 2u);
    EXPECT_EQ(state.entries[0]->session, usage);
    EXPECT_FALSE(state.entries[1]->session);
}

// Needs no fixture: the terminal metadata is built on a bare `Entry`, without a journal, folder or
// clock.
TEST(TurnTerminalMetadata, TextPreparationAndTheSizeFallback)
{
    JournalLimits const limits;
    // The mark is five bytes, two brackets around a three-byte ellipsis, which leaves 65,536 - 5 =
    // 65,531 bytes for text.
    std::string const mark = "[\xE2\x80\xA6]";
    struct Case {
        char const* what;
        std::string text;
        bool is_truncated;
        std::string expected_text;
    };
    std::string const full(65'536, 'a');
    // Exactly fills the space beside the mark, so the mark is added without losing any of the
    // text.
    std::string const shorter(65'531, 'b');
    // A 3-byte character straddling the cut moves the cut forward past it.
    std::string const straddling = "x\xE2\x82\xAC" + std::string(65'532, 'c');
    Case const cases[] = {
        { "not truncated", "hi", false, "hi" },
        { "65536 bytes truncated", full, true, mark + std::string(65'531, 'a') },
        { "65531 bytes truncated", shorter, true, mark + shorter },
        { "cut inside a character", straddling, true, mark + std::string(65'531, 'c') },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.what);
        Entry entry;
        entry.streamed_text = row.text;
        entry.is_streamed_text_truncated = row.is_truncated;
        // The last argument is the time of ending, which is why `ended` is 9 below. The streamed
        // text moves into the terminal metadata and its buffer is left empty.
        apply_terminal_metadata(entry, TurnFailure { "boom" }, limits, 9);
        EXPECT_EQ((*entry.terminal)["text"], row.expected_text);
        EXPECT_LE((*entry.terminal)["text"].get_ref<std::string const&>().size(), 65'536u);
        EXPECT_EQ((*entry.terminal)["error_reason"], "boom");
        EXPECT_EQ(entry.ended, 9u);
        EXPECT_TRUE(entry.streamed_text.empty());
    }

    Entry big;
    big.streamed_text = std::string(60'000, 'z');
    Value usage = Value::object();
    // Text and usage are each acceptable on their own, but 60,000 + 100,000 bytes exceed the
    // 131,072 allowed for the whole object.
    usage["blob"] = std::string(100'000, 'u');
    apply_terminal_metadata(
        big, TurnCompleted { .session_id = "s", .stop_reason = "end_turn", .usage = usage }, limits, 9);
    auto const& terminal = *big.terminal;
    // The fallback turns a completed turn into an error: usage and stop reason are dropped, while
    // the streamed text survives in full because it fits without them.
    EXPECT_EQ(terminal["error_reason"], "acp_result_too_large: terminal metadata exceeded 128 KiB");
    EXPECT_FALSE(terminal.contains("stop_reason"));
    EXPECT_FALSE(terminal.contains("usage"));
    EXPECT_EQ(terminal["text"].get_ref<std::string const&>().size(), 60'000u);
    EXPECT_LE(common::json::write(terminal).size(), 131'072u);
}

TEST_F(JournalTurns, ReplayPagesGapsAndRestarts)
{
    auto recorder = admit(journal, admission("t1"));
    std::uint64_t last = 0;
    for (int i = 0; i < 40; ++i)
        last = record_frame_of_result(*journal, recorder->result_id(), Value { { "e", std::string(98, 'e') } });
    EXPECT_EQ(last, 40u);

    auto page = replay_turn_events(*journal, "agent", "conv", "t1", std::nullopt, 0);
    ASSERT_TRUE(page) << page.error();
    // A page holds at most 32 events, so 40 frames leave eight for a next call with cursor 32, and
    // `more` is true.
    EXPECT_EQ((*page)["replay"]["events"].size(), 32u);
    EXPECT_EQ(common::json::write((*page)["replay"]).substr(common::json::write((*page)["replay"]).find("\"through")),
        R"("through_sequence":32,"gap":false,"unavailable":false,"more":true,"floor_sequence":0})");
    EXPECT_EQ((*page)["last_sequence"], 40);

    // The cursor may equal the last sequence, 40, but not pass it.
    auto beyond = replay_turn_events(*journal, "agent", "conv", "t1", std::nullopt, 41);
    EXPECT_EQ(beyond.error(), "acp_replay_cursor_invalid: cursor is beyond this turn");
    auto other = replay_turn_events(*journal, "agent", "conv", "t1", ReplayIdentity { hex32, 1 }, 0);
    EXPECT_EQ(other.error(), "acp_result_identity_mismatch: replay belongs to another result");
    auto unknown = replay_turn_events(*journal, "agent", "conv", "t9", std::nullopt, 0);
    EXPECT_EQ(unknown.error(), "acp_result_unavailable: replay identity is not retained");

    // An event over 128 KiB empties the buffer; more than 128 events drop the oldest.
    record_frame_of_result(*journal, recorder->result_id(), Value { { "b", std::string(131'072, 'b') } });
    // The oversized frame still took sequence 41, although it is not kept. The buffer's floor is
    // therefore 41, and cursor 3 lies below it, which is reported as a gap.
    auto after_big
        = replay_turn_events(*journal, "agent", "conv", "t1", ReplayIdentity { recorder->result_id(), 1 }, 3);
    ASSERT_TRUE(after_big);
    EXPECT_EQ(common::json::write((*after_big)["replay"]),
        R"({"events":[],"through_sequence":41,"gap":true,"unavailable":false,"more":false,"floor_sequence":41})");

    // Released: payload dropped, the buffer's floor moves to the last sequence.
    ASSERT_TRUE(record_turn_outcome(*recorder, TurnCompleted { .session_id = "s", .stop_reason = "end_turn" }));
    journal->mutate([](JournalState& state) -> std::expected<void, std::string> {
        release_turn_entry(own_entry(state.entries[0]), "acknowledged");
        return {};
    });
    auto released = replay_turn_events(*journal, "agent", "conv", "t1", std::nullopt, 4);
    ASSERT_TRUE(released);
    EXPECT_EQ((*released)["state"], "acknowledged");
    EXPECT_FALSE(released->contains("tool_checkpoint"));
    EXPECT_EQ(common::json::write((*released)["replay"]),
        R"({"events":[],"through_sequence":41,"gap":true,"unavailable":false,"more":false,"floor_sequence":41})");

    // After a restart the events are gone: status only, any cursor accepted.
    journal.reset();
    recorder.reset();
    registry = std::make_unique<JournalRegistry>(options());
    journal = open();
    // The cursor of 99 is past the last sequence, 41, which would be an error while the buffer
    // exists. Without a buffer there is nothing to check it against, so the status is returned and
    // `unavailable` tells the caller why no events follow.
    auto restarted = replay_turn_events(*journal, "agent", "conv", "t1", std::nullopt, 99);
    ASSERT_TRUE(restarted) << restarted.error();
    EXPECT_EQ(common::json::write((*restarted)["replay"]),
        R"({"events":[],"through_sequence":41,"gap":true,"unavailable":true,"more":false,"floor_sequence":0})");
}

TEST_F(JournalTurns, ExpiryAndRemovalAtTheirMillisecond)
{
    TurnAdmission first = admission("t1");
    // Set 5 ms before the admission so that the floor checked at the end can be recognised as the
    // issue time, not the time of admission or ending.
    first.issued_at_ms = now() - 5;
    auto a = admit(journal, first);
    ASSERT_TRUE(record_turn_outcome(*a, TurnFailure { "x" }));
    auto b = admit(journal, admission("t2")); // stays running
    std::string const before = state_text();

    // One millisecond short of 24 hours (86,400,000 ms) after the turn ended; the next single
    // millisecond expires its result.
    clock->advance(std::chrono::milliseconds(86'399'999));
    auto kept = replay_turn_events(*journal, "agent", "conv", "t1", std::nullopt, 0);
    EXPECT_EQ((*kept)["state"], "finished");
    EXPECT_EQ(state_text(), before); // a sweep that changes nothing writes nothing
    clock->advance(1ms);
    auto expired = replay_turn_events(*journal, "agent", "conv", "t1", std::nullopt, 0);
    EXPECT_EQ((*expired)["state"], "expired");
    EXPECT_EQ((*expired)["error_reason"], "acp_result_expired: retained result expired");

    // Brings the total since the ending to 604,799,999 ms, one short of seven days: the expired
    // entry can still be replayed.
    clock->advance(std::chrono::milliseconds(604'800'000 - 86'400'000 - 1));
    ASSERT_TRUE(replay_turn_events(*journal, "agent", "conv", "t1", std::nullopt, 0));
    clock->advance(1ms);
    // Removed by its own sweep: unavailable, and that removal is not persisted by the failed replay.
    auto removed = replay_turn_events(*journal, "agent", "conv", "t1", std::nullopt, 0);
    EXPECT_EQ(removed.error(), "acp_result_unavailable: replay identity is not retained");
    // The sweep worked on a state that the failing replay discarded, so the snapshot still lists
    // t1 beside t2.
    EXPECT_EQ(journal->snapshot().entries.size(), 2u);
    // The running one is never expired; the next successful operation persists the removal.
    auto running = replay_turn_events(*journal, "agent", "conv", "t2", std::nullopt, 0);
    ASSERT_TRUE(running);
    EXPECT_EQ((*running)["state"], "queued");
    auto const state = journal->snapshot();
    ASSERT_EQ(state.entries.size(), 1u);
    // Removal by age raises the floor just as compaction does, so a late repeat of t1 can't be
    // admitted as a new turn.
    EXPECT_EQ(state.admission_floor_ms, *first.issued_at_ms);
}

TEST_F(JournalTurns, ContinuationsOfAnInterruptedConversation)
{
    // The conversation needs a retained session before the turn ends, because the interruption and
    // its claim are stored on that context.
    ASSERT_TRUE(
        retain_session_context(*journal, "agent", hex64, "conv", Dossier { .id = "s1", .opened = { .cwd = "/" } }));
    auto first = admit(journal, admission("t1", "original"));
    journal->mutate([](JournalState& state) -> std::expected<void, std::string> {
        // Nothing in this test runs the turn, so its start is set by hand before the interruption
        // is recorded.
        own_entry(state.entries[0]).started = 1;
        return {};
    });
    auto status = record_turn_outcome(*first, TurnFailure { "acp_turn_interrupted: stopped" });
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["interrupted"], true);
    Value const continuation = (*status)["continuation"];
    ASSERT_TRUE(continuation.is_object());

    EXPECT_EQ(admit_error(admission("t2")),
        "acp_resume_required: this conversation was interrupted; use Resume to continue from its retained context");
    TurnAdmission wrong = admission("t2");
    wrong.continuation = continuation;
    // Changes only this request's copy. The real generation is 1, so one wrong member is enough
    // for a mismatch.
    wrong.continuation->at("generation") = 2;
    EXPECT_EQ(admit_error(wrong), "acp_continuation_mismatch: continuation does not name this interrupted session");

    TurnAdmission resume = admission("t2", "go on");
    resume.continuation = continuation;
    // Held until its outcome is recorded below, so that the claim is still active when the rival
    // asks.
    auto second = admit(journal, resume);
    ASSERT_TRUE(second);
    TurnAdmission rival = admission("t3", "go on");
    rival.continuation = continuation;
    EXPECT_EQ(admit_error(rival), "acp_continuation_in_progress: a continuation already owns this interruption");
    // A repeat of the turn that owns the claim gets its retained status; only a different turn is
    // told that a continuation is in progress.
    EXPECT_TRUE(std::holds_alternative<AdmissionExisting>(*admit_turn(journal, resume)));
    EXPECT_TRUE(journal->snapshot().entries[0]->conversation_claimed);

    // Ended with end_turn, the continuation clears the interruption and its claim.
    ASSERT_TRUE(record_turn_outcome(*second, TurnCompleted { .session_id = "s1", .stop_reason = "end_turn" }));
    auto const state = journal->snapshot();
    EXPECT_FALSE(state.contexts[0]->interruption);
    EXPECT_FALSE(state.contexts[0]->continuation_turn);
    // A plain admission works again without a continuation, which was refused for t2 while the
    // interruption stood.
    EXPECT_TRUE(admit(journal, admission("t4")));
}

}
}
