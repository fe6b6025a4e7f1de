/*
 * Pins the log kept in logs.jsonl: how a record becomes one line, when the file is cut, which
 * lines a cut keeps and what a tail returns. Appends go through append_log_line with limits and a
 * clock taken from the options, so sizes and times can be chosen to the byte. The rules for
 * cutting are tested on plain text through cut_edge_log_text and again through appends that push a
 * file past its limit. One test lets four threads append to the same file while it is being cut.
 */
#include "edge-core/logs/edge_log.h"

#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/time/clock_manual.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zarn::edge {
namespace {

using common::json::Value;
using test::TempFolder;

// A literal that does not parse fails the test but still gives a default value, so the other
// checks go on.
Value parsed(std::string_view text)
{
    auto value = common::json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Value();
}

// Splits at line ends and also takes a last line that has none: "a\nb" and "a\nb\n" both give a
// and b. For an open last line find returns npos, and substr limits the huge count to what is
// left. An empty text gives no lines.
std::vector<std::string> lines_of(std::string const& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

TEST(EdgeLogTest, AppendWritesOneCompactLinePerRecord)
{
    TempFolder folder("zarn-edge-log");
    common::ManualClock clock(1'700'000'000'123);
    EdgeLogOptions options;
    options.clock = &clock;
    append_log_line(folder.path(), "tool", parsed(R"({"tool":"screenshot","ok":true})"), options);
    // A time before 1970 is written as ts 0. This also shows that the clock is read anew for every
    // append.
    clock.set_unix_ms(-5);
    append_log_line(folder.path(), "secret", parsed(R"({"alias":"db"})"), options);

    EXPECT_EQ(test::read_file(folder / "logs.jsonl"),
        "{\"ts\":1700000000123,\"kind\":\"tool\",\"entry\":{\"tool\":\"screenshot\",\"ok\":true}}\n"
        "{\"ts\":0,\"kind\":\"secret\",\"entry\":{\"alias\":\"db\"}}\n");
}

// The folder is not created and the caller gets no error. A log that cannot be written must not
// disturb the work that is being logged.
TEST(EdgeLogTest, AppendIntoAMissingFolderIsLostSilently)
{
    TempFolder folder("zarn-edge-log");
    append_log_line(folder / "missing", "tool", Value::object());
    EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
}

// The line that the append of `entry` under kind "k" at ts 0 writes.
std::string line_for(std::string_view padding)
{
    return std::string("{\"ts\":0,\"kind\":\"k\",\"entry\":\"") + std::string(padding) + "\"}\n";
}

// The limit itself still fits: a file of exactly rotate_bytes stays whole, and one byte more makes
// the append cut it.
TEST(EdgeLogTest, FileIsCutOnlyWhenItPassesTheRotateSize)
{
    for (std::uint64_t const overshoot : { 0u, 1u }) {
        SCOPED_TRACE(overshoot);
        TempFolder folder("zarn-edge-log");
        common::ManualClock clock(0);
        EdgeLogOptions options;
        options.clock = &clock;
        options.limits = { .rotate_bytes = 200, .keep_bytes = 100, .keep_lines = 10 };
        std::string const appended = line_for("abc");
        // Sized so that the old line, its line end and the new line add up to 200 or 201 bytes.
        // The new line has 34 bytes, so for 200 the old line gets 165: 165 + 1 + 34 = 200. At 201
        // the cut keeps the 34 new bytes, and the 167 old ones do not fit into keep_bytes.
        std::string const before(200 + overshoot - appended.size() - 1, 'x');
        test::write_file(folder / "logs.jsonl", before + "\n");
        append_log_line(folder.path(), "k", Value("abc"), options);
        std::string const content = test::read_file(folder / "logs.jsonl");
        if (overshoot == 0)
            EXPECT_EQ(content, before + "\n" + appended);
        else
            EXPECT_EQ(content, appended); // the long old line does not fit into keep_bytes
    }
}

TEST(EdgeLogTest, DefaultLimitsCutAFileJustOverFourMebibytes)
{
    TempFolder folder("zarn-edge-log");
    common::ManualClock clock(0);
    EdgeLogOptions options;
    options.clock = &clock;
    // 4,194,304 bytes after the append: 4096 lines of 1024 bytes.
    std::string const appended = line_for(std::string(1024 - line_for("").size(), 'n'));
    // The sums below rest on lines of exactly 1024 bytes, so a changed record format should stop
    // the test here.
    ASSERT_EQ(appended.size(), 1024u);
    std::string const old_line = std::string(1023, 'o') + "\n";
    std::string content;
    // 4095 old lines leave room for exactly one more line of 1024 bytes before the limit is
    // passed.
    for (int i = 0; i < 4095; ++i)
        content += old_line;
    test::write_file(folder / "logs.jsonl", content);
    append_log_line(folder.path(), "k", Value(std::string(1024 - line_for("").size(), 'n')), options);
    // The file is now exactly as large as the default limit, which does not yet cause a cut.
    EXPECT_EQ(std::filesystem::file_size(folder / "logs.jsonl"), 4'194'304u);

    // The second append brings the file to 4,195,328 bytes, and that starts the cut.
    append_log_line(folder.path(), "k", Value(std::string(1024 - line_for("").size(), 'n')), options);
    // Cut to 2 MiB of whole lines, the newest ones: 2048 lines of 1024 bytes, two of them new.
    std::string const cut = test::read_file(folder / "logs.jsonl");
    EXPECT_EQ(cut.size(), 2'097'152u);
    auto const lines = lines_of(cut);
    ASSERT_EQ(lines.size(), 2048u);
    // The last old line comes straight before the two new ones, so the cut took lines off the
    // front only and kept their order.
    EXPECT_EQ(lines[2045] + "\n", old_line);
    EXPECT_EQ(lines[2046] + "\n", appended);
    EXPECT_EQ(lines[2047] + "\n", appended);
    // No temporary file may stay beside the log after a cut.
    EXPECT_FALSE(std::filesystem::exists(folder / "logs.tmp"));
}

TEST(EdgeLogTest, CutKeepsTheNewestWholeLinesWithinTheLimits)
{
    struct Case {
        char const* name;
        std::string content;
        EdgeLogLimits limits;
        std::string expected;
    };
    // Lines are taken from the newest backwards until one does not fit. "0123456789" with its end
    // is 11 bytes against a limit of 10, so nothing is kept, the shorter line before it is not
    // taken instead, and a lone line end is left. A line that is not UTF-8 does not use up the
    // line limit: with keep_lines at 2, both a and c stay.
    std::vector<Case> const cases {
        { "line limit", "a\nb\nc\nd\n", { .keep_bytes = 100, .keep_lines = 2 }, "c\nd\n" },
        // "cc\n" + "ddd\n" = 7 bytes; "b\n" more would be 9.
        { "byte limit, every line counted with its end", "b\ncc\nddd\n", { .keep_bytes = 8, .keep_lines = 10 },
            "cc\nddd\n" },
        { "byte limit met exactly", "b\ncc\nddd\n", { .keep_bytes = 9, .keep_lines = 10 }, "b\ncc\nddd\n" },
        { "newest line alone too long", "a\n0123456789\n", { .keep_bytes = 10, .keep_lines = 10 }, "\n" },
        { "carriage returns are dropped", "a\r\nb\r\n", { .keep_bytes = 100, .keep_lines = 10 }, "a\nb\n" },
        { "a final line without an end counts", "a\nb", { .keep_bytes = 100, .keep_lines = 10 }, "a\nb\n" },
        { "empty lines are lines", "a\n\nb\n", { .keep_bytes = 100, .keep_lines = 2 }, "\nb\n" },
        { "a line that is not UTF-8 is skipped", "a\nb\xff\xfe\nc\n", { .keep_bytes = 100, .keep_lines = 2 },
            "a\nc\n" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cut_edge_log_text(c.content, c.limits), c.expected);
    }
}

TEST(EdgeLogTest, AFileWithADamagedLineIsStillCut)
{
    TempFolder folder("zarn-edge-log");
    common::ManualClock clock(0);
    EdgeLogOptions options;
    options.clock = &clock;
    options.limits = { .rotate_bytes = 64, .keep_bytes = 60, .keep_lines = 10 };
    // The byte 0xC3 must be followed by a continuation byte and 0x28 is none, so the first line is
    // not valid UTF-8. The file has 71 bytes, and the 32 of the new line make 103, over the limit
    // of 64. Only the new line is kept, because the 61 bytes of the z line would take the total
    // past 60.
    test::write_file(folder / "logs.jsonl", std::string("\xc3\x28 broken\n") + std::string(60, 'z') + "\n");
    append_log_line(folder.path(), "k", Value("x"), options);
    EXPECT_EQ(test::read_file(folder / "logs.jsonl"), line_for("x"));
}

TEST(EdgeLogTest, ConcurrentAppendsAcrossCutsLoseNoLineAndBreakNone)
{
    TempFolder folder("zarn-edge-log");
    EdgeLogOptions options;
    // The 800 lines have at least 50 bytes each, 40,000 or more in all, so the file is cut many
    // times while the threads run.
    options.limits = { .rotate_bytes = 4000, .keep_bytes = 2000, .keep_lines = 1000 };
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 4; ++thread) {
        // The thread number is captured by value because the loop changes it. The folder and the
        // options are captured by reference, which holds only because the threads are joined
        // before both go out of scope.
        threads.emplace_back([&folder, &options, thread] {
            for (int i = 0; i < 200; ++i) {
                Value entry = Value::object();
                entry["thread"] = thread;
                entry["i"] = i;
                append_log_line(folder.path(), "tool", entry, options);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    auto const content = test::read_file(folder / "logs.jsonl");
    // Each append that passes the limit has to cut the file before it is done, so no excess may
    // remain once the threads have ended.
    EXPECT_LE(content.size(), 4000u);
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(content.back(), '\n');
    std::vector<int> last(4, -1);
    for (auto const& line : lines_of(content)) {
        // A line mixed from two writers, or cut in the middle, would not parse here.
        auto value = common::json::parse(line);
        ASSERT_TRUE(value) << line;
        int const thread = (*value)["entry"]["thread"].get<int>();
        int const i = (*value)["entry"]["i"].get<int>();
        // The kept lines are the newest: each thread's in order, with no gap.
        if (last[thread] >= 0) {
            // A gap would mean that an append was lost, for instance one written to the old file
            // while another thread was replacing it.
            EXPECT_EQ(i, last[thread] + 1);
        }
        last[thread] = i;
    }
    // A thread whose lines survived the last cut kept its newest one; an older one survives only
    // if every newer one did.
    int threads_seen = 0;
    for (int thread = 0; thread < 4; ++thread) {
        // A thread that finished early may have had all its lines cut away since, which is no
        // error.
        if (last[thread] < 0)
            continue;
        ++threads_seen;
        EXPECT_EQ(last[thread], 199) << thread;
    }
    EXPECT_GT(threads_seen, 0);
}

TEST(EdgeLogTest, TailReturnsTheNewestMatchingLinesOldestFirst)
{
    TempFolder folder("zarn-edge-log");
    // Mixes good records with lines to be passed over or handled with care: text that is not JSON,
    // a bare number, a bare string, a kind that is a number, a line ending in CRLF, a record with
    // a byte that is not UTF-8, and a last line without an end.
    test::write_file(folder / "logs.jsonl",
        "{\"ts\":1,\"kind\":\"tool\",\"entry\":{\"n\":1}}\n"
        "{\"ts\":2,\"kind\":\"inference\",\"entry\":{}}\n"
        "not json\n"
        "42\n"
        "\"tool\"\n"
        "{\"ts\":3,\"kind\":7,\"entry\":{}}\n"
        "{\"ts\":4,\"kind\":\"tool\",\"entry\":{\"n\":2}}\r\n"
        "{\"ts\":5,\"kind\":\"tool\",\"entry\":\"\xff\"}\n"
        "{\"ts\":6,\"kind\":\"tool\",\"entry\":{\"n\":3}}");

    struct Case {
        char const* name;
        std::optional<std::string> kind;
        std::uint64_t limit;
        std::vector<std::string> expected;
    };
    // The limit counts lines after filtering: kind tool with limit 2 gives ts 4 and 6, as ts 5 is
    // dropped for its bad byte. Without a filter any value that parses counts, so limit 4 reaches
    // back to the string "tool" and leaves out the 42 before it.
    std::vector<Case> const cases {
        { "kind filter", "tool", 50,
            { R"({"ts":1,"kind":"tool","entry":{"n":1}})", R"({"ts":4,"kind":"tool","entry":{"n":2}})",
                R"({"ts":6,"kind":"tool","entry":{"n":3}})" } },
        { "newest within the limit", "tool", 2,
            { R"({"ts":4,"kind":"tool","entry":{"n":2}})", R"({"ts":6,"kind":"tool","entry":{"n":3}})" } },
        { "kind compared byte for byte", "Tool", 50, {} },
        { "no filter: every parsed value", std::nullopt, 4,
            { "\"tool\"", R"({"ts":3,"kind":7,"entry":{}})", R"({"ts":4,"kind":"tool","entry":{"n":2}})",
                R"({"ts":6,"kind":"tool","entry":{"n":3}})" } },
        { "limit zero", std::nullopt, 0, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Value> expected;
        for (auto const& text : c.expected)
            expected.push_back(parsed(text));
        EXPECT_EQ(tail_edge_log(folder.path(), c.kind, c.limit), expected);
    }
    // A missing log gives an empty list and not an error.
    EXPECT_EQ(tail_edge_log(folder / "missing", std::nullopt, 50), std::vector<Value> {});
}

}
}
