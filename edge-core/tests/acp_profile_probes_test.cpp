/*
 * Feeds literal JSON replies and output text to the parsing functions behind the Claude, Codex and
 * Kimi probes, with no process or network involved. Most tests walk a table of inputs and expected
 * values, and a scoped trace names the row that failed. The current time is passed in as a fixed
 * value, so resets and observation times compare exactly. The Claude and Codex tables reduce their
 * limits to short "id:state" words, and separate checks after the loops cover labels, durations
 * and credits.
 */
#include "edge-core/acp/profile/claude_usage_probe.h"

#include "common/json/json_reader.h"
#include "edge-core/acp/profile/codex_status_probe.h"
#include "edge-core/acp/profile/kimi_status_probe.h"

#include <gtest/gtest.h>

namespace zarn::edge::acp::test {
namespace {

using common::json::Value;

// A literal that does not parse is reported with its text and replaced by a default Value, so a
// typo in a row shows up as such.
Value json(std::string_view text)
{
    auto parsed = common::json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : Value();
}

// 2026-01-01T00:00:00Z
constexpr std::uint64_t now_ms = 1'767'225'600'000;

// The id comes from the caller and not from the entry. It alone decides the label and duration
// that the loop below expects to be the same for every window.
std::optional<LimitWindow> claude_entry(std::string_view entry, std::string_view id = "five_hour")
{
    return parse_claude_limit_entry(json(entry), id, now_ms);
}

TEST(AcpClaudeUsageTest, LimitEntries)
{
    struct Case {
        std::string_view entry;
        std::optional<double> used;
        std::optional<std::uint64_t> reset;
        std::optional<LimitState> state; // none: no window
    };
    // A reset at or before now drops the whole window: 01:00 at offset +01:00 is 00:00 UTC,
    // exactly now, so that row gives none. The accepted reset uses a space, a fraction and a small
    // z, and 05:00:00.5 becomes now plus 5 * 3,600,000 + 500 ms. Usage of 150 is capped at 100 and
    // blocks, while -1 counts as no usage. A non-null locked_reason blocks at any usage and is
    // enough for a window by itself.
    Case const cases[] = {
        { R"({"utilization":100})", 100, std::nullopt, LimitState::Blocked },
        { R"({"utilization":40,"resets_at":"2025-12-31T23:59:59Z"})", std::nullopt, std::nullopt, std::nullopt },
        { R"({"utilization":40})", 40, std::nullopt, LimitState::Ok },
        { R"({"utilization":40,"resets_at":"2026-01-01T01:00:00+01:00"})", std::nullopt, std::nullopt, std::nullopt },
        { R"({"utilization":40,"resets_at":"2026-01-01 05:00:00.5z"})", 40, now_ms + 5 * 3'600'000 + 500,
            LimitState::Ok },
        { R"({"locked_reason":"x","resets_at":"2026-01-02T00:00:00Z"})", std::nullopt, now_ms + 86'400'000,
            LimitState::Blocked },
        { R"({"locked_reason":"x","resets_at":"2025-01-02T00:00:00Z"})", std::nullopt, std::nullopt, std::nullopt },
        { R"({"locked_reason":"x"})", std::nullopt, std::nullopt, LimitState::Blocked },
        { R"({"locked_reason":null})", std::nullopt, std::nullopt, std::nullopt },
        { R"({"utilization":150})", 100, std::nullopt, LimitState::Blocked },
        { R"({"utilization":-1})", std::nullopt, std::nullopt, std::nullopt },
        { R"({"utilization":20,"locked_reason":"x"})", 20, std::nullopt, LimitState::Blocked },
        // A reset before 1970 counts as none; one without an offset does not parse.
        { R"({"utilization":20,"resets_at":"1969-12-31T23:59:59Z"})", 20, std::nullopt, LimitState::Ok },
        { R"({"utilization":20,"resets_at":"2026-02-01T00:00:00"})", 20, std::nullopt, LimitState::Ok },
        { R"([1])", std::nullopt, std::nullopt, std::nullopt },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.entry);
        auto const window = claude_entry(row.entry);
        // Fatal on purpose: past this point and the check below, both the window and the expected
        // state are known to exist, so both can be dereferenced.
        ASSERT_EQ(window.has_value(), row.state.has_value());
        if (!window)
            continue;
        EXPECT_EQ(window->used_percent, row.used);
        EXPECT_EQ(window->resets_at_ms, row.reset);
        EXPECT_EQ(window->state, *row.state);
        EXPECT_EQ(window->label, "5-hour");
        EXPECT_EQ(window->duration_mins, 300u);
    }
}

// Gives, for example, "five_hour:ok". Absent limits and limits without windows both become an
// empty list, so a test that cares about the difference has to check has_value() as well.
std::vector<std::string> window_ids(std::optional<ProfileLimits> const& limits)
{
    std::vector<std::string> ids;
    if (limits) {
        for (auto const& window : limits->limits)
            ids.push_back(window.id + ":" + std::string(limit_state_word(window.state)));
    }
    return ids;
}

TEST(AcpClaudeUsageTest, UsageReplies)
{
    struct Case {
        std::string_view reply;
        std::vector<std::string> windows;
    };
    // Windows come out in a fixed order, five_hour before seven_day, even where the reply has them
    // reversed. In the model_scoped row "Opus" would repeat the id seven_day_opus and is dropped,
    // as are the 40-letter name, the name of punctuation alone and the entry without a name. In
    // "limits", session refers to five_hour and weekly_all to seven_day. A warning raises an ok
    // window, but the seven_day window at 100 stays blocked. A scoped entry finds its model even
    // with spaces around the name.
    Case const cases[] = {
        { R"({"rate_limits_available":false,"rate_limits":{"five_hour":{"utilization":1}}})", {} },
        { R"({"rate_limits_available":true})", {} },
        { R"({"rate_limits_available":true,"rate_limits":{}})", {} },
        { R"({"rate_limits_available":true,"rate_limits":{"seven_day":{"utilization":5},"five_hour":{"utilization":1}}})",
            { "five_hour:ok", "seven_day:ok" } },
        { R"({"rate_limits_available":true,"rate_limits":{"seven_day_opus":{"utilization":5},
            "model_scoped":[{"display_name":"Claude Opus 4","utilization":3},{"display_name":"Opus","utilization":9},
            {"display_name":"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMN","utilization":1},{"display_name":"!!","utilization":1},
            {"utilization":1}]}})",
            { "seven_day_opus:ok", "seven_day_claude_opus_4:ok" } },
        { R"({"rate_limits_available":true,"rate_limits":{"extra_usage":{"is_enabled":true,"utilization":250,
            "spend_limit_reached":true}}})",
            { "overage:blocked" } },
        { R"({"rate_limits_available":true,"rate_limits":{"extra_usage":{"is_enabled":false,"utilization":2}}})", {} },
        { R"({"rate_limits_available":true,"rate_limits":{"five_hour":{"utilization":10},"seven_day":{"utilization":100},
            "limits":[{"severity":"warning","kind":"session"},{"severity":"critical","kind":"weekly_all"}]}})",
            { "five_hour:warning", "seven_day:blocked" } },
        { R"({"rate_limits_available":true,"rate_limits":{"five_hour":{"utilization":10},
            "limits":[{"severity":"normal","kind":"session"}]}})",
            { "five_hour:ok" } },
        { R"({"rate_limits_available":true,"rate_limits":{"model_scoped":[{"display_name":"Sonnet 4.5","utilization":1}],
            "limits":[{"severity":"warning","kind":"weekly_scoped","scope":{"model":{"display_name":" Sonnet 4.5 "}}}]}})",
            { "seven_day_sonnet_4_5:warning" } },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.reply);
        auto const limits = evaluate_claude_usage_reply(json(row.reply), now_ms);
        EXPECT_EQ(window_ids(limits), row.windows);
        // Rows that expect no windows may have no limits object at all, so these checks apply only
        // where one was returned.
        if (limits) {
            EXPECT_EQ(limits->observed_at_ms, now_ms);
            EXPECT_EQ(limits->limits_source, "probe");
            EXPECT_FALSE(limits->credits);
        }
    }
    // The label keeps the model's name in lower case with its spaces, unlike the id, which uses
    // underscores. The duration is a week in minutes: 7 * 24 * 60 = 10,080.
    auto const scoped = evaluate_claude_usage_reply(
        json(
            R"({"rate_limits_available":true,"rate_limits":{"model_scoped":[{"display_name":"Claude Opus 4","utilization":3}]}})"),
        now_ms);
    ASSERT_TRUE(scoped);
    EXPECT_EQ(scoped->limits[0].label, "weekly (claude opus 4)");
    EXPECT_EQ(scoped->limits[0].duration_mins, 10080u);
    // Usage of 250 is reported as 100, the same cap as for the other windows.
    auto const overage = evaluate_claude_usage_reply(
        json(R"({"rate_limits_available":true,"rate_limits":{"extra_usage":{"is_enabled":true,"utilization":250}}})"),
        now_ms);
    ASSERT_TRUE(overage);
    EXPECT_EQ(overage->limits[0].used_percent, 100);
    EXPECT_EQ(overage->limits[0].label, "extra usage");
}

TEST(AcpClaudeUsageTest, SlugsAndSessionUpdates)
{
    // Letters are lowered, digits are kept and other characters become underscores. The accented
    // letter in the second call takes two bytes in UTF-8 but yields a single underscore.
    EXPECT_EQ(model_scope_slug("Claude Opus 4"), "claude_opus_4");
    EXPECT_EQ(model_scope_slug("\u00e9A-1"), "_a_1");
    struct Case {
        std::string_view update;
        std::optional<LimitWindow> expected;
    };
    // Here utilization is a fraction and resetsAt is in seconds: 0.4567 becomes 45.7 percent,
    // rounded to one decimal, and 1,700,000,000 becomes 1,700,000,000,000 ms. A fraction of 1.7 is
    // capped at 100, -1 gives no usage and a reset of 0 gives no reset. The reset of 1e30 is held
    // at the largest 64-bit value instead of overflowing. An unknown type, or an unknown or
    // missing status, gives nothing. "_claude/rateLimit" is one key containing a slash, so the
    // nested spelling is not accepted.
    Case const cases[] = {
        { R"({"_meta":{"_claude/rateLimit":{"rateLimitType":"five_hour","status":"allowed_warning","utilization":0.4567,
            "resetsAt":1700000000}}})",
            LimitWindow { "five_hour", "5-hour", 45.7, 1'700'000'000'000, 300, LimitState::Warning } },
        { R"({"_meta":{"_claude/rateLimit":{"rateLimitType":"seven_day","status":"rejected","utilization":1.7,"resetsAt":0}}})",
            LimitWindow { "seven_day", "weekly", 100.0, std::nullopt, 10080, LimitState::Blocked } },
        { R"({"_meta":{"_claude/rateLimit":{"rateLimitType":"overage","status":"allowed","utilization":-1,"resetsAt":1e30}}})",
            LimitWindow {
                "overage", "extra usage", std::nullopt, 18'446'744'073'709'551'615u, std::nullopt, LimitState::Ok } },
        { R"({"_meta":{"_claude/rateLimit":{"rateLimitType":"daily","status":"allowed"}}})", std::nullopt },
        { R"({"_meta":{"_claude/rateLimit":{"rateLimitType":"five_hour","status":"other"}}})", std::nullopt },
        { R"({"_meta":{"_claude/rateLimit":{"rateLimitType":"five_hour"}}})", std::nullopt },
        { R"({"_meta":{"_claude":{"rateLimit":{"rateLimitType":"five_hour","status":"allowed"}}}})", std::nullopt },
        { R"({"_meta":{"_claude/rateLimit":[]}})", std::nullopt },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.update);
        // No current time is passed, so unlike the usage entries above, a reset that has already
        // gone by does not remove the window.
        EXPECT_EQ(claude_rate_limit_from_update(json(row.update)), row.expected);
    }
}

TEST(AcpCodexStatusTest, Accounts)
{
    struct Case {
        std::string_view reply;
        ProfileStatus expected;
    };
    // An account that is null means logged out, while one that is absent says nothing and stays
    // unknown. For a chatgpt account the email key must be present: null or blank merely leaves
    // the address out, but a missing key or a number makes the whole reply unknown. An apiKey
    // account ignores the email it carries. Two plan types are given display names, others have
    // underscores turned into spaces, and the plan "unknown" is left out.
    Case const cases[] = {
        { R"({"requiresOpenaiAuth":false,"account":null})", ProfileStatus::unknown() },
        { R"({"requiresOpenaiAuth":true})", ProfileStatus::unknown() },
        { R"({"requiresOpenaiAuth":true,"account":null})", { .state = "login_required" } },
        { R"({"requiresOpenaiAuth":true,"account":{"type":"apiKey","email":"a@b"}})", { .state = "authenticated" } },
        { R"({"requiresOpenaiAuth":true,"account":{"type":"chatgpt","email":"a@b","planType":"prolite"}})",
            { .state = "authenticated", .email = "a@b", .plan = "Pro Lite" } },
        { R"({"requiresOpenaiAuth":true,"account":{"type":"chatgpt","email":null,"planType":"plus"}})",
            { .state = "authenticated", .plan = "plus" } },
        { R"({"requiresOpenaiAuth":true,"account":{"type":"chatgpt","email":"  ","planType":"team_plan"}})",
            { .state = "authenticated", .plan = "team plan" } },
        { R"({"requiresOpenaiAuth":true,"account":{"type":"chatgpt","email":"a","planType":"unknown"}})",
            { .state = "authenticated", .email = "a" } },
        { R"({"requiresOpenaiAuth":true,"account":{"type":"chatgpt","email":"a","planType":"self_serve_business_prolite"}})",
            { .state = "authenticated", .email = "a", .plan = "Business Premium" } },
        { R"({"requiresOpenaiAuth":true,"account":{"type":"chatgpt","planType":"plus"}})", ProfileStatus::unknown() },
        { R"({"requiresOpenaiAuth":true,"account":{"type":"chatgpt","email":1,"planType":"plus"}})",
            ProfileStatus::unknown() },
        { R"({"requiresOpenaiAuth":true,"account":{"type":"other"}})", ProfileStatus::unknown() },
        { R"({"requiresOpenaiAuth":true,"account":"x"})", ProfileStatus::unknown() },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.reply);
        EXPECT_EQ(evaluate_codex_account(json(row.reply)), row.expected);
    }
}

TEST(AcpCodexStatusTest, RateLimits)
{
    struct Case {
        std::string_view reply;
        std::vector<std::string> windows; // empty with no credits: no limits at all
    };
    // The duration picks the id: 300 minutes is five_hour and 10,080 is seven_day, while 60 or
    // none keeps the name primary or secondary. When ordinary usage is not allowed, the fuller
    // window is blocked: 40 beats 12, and at 50 each the secondary one is taken. With primary
    // already at 100, secondary stays ok. A non-null rateLimitReachedType without windows becomes
    // a window of its own, "account". A negative percentage drops its window.
    Case const cases[] = {
        { R"({"rateLimits":{"primary":{"usedPercent":12,"windowDurationMins":300},
            "secondary":{"usedPercent":40,"windowDurationMins":10080,"resetsAt":1700000000}}})",
            { "five_hour:ok", "seven_day:ok" } },
        { R"({"ordinaryUsageAllowed":false,"rateLimits":{"primary":{"usedPercent":12,"windowDurationMins":300},
            "secondary":{"usedPercent":40,"windowDurationMins":10080}}})",
            { "five_hour:ok", "seven_day:blocked" } },
        { R"({"ordinaryUsageAllowed":false,"rateLimits":{"primary":{"usedPercent":50},"secondary":{"usedPercent":50}}})",
            { "primary:ok", "secondary:blocked" } },
        { R"({"ordinaryUsageAllowed":false,"rateLimits":{"primary":{"usedPercent":100},"secondary":{"usedPercent":50}}})",
            { "primary:blocked", "secondary:ok" } },
        { R"({"rateLimits":{"rateLimitReachedType":"x"}})", { "account:blocked" } },
        { R"({"rateLimits":{"rateLimitReachedType":null}})", {} },
        { R"({"rateLimits":{"primary":{"usedPercent":-1},"secondary":{"usedPercent":3,"windowDurationMins":60}}})",
            { "secondary:ok" } },
        { R"({"other":1})", {} },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.reply);
        auto const limits = parse_codex_rate_limits(json(row.reply), now_ms);
        EXPECT_EQ(window_ids(limits), row.windows);
        // Needed because window_ids() gives an empty list both for absent limits and for limits
        // without windows, and these rows must yield no limits at all.
        EXPECT_EQ(limits.has_value(), !row.windows.empty());
    }
    // Shows the parts that window_ids() leaves out. Sixty minutes reads as "1-hour", and the reset
    // goes from seconds to milliseconds. That reset lies before now_ms, yet the window is kept,
    // unlike a Claude usage entry whose reset has passed.
    auto const limits = parse_codex_rate_limits(json(R"({"rateLimits":{"primary":{"usedPercent":12,
        "windowDurationMins":60},"secondary":{"usedPercent":40,"windowDurationMins":10080,"resetsAt":1700000000}}})"),
        now_ms);
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->limits[0].label, "1-hour");
    EXPECT_EQ(limits->limits[1].label, "weekly");
    EXPECT_EQ(limits->limits[1].resets_at_ms, 1'700'000'000'000u);
    EXPECT_EQ(limits->observed_at_ms, now_ms);

    // Credits alone are enough for a result, with an empty list of windows. The balance stays text
    // and loses only its surrounding spaces, so the trailing zero survives.
    auto const credits = parse_codex_rate_limits(
        json(R"({"rateLimits":{"credits":{"hasCredits":true,"unlimited":false,"balance":" 12.50 "}}})"), now_ms);
    ASSERT_TRUE(credits);
    EXPECT_TRUE(credits->limits.empty());
    EXPECT_EQ(credits->credits, (ProfileCredits { .has_credits = true, .balance = "12.50" }));
    // An object with hasCredits alone is not accepted as credits, and as nothing else was sent
    // there is no result.
    EXPECT_FALSE(parse_codex_rate_limits(json(R"({"rateLimits":{"credits":{"hasCredits":true}}})"), now_ms));
}

TEST(AcpKimiStatusTest, Announcements)
{
    // One character over the longest accepted token; the table also has a row with exactly 256.
    std::string const long_token(257, 't');
    struct Case {
        std::string output;
        std::optional<KimiAnnouncement> expected;
    };
    Case const cases[] = {
        { "Serving at http://127.0.0.1:8123/#token=abc_DEF-1 now\n", KimiAnnouncement { 8123, "abc_DEF-1" } },
        { "http://127.0.0.1:8123/#token=abc", std::nullopt },
        { "http://127.0.0.1:+99/#token=abc\n", KimiAnnouncement { 99, "abc" } },
        { "http://127.0.0.1:00080/#token=abc\n", KimiAnnouncement { 80, "abc" } },
        { "http://127.0.0.1:++80/#token=abc\n", std::nullopt },
        { "http://127.0.0.1:0/#token=abc\nhttp://127.0.0.1:70000/#token=abc\nhttp://127.0.0.1:5/#token=a.b\n"
          "http://127.0.0.1:-5/#token=abc\nhttp://127.0.0.1:6/#token=ok\r\n",
            KimiAnnouncement { 6, "ok" } },
        { "http://127.0.0.1:7/#token=" + long_token + "\n", std::nullopt },
        { "http://127.0.0.1:7/#token=" + std::string(256, 't') + "\n", KimiAnnouncement { 7, std::string(256, 't') } },
        { "http://127.0.0.1:7/#token=\n", std::nullopt },
        { "http://localhost:7/#token=abc\n", std::nullopt },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.output);
        EXPECT_EQ(find_kimi_announcement(row.output), row.expected);
    }
}

}
}
