// The journal's snapshot, open and registry: what a folder holds after an open, what a snapshot
// must look like to be accepted, and what a restart repairs.
#include "edge-core/acp/record/turn_journal.h"

#include "common/error/system_error_text.h"
#include "common/json/json_writer.h"
#include "edge-core/acp/record/journal_snapshot.h"
#include "edge-core/acp/record/session_context.h"
#include "edge-core/tests/acp_journal_test_support.h"
#include "testing/eventually.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace zarn::edge::acp::test {
namespace {

using zarn::test::read_file;
using zarn::test::write_file;

// Puts a snapshot file into a folder by hand, or leaves it out, opens the folder through a
// JournalRegistry and checks the result: the error text, or the bytes the open wrote back. An open
// reads the text, checks its form and its records, repairs turns left running and writes the
// snapshot again, so comparing state.json covers reader and writer together. A registry answers a
// path it already has open with the journal it holds. Tests that change the file after a
// successful open therefore go on with a fresh registry.
class JournalOpen : public JournalFixture { };

TEST_F(JournalOpen, ANewFolderGetsAnEmptySnapshotThenTheMarker)
{
    auto journal = open();
    ASSERT_TRUE(journal);
    EXPECT_EQ(state_text(), R"({"version":3,"entries":[],"admission_floor_ms":0,"contexts":[]})");
    EXPECT_EQ(read_file(folder / "journal.lock"), "ACP1");
    struct stat status { };
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    // The mask drops the file type bits that st_mode also carries. Snapshots hold prompts, so
    // group and others get no access to the folder or the file.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_EQ(::stat((folder / "state.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // A second open in the process is the same journal and touches nothing.
    std::filesystem::remove(folder / "state.json");
    auto again = registry->open(folder.string() + "/./");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get(), journal.get());
    EXPECT_FALSE(std::filesystem::exists(folder / "state.json"));
}

TEST_F(JournalOpen, WritingReadingAndWritingAgainGivesTheSameBytes)
{
    auto journal = open();
    // A newline, a two-byte UTF-8 letter and a control character cover three ways of writing: a
    // short escape, the character as it is, and an escape with four hex digits.
    auto first = admit(journal, admission("t1", "line\nfeed \xC3\xA9 \x01"));
    auto second = admit(journal, admission("t2"));
    ASSERT_TRUE(first && second);
    std::string const written = state_text();
    EXPECT_NE(written.find(R"("prompt":"line\nfeed é \u0001")"), std::string::npos);
    EXPECT_NE(
        written.find(
            R"("started":null,"ended":null,"terminal":null,"tools":{"observed":true,"truncated":false,"calls":{}},"continued_from":null,"session_binding":null,"released":null,"conversation_claimed":false})"),
        std::string::npos)
        << written;
    auto read = deserialize_journal_state(written);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(encode_journal_snapshot(*read), written);
}

// The open writes back what it read: records whose stored text is already the writer's form may be
// written as stored, every other one must come out as the writer writes it, whatever form it was
// stored in. The file after the open must equal a fresh encoding of what the open loaded.
TEST_F(JournalOpen, TheWriteBackIsTheWritersFormOfEveryStoredRecord)
{
    // Builds an entry with its members in the writer's order. Prompt, terminal, tools and
    // generation are passed as raw JSON text, so a case can pick how they are spelled. The turn
    // name also forms the start of the result id, with the rest taken from hex32 to keep its
    // length, which is why the names used here consist of hex digits.
    auto const entry = [](std::string const& turn, std::string const& prompt, std::string const& terminal,
                           std::string const& tools = R"({"observed":false,"truncated":false,"calls":{}})",
                           std::string const& generation = "1") {
        return R"({"agent":"a","conversation":"c","turn":")" + turn + R"(","result_id":")" + turn
            + hex32.substr(turn.size()) + R"(","generation":)" + generation + R"(,"last_sequence":0,"payload_hash":")"
            + hex64 + R"(","prompt":)" + prompt
            + R"(,"issued_at_ms":null,"created":5,"started":null,"ended":7,"terminal":)" + terminal + R"(,"tools":)"
            + tools + R"(,"continued_from":null,"session_binding":null,"released":null,"conversation_claimed":false})";
    };
    std::string const done = R"({"text":"done","text_truncated":false,"stop_reason":"end_turn"})";
    auto const context = [](std::string const& conversation, std::string const& dossier) {
        return R"({"agent":"a","conversation":")" + conversation + R"(","binding":")" + hex64 + R"(","dossier":)"
            + dossier + R"(,"interruption":null,"continuation_turn":null,"touched_ms":9,"session":null})";
    };
    // Numbers at the edges: the largest unsigned and smallest signed 64-bit values, one beyond
    // both, and spellings such as 1E2, -0 and 1.50000 that a writer need not repeat.
    std::string const numbers
        = R"({"u64":18446744073709551615,"i64":-9223372036854775808,"huge":123456789012345678901234,"half":1.5,)"
          R"("exp":1E2,"zero":-0,"point":1.0,"small":0.00001,"tiny":1e-7,"wide":1.50000,"neg":-12})";
    struct Case {
        char const* what;
        std::string stored;
    };
    // Only the stored text varies. The expected text is computed from what was loaded, so a row
    // needs no expected value and shows agreement with the encoder, not a particular spelling.
    Case const cases[] = {
        { "the writer's own form", state_with(entry("a1", R"("hi")", done), context("c", R"({"instance":"i"})")) },
        { "escapes the writer uses", state_with(entry("a2", R"("line\nquote\"back\\tab\tctl\u001f\u0000")", done)) },
        { "escapes the writer does not use",
            state_with(entry("a3", R"("\u0041\/\u001F\u00e9\ud83d\ude00\b\f\r")", done)) },
        { "non-ASCII as it is", state_with(entry("a4", "\"\xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x98\x80 \x7F\"", done)) },
        { "integers and floats in embedded values",
            state_with(
                entry("a5", "null", R"({"text":"","text_truncated":true,"error_reason":"x","usage":)" + numbers + "}"),
                context("c", R"({"instance":"i","n":)" + numbers + "}")) },
        { "the largest generation",
            state_with(entry(
                "a6", "null", done, R"({"observed":true,"truncated":false,"calls":{}})", "18446744073709551615")) },
        { "white space between tokens",
            " {\"version\" : 3,\n \"entries\" : [ " + entry("a7", R"("x")", done) + " ,\n"
                + "{ \"agent\" : \"a\" , \"conversation\":\"c\",\"turn\":\"a8\",\"result_id\":\"a8" + hex32.substr(2)
                + "\",\"generation\":1,\"last_sequence\":0,\"payload_hash\":\"" + hex64
                + "\",\"prompt\":null,\"issued_at_ms\":null,\"created\":5,\"started\":null,\"ended\":7,\"terminal\": "
                + done
                + ",\"tools\":{\"observed\":false,\"truncated\":false,\"calls\":{}},\"continued_from\":null,"
                  "\"session_binding\":null,\"released\":null,\"conversation_claimed\":false}\n],"
                  "\"admission_floor_ms\":0,\"contexts\":[\t"
                + context("c", R"({ "instance" : "i" })") + "]}\n" },
        { "members missing, reordered, unknown or repeated inside embedded values",
            state_with(
                R"({"conversation_claimed":false,"created":5,"agent":"a","unknown":[1,2],"conversation":"c","turn":"a9","result_id":"a9)"
                    + hex32.substr(2) + R"(","generation":1,"payload_hash":")" + hex64
                    + R"(","ended":7,"terminal":{"stop_reason":"end_turn","text":"a","text":"b","text_truncated":false}})",
                context("c", R"({"instance":"i","k":1,"k":2,"b":0,"a":0})")) },
        { "tool calls out of name order",
            state_with(
                entry("aa", "null", done, R"({"observed":true,"truncated":false,"calls":{"b":{"x":1},"a":{}}})")) },
        { "an older version", state_with(entry("ab", "null", done), "", "2") },
        { "a running turn the open records as uncertain",
            state_with(R"({"agent":"a","conversation":"c","turn":"ac","result_id":"ac)" + hex32.substr(2)
                    + R"(","generation":1,"last_sequence":0,"payload_hash":")" + hex64
                    + R"(","prompt":"\u0070","issued_at_ms":null,"created":5,"started":6,"ended":null,"terminal":null,"tools":{"observed":false,"truncated":false,"calls":{}},"continued_from":null,"session_binding":null,"released":null,"conversation_claimed":true})",
                context("c", R"({"briefing":"b"})")) },
    };
    int number = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own folder, because the registry would answer a known path with the
        // journal opened for the case before.
        auto const case_folder = temp.path() / ("case-" + std::to_string(number++));
        std::filesystem::create_directories(case_folder);
        write_file(case_folder / "state.json", c.stored);
        auto journal = registry->open(case_folder);
        ASSERT_TRUE(journal) << journal.error();
        JournalState loaded = (*journal)->snapshot();
        // encoded holds a record's stored text for reuse. Clearing it makes the encoder build each
        // record anew; otherwise the comparison would set the reused text against itself.
        for (auto& ref : loaded.entries)
            ref->encoded.clear();
        for (auto& ref : loaded.contexts)
            ref->encoded.clear();
        EXPECT_EQ(read_file(case_folder / "state.json"), encode_journal_snapshot(loaded));
    }
}

// A stored prompt is bounded by its size as JSON (quotes and escapes counted) in whichever form it
// was stored: the size the writer gives it, 12 bytes for a"b and U+0001.
TEST_F(JournalOpen, AStoredPromptIsBoundedByItsWrittenSizeInEveryStoredForm)
{
    struct Case {
        char const* what;
        char const* prompt;
    };
    // Both rows mean the same four characters. Written out they take 2 bytes for the quotes, 1 for
    // a, 2 for the escaped quote, 1 for b and 6 for the control character, 12 in all; the second
    // row occupies 17 in the file and must still count as 12.
    Case const cases[] = {
        { "the writer's form", R"("a\"b\u0001")" },
        { "another form", R"("\u0061\"b\u0001")" },
    };
    int number = 0;
    for (auto const& c : cases) {
        // 12 is just enough and 11 one too few, which shows that a size equal to the bound is
        // allowed.
        for (std::size_t const bound : { 12, 11 }) {
            SCOPED_TRACE(fmt::format("{}, bound {}", c.what, bound));
            auto const case_folder = temp.path() / ("prompt-" + std::to_string(number++));
            std::filesystem::create_directories(case_folder);
            write_file(case_folder / "state.json",
                state_with(R"({"agent":"a","conversation":"c","turn":"t","result_id":")" + hex32
                    + R"(","generation":1,"last_sequence":0,"payload_hash":")" + hex64 + R"(","prompt":)" + c.prompt
                    + R"(,"issued_at_ms":null,"created":5,"started":null,"ended":7,"terminal":{"text":"","text_truncated":false,"stop_reason":"end_turn"},"tools":{"observed":false,"truncated":false,"calls":{}},"continued_from":null,"session_binding":null,"released":null,"conversation_claimed":false})"));
            // The limits reach the journal through the options of its registry, so each bound
            // needs a registry of its own.
            JournalOptions bounded = options();
            bounded.limits.max_prompt_json_bytes = bound;
            JournalRegistry bounded_registry(bounded);
            auto journal = bounded_registry.open(case_folder);
            if (bound == 12) {
                EXPECT_TRUE(journal) << journal.error();
            } else {
                ASSERT_FALSE(journal);
                EXPECT_EQ(journal.error(), "acp_journal_corrupt: invalid retained record");
            }
        }
    }
}

// Feeds the reader directly, without a folder or an open. Records are strict about repeated and
// missing members and about kinds, while values embedded in them, such as a tool call, keep the
// last repeat, and unknown members of a record are dropped. The error texts carry the exact
// position.
TEST_F(JournalOpen, TheReaderRefusesRecordsWithPositionsAndKeepsEmbeddedRepeats)
{
    struct Case {
        std::string text;
        std::string expected; // an error text, or "" for accepted
    };
    std::string const one = entry_text("t", hex32);
    // The column is that of the byte at which the reader stopped. In the first row the repeated
    // name ends at 44: 24 for {"version":3,"entries":[ then 13 for {"agent":"a", and 7 for
    // "agent". The row with a created of -1 reports a repeat for the same reason: the name is
    // refused before its value is looked at.
    Case const cases[] = {
        // Records refuse repeats, missing members and wrong kinds.
        { state_with(R"({"agent":"a","agent":"b"})"), "duplicate field `agent` at line 1 column 44" },
        { state_with(entry_text("t", hex32, R"(,"generation":2)")),
            "duplicate field `generation` at line 1 column 264" },
        { R"({"version":3,"entries":[],"contexts":[]})", "missing field `admission_floor_ms` at line 1 column 40" },
        { state_with("", "", "4294967296"), "invalid value: integer `4294967296`, expected u32 at line 1 column 21" },
        { state_with(entry_text("t", hex32, R"(,"tools":null)")),
            "invalid type: null, expected struct Checkpoint at line 1 column 264" },
        { state_with(entry_text("t", hex32, R"(,"tools":{"observed":true,"truncated":false})")),
            "missing field `calls` at line 1 column 295" },
        { state_with(entry_text("t", hex32, R"(,"created":-1)")), "duplicate field `created` at line 1 column 261" },
        { state_with("") + " x", "trailing characters at line 1 column 65" },
        { state_with(R"({"agent":"a","conversation":"c","turn":"t","result_id":")" + hex32
              + R"(","generation":1.5,"payload_hash":"x","created":5,"conversation_claimed":false})"),
            "invalid type: floating point `1.5`, expected u64 at line 1 column 130" },
        { state_with(entry_text("t", hex32, R"(,"session":{"session_id":"s","session_id":"s"})")),
            "duplicate field `session_id` at line 1 column 292" },
        // Embedded values keep the last repeat; unknown members are dropped.
        { state_with(entry_text("t", hex32,
              R"(,"tools":{"observed":true,"truncated":false,"calls":{"x":{"a":1},"x":{"b":2}}},"mystery":[1])")),
            "" },
        { state_with(entry_text("t", hex32, R"(,"session":null)")), "" },
        { state_with(entry_text("t", hex32, R"(,"session":["s",")" + hex32 + R"("])")), "" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.text);
        auto read = deserialize_journal_state(row.text);
        if (row.expected.empty()) {
            ASSERT_TRUE(read) << read.error();
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), row.expected);
        }
    }
    // Taken by its position in the table, the eleventh row; a row added above it must shift this
    // index.
    auto kept = deserialize_journal_state(cases[10].text);
    ASSERT_TRUE(kept);
    // The repeated x is replaced as a whole, not merged: the earlier a is gone.
    EXPECT_EQ(common::json::write(kept->entries[0]->tools.calls.at("x")), R"({"b":2})");
    EXPECT_EQ(encode_journal_snapshot(*kept).find("mystery"), std::string::npos);

    // 126 arrays stand inside the root object, the entries array and the entry, which makes 129
    // levels of nesting. A reader that descends by recursion needs such a limit to keep its use of
    // the stack bounded.
    std::string deep = std::string(126, '[') + std::string(126, ']');
    auto too_deep = deserialize_journal_state(state_with(entry_text("t", hex32, ",\"terminal\":" + deep)));
    ASSERT_FALSE(too_deep);
    EXPECT_TRUE(too_deep.error().starts_with("recursion limit exceeded at line 1")) << too_deep.error();
}

TEST_F(JournalOpen, CorruptSnapshotsFailEveryOpenAndAreNeverRewritten)
{
    // A second well-formed result id, so the row that repeats turn t fails for the turn name and
    // not for the id.
    std::string const b = std::string(31, 'b') + "0";
    std::string const ended = R"(,"ended":7,"terminal":{"text":"","text_truncated":false,"error_reason":"x"})";
    std::string many_entries;
    // One entry more than 1024. They are marked as released so that the separate, lower bound on
    // unreleased entries is not what refuses them.
    for (int i = 0; i < 1025; ++i) {
        char id[33];
        // The id is the number as 32 hex digits with leading zeros, well-formed and different for
        // each entry; the array has room for the terminator.
        std::snprintf(id, sizeof id, "%032x", i);
        many_entries += (i ? "," : "") + entry_text("t" + std::to_string(i), id, R"(,"ended":7,"released":"expired")");
    }
    std::string unreleased;
    // 257 unreleased entries are refused, far below the 1025 used above: they have a bound of
    // their own.
    for (int i = 0; i < 257; ++i) {
        char id[33];
        std::snprintf(id, sizeof id, "%032x", i);
        unreleased += (i ? "," : "") + entry_text("t" + std::to_string(i), id);
    }
    // Used twice in one snapshot, it stands for two contexts of the same agent and conversation,
    // which is refused with the capacity text.
    std::string const context = R"({"agent":"a","conversation":"c","binding":")" + hex64 + R"(","dossier":{}})";
    std::string const capacity = "acp_journal_corrupt: unsupported version or record capacity";
    std::string const invalid = "acp_journal_corrupt: invalid retained record";
    struct Case {
        std::string text;
        std::string expected;
    };
    Case const cases[] = {
        // Version, capacity and context rules.
        { state_with("", "", "0"), capacity },
        { state_with("", "", "4"), capacity },
        { state_with(many_entries), capacity },
        { state_with(unreleased), capacity },
        { state_with("", context + "," + context), capacity },
        // Entry rules.
        { state_with(entry_text("t", hex32) + "," + entry_text("u", hex32)), invalid },
        { state_with(entry_text("t", hex32) + "," + entry_text("t", b)), invalid },
        { state_with(entry_text("t", "0123")), invalid },
        { state_with(entry_text("t", hex32, R"(,"ended":7)")), invalid },
        { state_with(entry_text("t", hex32, ended + R"(,"released":"acknowledged")")), invalid },
        { state_with(entry_text("t", hex32, R"(,"ended":7,"released":"done")")), invalid },
        { state_with(entry_text("t", hex32,
              R"(,"ended":7,"terminal":{"text":"","text_truncated":false,"error_reason":"x","stop_reason":"y"})")),
            invalid },
        { state_with(entry_text(
              "t", hex32, R"(,"ended":7,"terminal":{"text":"","text_truncated":false,"error_reason":"x","extra":1})")),
            invalid },
        { state_with(
              entry_text("t", hex32, R"(,"session":{"session_id":"s","session_epoch":")" + hex32 + R"("})"), "", "1"),
            invalid },
        { state_with(entry_text("t", hex32, R"(,"issued_at_ms":0)")), invalid },
        { state_with(entry_text("t", hex32,
              R"(,"continued_from":{"turn_id":"p","result_id":")" + hex32 + R"(","generation":0,"binding":")" + hex64
                  + R"("})")),
            invalid },
        // The reader's own refusals.
        { state_with(R"({"agent":"a"})"), "acp_journal_corrupt: missing field `conversation` at line 1 column 37" },
        { "{", "acp_journal_corrupt: EOF while parsing an object at line 1 column 1" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.expected + " <- " + row.text.substr(0, 200));
        // Replaced before the folder is removed, so no state from the row before can answer for
        // this one.
        registry = std::make_unique<JournalRegistry>(options());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        write_file(folder / "state.json", row.text);
        // The second attempt shows that a failed open is not remembered and leaves no lock behind,
        // as either would change the answer.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto opened = registry->open(folder);
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), row.expected);
        }
        EXPECT_EQ(state_text(), row.text);
        // The marker is not written for a refused snapshot, so the folder does not come to count
        // as initialised.
        EXPECT_EQ(read_file(folder / "journal.lock"), "");
    }

    // The same session record in a version 2 snapshot is accepted and rewritten as version 3.
    registry = std::make_unique<JournalRegistry>(options());
    // The table above refuses this session record under version 1; from version 2 on it may be
    // present.
    std::string const v2 = state_with(
        entry_text("t", hex32, R"(,"session":{"session_id":"s","session_epoch":")" + hex32 + R"("})"), "", "2");
    write_file(folder / "state.json", v2);
    ASSERT_TRUE(open());
    EXPECT_TRUE(state_text().starts_with(R"({"version":3,)"));
}

TEST_F(JournalOpen, SizeBoundsOfTheSnapshotFile)
{
    std::string const empty = R"({"version":3,"entries":[],"admission_floor_ms":0,"contexts":[]})";
    JournalOptions bounded = options();
    // The empty document has 63 bytes, so the bound is 73: ten spaces behind it still fit, eleven
    // make 74 and are refused. The message names 40 MiB whatever limit is set.
    bounded.limits.max_snapshot_bytes = empty.size() + 10;
    std::filesystem::create_directories(folder);
    // Exactly at the bound: read (white space may follow the document).
    write_file(folder / "state.json", empty + std::string(10, ' '));
    registry = std::make_unique<JournalRegistry>(bounded);
    ASSERT_TRUE(open());
    // One byte more: refused, and the file stays.
    registry = std::make_unique<JournalRegistry>(bounded);
    std::string const over = empty + std::string(11, ' ');
    write_file(folder / "state.json", over);
    auto opened = registry->open(folder);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "acp_journal_read: snapshot exceeds 40 MiB");
    EXPECT_EQ(state_text(), over);
}

// A snapshot near the real bound is read in several ranges at once: the document placed at its
// end (after white space) must come out whole, and one byte over the bound is still refused. The
// replaced file, closed apart from the open, must still be closed.
TEST_F(JournalOpen, ASnapshotAtTheFullBoundIsReadWhole)
{
    std::string const empty = R"({"version":3,"entries":[],"admission_floor_ms":0,"contexts":[]})";
    std::size_t const bound = JournalLimits {}.max_snapshot_bytes;
    std::filesystem::create_directories(folder);
    // White space before the document is allowed too, and it puts the part that matters in the
    // last bytes, where a range read short or out of place would lose it.
    write_file(folder / "state.json", std::string(bound - empty.size(), ' ') + empty);
    struct stat replaced { };
    // Taken before the open, which puts a new file under this name; afterwards device and inode
    // are what identifies the old one.
    ASSERT_EQ(::stat((folder / "state.json").c_str(), &replaced), 0);
    ASSERT_TRUE(open());
    EXPECT_EQ(state_text(), empty);
    auto const holds_replaced = [&] {
        // Each link there stands for an open descriptor, and stat follows it to the open file even
        // after the name is gone.
        for (auto const& link : std::filesystem::directory_iterator("/proc/self/fd")) {
            struct stat status { };
            // A descriptor may be closed between the listing and this call; stat then fails and
            // the entry is passed over.
            if (::stat(link.path().c_str(), &status) == 0 && status.st_dev == replaced.st_dev
                && status.st_ino == replaced.st_ino)
                return true;
        }
        return false;
    };
    // The close happens apart from the open, so it is waited for and not expected at once.
    EXPECT_TRUE(zarn::test::eventually([&] { return !holds_replaced(); }));

    registry = std::make_unique<JournalRegistry>(options());
    std::string const over = std::string(bound - empty.size() + 1, ' ') + empty;
    write_file(folder / "state.json", over);
    auto opened = registry->open(folder);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "acp_journal_read: snapshot exceeds 40 MiB");
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of some 40 MiB.
    EXPECT_TRUE(state_text() == over);
}

TEST_F(JournalOpen, FifosSymlinksAndMissingSnapshotsAreRefusedWithoutWaiting)
{
    std::filesystem::create_directories(folder);
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here; the
    // open must find out the file type without waiting.
    ASSERT_EQ(::mkfifo((folder / "state.json").c_str(), 0600), 0);
    auto const started = std::chrono::steady_clock::now();
    auto fifo = registry->open(folder);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error(), "acp_journal_read: expected a regular snapshot file");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    std::filesystem::remove(folder / "state.json");
    write_file(temp.path() / "elsewhere.json", R"({"version":3,"entries":[],"admission_floor_ms":0,"contexts":[]})");
    // The target is a valid snapshot, so it is the link itself that is refused.
    std::filesystem::create_symlink(temp.path() / "elsewhere.json", folder / "state.json");
    auto linked = registry->open(folder);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "acp_journal_read: expected a regular snapshot file");

    std::filesystem::remove(folder / "state.json");
    std::filesystem::create_directory(folder / "state.json");
    auto directory = registry->open(folder);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error(), "acp_journal_read: expected a regular snapshot file");

    std::filesystem::remove(folder / "state.json");
    // The marker says that a snapshot was written here before, so its absence means lost records.
    // Without the marker the same folder would be taken as new and get an empty snapshot.
    write_file(folder / "journal.lock", "ACP1");
    auto missing = registry->open(folder);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "acp_journal_corrupt: initialized profile is missing its snapshot");

    auto const root_link = temp.path() / "linked-root";
    std::filesystem::create_directory_symlink(folder, root_link);
    auto root = registry->open(root_link);
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error(), "acp_journal_open: the journal root must be a directory, not a symlink");
    write_file(temp.path() / "plain", "");
    auto plain = registry->open(temp.path() / "plain");
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().starts_with("acp_journal_open: ")) << plain.error();

    // A link in the lock file's place would take the marker to its target.
    auto const lock_folder = temp.path() / "linked-lock";
    std::filesystem::create_directory(lock_folder);
    write_file(temp.path() / "target", "keep");
    std::filesystem::create_symlink(temp.path() / "target", lock_folder / "journal.lock");
    auto lock_link = registry->open(lock_folder);
    ASSERT_FALSE(lock_link);
    // ELOOP is what an open that does not follow links reports when the last part of the path is a
    // link.
    EXPECT_EQ(lock_link.error(), "acp_journal_lock: " + common::system_error_text(ELOOP));
    EXPECT_EQ(read_file(temp.path() / "target"), "keep");
    // The lock file is opened before a snapshot is written, so a refusal there leaves the folder
    // without one.
    EXPECT_FALSE(std::filesystem::exists(lock_folder / "state.json"));
}

// A snapshot flushed into a folder whose own name was never flushed to its parent can vanish with
// the folder in a crash: every folder the open makes is flushed into the one holding it.
TEST_F(JournalOpen, EveryFolderTheOpenMakesIsFlushedIntoItsParent)
{
    std::vector<std::filesystem::path> flushed;
    int failure = 0;
    JournalOptions watched = options();
    // Called with the parent whose flush is due; the value returned counts as an errno, with 0 for
    // success. It captures failure by reference, so the later change to EIO works on the same
    // registry.
    watched.folder_sync_fails = [&](std::filesystem::path const& parent) {
        flushed.push_back(parent);
        return failure;
    };
    registry = std::make_unique<JournalRegistry>(watched);

    auto const nested_folder = temp.path() / "data" / "profile" / "acp-turns";
    ASSERT_TRUE(registry->open(nested_folder));
    // Three folders are made, and each parent is flushed from the innermost outwards: acp-turns
    // into profile, profile into data, data into temp, which existed already.
    EXPECT_EQ(flushed,
        (std::vector<std::filesystem::path> { temp.path() / "data" / "profile", temp.path() / "data", temp.path() }));

    // A folder that exists is not made, so nothing is flushed for it.
    flushed.clear();
    std::filesystem::create_directory(temp.path() / "existing");
    ASSERT_TRUE(registry->open(temp.path() / "existing"));
    EXPECT_TRUE(flushed.empty());

    // A failed flush fails the open before anything is written inside.
    failure = EIO;
    auto const failing = temp.path() / "failing";
    auto refused = registry->open(failing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "acp_journal_open: " + common::system_error_text(EIO));
    EXPECT_FALSE(std::filesystem::exists(failing / "journal.lock"));
    // The nested and the existing folder; the refused one takes no place.
    EXPECT_EQ(registry->size(), 2u);
}

TEST_F(JournalOpen, ARestartRecordsRunningTurnsAsUncertainAndNotesTheInterruption)
{
    // Holds the same values as the context text below and is used only to compute the key that
    // ties the entry to that context.
    Context context { .agent = "a",
        .conversation = "c",
        .binding = hex64,
        .dossier = common::json::Value::parse(R"({"id":"s1","briefing":"do it"})") };
    std::string const key = context_binding_key(context);
    std::string const context_text = R"({"agent":"a","conversation":"c","binding":")" + hex64
        + R"(","dossier":{"id":"s1","briefing":"do it"},"touched_ms":3})";
    std::filesystem::create_directories(folder);
    write_file(folder / "state.json",
        state_with(
            entry_text("t", hex32, R"(,"prompt":"p","started":6,"session_binding":")" + key + R"(")"), context_text));

    auto journal = open();
    ASSERT_TRUE(journal);
    // The manual clock has not moved, so the end stamped by the open is known.
    std::uint64_t const now = static_cast<std::uint64_t>(clock->now_unix_ms());
    std::string const expected_entry = R"({"agent":"a","conversation":"c","turn":"t","result_id":")" + hex32
        + R"(","generation":1,"last_sequence":0,"payload_hash":")" + hex64
        + R"(","prompt":"p","issued_at_ms":null,"created":5,"started":6,"ended":)" + std::to_string(now)
        + R"(,"terminal":{"text":"","text_truncated":false,"error_reason":"acp_turn_uncertain: node restarted before recording a terminal result; work was not rerun"},"tools":{"observed":false,"truncated":false,"calls":{}},"continued_from":null,"session_binding":")"
        + key + R"(","released":null,"conversation_claimed":false})";
    // The prompt and the tool checkpoint are copied into the interruption, while the dossier's
    // briefing becomes null; touched_ms stays 3, so the repair does not count as use of the
    // context.
    std::string const expected_context = R"({"agent":"a","conversation":"c","binding":")" + hex64
        + R"(","dossier":{"id":"s1","briefing":null},"interruption":{"original_prompt":"p","turn_id":"t","result_id":")"
        + hex32
        + R"(","generation":1,"tool_checkpoint":{"observed":false,"truncated":false,"calls":{}}},"continuation_turn":null,"touched_ms":3,"session":null})";
    EXPECT_EQ(state_text(), state_with(expected_entry, expected_context));
    EXPECT_EQ(read_file(folder / "journal.lock"), "ACP1");
}

TEST_F(JournalOpen, TheRegistryHoldsThirtyTwoFoldersAndForgetsVanishedOnes)
{
    // Holds the journals apart from the registry, so a dropped one can still be used and compared
    // below.
    std::vector<std::shared_ptr<TurnJournal>> journals;
    for (int i = 0; i < 32; ++i) {
        auto opened = registry->open(temp.path() / ("p" + std::to_string(i)));
        ASSERT_TRUE(opened) << opened.error();
        journals.push_back(*opened);
    }
    auto refused = registry->open(temp.path() / "p32");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "acp_record_capacity: too many profiles");
    // The count is checked before the folder is made.
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "p32"));

    // Vanished folders leave the registry at the next open of another path (until then their
    // path still answers with the old journal); made again, p3 is a new journal.
    std::filesystem::remove_all(temp.path() / "p3");
    std::filesystem::remove_all(temp.path() / "p4");
    EXPECT_EQ(registry->open(temp.path() / "p3")->get(), journals[3].get());
    ASSERT_TRUE(registry->open(temp.path() / "p32"));
    auto renewed = registry->open(temp.path() / "p3");
    ASSERT_TRUE(renewed) << renewed.error();
    // The old journal is still alive in the vector, so a different address really means a
    // different object.
    EXPECT_NE(renewed->get(), journals[3].get());

    // The dropped journal still works for its holder, but its writes go to the vanished folder:
    // the new journal keeps its own file.
    std::string const fresh = read_file(temp.path() / "p3" / "state.json");
    // If this write went by path it would replace the new journal's state.json, since both
    // journals were opened under the same name.
    auto stale = admit_turn(journals[3], admission("t1"));
    ASSERT_FALSE(stale);
    EXPECT_TRUE(stale.error().starts_with("acp_journal_failed: write ")) << stale.error();
    EXPECT_EQ(read_file(temp.path() / "p3" / "state.json"), fresh);
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "p3" / "state.tmp"));
    EXPECT_TRUE(admit(*renewed, admission("t1")));

    EXPECT_EQ(registry->open(temp.path() / "p33").error(), "acp_record_capacity: too many profiles");
    std::filesystem::remove_all(temp.path() / "p5");
    EXPECT_TRUE(registry->open(temp.path() / "p33"));
}

TEST(JournalPaths, CompareComponentByComponent)
{
    struct Case {
        char const* a;
        char const* b;
        bool is_equal;
    };
    // Repeated slashes, a trailing one and single dots are ignored; case and a leading slash
    // count. A double dot is not folded away, because x could be a symlink and its parent another
    // folder.
    Case const cases[] = {
        { "/data/acp-turns", "/data//acp-turns/", true },
        { "/data/acp-turns", "/data/./acp-turns", true },
        { "/data/acp-turns", "/Data/acp-turns", false },
        { "/data/acp-turns", "data/acp-turns", false },
        { "/data/x/../acp-turns", "/data/acp-turns", false },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
        EXPECT_EQ(journal_paths_equal(row.a, row.b), row.is_equal);
    }
}

}
}
