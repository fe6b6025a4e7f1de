// What the journal accepts, a restart must read back: values a peer nests as deep as its frame
// allowed are refused where they would be recorded, a continuation's checkpoint keeps the
// checkpoint rules, and generated sequences of operations (hostile values among them) always leave
// a snapshot that the next open, and the open after that one's rewrite, accept.
#include "edge-core/acp/record/turn_journal.h"

#include "common/json/json_reader.h"
#include "common/json/json_writer.h"
#include "edge-core/acp/proto/acp_usage.h"
#include "edge-core/acp/record/session_context.h"
#include "edge-core/acp/record/turn_outcome.h"
#include "edge-core/acp/record/turn_replay.h"
#include "edge-core/tests/acp_journal_test_support.h"

#include <fmt/format.h>

#include <random>

namespace zarn::edge::acp::test {
namespace {

using common::json::Value;
using zarn::test::read_file;
using zarn::test::write_file;
using namespace std::chrono_literals;

// `levels` objects inside one another: {"d":{"d":…{}}}.
Value nested(std::size_t levels)
{
    // One level is the innermost {} itself, so the loop wraps levels - 1 times: nested(3) gives
    // {"d":{"d":{}}}. Asking for 0 also gives {}, the same as 1.
    Value value = Value::object();
    for (std::size_t i = 1; i < levels; ++i) {
        Value outer = Value::object();
        outer["d"] = std::move(value);
        value = std::move(outer);
    }
    return value;
}

// Shared base of the tests below. A case records something, drops its recorder, calls reopen() and
// compares what the new journal read from disk with what was held before.
class JournalReopen : public JournalFixture {
protected:
    // Lets go of the journal as an exiting process would, then opens the folder with a new registry.
    std::expected<std::shared_ptr<TurnJournal>, std::string> reopen()
    {
        // Only the member is let go here. A recorder, or a journal still held in a caller's local
        // result, has to be dropped by the caller first, or the old journal stays alive beside the
        // new one.
        journal.reset();
        registry = std::make_unique<JournalRegistry>(options());
        return registry->open(folder);
    }

    // Tests move the result of reopen() in here, so that the next reopen() can release it.
    std::shared_ptr<TurnJournal> journal;
};

// The agent's answer to session/prompt, as deep as the frame reader lets it be: the frame, its
// result and the usage take three levels, so "_meta" may take 124 more.
TEST_F(JournalReopen, AUsageNestedAsDeepAsItsFrameAllowedEndsOnlyItsTurnWithAnError)
{
    // The whole text is compared, so a change to the wording or to the bound of 124 has to be made
    // here too.
    std::string const too_deep = "acp_result_too_deep: terminal metadata nests more than 124 levels";
    struct Case {
        char const* what;
        std::size_t meta_levels;
        bool is_kept;
    };
    // The usage object is one level and the terminal metadata around it another. With 122 levels
    // of "_meta" that makes 1 + 1 + 122 = 124, which is kept; 123 makes 125, which is not.
    Case const cases[] = {
        // The terminal metadata, its usage and 122 levels of "_meta": 124, all the snapshot leaves it.
        { "usage of 123 levels", 122, true },
        { "usage of 124 levels", 123, false },
        { "usage at the frame's limit", 124, false },
    };
    journal = open();
    ASSERT_TRUE(journal);
    int turn = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // The answer is built as text and parsed, not assembled as a Value, so that each case also
        // proves the reader lets such a depth in. Without that the refusal further on could never
        // come up from a real frame.
        std::string const frame
            = R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"end_turn","usage":{"totalTokens":3,"inputTokens":2,"outputTokens":1,"_meta":)"
            + common::json::write(nested(c.meta_levels)) + "}}}";
        auto parsed = common::json::parse(frame);
        ASSERT_TRUE(parsed) << parsed.error().to_string();
        auto response = acp_prompt_response_from_json((*parsed)["result"]);
        ASSERT_TRUE(response && response->usage);

        // Each case admits a turn id of its own (t1, t2, t3), so the entry it records is the last
        // one in the snapshot and entries.back() finds it.
        auto recorder = admit(journal, admission(fmt::format("t{}", ++turn)));
        ASSERT_TRUE(recorder);
        auto status = record_turn_outcome(*recorder,
            TurnCompleted {
                .session_id = "s1", .stop_reason = "end_turn", .usage = acp_usage_to_json(*response->usage) });
        ASSERT_TRUE(status);
        // The turn counts as finished even when its usage is refused; the refusal shows in the
        // terminal metadata, not as a failure to record.
        EXPECT_EQ((*status)["state"], "finished");
        if (c.is_kept) {
            EXPECT_EQ((*status)["stop_reason"], "end_turn");
            EXPECT_EQ((*status)["usage"]["_meta"], nested(c.meta_levels));
        } else {
            // A refused usage takes the stop reason with it: the error replaces the completed
            // outcome as a whole instead of leaving it with one field missing.
            EXPECT_EQ((*status)["error_reason"], too_deep);
            EXPECT_FALSE(status->contains("usage"));
            EXPECT_FALSE(status->contains("stop_reason"));
        }
        // This is a copy, taken while the first journal is still open, because reopen() replaces
        // that journal before the comparison.
        auto const terminal = *journal->snapshot().entries.back()->terminal;

        recorder.reset();
        auto reopened = reopen();
        ASSERT_TRUE(reopened) << reopened.error();
        journal = std::move(*reopened);
        EXPECT_EQ(*journal->snapshot().entries.back()->terminal, terminal);
    }
}

// A session record is an entry's member too; its usage update may carry "_meta" from the agent.
TEST_F(JournalReopen, ASessionRecordTooDeepToReadBackIsNotKept)
{
    // Builds a record that is valid except, perhaps, for its depth, so that "_meta" alone decides
    // between the cases. The deepest path is record, report, update, "_meta": 3 + 121 = 124 is
    // kept and 3 + 122 = 125 is not.
    auto usage_with_meta = [](std::size_t levels) {
        Value update = Value::parse(R"({"sessionUpdate":"usage_update","used":1,"size":2})");
        update["_meta"] = nested(levels);
        return SessionUsage { .session_id = "s1",
            .session_epoch = hex32,
            .usage_report = UsageReport { .report_id = hex32,
                .observed_at_ms = 5,
                .source = "session/update",
                .scope = "session",
                .update = std::move(update) } };
    };
    struct Case {
        char const* what;
        std::size_t meta_levels;
        bool is_kept;
    };
    // The record, its report and the update take three of the 124 levels a member may have.
    Case const cases[] = {
        { "record of 124 levels", 121, true },
        { "record of 125 levels", 122, false },
    };
    journal = open();
    ASSERT_TRUE(journal);
    int turn = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        SessionUsage const usage = usage_with_meta(c.meta_levels);
        // The predicate is checked apart from the recording below, so a failure tells whether the
        // rule itself or its use by the recording is wrong.
        EXPECT_EQ(session_usage_is_valid(usage), c.is_kept);
        auto recorder = admit(journal, admission(fmt::format("t{}", ++turn)));
        ASSERT_TRUE(recorder);
        // Recording succeeds in both cases. A record that is too deep is left out of the entry,
        // and the turn still ends normally with its terminal metadata, as the last check shows.
        ASSERT_TRUE(record_turn_outcome(
            *recorder, TurnCompleted { .session_id = "s1", .stop_reason = "end_turn", .session_usage = usage }));
        recorder.reset();
        auto reopened = reopen();
        ASSERT_TRUE(reopened) << reopened.error();
        journal = std::move(*reopened);
        auto const& entry = *journal->snapshot().entries.back();
        EXPECT_EQ(entry.session.has_value(), c.is_kept);
        if (c.is_kept)
            EXPECT_EQ(*entry.session, usage);
        else
            EXPECT_EQ((*entry.terminal)["session_id"], "s1");
    }
}

// The agent's "configOptions" and the cloud's MCP server metadata reach the dossier whole.
TEST_F(JournalReopen, ADossierTooDeepToReadBackIsRefusedAndTheContextKept)
{
    std::string const refused = "acp_session_context_encode: the dossier nests more than 124 levels";
    struct Case {
        char const* what;
        // Puts one deep value into an otherwise plain dossier, so a refusal can only come from
        // that value.
        std::function<void(Dossier&)> deepen;
        bool is_retained;
    };
    // The inner function captures the level count by value, as it runs later, from the case table,
    // when this call has long returned.
    auto config_options = [](std::size_t levels) {
        return [levels](Dossier& dossier) { dossier.config.config_options = nested(levels); };
    };
    auto server_meta = [](std::size_t levels) {
        return [levels](Dossier& dossier) {
            dossier.opened.mcp_servers.push_back(
                McpServerStdio { .name = "files", .command = "/bin/true", .meta = nested(levels) });
        };
    };
    // 3 + 122 = 125, one level too many, although the same 122 levels fit as "config_options",
    // where only two levels lie above the value.
    auto applied_option = [](std::size_t levels) {
        return [levels](Dossier& dossier) { dossier.applied.options["model"] = nested(levels); };
    };
    // Levels the dossier itself takes above the value: 2 for "config_options", 4 for a server's
    // "_meta" (opened, the list, the server), 3 for an option.
    Case const cases[] = {
        { "configOptions of 122 levels", config_options(122), true },
        { "configOptions of 123 levels", config_options(123), false },
        { "configOptions at the frame's limit", config_options(125), false },
        { "server _meta of 120 levels", server_meta(120), true },
        { "server _meta of 121 levels", server_meta(121), false },
        { "applied option of 122 levels", applied_option(122), false },
    };
    journal = open();
    ASSERT_TRUE(journal);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // The plain dossier is retained first under the same conversation name, so that a refused
        // deep one has something to leave untouched. The case's name serves as the conversation,
        // which keeps the cases apart in one journal.
        Dossier const plain { .id = "s1", .process_id = 7, .opened = { .cwd = "/work" } };
        ASSERT_TRUE(retain_session_context(*journal, "agent", hex64, c.what, plain));
        Dossier deep = plain;
        c.deepen(deep);
        auto retained = retain_session_context(*journal, "agent", hex64, c.what, deep);
        if (c.is_retained)
            EXPECT_TRUE(retained) << retained.error();
        else
            EXPECT_EQ(retained.error(), refused);

        auto reopened = reopen();
        ASSERT_TRUE(reopened) << reopened.error();
        journal = std::move(*reopened);
        // Loading after the restart shows which dossier the snapshot holds: the deep one where it
        // was accepted, otherwise the plain one from before the refusal.
        auto loaded = load_session_dossier(*journal, "agent", hex64, std::nullopt, c.what, false);
        ASSERT_TRUE(loaded && *loaded);
        auto const expected = dossier_to_json(c.is_retained ? deep : plain);
        EXPECT_EQ(dossier_to_json(**loaded), expected);
    }
}

// An interruption's checkpoint is read from the snapshot as any JSON value; a continuation that
// copied a broken one into its entry made every later open refuse the snapshot.
TEST_F(JournalReopen, AContinuationRefusesACheckpointOutsideTheCheckpointRules)
{
    // Builds "c00":{} to "c32":{} with commas between them. Each call is valid by itself, so only
    // their number can cause the refusal.
    std::string calls_33;
    for (int i = 0; i < 33; ++i)
        calls_33 += fmt::format(R"({}"c{:02}":{{}})", i == 0 ? "" : ",", i);
    struct Case {
        char const* what;
        std::string calls;
        std::string expected;
    };
    std::string const malformed = "acp_continuation_invalid: malformed tool checkpoint";
    // Each malformed case breaks one rule and keeps the others. The last one holds a string of
    // 32,800 bytes, already 32 more than 32 KiB (32,768) before the JSON around it is counted. The
    // accepted case lists "b" before "a", so sorted names are not required.
    Case const cases[] = {
        { "two calls", R"("b":{"n":1},"a":{})", "admitted" },
        { "33 calls", calls_33, malformed },
        { "a call that is no object", R"("c":1)", malformed },
        { "an empty call name", R"("":{})", malformed },
        { "a call name of 290 bytes", "\"" + std::string(290, 'n') + "\":{}", malformed },
        { "over 32 KiB", R"("c":{"x":")" + std::string(32'800, 'x') + R"("})", malformed },
    };
    // Turn, result, generation and binding equal those of the interruption written below, so the
    // continuation itself matches and only the checkpoint's calls can make the admission fail.
    Value const continuation = Value::parse(
        R"({"turn_id":"t0","result_id":")" + hex32 + R"(","generation":1,"binding":")" + hex64 + R"("})");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own folder, as its snapshot is written by hand before any journal
        // opens there. reopen() reads the fixture's folder member, so setting that is enough.
        folder = temp.path() / c.what;
        std::filesystem::create_directories(folder);
        // An explicit session key makes it the binding key the continuation names.
        std::string const context = R"({"agent":"agent","conversation":"conv","binding":")" + hex64
            + R"(","dossier":{"id":"s1"},"interruption":{"original_prompt":"p","turn_id":"t0","result_id":")" + hex32
            + R"(","generation":1,"tool_checkpoint":{"observed":true,"truncated":false,"calls":{)" + c.calls
            + R"(}}},"touched_ms":1,"session":")" + hex64 + R"("})";
        write_file(folder / "state.json", state_with("", context));
        auto opened = reopen();
        // The open has to succeed even with a broken checkpoint in the interruption; refusing it
        // is left to the admission that would copy it into an entry.
        ASSERT_TRUE(opened) << opened.error();
        journal = std::move(*opened);

        TurnAdmission resume = admission("t1");
        resume.continuation = continuation;
        auto admitted = admit_turn(journal, resume);
        EXPECT_EQ(admitted ? std::string("admitted") : admitted.error(), c.expected);
        // An accepted admission may hold a recorder for this journal. Overwriting the result
        // destroys that recorder, which reopen() could not do itself.
        admitted = std::unexpected(std::string("dropped"));
        // Opens what the admission left on disk. After a refusal this shows that no part of the
        // broken checkpoint got into an entry.
        auto reopened = reopen();
        ASSERT_TRUE(reopened) << reopened.error();
    }
}

// An unfinished turn's checkpoint moves one level down into its conversation's interruption when a
// restart records it as uncertain; one that would then be too deep is refused, never rewritten.
TEST_F(JournalReopen, AnEntryWhoseCheckpointCouldNotBeCarriedIntoAnInterruptionIsRefused)
{
    Context context { .agent = "a", .conversation = "c", .binding = hex64, .dossier = Value::parse(R"({"id":"s1"})") };
    // The entry names its context by this key, so the key is computed by the same function the
    // journal offers and not written out. With another key the restart would not find the
    // conversation that is to take the interruption.
    std::string const key = context_binding_key(context);
    std::string const context_text
        = R"({"agent":"a","conversation":"c","binding":")" + hex64 + R"(","dossier":{"id":"s1"},"touched_ms":3})";
    // Writes a started turn whose single call is `levels` deep. As a member of the entry, "tools"
    // has 1 + 1 + levels levels: itself, "calls" and the call. In an interruption one more lies
    // around it, so 122 gives 124 in the entry but 125 once carried over.
    auto snapshot_with_call = [&](std::size_t levels) {
        std::string const tools = R"(,"tools":{"observed":true,"truncated":false,"calls":{"c":)"
            + common::json::write(nested(levels)) + "}}";
        return state_with(
            entry_text("t", hex32, R"(,"started":6,"session_binding":")" + key + "\"" + tools), context_text);
    };
    std::filesystem::create_directories(folder);
    // In the entry a call may take 122 levels; in the interruption 121.
    std::string const too_deep = snapshot_with_call(122);
    write_file(folder / "state.json", too_deep);
    auto refused = reopen();
    EXPECT_EQ(refused ? std::string("opened") : refused.error(), "acp_journal_corrupt: invalid retained record");
    // The file must be the same byte for byte: a refused open may not replace the snapshot with a
    // version that lacks the entry.
    EXPECT_EQ(read_file(folder / "state.json"), too_deep);

    write_file(folder / "state.json", snapshot_with_call(121));
    auto opened = reopen();
    ASSERT_TRUE(opened) << opened.error();
    // Shows that the open did carry the checkpoint over. Without this check the case could pass
    // just because the entry was left where it was.
    EXPECT_TRUE(opened.value()->snapshot().contexts[0]->interruption);
    // This local result still holds the journal, and reopen() resets only the member, so it has to
    // be emptied before the folder is opened again.
    opened = std::unexpected(std::string("dropped"));
    // The first open rewrote the entry into an interruption; this one reads that rewritten form,
    // where the 121 levels of the call reach the bound exactly: 3 + 121 = 124.
    auto again = reopen();
    EXPECT_TRUE(again) << again.error();
}

// ---- Generated sequences.

// Small counts, so that compaction, capacity refusals and eviction come up within a few steps;
// the depth and size bounds keep their real values.
JournalLimits small_limits()
{
    // The generated names give 2 agents x 2 conversations = 4 pairs against 3 contexts, and with 6
    // turn ids 24 turns against 6 entries, so the bounds are reached early. Raising a limit means
    // widening the names in id() and admit() as well.
    JournalLimits limits;
    limits.max_entries = 6;
    limits.max_unreleased_entries = 4;
    limits.max_contexts = 3;
    limits.max_context_bytes = 8'000;
    return limits;
}

// Drives one journal with operations drawn from a seeded generator and, after every operation
// that changed the snapshot, opens a copy of the folder as a restart after a crash at that moment
// would, twice. At the end it lets go of everything and reopens the folder itself.
class SequenceRun {
public:
    // The clock is shared with the caller and with each journal opened here, so a restart sees the
    // same time as the journal it follows.
    SequenceRun(std::uint64_t seed, std::filesystem::path folder, std::shared_ptr<common::ManualClock> clock)
        : random_(seed)
        , folder_(std::move(folder))
        , clock_(std::move(clock))
    {
    }

    // Empty when every restart opened; otherwise what failed, with the operations that led to it.
    std::string run(std::size_t steps)
    {
        // The registry is a temporary that is gone when this statement ends; the journal goes on
        // working without it for the whole run.
        auto opened = fresh_registry()->open(folder_);
        if (!opened)
            return "first open: " + opened.error();
        journal_ = std::move(*opened);
        for (std::size_t step = 0; step < steps; ++step) {
            // The file's bytes decide whether a step changed anything. A step that leaves them
            // alone, such as a refused operation, needs no restart, since that state was already
            // opened after the step that wrote it.
            std::string const before = read_state();
            perform_one();
            // A journal that reports a failure ends the run at once, before the comparison, so the
            // log stops at the operation that caused it.
            if (auto failure = journal_->snapshot().failure)
                return failed("the journal failed: " + *failure);
            std::string const after = read_state();
            if (after != before) {
                if (auto reopened = open_crash_copy(); !reopened.empty())
                    return failed(reopened);
            }
        }
        // Recorders go before the journal they were admitted to, so that nothing in this run still
        // holds the folder when it is opened again.
        recorders_.clear();
        journal_.reset();
        // The second round reads what the first one left, as an open may itself rewrite the
        // snapshot.
        for (int round = 0; round < 2; ++round) {
            auto reopened = fresh_registry()->open(folder_);
            if (!reopened)
                return failed("reopen: " + reopened.error());
        }
        return "";
    }

private:
    std::unique_ptr<JournalRegistry> fresh_registry() const
    {
        JournalOptions options { .clock = clock_, .limits = small_limits(), .lock = {}, .write_faults = {} };
        // No waiting for a lock: if something still held the folder, the open would report it
        // straight away instead of stalling the test.
        options.lock.wait_limit = 0ms;
        return std::make_unique<JournalRegistry>(options);
    }

    std::string read_state() const
    {
        // Before the first write there is no file, which counts as an empty state, so the first
        // write shows up as a change.
        return std::filesystem::exists(folder_ / "state.json") ? read_file(folder_ / "state.json") : "";
    }

    std::string failed(std::string const& what) const
    {
        std::string text = what + "\nafter:";
        for (auto const& line : log_)
            text += "\n  " + line;
        return text;
    }

    // The copy lies beside the journal's folder, so it can be opened while the running journal
    // keeps its own.
    std::string open_crash_copy()
    {
        auto const copy = folder_.parent_path() / "crash-copy";
        // Removes what the previous copy's restarts wrote; copy_file also refuses to overwrite a
        // file that exists.
        std::filesystem::remove_all(copy);
        std::filesystem::create_directories(copy);
        for (char const* name : { "state.json", "journal.lock" })
            std::filesystem::copy_file(folder_ / name, copy / name);
        // Round 1 opens the state as the crash left it, round 2 what round 1 made of it, for
        // example after unfinished turns were turned into interruptions.
        for (int round = 0; round < 2; ++round) {
            auto reopened = fresh_registry()->open(copy);
            if (!reopened)
                return fmt::format("restart {} of a copy: {}", round + 1, reopened.error());
        }
        return "";
    }

    // Gives 0 to bound - 1. The bound may not be 0, as 0 - 1 wraps round to the largest value, so
    // callers check that a list has elements before they draw from it.
    std::size_t below(std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_); }
    bool chance(double probability) { return std::bernoulli_distribution(probability)(random_); }
    // The result refers into `choices`. With a braced list that vector lives only until the end of
    // the calling expression, so the caller has to copy the value there and then. Such a list also
    // needs the type spelled out, as it cannot be deduced.
    template <typename T>
    T const& pick(std::vector<T> const& choices)
    {
        return choices[below(choices.size())];
    }
    std::uint64_t now() const { return static_cast<std::uint64_t>(clock_->now_unix_ms()); }

    std::string id(char const* stem)
    {
        // Odd names are kept rare so that most operations get past the name checks; otherwise two
        // values per stem make separate operations meet on the same conversation.
        if (chance(0.03))
            return pick<std::string>({ "", std::string(257, 'x'), std::string(256, 'y') });
        return fmt::format("{}{}", stem, below(2));
    }

    std::string text()
    {
        // The short hostile string mixes a quote, a backslash, control bytes and UTF-8 of two,
        // three and four bytes. The 40,000 quotes double to 80,000 bytes once escaped in JSON. The
        // last string has 3 + 65,534 = 65,537 bytes, so keeping just the last 65,536 would cut
        // through its first character.
        return pick<std::string>({ "hello", "", "q\"\\\n\x01 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
            std::string(70'000, 'w'), std::string(40'000, '"'), "\xE2\x82\xAC" + std::string(65'534, 'z') });
    }

    // Draws a depth from around - 3 to around + 3, so 121 gives 118 to 124 and both sides of a
    // bound come up. `around` must be at least 3 or the subtraction wraps; callers pass 120 or
    // more.
    Value deep_or_plain(std::size_t around)
    {
        if (chance(0.4))
            return Value::parse(R"({"n":1,"list":[1,"two",null]})");
        return nested(around - 3 + below(7));
    }

    // The usual binding is listed twice, which makes it half of the draws, so that retaining and
    // loading often agree on it.
    std::string binding() { return pick<std::string>({ hex64, hex64, std::string(64, 'f'), "not-hex" }); }

    void admit()
    {
        TurnAdmission request { .agent = id("a"),
            .conversation = id("c"),
            .turn = fmt::format("t{}", below(6)),
            .prompt = chance(0.9) ? "prompt" : text(),
            .generation = pick<std::uint64_t>({ 1, 1, 1, 2, 2, 2, 0, UINT64_MAX }) };
        if (chance(0.2))
            request.content_digest = "digest";
        // Two draws in eight give no issue time, one gives 0, one goes back 0 to 7 whole days
        // (86,400,000 ms each), one lies up to 400 seconds ahead, and the remaining three fall
        // within the last second, so that enough admissions are recent.
        switch (below(8)) {
        case 0:
        case 1:
            break;
        case 2:
            request.issued_at_ms = 0;
            break;
        case 3:
            request.issued_at_ms = now() - below(8) * 86'400'000;
            break;
        case 4:
            request.issued_at_ms = now() + below(400'000);
            break;
        default:
            request.issued_at_ms = now() - below(1'000);
        }
        // Continuations come from statuses that record() received earlier, so they are ones the
        // journal issued. Two draws in five leave it intact; the others spoil the generation, add
        // an unknown member or shorten the binding by one digit.
        if (!continuations_.empty() && chance(0.4)) {
            Value continuation = pick(continuations_);
            switch (below(5)) {
            case 0:
                continuation["generation"] = 0;
                break;
            case 1:
                continuation["extra"] = true;
                break;
            case 2:
                continuation["binding"] = std::string(63, 'a');
                break;
            default:
                break;
            }
            request.continuation = std::move(continuation);
        }
        auto admitted = admit_turn(journal_, request);
        log_.push_back(fmt::format("admit {}/{}/{} generation {} issued {} continuation {}: {}", request.agent.size(),
            request.conversation, request.turn, request.generation,
            request.issued_at_ms ? std::to_string(*request.issued_at_ms) : "none", request.continuation.has_value(),
            admitted ? "accepted" : admitted.error()));
        // An accepted admission need not carry a recorder; only when it does is there a turn whose
        // outcome record() can report later.
        if (admitted && std::holds_alternative<TurnRecorder>(*admitted))
            recorders_.push_back(std::make_unique<TurnRecorder>(std::move(std::get<TurnRecorder>(*admitted))));
    }

    SessionUsage session_usage()
    {
        Value update = Value::parse(R"({"sessionUpdate":"usage_update","used":1,"size":2})");
        // 121 is the deepest "_meta" that a session record may hold, so the draws fall on both
        // sides of it.
        if (chance(0.7))
            update["_meta"] = deep_or_plain(121);
        return SessionUsage { .session_id = chance(0.9) ? "s1" : std::string(257, 's'),
            .session_epoch = chance(0.9) ? hex32 : "epoch",
            .model = "m",
            .usage_report = UsageReport { .report_id = hex32,
                .observed_at_ms = 5,
                .source = "session/update",
                .scope = "session",
                .update = std::move(update) } };
    }

    // What the dispatch does when a turn's prompt leaves: the start time and the session record.
    void start()
    {
        SessionUsage const usage = session_usage();
        // Entries are changed directly below, without the check that recording an outcome makes,
        // so the validity rule has to be applied here. Skipping it would put a record into the
        // snapshot that the next open refuses.
        bool const is_valid = session_usage_is_valid(usage);
        auto started = journal_->mutate([&](JournalState& state) -> std::expected<void, std::string> {
            // Collects the references and not the entries, because own_entry takes the reference
            // and hands back the entry that may be written.
            std::vector<EntryRef*> unended;
            for (auto& ref : state.entries) {
                if (!ref->ended && !ref->started)
                    unended.push_back(&ref);
            }
            if (unended.empty() || !is_valid)
                return std::unexpected(std::string("nothing to start"));
            Entry& entry = own_entry(*unended[below(unended.size())]);
            entry.started = now();
            entry.session = usage;
            return {};
        });
        log_.push_back(fmt::format("start: {}", started ? "started" : started.error()));
    }

    std::string any_result_id()
    {
        auto const state = journal_->snapshot();
        // An empty journal gives an id that should match no entry, so streaming to an unknown
        // result is tried too. Finished turns can also be drawn.
        if (state.entries.empty())
            return "none";
        return state.entries[below(state.entries.size())]->result_id;
    }

    void stream()
    {
        // One result id serves the three calls, so text, a plain frame and a deep frame reach the
        // same turn. Their results are not looked at: whether they are taken or refused, the
        // snapshot has to stay readable.
        std::string const result_id = any_result_id();
        append_turn_text(*journal_, result_id, text());
        record_frame_of_result(*journal_, result_id, Value::parse(R"({"kind":"chunk"})"));
        record_frame_of_result(*journal_, result_id, Value { { "kind", "deep" }, { "value", deep_or_plain(124) } });
        log_.push_back("stream");
    }

    TurnOutcome outcome()
    {
        if (chance(0.4))
            return TurnFailure { pick<std::string>({ "acp_turn_interrupted: stopped", "acp_turn_uncertain: lost",
                "boom", "", std::string(140'000, 'e') }) };
        TurnCompleted completed { .session_id = pick<std::string>({ "s1", "", std::string(257, 's') }),
            .stop_reason = pick<std::string>({ "end_turn", "cancelled", "" }) };
        if (chance(0.5))
            completed.session_usage = session_usage();
        // The value is set directly and does not pass through the usage parser, so the recording
        // alone has to keep the depth bound. 123 levels are the most that fit under the terminal
        // metadata; the draws run from 121 to 127.
        if (chance(0.8))
            completed.usage = deep_or_plain(124);
        return completed;
    }

    void record()
    {
        if (recorders_.empty())
            return;
        std::size_t const index = below(recorders_.size());
        // One time in five the recorder is destroyed without an outcome, as when the code running
        // a turn gives up on it.
        if (chance(0.2)) {
            recorders_.erase(recorders_.begin() + static_cast<std::ptrdiff_t>(index));
            log_.push_back("drop a recorder");
            return;
        }
        auto status = record_turn_outcome(*recorders_[index], outcome());
        // A recorder is used for one outcome and then removed, whatever the answer was, so no
        // later step can report the same turn through it again.
        recorders_.erase(recorders_.begin() + static_cast<std::ptrdiff_t>(index));
        if (status && status->contains("continuation"))
            continuations_.push_back((*status)["continuation"]);
        log_.push_back(fmt::format("record: {}", status ? common::json::write((*status)["state"]) : "nothing"));
    }

    void retain()
    {
        Dossier dossier { .id = pick<std::string>({ "s1", "s2", "" }), .process_id = 7, .opened = { .cwd = "/work" } };
        // The centres 122, 120 and 121 are the deepest values that fit at these three places, so
        // each draw lies within three levels of its bound. One dossier can get several deep values
        // at once.
        if (chance(0.4))
            dossier.config.config_options = deep_or_plain(122);
        if (chance(0.4))
            dossier.opened.mcp_servers.push_back(
                McpServerStdio { .name = "files", .command = "/bin/true", .meta = deep_or_plain(120) });
        if (chance(0.4))
            dossier.applied.options["model"] = deep_or_plain(121);
        if (chance(0.3))
            dossier.briefing = "brief";
        if (chance(0.5))
            dossier.instance = "instance";
        if (chance(0.2))
            dossier.adapter_version = "1.2.3";
        auto retained = retain_session_context(*journal_, id("a"), binding(), id("c"), dossier);
        log_.push_back(fmt::format("retain: {}", retained ? "retained" : retained.error()));
    }

    void load_or_release()
    {
        if (chance(0.7)) {
            // Neither string drawn for the optional argument equals the "1.2.3" that retain() may
            // store, so a load meets an absent or a differing version.
            auto loaded = load_session_dossier(*journal_, id("a"), binding(),
                pick<std::optional<std::string>>({ std::nullopt, "1.0.0", "9.9.9" }), id("c"), chance(0.5));
            log_.push_back(fmt::format("load: {}", loaded ? "loaded" : loaded.error()));
        } else {
            auto released = journal_release_conversation(*journal_, id("a"), id("c"));
            log_.push_back(fmt::format("release conversation: {}", released ? *released : false));
        }
    }

    // What the cloud's acknowledgement does to a finished turn.
    void acknowledge()
    {
        auto acknowledged = journal_->mutate([&](JournalState& state) -> std::expected<void, std::string> {
            std::vector<EntryRef*> finished;
            for (auto& ref : state.entries) {
                // Turns that are already released are passed over, so an entry is acknowledged no
                // more than once.
                if (ref->ended && !ref->released)
                    finished.push_back(&ref);
            }
            if (finished.empty())
                return std::unexpected(std::string("nothing finished"));
            release_turn_entry(own_entry(*finished[below(finished.size())]), "acknowledged");
            return {};
        });
        log_.push_back(fmt::format("acknowledge: {}", acknowledged ? "released" : acknowledged.error()));
    }

    void replay()
    {
        // Uses the same six turn ids as admit(), so a replay may ask for a running, a finished, a
        // released or an unknown turn.
        auto replayed = replay_turn_events(*journal_, id("a"), id("c"), fmt::format("t{}", below(6)), std::nullopt, 0);
        log_.push_back(fmt::format("replay: {}", replayed ? "answered" : replayed.error()));
    }

    void advance()
    {
        // The 8 days go past the oldest issue time admit() draws, 7 days back, and the hour-sized
        // steps let time-based rules take effect between operations.
        auto const step = pick<std::chrono::milliseconds>({ 1ms, 1h, 25h, 8 * 24h });
        clock_->advance(step);
        log_.push_back(fmt::format("advance {} ms", step.count()));
    }

    void perform_one()
    {
        // Out of 20 draws, 5 admit and 4 record, so turns tend to pile up faster than they end and
        // the limit on unreleased entries comes into play. A new operation needs its share taken
        // from these.
        switch (below(20)) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
            return admit();
        case 5:
        case 6:
            return start();
        case 7:
            return stream();
        case 8:
        case 9:
        case 10:
        case 11:
            return record();
        case 12:
        case 13:
        case 14:
            return retain();
        case 15:
            return load_or_release();
        case 16:
        case 17:
            return acknowledge();
        case 18:
            return replay();
        default:
            return advance();
        }
    }

    // A failing seed repeats with the same standard library; the generator is fixed by the
    // standard, but the distributions drawn from it are not.
    std::mt19937_64 random_;
    std::filesystem::path folder_;
    std::shared_ptr<common::ManualClock> clock_;
    std::shared_ptr<TurnJournal> journal_;
    // Declared after journal_, so that on an early return, when run() has not cleared them, the
    // recorders are still destroyed before the journal.
    std::vector<std::unique_ptr<TurnRecorder>> recorders_;
    std::vector<Value> continuations_;
    std::vector<std::string> log_;
};

TEST_F(JournalReopen, EverySequenceTheJournalAcceptsReopens)
{
    // A failed seed does not stop the others, as the result is only expected to be empty. Each
    // seed has a fresh folder, but the fixture's clock is shared and keeps the time that earlier
    // seeds moved it to.
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(fmt::format("seed {}", seed));
        // Declared before the run, so the run and its open journal are destroyed before the folder
        // object is.
        zarn::test::TempFolder run_folder { "zarn-acp-sequence" };
        SequenceRun run(seed, run_folder.path() / "acp-turns", clock);
        std::string const failure = run.run(40);
        EXPECT_EQ(failure, "");
    }
}

}
}
