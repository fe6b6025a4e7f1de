// The small rules of the agent sessions, as tables: path equality, the directory list, the cut of
// an agent's diagnostic line, the diagnostics suffix, JSON equality and the confirmation of a
// setting, the replay order of settings, what a new session reads into its Applied settings, the
// owner's instructions, and the first-outcome rule of an opening.
#include "edge-core/acp/agent/agent_session.h"

#include "edge-core/acp/agent/acp_agent.h"
#include "edge-core/acp/agent/dossier_retention.h"
#include "edge-core/acp/agent/permission_receiver.h"
#include "edge-core/acp/agent/session_opener.h"
#include "edge-core/acp/agent/session_settings.h"
#include "edge-core/acp/agent/stale_agent_stop.h"
#include "edge-core/acp/agent/turn_driver.h"
#include "edge-core/tests/acp_test_support.h"

#include "common/json/json_writer.h"

#include <gtest/gtest.h>

namespace zarn::edge::acp::test {
namespace {

using common::json::Value;

// Plain std::filesystem::path equality would not do here: it keeps a trailing separator as an
// empty last component and "." as a component of its own, so the first two rows would compare
// unequal.
TEST(SessionRules, PathsAreComparedComponentByComponent)
{
    struct Row {
        char const* a;
        char const* b;
        bool equal;
    };
    // Each row that expects false guards against treating two different folders as one. Resolving
    // ".." by text alone, for example, would be wrong where "a" is a symbolic link, so
    // "/work/a/../project" stays a different path.
    Row const rows[] = {
        // Trailing separators and "." parts do not count.
        { "/work/project", "/work/project/", true },
        { "/work/project", "/work/./project", true },
        { "/work//project", "/work/project", true },
        // Case counts, "\" is an ordinary character, ".." is not resolved.
        { "/work/Project", "/work/project", false },
        { "/work\\project", "/work/project", false },
        { "/work/a/../project", "/work/project", false },
        // Absolute and relative differ.
        { "work/project", "/work/project", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
        EXPECT_EQ(paths_equal(row.a, row.b), row.equal);
    }
    // The working directory comes first, then the others in the order given. "/w/" equals the
    // working directory and "/a/." equals "/a", so both are dropped and the first spelling is the
    // one that stays.
    EXPECT_EQ(session_directories("/w", { "/a", "/w/", "/a/.", "/b" }),
        (std::vector<std::filesystem::path> { "/w", "/a", "/b" }));
}

// A line is cut by bytes but must stay valid UTF-8, because the kept text ends up inside error
// messages. When the limit falls within a character, the whole character goes.
TEST(SessionRules, AnAgentsDiagnosticLineIsCutOnACharacterBoundary)
{
    struct Row {
        char const* name;
        std::string line;
        std::size_t max_bytes;
        std::string kept;
    };
    std::string const euro = "\xE2\x82\xAC";      // three bytes
    std::string const smile = "\xF0\x9F\x98\x80"; // four bytes
    // Worked sizes: "ab" plus the euro sign is 5 bytes, so a limit of 4 would leave two of its
    // three bytes and the cut moves back to 2. With "c" added it is 6 bytes, and a limit of 5 ends
    // exactly after the sign, so nothing more is lost. "a" plus the 4-byte character with limit 3
    // moves back to 1.
    Row const rows[] = {
        { "short line kept whole", "quota exhausted", 1024, "quota exhausted" },
        { "cut inside a 3-byte character", "ab" + euro, 4, "ab" },
        { "cut right after a character", "ab" + euro + "c", 5, "ab" + euro },
        { "cut inside a 4-byte character", "a" + smile, 3, "a" },
        { "invalid bytes shown as U+FFFD", "bad \xFF byte", 1024, "bad \xEF\xBF\xBD byte" },
        { "exactly the limit", std::string(1024, 'x'), 1024, std::string(1024, 'x') },
        { "one byte over", std::string(1025, 'x'), 1024, std::string(1024, 'x') },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh agent for each row, so a line kept by an earlier row cannot make a later one
        // pass.
        AcpAgent agent;
        record_agent_stderr_line(agent, row.line, row.max_bytes);
        EXPECT_EQ(agent.diagnostics.last_stderr_line, row.kept);
    }
}

// One agent is filled step by step, so the order of the statements matters: first no diagnostic at
// all, then only an exit report, then an exit report and a stderr line together.
TEST(SessionRules, ErrorsCarryTheAgentsDiagnostic)
{
    AcpAgent agent;
    // With nothing recorded the message comes back unchanged, without a dangling separator.
    EXPECT_EQ(with_agent_diagnostics("session/new failed", agent), "session/new failed");
    agent.diagnostics.exit_report = "exit code 3";
    EXPECT_EQ(with_agent_diagnostics("x", agent), "x \u2014 the agent said: exit code 3");
    // The exit report stays set here. The next expectation therefore shows that the last stderr
    // line wins over it, and that the two are not joined.
    agent.diagnostics.last_stderr_line = "rate limited";
    EXPECT_EQ(with_agent_diagnostics("x", agent), "x \u2014 the agent said: rate limited");
    // The connection already put the agent's own detail in.
    EXPECT_EQ(
        with_agent_diagnostics("Internal error; agent detail: boom", agent), "Internal error; agent detail: boom");
}

// This comparison is what lets a setting count as confirmed, so it is strict about number types
// and array order but ignores the order of object members.
TEST(SessionRules, JsonEqualityOfConfirmedValues)
{
    struct Row {
        char const* a;
        char const* b;
        bool equal;
    };
    // An integer and a float are different values even when they are numerically equal: "1"
    // against "1.0" is false. Objects must have the same set of members, so an extra "b" on one
    // side is enough to make them differ.
    Row const rows[] = {
        { "1", "1.0", false },
        { "1", "1", true },
        { "-1", "-1", true },
        { "1.5", "1.5", true },
        { "\"a\"", "\"a\"", true },
        { "null", "false", false },
        { "[1,2]", "[1,2]", true },
        { "[1,2]", "[2,1]", false },
        { R"({"a":1,"b":[true]})", R"({"b":[true],"a":1})", true },
        { R"({"a":1})", R"({"a":1,"b":2})", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
        EXPECT_EQ(json_values_equal(parse_json(row.a), parse_json(row.b)), row.equal);
    }
}

// The result is the value the agent reports, not the one requested. The two differ where an
// adapter has its own rule, so a caller that needs the effective value must take the returned one.
TEST(SessionRules, AnOptionIsConfirmedOnlyByWhatTheAgentReports)
{
    // These strings choose the adapter rules. The Kimi rule needs text after the product name: the
    // row with the bare name "Kimi Code CLI" gets no special treatment, and "high" then does not
    // confirm "on".
    std::string const kimi = "Kimi Code CLI 1.2.0";
    std::string const claude = "@agentclientprotocol/claude-agent-acp 0.5.1";
    // Builds an answer with a single select option whose current value is also its only choice.
    // The adapter rows need the category, because the same id and value under the category "other"
    // confirm nothing.
    auto const select = [](char const* id, char const* category, char const* value) {
        return parse_json(std::string(R"({"configOptions":[{"id":")") + id + R"(","category":")" + category
            + R"(","type":"select","currentValue":")" + value + R"(","options":[{"value":")" + value + R"("}]}]})");
    };
    struct Row {
        char const* name;
        std::optional<std::string> agent_info;
        std::string config_id;
        Value requested;
        Value answer;
        // No value means the setting is unconfirmed. A value is what the agent now holds, such as
        // "high" after asking for "on".
        std::optional<Value> confirmed;
    };
    // The row without a requested value guards a subtle case: a missing "value" must not be read
    // as null and then match a reported null. The duplicate id row shows that a later matching
    // entry cannot rescue a first one that differs. For the Claude adapter the "[1m]" ending is
    // left out of the comparison, so "claude-[1m]" is confirmed by "claude-", the shortest name
    // the rows accept.
    std::vector<Row> rows = {
        { "equal value", std::nullopt, "model", parse_json(R"({"value":"a"})"),
            parse_json(R"({"configOptions":[{"id":"model","currentValue":"a"}]})"), Value("a") },
        { "integer against float", std::nullopt, "n", parse_json(R"({"value":1})"),
            parse_json(R"({"configOptions":[{"id":"n","currentValue":1.0}]})"), std::nullopt },
        { "only the first option of the id decides", std::nullopt, "model", parse_json(R"({"value":"a"})"),
            parse_json(R"({"configOptions":[{"id":"model","currentValue":"b"},{"id":"model","currentValue":"a"}]})"),
            std::nullopt },
        { "no configOptions array", std::nullopt, "model", parse_json(R"({"value":"a"})"), parse_json(R"({})"),
            std::nullopt },
        { "value object without value", std::nullopt, "model", parse_json(R"({"type":"x"})"),
            parse_json(R"({"configOptions":[{"id":"model","currentValue":null}]})"), std::nullopt },
        { "Kimi thinking on is high", kimi, "thinking", parse_json(R"({"value":"on"})"),
            select("thinking", "thought_level", "high"), Value("high") },
        { "Kimi without version", std::string("Kimi Code CLI"), "thinking", parse_json(R"({"value":"on"})"),
            select("thinking", "thought_level", "high"), std::nullopt },
        { "Claude one-million model", claude, "model", parse_json(R"({"value":"claude-sonnet-4[1m]"})"),
            select("model", "model", "claude-sonnet-4"), Value("claude-sonnet-4") },
        { "Claude model of exactly seven bytes before the suffix", claude, "model",
            parse_json(R"({"value":"claude-[1m]"})"), select("model", "model", "claude-"), Value("claude-") },
        { "Claude model reported with another category", claude, "model",
            parse_json(R"({"value":"claude-sonnet-4[1m]"})"), select("model", "other", "claude-sonnet-4"),
            std::nullopt },
        { "no adapter, no rule", std::nullopt, "model", parse_json(R"({"value":"claude-sonnet-4[1m]"})"),
            select("model", "model", "claude-sonnet-4"), std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(confirmed_option_value(row.agent_info, row.config_id, row.requested, row.answer), row.confirmed);
    }
}

// The replay order must not depend on how the settings were stored or entered.
TEST(SessionRules, SettingsAreReplayedModeFirstThenModelThenById)
{
    Applied applied;
    applied.mode = "plan";
    // The ids are entered out of order on purpose. A plain sort by id would give A, Z, model,
    // since capitals sort before small letters, so the test fails unless "model" is taken out and
    // placed ahead of the rest.
    applied.options["Z"] = parse_json(R"({"value":"z"})");
    applied.options["model"] = parse_json(R"({"value":"m"})");
    applied.options["A"] = parse_json(R"({"value":"a"})");
    std::vector<std::string> names;
    for (auto const& change : settings_replay_list(applied))
        names.push_back(setting_name(change));
    EXPECT_EQ(names, (std::vector<std::string> { "mode", "model", "A", "Z" }));
}

// The three reads share one Applied, so each step also shows what a later read keeps, replaces or
// clears.
TEST(SessionRules, ANewSessionReadsItsModeAndOptions)
{
    Applied applied;
    SessionConfig config;
    // Of the four entries, "mode" has no current value and 7 is not an object, so both are
    // skipped. "model" occurs twice and the later entry wins, which leaves one option with the
    // value "b".
    config.config_options
        = parse_json(R"([{"id":"model","currentValue":"a"},{"id":"mode"},{"id":"model","currentValue":"b"},7])");
    config.modes = parse_json(R"({"currentModeId":5})");
    read_session_modes_and_options(applied, config);
    // The mode id is the number 5, not a string, so no mode is taken from it.
    EXPECT_FALSE(applied.mode);
    ASSERT_EQ(applied.options.size(), 1u);
    // The option is stored in the shape of a request, {"value":"b"}, the same shape the replay
    // tests use for their settings, and not as the bare current value.
    EXPECT_EQ(applied.options.at("model"), parse_json(R"({"value":"b"})"));

    // Something that is not an array says nothing about the options, so the earlier ones stay. The
    // mode is read independently and is still updated.
    config.config_options = parse_json(R"({"not":"an array"})");
    config.modes = parse_json(R"({"currentModeId":"code"})");
    read_session_modes_and_options(applied, config);
    EXPECT_EQ(applied.mode, "code");
    EXPECT_EQ(applied.options.size(), 1u);
    // An empty array is a real answer: the agent has no options. It replaces the earlier list, so
    // a read does not merge into old options.
    config.config_options = Value::array();
    read_session_modes_and_options(applied, config);
    EXPECT_TRUE(applied.options.empty());
}

TEST(SessionRules, OwnerInstructionsGoToTheSystemPromptOnlyForTheClaudeAdapter)
{
    // The text holds an ideographic space, so trimming has to know Unicode white space and not
    // just ASCII. What is blank after trimming gives no instructions at all, not a heading with
    // nothing below it.
    EXPECT_EQ(owner_instructions_text(std::string(" \u3000\n")), std::nullopt);
    EXPECT_EQ(owner_instructions_text(std::string("  be brief\t")), "[Instructions from your owner]\nbe brief");
    AcpAgent agent;
    agent.launch.adapter = "@agentclientprotocol/claude-agent-acp 0.5.1";
    // Exactly one of the two results is set. Setting both would give the agent the same
    // instructions twice, setting neither would lose them.
    auto [briefing, system_prompt] = place_owner_instructions(agent, std::string("text"));
    EXPECT_FALSE(briefing);
    EXPECT_EQ(system_prompt, "text");
    agent.launch.adapter = "codex-acp 0.3.0";
    // std::tie assigns the new pair to the variables bound above, so the system prompt from the
    // first call must be cleared by this one for the last expectation to hold.
    std::tie(briefing, system_prompt) = place_owner_instructions(agent, std::string("text"));
    EXPECT_EQ(briefing, "text");
    EXPECT_FALSE(system_prompt);
}

// An opener and a close can both try to settle the same opening. The return value tells each
// whether its outcome was the one that counted, so the loser knows that it still has to clean up.
TEST(SessionRules, OnlyTheFirstOutcomeOfAnOpeningCounts)
{
    AgentSession session;
    // Subscribed before anything is published, so that the first outcome shows up as a change for
    // this waiter.
    auto waiter = session.subscribe();
    auto opened = std::make_shared<OpenedSession>();
    EXPECT_TRUE(publish_opening_outcome(session, opened));
    EXPECT_FALSE(publish_opening_outcome(session, std::string("session closed while it was opening")));
    EXPECT_TRUE(waiter.has_changed());
    // The refused error has not overwritten the first outcome: the session published first is
    // still the one handed out.
    EXPECT_EQ(session_record_arc(session), opened);
}

TEST(SessionRules, ConversationsThatAreNeverRetained)
{
    // The colon is part of the prefix that excludes a conversation. "request:" is excluded even
    // with nothing after it, while "request" and "requests-42" do not contain the prefix and are
    // retained.
    EXPECT_FALSE(is_retained_conversation("zarn-edge:config-probe"));
    EXPECT_FALSE(is_retained_conversation("request:"));
    EXPECT_FALSE(is_retained_conversation("request:42"));
    EXPECT_TRUE(is_retained_conversation("request"));
    EXPECT_TRUE(is_retained_conversation("requests-42"));
    EXPECT_TRUE(is_retained_conversation("conv-1"));
}

// Adding a very long wait to a time point would overflow a signed count, which is undefined
// behaviour in C++ and in practice could give a deadline in the past, so that the wait ends at
// once. Such a deadline is held at the clock's last time point.
TEST(SessionRules, DeadlinesSaturateAtTheClocksEnd)
{
    using std::chrono::steady_clock;
    auto const now = steady_clock::now();
    EXPECT_EQ(saturating_deadline(now, std::chrono::milliseconds(1500)), now + std::chrono::milliseconds(1500));
    EXPECT_EQ(saturating_deadline(now, std::chrono::milliseconds::max()), steady_clock::time_point::max());
    // A host's u64 seconds that do not fit: as good as never.
    auto const huge = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(INT64_MAX / 1000));
    // INT64_MAX / 1000 seconds still fits into 64-bit milliseconds, so the conversion above is
    // sound. The overflow would come only on the way to the clock's finer unit.
    EXPECT_EQ(saturating_deadline(now, huge), steady_clock::time_point::max());
    // The start may already be at the end of the clock, for instance when one deadline is computed
    // from another. Adding even a millisecond must leave it there.
    EXPECT_EQ(saturating_deadline(steady_clock::time_point::max(), std::chrono::milliseconds(1)),
        steady_clock::time_point::max());
}

// No prompt block is lost or reordered: the text either joins a leading text block or becomes a
// new block ahead of the others.
TEST(SessionRules, TextIsPrependedToTheFirstTextBlockOrInFront)
{
    std::vector<ContentBlock> text_first { ContentBlock(TextContent { .text = "do it" }) };
    // Each call puts its text in front of what is there, so the calls run in the reverse of the
    // reading order: the continuation is prepended last and is read first.
    prepend_to_prompt(text_first, "briefing");
    prepend_to_prompt(text_first, "continuation");
    ASSERT_EQ(text_first.size(), 1u);
    EXPECT_EQ(std::get<TextContent>(text_first[0]).text, "continuation\n\n---\n\nbriefing\n\n---\n\ndo it");

    std::vector<ContentBlock> image_first { ContentBlock(ImageContent { .data = "AA==", .mime_type = "image/png" }) };
    prepend_to_prompt(image_first, "briefing");
    // An image cannot take the text, so a text block is added before it and the count grows from
    // one to two. With nothing to join, no "---" separator is written.
    ASSERT_EQ(image_first.size(), 2u);
    EXPECT_EQ(std::get<TextContent>(image_first[0]).text, "briefing");
}

// Agent updates are foreign input, so each row with an unexpected shape must give no text and must
// not throw.
TEST(SessionRules, OnlyAgentMessageChunksCarryText)
{
    struct Row {
        char const* update;
        std::optional<std::string> text;
    };
    // After the first, each row breaks one condition: the update is a thought, the content is an
    // image, the text is not a string, or the whole update is not an object.
    Row const rows[] = {
        { R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})", "hi" },
        { R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hm"}})", std::nullopt },
        { R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AA=="}})", std::nullopt },
        { R"({"sessionUpdate":"agent_message_chunk","content":{"text":5}})", std::nullopt },
        { R"("agent_message_chunk")", std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.update);
        EXPECT_EQ(agent_message_chunk_text(parse_json(row.update)), row.text);
    }
}

TEST(PermissionPolicy, ThePolicyPicksAnOptionOfItsKind)
{
    // The "always" options stand before the "once" options, so taking the first option of the
    // right direction would fail. The narrower, one-time answer is preferred whatever the order in
    // the list.
    auto const options
        = parse_json(R"([{"optionId":"always","kind":"allow_always"},{"optionId":"once","kind":"allow_once"},
        {"optionId":"never","kind":"reject_always"},{"optionId":"not now","kind":"reject_once"}])");
    EXPECT_EQ(policy_option(AgentPermissionPolicy::Allow, options), "once");
    EXPECT_EQ(policy_option(AgentPermissionPolicy::Deny, options), "not now");
    // When the policy itself has to answer, Ask gives the same answer as Deny, so a question
    // nobody decided does not grant anything.
    EXPECT_EQ(policy_option(AgentPermissionPolicy::Ask, options), "not now");
    // The lasting refusal is the fallback when no one-time refusal is offered. Refusing for good
    // is still a refusal, whereas picking an allowing option would reverse the policy.
    EXPECT_EQ(
        policy_option(AgentPermissionPolicy::Deny, parse_json(R"([{"optionId":"never","kind":"reject_always"}])")),
        "never");
    // Nothing of the kind: the outcome "cancelled".
    EXPECT_EQ(policy_option(AgentPermissionPolicy::Deny, parse_json(R"([{"optionId":"ok","kind":"allow_once"}])")),
        std::nullopt);
    EXPECT_EQ(policy_option(AgentPermissionPolicy::Allow, parse_json(R"({"not":"a list"})")), std::nullopt);
}

// The plan depends only on the agent's counters, the given time and the given random bits, so each
// wait can be checked exactly and without sleeping.
TEST(SessionRules, AStaleAgentsRestartIsPlannedWithABoundedBackoff)
{
    using std::chrono::steady_clock;
    auto const start = steady_clock::now();
    struct Row {
        char const* name;
        std::uint32_t restart_attempt;
        std::chrono::seconds since_start;
        std::uint64_t random_bits;
        std::string reason;
        std::string status;
        std::optional<std::chrono::milliseconds> wait;
    };
    // The waits double from 2000 ms: the third failure gives 2000 * 2 * 2 = 8000. Jitter adds the
    // random bits modulo a quarter of the wait plus one, here 2001, so 2000 adds 2000 but 2001
    // adds 0. The late failure counts as the first again: 2000 + 499 = 2499. The fifth quick
    // failure gets no plan, and its reason, which already names the generation, is not given the
    // marker a second time.
    Row const rows[] = {
        { "third quick failure", 2, std::chrono::seconds(10), 0, "stuck",
            "stuck [ACP generation 7]; restart scheduled after failure 3/5", std::chrono::milliseconds(8000) },
        { "jitter is at most a quarter", 2, std::chrono::seconds(10), 2000, "stuck",
            "stuck [ACP generation 7]; restart scheduled after failure 3/5", std::chrono::milliseconds(10000) },
        { "jitter wraps within the quarter", 2, std::chrono::seconds(10), 2001, "stuck",
            "stuck [ACP generation 7]; restart scheduled after failure 3/5", std::chrono::milliseconds(8000) },
        { "late failure starts over", 2, std::chrono::seconds(121), 499, "stuck",
            "stuck [ACP generation 7]; restart scheduled after failure 1/5", std::chrono::milliseconds(2499) },
        { "fifth quick failure stops", 4, std::chrono::seconds(5), 0, "stuck [ACP generation 7]",
            "stuck [ACP generation 7]; automatic restart stopped; correct the configuration or disable/enable the agent",
            std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        AcpAgent agent;
        agent.generation = 7;
        agent.started_at = start;
        agent.restart_attempt = row.restart_attempt;
        auto const now = start + row.since_start;
        auto const decision = plan_agent_restart(agent, row.reason, now, row.random_bits, AgentSessionTimings {});
        EXPECT_EQ(decision.status_text, row.status);
        // An assertion and not an expectation, because the plan is dereferenced below when the row
        // has a wait.
        ASSERT_EQ(decision.plan.has_value(), row.wait.has_value());
        if (row.wait) {
            EXPECT_EQ(decision.plan->restart_at - now, *row.wait);
        }
    }
    // A start in the future counts as no time elapsed.
    AcpAgent future;
    future.started_at = start + std::chrono::hours(1);
    // The attempt starts at 0 and goes to 1. The subtraction must not yield a negative or wrapped
    // time that would be taken for a long run.
    EXPECT_EQ(plan_agent_restart(future, "x", start, 0, AgentSessionTimings {}).plan->restart_attempt, 1u);
}

// A replay rebuilds the turn's output from the stored status alone, without running the turn
// again, so every gap in the status needs a defined result.
TEST(SessionRules, AReplayedAdmissionYieldsWhatItsStatusTells)
{
    struct Row {
        std::string status;
        std::string outcome;
        std::string session_usage;
    };
    std::string const epoch = "0123456789abcdef0123456789abcdef";
    // A finished turn without a stop reason counts as "end_turn". An error reason wins over a stop
    // reason that is also present. A session id of the wrong type becomes empty, hence the two
    // spaces in "completed  end_turn". A null usage is kept as a usage and differs from a missing
    // one. A state that is unknown, missing or not a string is treated as expired, so it is not
    // mistaken for a turn that can still finish.
    Row const rows[] = {
        { R"({"state":"finished","stop_reason":"end_turn","session_id":"s1"})", "completed s1 end_turn no usage",
            "none" },
        // The session usage members of the status, as the journal projects them; a member of the
        // wrong type leaves the outcome without one.
        { R"({"usage_protocol":1,"session_id":"s1","session_epoch":")" + epoch
                + R"(","model":"m","state":"finished","stop_reason":"end_turn"})",
            "completed s1 end_turn no usage", "s1 m" },
        { R"({"session_id":"s1","session_epoch":")" + epoch + R"(","model":5,"state":"finished"})",
            "completed s1 end_turn no usage", "none" },
        { R"({"state":"finished","session_id":5})", "completed  end_turn no usage", "none" },
        { R"({"state":"finished","usage":null})", "completed  end_turn usage null", "none" },
        { R"({"state":"finished","stop_reason":"end_turn","error_reason":"acp_turn_interrupted: x"})",
            "failed acp_turn_interrupted: x", "none" },
        { R"({"state":"running"})", "failed acp_turn_in_progress: this admission is already owned", "none" },
        { R"({"state":"queued"})", "failed acp_turn_in_progress: this admission is already owned", "none" },
        { R"({"state":"acknowledged"})", "failed acp_result_acknowledged: result is already held by the backend",
            "none" },
        { R"({"state":"expired"})", "failed acp_result_expired: retained payload expired", "none" },
        { R"({"state":5})", "failed acp_result_expired: retained payload expired", "none" },
        { R"({})", "failed acp_result_expired: retained payload expired", "none" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.status);
        auto const output = replayed_turn_output(parse_json(row.status));
        std::string described;
        // Both kinds of outcome are flattened into one line of text, so that the table can hold
        // them side by side and a mismatch is readable in the test output.
        if (auto const* failure = std::get_if<TurnFailure>(&output.outcome)) {
            described = "failed " + failure->error;
        } else {
            auto const& completed = std::get<TurnCompleted>(output.outcome);
            described = "completed " + completed.session_id + " " + completed.stop_reason + " "
                + (completed.usage ? "usage " + common::json::write(*completed.usage) : std::string("no usage"));
        }
        EXPECT_EQ(described, row.outcome);
        std::string session_usage = "none";
        if (auto const* completed = std::get_if<TurnCompleted>(&output.outcome); completed && completed->session_usage)
            session_usage = completed->session_usage->session_id + " " + completed->session_usage->model.value_or("-");
        EXPECT_EQ(session_usage, row.session_usage);
        // The status comes along for failures as well as completions, marked as replayed so that a
        // receiver can tell it from a first run.
        ASSERT_TRUE(output.status);
        EXPECT_EQ((*output.status)["replayed"], Value(true));
    }
    // "replayed" already present keeps its place.
    auto const output = replayed_turn_output(parse_json(R"({"replayed":false,"state":"running"})"));
    // Compared as written text, because JSON equality ignores the order of members and would not
    // notice if "replayed" had moved to the end. The old value false is overwritten.
    EXPECT_EQ(common::json::write(*output.status), R"({"replayed":true,"state":"running"})");
}

}
}
