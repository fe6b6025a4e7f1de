// Session contexts, dossiers and session usage records.
#include "edge-core/acp/record/session_context.h"

#include "common/json/json_pull_reader.h"
#include "common/json/json_writer.h"
#include "edge-core/acp/record/turn_outcome.h"
#include "edge-core/tests/acp_journal_test_support.h"

namespace zarn::edge::acp::test {
namespace {

using common::json::Value;
using namespace std::chrono_literals;

class JournalContexts : public JournalFixture {
protected:
    void SetUp() override { journal = open(); }

    // An empty note leaves the options without that member. The note exists to make a dossier
    // differ or to grow it to an exact size.
    static Dossier dossier(std::string id, std::string note = "")
    {
        Dossier made { .id = std::move(id), .process_id = 7, .opened = { .cwd = "/work" } };
        if (!note.empty())
            made.applied.options["note"] = note;
        return made;
    }

    std::shared_ptr<TurnJournal> journal;
};

// Follows one conversation through its binding: stored, replaced under the same identity, refused
// under another, loaded, dropped after a downgrade and finally released when nothing is left.
TEST_F(JournalContexts, RetainReplaceRefuseAndRelease)
{
    // Another identity of the same length as a real digest, so the refusals below come from the
    // mismatch and not from the form of the value.
    std::string const other = std::string(64, 'f');
    ASSERT_TRUE(retain_session_context(*journal, "agent", hex64, "conv", dossier("s1")));
    auto state = journal->snapshot();
    ASSERT_EQ(state.contexts.size(), 1u);
    // The clock moves only when the test advances it, so the times can be compared exactly.
    EXPECT_EQ(state.contexts[0]->touched_ms, static_cast<std::uint64_t>(clock->now_unix_ms()));
    EXPECT_FALSE(state.contexts[0]->interruption);

    // Without this step both retains would carry the same time and the second check of touched_ms
    // would prove nothing.
    clock->advance(10ms);
    ASSERT_TRUE(retain_session_context(*journal, "agent", hex64, "conv", dossier("s2")));
    state = journal->snapshot();
    EXPECT_EQ(state.contexts[0]->dossier["id"], "s2");
    EXPECT_EQ(state.contexts[0]->touched_ms, static_cast<std::uint64_t>(clock->now_unix_ms()));

    auto refused = retain_session_context(*journal, "agent", other, "conv", dossier("s3"));
    EXPECT_EQ(refused.error(), "acp_session_identity_changed: refusing to replace another session binding");

    // Also proves that the refused retain changed nothing: the dossier is still "s2", not "s3".
    auto loaded = load_session_dossier(*journal, "agent", hex64, std::nullopt, "conv", false);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->id, "s2");
    auto stale = load_session_dossier(*journal, "agent", other, std::nullopt, "conv", false);
    EXPECT_EQ(stale.error(),
        "acp_session_identity_changed: adapter, account, region or permissions changed; reopen this conversation to start a "
        "new session");
    auto downgraded = load_session_dossier(*journal, "agent", hex64, std::string("1.9.9"), "conv", false);
    ASSERT_TRUE(downgraded); // the dossier has no adapter version: no check
    // Versions are compared by number: 1.9.9 is below 1.10.0, although as text it would sort after
    // it.
    Dossier versioned = dossier("s4");
    versioned.adapter_version = "1.10.0";
    ASSERT_TRUE(retain_session_context(*journal, "agent", hex64, "conv", versioned));
    auto refused_downgrade = load_session_dossier(*journal, "agent", hex64, std::string("1.9.9"), "conv", false);
    EXPECT_EQ(refused_downgrade.error(),
        "acp_session_identity_changed: the adapter was downgraded from 1.10.0 to 1.9.9; reopen this conversation to start a "
        "new session");
    // The last argument decides what a downgrade leads to. With false the load fails and the
    // context stays; with true it succeeds with an empty result and the context is removed, so the
    // caller starts without a dossier.
    auto dropped = load_session_dossier(*journal, "agent", hex64, std::string("1.9.9"), "conv", true);
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(*dropped);
    EXPECT_TRUE(journal->snapshot().contexts.empty());
    std::string const written = state_text();
    // Releasing a conversation that has no context reports false and leaves the stored state byte
    // for byte as it was.
    EXPECT_EQ(journal_release_conversation(*journal, "agent", "conv"), false);
    EXPECT_EQ(state_text(), written);
}

TEST_F(JournalContexts, TheBudgetEvictsTheLeastRecentlyUsedContextNothingDependsOn)
{
    JournalOptions small = options();
    small.limits.max_contexts = 3;
    // The handle from the old registry is let go before that registry is replaced by one with the
    // small limit.
    journal.reset();
    registry = std::make_unique<JournalRegistry>(small);
    journal = open();
    for (std::string const conversation : { "c1", "c2", "c3" })
        ASSERT_TRUE(retain_session_context(*journal, "agent", hex64, conversation, dossier("s")));
    // c1 and c2 share the oldest time; c1 has a running turn, so c2 goes.
    TurnAdmission running = admission("t");
    running.conversation = "c1";
    auto recorder = admit(journal, running);
    // All three contexts get the same time, so age alone cannot choose between them. c1 is held by
    // its running turn, which makes c2 the first one that may go.
    journal->mutate([](JournalState& state) -> std::expected<void, std::string> {
        for (auto& context : state.contexts)
            own_context(context).touched_ms = 1;
        return {};
    });
    clock->advance(1ms);
    ASSERT_TRUE(retain_session_context(*journal, "agent", hex64, "c4", dossier("s")));
    std::vector<std::string> kept;
    for (auto const& context : journal->snapshot().contexts)
        kept.push_back(context->conversation);
    // The survivors keep their order and the new context goes to the end; the indexes used next
    // rely on this.
    EXPECT_EQ(kept, (std::vector<std::string> { "c1", "c3", "c4" }));

    // When every other context is needed the retain fails and nothing changes.
    journal->mutate([](JournalState& state) -> std::expected<void, std::string> {
        own_context(state.contexts[1]).continuation_turn = "x";
        own_context(state.contexts[2]).interruption = Value::object();
        return {};
    });
    std::string const before = state_text();
    auto refused = retain_session_context(*journal, "agent", hex64, "c5", dossier("s"));
    EXPECT_EQ(refused.error(), "acp_session_context_capacity: close an unused conversation or reduce its context");
    EXPECT_EQ(state_text(), before);

    // Builds a dossier of exactly 131,073 bytes, one more than 128 KiB. The first note has 130,873
    // characters; the encoded size minus that number is the cost of everything around the note,
    // and the second note fills up the rest. It works because "x" needs no escaping and takes one
    // byte.
    Dossier large = dossier("s", std::string(131'073 - 200, 'x'));
    auto encoded = dossier_to_json(large);
    large.applied.options["note"]
        = std::string(131'073 - (common::json::write(*encoded).size() - (131'073 - 200)), 'x');
    ASSERT_EQ(common::json::write(*dossier_to_json(large)).size(), 131'073u);
    // c1 already has a context under this identity, so no further place is needed and the refusal
    // comes from the size alone.
    auto oversized = retain_session_context(*journal, "agent", hex64, "c1", large);
    EXPECT_EQ(oversized.error(), "acp_session_context_capacity: close an unused conversation or reduce its context");
}

TEST(SessionVersions, CompareAsTriples)
{
    struct Case {
        char const* x;
        char const* y;
        bool is_less;
    };
    // Missing parts count as 0, so "2" is 2.0.0 and not below 1.99.99. One lower-case "v" is
    // skipped, but "V1" is no number and counts as 0, which puts "V1.2" at 0.2.0, below 0.3. A
    // part too large to hold also becomes 0: the last row compares 0.0.1 with 0.0.2. A suffix such
    // as "-beta" does not make a version lower.
    Case const cases[] = {
        { "1.9.12", "1.10.0", true },
        { "2", "1.99.99", false },
        { " v1.2.3 ", "1.2.3", false },
        { "1.2", "1.2.0", false },
        { "abc", "0.0.1", true },
        { "v1.10", "1.10.0", false },
        { "1.10.0-beta", "1.10.0", false },
        { "vv1.2", "1.3", true },
        { "V1.2", "0.3", true },
        { "99999999999999999999.0.1", "0.0.2", true },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(std::string(row.x) + " < " + row.y);
        EXPECT_EQ(version_less_than(row.x, row.y), row.is_less);
    }
}

TEST(SessionDossier, WritesEveryMemberAndReadsByName)
{
    // 4294967295 is the largest 32-bit unsigned value; the cases below go one above it.
    Dossier made { .id = "s", .process_id = 4294967295u, .opened = { .cwd = "/w", .additional = { "/a" } } };
    made.roots = { { "/w", "/real/w" } };
    // Set in reverse order to show that options are written sorted by name.
    made.applied.options["b"] = 2;
    made.applied.options["a"] = 1;
    auto written = dossier_to_json(made);
    ASSERT_TRUE(written);
    // Unset members are written as null and empty lists as [], so the text has the same members
    // whatever the dossier holds.
    EXPECT_EQ(common::json::write(*written),
        R"({"id":"s","process_id":4294967295,"opened":{"cwd":"/w","additional":["/a"],"mcp_servers":[]},"roots":[{"path":"/w","canonical":"/real/w"}],"applied":{"mode":null,"options":{"a":1,"b":2}},"briefing":null,"config":{"config_options":null,"modes":null},"instance":null,"adapter_version":null,"system_prompt":null})");
    // An unknown member is ignored and a missing "briefing" reads as unset, so writing the result
    // again gives the first text.
    Value with_note = *written;
    with_note["note"] = 1;
    with_note.erase("briefing");
    auto read = dossier_from_json(with_note);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(common::json::write(*dossier_to_json(*read)), common::json::write(*written));

    struct Case {
        char const* member;
        Value value;
        std::string expected;
    };
    // A whole number out of range is reported as an invalid value, a fraction or a map as an
    // invalid type.
    Case const cases[] = {
        { "process_id", Value(4294967296u), "invalid value: integer `4294967296`, expected u32" },
        { "process_id", Value(-1), "invalid value: integer `-1`, expected u32" },
        { "process_id", Value(1.5), "invalid type: floating point `1.5`, expected u32" },
        { "roots", Value::object(), "invalid type: map, expected a sequence" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.member);
        // Starts from the good document again, so that each row has a single wrong member.
        Value changed = *written;
        changed[row.member] = row.value;
        EXPECT_EQ(dossier_from_json(changed).error(), row.expected);
    }
    Value missing = *written;
    // Unlike "briefing", "config" must be present, even though both of its members may be null.
    missing.erase("config");
    EXPECT_EQ(dossier_from_json(missing).error(), "missing field `config`");
    // The byte 0xFF does not occur in UTF-8. The path is refused on writing, not altered, so a
    // dossier cannot come back with another directory.
    made.opened.cwd = "/w/\xff";
    EXPECT_EQ(dossier_to_json(made).error(), "path contains invalid UTF-8 characters");
}

// Keeps two layers apart: the error is the parser's text with line and column, the optional is
// passed on as the deserialiser gave it. Tests therefore check both before reading a record.
std::expected<std::optional<SessionUsage>, std::string> read_usage(std::string const& text)
{
    common::json::PullReader reader(text);
    auto usage = deserialize_session_usage(reader);
    if (!usage)
        return std::unexpected(usage.error().to_string());
    return std::move(*usage);
}

TEST(SessionUsageRecords, ReadWriteAndValidate)
{
    std::string const epoch = hex32;
    // A null model counts as absent and an unknown member is skipped, so neither appears when the
    // record is written again.
    auto model_null = read_usage(R"({"session_id":"s","session_epoch":")" + epoch + R"(","model":null,"extra":[1]})");
    ASSERT_TRUE(model_null && *model_null);
    std::string out;
    json_write_session_usage(out, **model_null);
    EXPECT_EQ(out, R"({"session_id":"s","session_epoch":")" + epoch + R"("})");
    // Column 52 is the closing brace, where the reader knows that the field is missing: 17
    // characters up to the colon, 34 for the quoted 32-digit epoch, then the brace.
    EXPECT_EQ(read_usage(R"({"session_epoch":")" + epoch + R"("})").error(),
        "missing field `session_id` at line 1 column 52");
    // Column 30 is the closing quote of the second "session_id": the first pair and its comma end
    // at 18, and the quoted name takes 12 more.
    EXPECT_EQ(read_usage(R"({"session_id":"s","session_id":"s"})").error(),
        "duplicate field `session_id` at line 1 column 30");
    // "update" may be null but has to be there; the next input leaves it out and is refused.
    auto report = read_usage(R"({"session_id":"s","session_epoch":")" + epoch + R"(","usage_report":{"report_id":")"
        + epoch + R"(","observed_at_ms":1,"source":"session/update","scope":"session","update":null}})");
    ASSERT_TRUE(report && *report) << report.error();
    EXPECT_TRUE((*report)->usage_report->update.is_null());
    auto no_update = read_usage(R"({"session_id":"s","session_epoch":")" + epoch
        + R"(","usage_report":{"report_id":"r","observed_at_ms":1,"source":"x","scope":"y"}})");
    EXPECT_TRUE(no_update.error().starts_with("missing field `update`")) << no_update.error();
    // A record may also be an array with its fields in order; those past its end are unset.
    auto positional = read_usage(R"(["s",")" + epoch + R"("])");
    ASSERT_TRUE(positional && *positional);
    EXPECT_FALSE((*positional)->model);

    struct Case {
        char const* what;
        SessionUsage usage;
        bool is_valid;
    };
    // All but the update is valid here, so a row's verdict depends on the update alone. The
    // records are built directly and do not pass through the reader.
    auto with_update = [&](char const* update) {
        return SessionUsage { .session_id = "s",
            .session_epoch = epoch,
            .usage_report = UsageReport { .report_id = epoch,
                .observed_at_ms = 1,
                .source = "session/update",
                .scope = "session",
                .update = Value::parse(update) } };
    };
    // The type matters as well as the value: 5.0 is whole but a floating point number, so it is
    // refused as a count. A null cost is accepted like an absent one, and an amount may be
    // negative, but a currency must not be empty.
    std::vector<Case> const cases = {
        { "upper-case epoch", SessionUsage { .session_id = "s", .session_epoch = "0123456789ABCDEF0123456789ABCDEF" },
            true },
        { "31 digits", SessionUsage { .session_id = "s", .session_epoch = epoch.substr(1) }, false },
        { "a g", SessionUsage { .session_id = "s", .session_epoch = "g" + epoch.substr(1) }, false },
        { "used 5.0", with_update(R"({"sessionUpdate":"usage_update","used":5.0,"size":1})"), false },
        { "used -1", with_update(R"({"sessionUpdate":"usage_update","used":-1,"size":1})"), false },
        { "cost null", with_update(R"({"sessionUpdate":"usage_update","used":5,"size":1,"cost":null})"), true },
        { "negative amount",
            with_update(
                R"({"sessionUpdate":"usage_update","used":5,"size":1,"cost":{"amount":-0.5,"currency":"EUR"}})"),
            true },
        { "empty currency",
            with_update(R"({"sessionUpdate":"usage_update","used":5,"size":1,"cost":{"amount":1,"currency":""}})"),
            false },
        { "cost 3", with_update(R"({"sessionUpdate":"usage_update","used":5,"size":1,"cost":3})"), false },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(session_usage_is_valid(row.usage), row.is_valid);
    }
    // The 16 KiB bound on the whole record, at its byte.
    SessionUsage sized { .session_id = "s", .session_epoch = epoch, .adapter_info = std::string(1024, 'a') };
    sized.usage_report = UsageReport { .report_id = epoch,
        .observed_at_ms = 1,
        .source = "session/update",
        .scope = "session",
        .update = Value::parse(R"({"sessionUpdate":"usage_update","used":5,"size":1})") };
    std::string measured;
    json_write_session_usage(measured, sized);
    // The 9 bytes are what the new member adds besides its text: a comma, "pad" in quotes, a colon
    // and two quotes, 1 + 5 + 1 + 2. The padding fills the rest, so the record comes to exactly
    // 16,384 bytes.
    sized.usage_report->update["pad"] = std::string(16'384 - measured.size() - 9, 'p');
    measured.clear();
    json_write_session_usage(measured, sized);
    ASSERT_EQ(measured.size(), 16'384u);
    EXPECT_TRUE(session_usage_is_valid(sized));
    // One more character gives 16,385 bytes, the first size that is refused; 16,384 itself is
    // still valid.
    sized.usage_report->update["pad"] = sized.usage_report->update["pad"].get<std::string>() + "p";
    EXPECT_FALSE(session_usage_is_valid(sized));
}

}
}
