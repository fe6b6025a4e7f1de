/*
 * Checks how the token usage of one agent turn is worked out from the session logs of agent CLIs.
 * The accounting tests build log lines as text, parse them and hand them to account_native_usage
 * with a session id, a cwd and a time window; the result is one set of counters or nothing. The
 * scan tests put such logs into a temporary home folder and let scan_native_usage_files find, read
 * and total the right one. At both levels, ambiguous, incomplete or contradictory logs give no
 * usage instead of a partial number. The line builders share the window, so their times depend on
 * it.
 */
#include "edge-core/acp/usage/native_usage_accounting.h"

#include "common/json/json_reader.h"
#include "common/json/json_writer.h"
#include "edge-core/acp/usage/native_usage_scan.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <thread>

namespace zarn::edge::acp::test {
namespace {

using namespace std::chrono_literals;
using common::json::Value;

// The window of the fixtures: 2026-01-01T00:00:10Z to 2026-01-01T00:01:00Z.
constexpr std::uint64_t start_ms = 1'767'225'610'000;
constexpr std::uint64_t end_ms = 1'767'225'660'000;
// The window is 50 seconds long. at(10) is its start and at(60) its end, so the fixtures use at(5)
// for something before it and at(70) for something after it.
constexpr UsageWindow window { start_ms, end_ms };

// A line that does not parse is reported and left out. EXPECT is used because the ASSERT forms
// need a function that returns void.
std::vector<Value> parse_lines(std::vector<std::string> const& lines)
{
    std::vector<Value> parsed;
    for (auto const& line : lines) {
        auto value = common::json::parse(line);
        EXPECT_TRUE(value) << line;
        if (value)
            parsed.push_back(std::move(*value));
    }
    return parsed;
}

// "2026-01-01T00:00:SSZ" for second offsets inside the first minute, and beyond.
std::string at(int second)
{
    // Seconds past 59 carry into the minutes: at(70) gives 2026-01-01T00:01:10Z.
    return fmt::format("2026-01-01T00:{:02}:{:02}Z", second / 60, second % 60);
}

// extra is pasted directly after the output count, inside the usage object, so it must be empty or
// begin with a comma. The doubled braces are literal braces to fmt.
std::string claude_assistant(int second, std::string_view id, int input, int output, std::string_view extra = "")
{
    return fmt::format(R"({{"type":"assistant","sessionId":"s1","cwd":"/work","timestamp":"{}","message":{{"id":"{}",)"
                       R"("usage":{{"input_tokens":{},"output_tokens":{}{}}}}}}})",
        at(second), id, input, output, extra);
}

// The accounting needs exactly one of these records inside the window: none or two give no result.
std::string claude_turn_end(int second)
{
    return fmt::format(R"({{"type":"system","subtype":"turn_duration","sessionId":"s1","cwd":"/work","timestamp":"{}",)"
                       R"("durationMs":1200}})",
        at(second));
}

// Asks for the session and cwd that the two builders above write. A row about another session or
// cwd therefore has to spell out its own record.
std::optional<UsageCounters> claude(std::vector<std::string> const& lines)
{
    auto const parsed = parse_lines(lines);
    return account_native_usage(NativeUsageKind::Claude, parsed, "s1", "/work", window);
}

TEST(AcpNativeUsageTest, ClaudeAccounting)
{
    struct Case {
        char const* name;
        std::vector<std::string> lines;
        // std::nullopt means that no usage could be established, which is not the same as counters
        // of zero.
        std::optional<UsageCounters> expected;
    };
    // In the first row m1 is logged twice with equal usage and counts once: input 10 + 3 = 13,
    // output 2 + 4 = 6, cache read 5, cache creation 7. m0 and m3 lie outside the window, and the
    // user record and the array are passed over. The same id with other usage is a contradiction
    // and voids the result. In "usage without output" the extra text names output_tokens a second
    // time, and the later null replaces the 1.
    Case const cases[] = {
        { "one turn, two messages, one repeated",
            { claude_assistant(5, "m0", 100, 100), claude_turn_end(6), R"({"type":"user","whatever":1})",
                claude_assistant(20, "m1", 10, 2, R"(,"cache_read_input_tokens":5,"cache_creation_input_tokens":7)"),
                claude_assistant(21, "m1", 10, 2, R"(,"cache_read_input_tokens":5,"cache_creation_input_tokens":7)"),
                claude_assistant(30, "m2", 3, 4), claude_turn_end(40), claude_assistant(70, "m3", 9, 9), "[1,2]" },
            UsageCounters { 13, 6, 5, 7 } },
        { "the turn ended before the window", { claude_assistant(20, "m1", 1, 1), claude_turn_end(5) }, std::nullopt },
        { "no turn end", { claude_assistant(20, "m1", 1, 1) }, std::nullopt },
        { "two turn ends", { claude_assistant(20, "m1", 1, 1), claude_turn_end(30), claude_turn_end(40) },
            std::nullopt },
        { "same id, other usage",
            { claude_assistant(20, "m1", 1, 1), claude_assistant(21, "m1", 1, 2), claude_turn_end(40) }, std::nullopt },
        { "a message after the turn end inside the window",
            { claude_assistant(20, "m1", 1, 1), claude_turn_end(30), claude_assistant(35, "m2", 1, 1) }, std::nullopt },
        { "only a message before the window", { claude_assistant(5, "m1", 1, 1), claude_turn_end(30) }, std::nullopt },
        { "another session",
            { R"({"type":"assistant","sessionId":"s2","cwd":"/work","timestamp":"2026-01-01T00:00:20Z","message":{"id":"m"}})",
                claude_turn_end(30) },
            std::nullopt },
        { "a timestamp without offset",
            { R"({"type":"assistant","sessionId":"s1","cwd":"/work","timestamp":"2026-01-01T00:00:20","message":{"id":"m","usage":{"input_tokens":1,"output_tokens":1}}})",
                claude_turn_end(30) },
            std::nullopt },
        { "a timestamp before 1970",
            { R"({"type":"assistant","sessionId":"s1","cwd":"/work","timestamp":"1969-01-01T00:00:20Z","message":{"id":"m","usage":{"input_tokens":1,"output_tokens":1}}})",
                claude_turn_end(30) },
            std::nullopt },
        { "usage without output", { claude_assistant(20, "m1", 1, 1, R"(,"output_tokens":null)"), claude_turn_end(30) },
            std::nullopt },
        { "a negative counter", { claude_assistant(20, "m1", -1, 1), claude_turn_end(30) }, std::nullopt },
        { "another cwd",
            { R"({"type":"system","subtype":"turn_duration","sessionId":"s1","cwd":"/elsewhere","timestamp":"2026-01-01T00:00:30Z","durationMs":1})" },
            std::nullopt },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(claude(row.lines), row.expected);
    }
}

// A Codex log must begin with this record and hold it once. Its default time, second 1, lies
// before the window, which is accepted for the session record.
std::string codex_meta(std::string_view id = "s1", int second = 1)
{
    return fmt::format(
        R"({{"type":"session_meta","timestamp":"{}","payload":{{"id":"{}","cwd":"/work"}}}})", at(second), id);
}

// rest is pasted into the payload after its type, so it must be empty or begin with a comma.
std::string codex_event(int second, std::string_view type, std::string_view rest = "")
{
    return fmt::format(
        R"({{"type":"event_msg","timestamp":"{}","payload":{{"type":"{}"{}}}}})", at(second), type, rest);
}

// The counts are running totals of the session, so the accounting has to take differences. The
// input count includes the cached and the written tokens, which are subtracted from it in the
// result.
std::string codex_tokens(int second, int input, int output, int cached = 0, int written = 0)
{
    return codex_event(second, "token_count",
        fmt::format(R"(,"info":{{"total_token_usage":{{"input_tokens":{},"output_tokens":{},"cached_input_tokens":{},)"
                    R"("cache_write_input_tokens":{}}}}})",
            input, output, cached, written));
}

TEST(AcpNativeUsageTest, CodexAccounting)
{
    // Several rows differ from a valid log by one detail: a start at second 10, exactly on the
    // edge of the window, a sample at 55 after the completion at 50, or a sample at 11 after the
    // start at 12. Each of these voids the whole result.
    struct Case {
        char const* name;
        std::vector<std::string> lines;
        std::optional<UsageCounters> expected;
    };
    // Start and completion carry the same turn id. A completion with another id does not end this
    // turn.
    std::string const started = codex_event(12, "task_started", R"(,"turn_id":"t1")");
    std::string const complete = codex_event(50, "task_complete", R"(,"turn_id":"t1")");
    // First row: the base is the last sample before the turn, 100 input with 20 cached. The last
    // sample in the turn has 300 input with 50 cached and 10 written. Input without cache grows
    // from 80 to 240, which gives 160; output grows by 30, cached by 30 and written by 10. The
    // sample at 20 is overtaken by a later total, and the one at 70 is past the window. With no
    // earlier sample the base is zero, so 10 input with 3 cached gives 7.
    Case const cases[] = {
        { "growth across the turn",
            { codex_meta(), codex_tokens(5, 100, 10, 20, 0), started, codex_event(13, "token_count", R"(,"info":null)"),
                codex_tokens(20, 150, 15, 30, 5), codex_tokens(30, 300, 40, 50, 10), R"({"type":"response_item"})",
                codex_event(31, "agent_message"), complete, codex_tokens(70, 999, 999) },
            UsageCounters { 300 - 50 - 10 - 80, 30, 30, 10 } },
        { "a first turn counts from zero", { codex_meta(), started, codex_tokens(20, 10, 2, 3), complete },
            UsageCounters { 7, 2, 3, 0 } },
        { "counters that do not grow",
            { codex_meta(), codex_tokens(5, 10, 2), started, codex_tokens(20, 10, 2), complete }, std::nullopt },
        { "counters that fall", { codex_meta(), codex_tokens(5, 10, 2), started, codex_tokens(20, 9, 3), complete },
            std::nullopt },
        { "an event exactly at the window start",
            { codex_meta(), codex_event(10, "task_started", R"(,"turn_id":"t1")"), codex_tokens(20, 10, 2), complete },
            std::nullopt },
        { "not starting with the session",
            { codex_event(2, "agent_message"), codex_meta(), started, codex_tokens(20, 10, 2), complete },
            std::nullopt },
        { "another session", { codex_meta("s2"), started, codex_tokens(20, 10, 2), complete }, std::nullopt },
        { "a second session record", { codex_meta(), started, codex_tokens(20, 10, 2), codex_meta(), complete },
            std::nullopt },
        { "no completion", { codex_meta(), started, codex_tokens(20, 10, 2) }, std::nullopt },
        { "another turn completes",
            { codex_meta(), started, codex_tokens(20, 10, 2), codex_event(50, "task_complete", R"(,"turn_id":"t2")") },
            std::nullopt },
        { "a sample after the completion",
            { codex_meta(), started, codex_tokens(20, 10, 2), complete, codex_tokens(55, 11, 2) }, std::nullopt },
        { "time going back", { codex_meta(), started, codex_tokens(11, 10, 2), complete }, std::nullopt },
        { "cached more than input", { codex_meta(), started, codex_tokens(20, 10, 2, 11), complete }, std::nullopt },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto const parsed = parse_lines(row.lines);
        EXPECT_EQ(account_native_usage(NativeUsageKind::Codex, parsed, "s1", "/work", window), row.expected);
    }
}

// Kimi records carry their time as a number of milliseconds, where the other two kinds carry a
// text timestamp. rest must be empty or begin with a comma.
std::string kimi(std::string_view type, std::uint64_t time, std::string_view rest = "", std::string_view agent = "main")
{
    return fmt::format(R"({{"agentId":"{}","type":"{}","time":{}{}}})", agent, type, time, rest);
}

// usage is pasted in as it stands, so it must be a complete JSON value.
std::string kimi_usage(std::uint64_t time, std::string_view usage, std::string_view scope = "turn")
{
    return kimi("usage.record", time, fmt::format(R"(,"usageScope":"{}","usage":{})", scope, usage));
}

TEST(AcpNativeUsageTest, KimiAccounting)
{
    struct Case {
        char const* name;
        std::vector<std::string> lines;
        std::optional<UsageCounters> expected;
    };
    // Seconds count from the start of the window here, while at() counts from the full minute:
    // t(1) is the same moment as at(11). A negative second wraps around in the unsigned conversion
    // and wraps back in the addition, so t(-5) is start_ms - 5000.
    auto const t = [](int second) { return start_ms + static_cast<std::uint64_t>(second) * 1000; };
    // First row: the main agent's records of scope "turn" between the prompt at 1 and the end at 5
    // add up to input 10 + 5 + 99 = 114 and output 3 + 1 + 9 = 13. Cache members that are missing
    // count as 0. The record of scope "step", the one of agent "sub" and the usage after the turn
    // end are left out, and the earlier turn lies before the window. The text in the time of
    // context.update does not spoil the result.
    Case const cases[] = {
        { "one turn",
            { kimi("turn.prompt", t(-5)), kimi("turn.ended", t(-4)), kimi("turn.prompt", t(1)),
                kimi_usage(t(2), R"({"inputOther":10,"output":3,"inputCacheRead":4,"inputCacheCreation":1})"),
                kimi_usage(t(3), R"({"inputOther":5,"output":1})"),
                kimi_usage(t(3), R"({"inputOther":99,"output":9})", "step"),
                kimi_usage(t(3), R"({"inputOther":99,"output":9})") + "", kimi("usage.record", t(4), "", "sub"),
                R"({"agentId":"main","type":"context.update","time":"x"})", kimi("turn.ended", t(5)),
                kimi_usage(t(6), R"({"inputOther":7,"output":7})") },
            UsageCounters { 114, 13, 4, 1 } },
        { "two prompts", { kimi("turn.prompt", t(1)), kimi("turn.prompt", t(2)) }, std::nullopt },
        { "usage without output",
            { kimi("turn.prompt", t(1)), kimi_usage(t(2), R"({"inputOther":1})"), kimi("turn.ended", t(3)) },
            std::nullopt },
        { "no end", { kimi("turn.prompt", t(1)), kimi_usage(t(2), R"({"inputOther":1,"output":1})") }, std::nullopt },
        { "usage only after the end",
            { kimi("turn.prompt", t(1)), kimi("turn.ended", t(2)), kimi_usage(t(3), R"({"inputOther":1,"output":1})") },
            std::nullopt },
        { "a time that is not an integer",
            { kimi("turn.prompt", t(1)), R"({"agentId":"main","type":"turn.ended","time":1.5})" }, std::nullopt },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto const parsed = parse_lines(row.lines);
        EXPECT_EQ(account_native_usage(NativeUsageKind::Kimi, parsed, "s1", "/work", window), row.expected);
    }
}

TEST(AcpNativeUsageTest, TimesAndCounters)
{
    struct Case {
        // JSON text with its own quotes, so that the last row can pass a number instead of a
        // string.
        std::string_view text;
        std::optional<std::uint64_t> expected;
    };
    // Fractions are cut to milliseconds and not rounded: .1239 gives 123. Offsets are taken into
    // account, so 01:00:10+01:00 and 23:00:10-01:00 of the day before are both start_ms. A small t
    // or a blank may separate date and time, but Z or an offset is required. February 29 is
    // accepted in 2024 and refused in 2023. Times before 1970 are refused, as the result is
    // unsigned.
    Case const cases[] = {
        { R"("1970-01-01T00:00:00Z")", 0 },
        { R"("2026-01-01T00:00:10.1239Z")", start_ms + 123 },
        { R"("2026-01-01t01:00:10+01:00")", start_ms },
        { R"("2025-12-31 23:00:10-01:00")", start_ms },
        { R"("2024-02-29T00:00:00Z")", 1'709'164'800'000 },
        { R"("2023-02-29T00:00:00Z")", std::nullopt },
        { R"("2026-01-01T24:00:00Z")", std::nullopt },
        { R"("2026-01-01T00:00:10")", std::nullopt },
        { R"("2026-01-01T00:00:10.Z")", std::nullopt },
        { R"("1969-12-31T23:59:59Z")", std::nullopt },
        { R"("2026-01-01T00:00:10Z ")", std::nullopt },
        { R"(1767225610000)", std::nullopt },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(rfc3339_to_unix_ms(*common::json::parse(row.text)), row.expected);
    }
    auto const object = *common::json::parse(R"({"a":1,"b":2,"c":3})");
    // The fourth name is not in the object and counts as 0. A missing second name is refused in
    // the next line, so the output count is required while the last cache count is optional.
    EXPECT_EQ(read_usage_counters(object, "a", "b", "c", "d"), (UsageCounters { 1, 2, 3, 0 }));
    EXPECT_EQ(read_usage_counters(object, "a", "x", "c", "d"), std::nullopt);
    // A negative cache counter voids the whole set instead of counting as 0.
    EXPECT_EQ(read_usage_counters(*common::json::parse(R"({"a":1,"b":2,"c":-3})"), "a", "b", "c", "d"), std::nullopt);
    EXPECT_EQ(read_usage_counters(*common::json::parse("[1]"), "a", "b", "c", "d"), std::nullopt);
}

// A data folder of an agent CLI with its session logs, for the scan.
class NativeUsageScanTest : public ::testing::Test {
protected:
    std::filesystem::path home() const { return folder_.path() / "home"; }
    // The logs must name this folder as their cwd. It lies beside home(), where the logs
    // themselves are.
    std::filesystem::path cwd() const { return folder_.path() / "work"; }

    // Just the work folder is made here. home() does not exist until the first write(), so a scan
    // before that meets a missing folder.
    void SetUp() override { std::filesystem::create_directories(cwd()); }

    // Makes missing folders first and replaces the whole file. Binary mode keeps line ends such as
    // "\r\n" as given. The temporary stream is closed at the end of the statement, so a following
    // scan sees the full text.
    void write(std::filesystem::path const& relative, std::string_view text) const
    {
        auto const path = home() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    // A complete turn for the cwd of the test: one message at second 20 and the turn end at 30,
    // both inside the window, each line closed by a newline.
    std::string claude_log() const
    {
        auto const cwd_text = cwd().string();
        return fmt::format(
            R"({{"type":"assistant","sessionId":"s1","cwd":"{}","timestamp":"{}","message":{{"id":"m1",)"
            R"("usage":{{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":2}}}}}})"
            "\n"
            R"({{"type":"system","subtype":"turn_duration","sessionId":"s1","cwd":"{}","timestamp":"{}",)"
            R"("durationMs":9}})"
            "\n",
            cwd_text, at(20), cwd_text, at(30));
    }

    // Uses limits_ as it stands at the call, so a test has to set its limits before scanning.
    std::optional<Value> scan(AuthProvider provider, std::string session = "s1") const
    {
        NativeUsageScanRequest const request { .provider = provider,
            .folder = home(),
            .session_id = std::move(session),
            .cwd = cwd(),
            .window_start_ms = start_ms,
            .window_end_ms = end_ms };
        return scan_native_usage_files(request, limits_);
    }

    zarn::test::TempFolder folder_;
    // Tests that expect failing scans shorten retry_pause here, so that waits between tries stay
    // small.
    UsageScanLimits limits_;
};

// The three logs share one home folder. Codex and Kimi both use sessions, so the Kimi scan also
// has to pass over the Codex log written before it.
TEST_F(NativeUsageScanTest, FindsTheOneLogOfEachKind)
{
    write("projects/-work/s1.jsonl", claude_log());
    // The name begins like the wanted one but belongs to another session, and its text would not
    // parse if it were read.
    write("projects/-work/s10.jsonl", "garbage\n");
    auto const claude = scan(AuthProvider::Claude);
    ASSERT_TRUE(claude);
    // The total adds the cached tokens to input and output: 10 + 5 + 2 = 17.
    EXPECT_EQ(common::json::write(*claude),
        R"({"inputTokens":10,"outputTokens":5,"totalTokens":17,"cachedReadTokens":2,"cachedWriteTokens":0})");

    auto const cwd_text = cwd().string();
    // The file name ends with the session id. The empty line after the first record and the "\r\n"
    // line end must not disturb the reading.
    write("sessions/2026/01/01/rollout-2026-01-01T00-00-01-s1.jsonl",
        fmt::format(R"({{"type":"session_meta","timestamp":"{}","payload":{{"id":"s1","cwd":"{}"}}}})"
                    "\n\n",
            at(1), cwd_text)
            + codex_event(12, "task_started", R"(,"turn_id":"t")") + "\r\n" + codex_tokens(20, 8, 2) + "\n"
            + codex_event(30, "task_complete", R"(,"turn_id":"t")") + "\n");
    auto const codex = scan(AuthProvider::Codex);
    ASSERT_TRUE(codex);
    EXPECT_EQ(common::json::write(*codex),
        R"({"inputTokens":8,"outputTokens":2,"totalTokens":10,"cachedReadTokens":0,"cachedWriteTokens":0})");

    // For Kimi the folder carries the session id and state.json says which cwd it belongs to; the
    // usage is in the wire file of the main agent.
    write("sessions/hash/s1/state.json", fmt::format(R"({{"id":"s1","cwd":"{}"}})", cwd_text));
    write("sessions/hash/s1/agents/main/wire.jsonl",
        kimi("turn.prompt", start_ms + 1) + "\n" + kimi_usage(start_ms + 2, R"({"inputOther":4,"output":4})") + "\n"
            + kimi("turn.ended", start_ms + 3) + "\n");
    // The same session id with another cwd is not a second match. The folder after it has a state
    // file that does not parse and is passed over as well, so the first folder stays the single
    // choice.
    write("sessions/other/s1/state.json", R"({"id":"s1","cwd":"/elsewhere"})");
    write("sessions/other/s1/agents/main/wire.jsonl", "x\n");
    write("sessions/broken/s1/state.json", "{");
    write("sessions/broken/s1/agents/main/wire.jsonl", "x\n");
    auto const kimi_usage_found = scan(AuthProvider::Kimi);
    ASSERT_TRUE(kimi_usage_found);
    EXPECT_EQ(common::json::write(*kimi_usage_found),
        R"({"inputTokens":4,"outputTokens":4,"totalTokens":8,"cachedReadTokens":0,"cachedWriteTokens":0})");
}

TEST_F(NativeUsageScanTest, AmbiguousMissingOrLinkedLogsGiveNothing)
{
    limits_.retry_pause = 1ms;
    EXPECT_FALSE(scan(AuthProvider::Claude));
    // Two files on different days end with the same session id, so there is no single log to
    // choose.
    write("sessions/2026/01/01/rollout-a-s1.jsonl", "{}\n");
    write("sessions/2026/01/02/rollout-b-s1.jsonl", "{}\n");
    EXPECT_FALSE(scan(AuthProvider::Codex));

    // A session id that is not a plain name never reaches the disk.
    for (auto const& id : { std::string(), std::string(257, 'a'), std::string("../s1"), std::string("s 1") }) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(scan(AuthProvider::Claude, id));
    }

    // A linked projects folder, and a log reached through a linked folder.
    zarn::test::TempFolder elsewhere;
    // This log is complete and names the right session and cwd, so it would count if it lay in
    // place. That leaves the link as the reason for the missing result.
    std::filesystem::create_directories(elsewhere.path() / "-work");
    std::ofstream(elsewhere.path() / "-work" / "s1.jsonl") << claude_log();
    // Creating a link does not create its parent folder; home() exists because the rollout files
    // were written above.
    std::filesystem::create_directory_symlink(elsewhere.path(), home() / "projects");
    EXPECT_FALSE(scan(AuthProvider::Claude));
    // remove() takes away the link itself and leaves the folder it points to, which the next two
    // cases still need.
    std::filesystem::remove(home() / "projects");
    std::filesystem::create_directories(home() / "projects");
    std::filesystem::create_directory_symlink(elsewhere.path() / "-work", home() / "projects" / "-work");
    EXPECT_FALSE(scan(AuthProvider::Claude));
    std::filesystem::remove(home() / "projects" / "-work");
    std::filesystem::create_directories(home() / "projects" / "-work");
    // Here the folders are real and the log file itself is the link.
    std::filesystem::create_symlink(
        elsewhere.path() / "-work" / "s1.jsonl", home() / "projects" / "-work" / "s1.jsonl");
    EXPECT_FALSE(scan(AuthProvider::Claude));
    // The link has to go first: write() would open the path through it and fill the file in
    // elsewhere, with the link still in place.
    std::filesystem::remove(home() / "projects" / "-work" / "s1.jsonl");
    write("projects/-work/s1.jsonl", claude_log());
    // The same text as a plain file in plain folders is read, which confirms that the links caused
    // the refusals above.
    EXPECT_TRUE(scan(AuthProvider::Claude));
}

TEST_F(NativeUsageScanTest, ALogCompletedDuringTheRetriesIsRead)
{
    // The pause is longer than the 50 ms of the finisher, so a first try that meets the cut log
    // can be followed by one that meets the full log.
    limits_.retry_pause = 200ms;
    auto const log = claude_log();
    // Without its last 10 characters the log stops inside the name durationMs of the turn end, so
    // the last line is not valid JSON and has no newline.
    write("projects/-work/s1.jsonl", log.substr(0, log.size() - 10));
    std::thread finisher([&] {
        std::this_thread::sleep_for(50ms);
        write("projects/-work/s1.jsonl", log);
    });
    auto const usage = scan(AuthProvider::Claude);
    // The thread refers to log and to the fixture, so it must end before the test returns.
    // Destroying a thread that is still joinable would also end the process.
    finisher.join();
    EXPECT_TRUE(usage);
}

TEST_F(NativeUsageScanTest, LimitsOnFilesAndFolders)
{
    limits_.retry_pause = 1ms;
    write("projects/-work/s1.jsonl", claude_log());
    // The size limit is inclusive: one byte below the size of the log refuses it, the exact size
    // accepts it.
    limits_.log_file_bytes = claude_log().size() - 1;
    EXPECT_FALSE(scan(AuthProvider::Claude));
    limits_.log_file_bytes = claude_log().size();
    EXPECT_TRUE(scan(AuthProvider::Claude));
    for (int index = 0; index < 10; ++index)
        write(fmt::format("projects/p{}/x.jsonl", index), "");
    // Together with -work there are now 11 folders under projects, one above this limit. The scan
    // then gives nothing, although the wanted log is still there and was read a moment ago.
    limits_.folder_entries = 10;
    EXPECT_FALSE(scan(AuthProvider::Claude));

    auto const path = home() / "projects" / "-work" / "s1.jsonl";
    // 1 << 20 is 1,048,576 bytes, far above these files, so size plays no part in this check or
    // the next two.
    EXPECT_TRUE(read_text_file_limited(path, 1 << 20));
    EXPECT_FALSE(read_text_file_limited(home() / "projects", 1 << 20));
    // The byte 0xFF cannot occur in UTF-8, and the file is refused as a whole because of it.
    write("bad.txt", "\xff\n");
    EXPECT_FALSE(read_text_file_limited(home() / "bad.txt", 1 << 20));
}

TEST_F(NativeUsageScanTest, EveryLineIsCheckedWholeThoughOnlyWhatIsReadIsBuilt)
{
    limits_.retry_pause = 1ms;
    struct Case {
        char const* name;
        std::string extra_line;
        bool is_read;
    };
    // The accepted lines are valid JSON or blank, even though they add nothing to the usage. A
    // syntax error counts wherever it stands, also in a member that is skipped: the comma before
    // ], the \q and the text after the closing brace each void the log.
    Case const cases[] = {
        { "a record with members nobody reads",
            R"({"type":"user","content":[{"text":"x","n":[1,2.5,null]}],"sessionId":9})", true },
        { "an array line", "[1,2]", true },
        { "white space only", " \t ", true },
        { "a broken member nobody reads", R"({"type":"user","content":[1,2,]})", false },
        { "text after the record", R"({"type":"user"} x)", false },
        { "a bad escape in a skipped string", R"({"type":"user","note":"\q"})", false },
        { "a line that is not JSON", "hello", false },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        // The extra line goes in front of a complete log, so a missing result comes from that
        // line.
        write("projects/-work/s1.jsonl", row.extra_line + "\n" + claude_log());
        EXPECT_EQ(scan(AuthProvider::Claude).has_value(), row.is_read);
    }
    // A member named twice keeps its last value, as the strict reader does.
    auto const log = claude_log();
    auto const end_of_first = log.find('\n');
    auto const first = log.substr(0, end_of_first);
    // Cuts the closing brace of the first record and appends a second sessionId, so the record
    // names s1 first and "other" last. The message then belongs to another session, and no usage
    // is left for s1.
    auto const rewritten = first.substr(0, first.size() - 1) + R"(,"sessionId":"other"})";
    // The rest of the log begins with the newline itself, so the two records stay on separate
    // lines and the turn end is unchanged.
    write("projects/-work/s1.jsonl", rewritten + log.substr(end_of_first));
    EXPECT_FALSE(scan(AuthProvider::Claude));
}

}
}
