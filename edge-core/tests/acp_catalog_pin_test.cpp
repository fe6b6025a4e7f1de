/*
 * Checks how agents are found in the built-in catalog, how their launch commands are pinned to a
 * version, and how the registry document and the saved configuration look as JSON. Most tests walk
 * a table of cases and name the row in a trace. The catalog tests build on one another: a row
 * found by id gives launch arguments, and those arguments must lead the matcher back to the same
 * row and version. The tests share no state and can run in any order.
 */
#include "edge-core/acp/catalog/acp_registry.h"

#include "edge-core/acp/catalog/agent_catalog.h"
#include "edge-core/acp/catalog/catalog_install.h"

#include "common/json/json_writer.h"

#include <gtest/gtest.h>

namespace zarn::edge::acp::test {
namespace {

// The lookup neither folds case nor trims blanks, and gives null for an id without a row.
TEST(AcpCatalogRowsTest, FindsRowsByExactIdOnly)
{
    struct Case {
        std::string_view id;
        bool is_found;
    };
    Case const cases[] = {
        { "claude", true },
        { "goose", true },
        { "fast-agent", true },
        { "Claude", false },
        { " claude", false },
        { "claude ", false },
        { "", false },
        // Retired ids are never rows.
        { "gemini", false },
        { "minion-code", false },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.id);
        auto const* entry = catalog_find_entry(row.id);
        EXPECT_EQ(entry != nullptr, row.is_found);
        if (entry) {
            EXPECT_EQ(entry->id, row.id);
        }
    }
    // Position matters here as well as content: the checks below read the two retired entries by
    // index.
    ASSERT_EQ(RETIRED_AGENTS.size(), 2u);
    EXPECT_EQ(RETIRED_AGENTS[0].id, "gemini");
    EXPECT_EQ(RETIRED_AGENTS[1].id, "minion-code");
    EXPECT_TRUE(RETIRED_AGENTS[0].reason.starts_with("retired on 2026-06-18, when Gemini CLI"));
    EXPECT_TRUE(RETIRED_AGENTS[0].reason.ends_with("Re-add once `agy` speaks ACP itself"));
    EXPECT_TRUE(RETIRED_AGENTS[1].reason.ends_with("Re-add once it starts"));
}

TEST(AcpCatalogRowsTest, LaunchArguments)
{
    struct Case {
        std::string_view id;
        std::optional<std::string_view> version;
        std::string_view program;
        std::vector<std::string> args;
    };
    Case const cases[] = {
        { "qwen", std::nullopt, "npx", { "-y", "@qwen-code/qwen-code", "--acp", "--experimental-skills" } },
        // A scoped package keeps the scope's "@": the pinned argument holds two.
        { "qwen", "0.4.1", "npx", { "-y", "@qwen-code/qwen-code@0.4.1", "--acp", "--experimental-skills" } },
        { "droid", std::nullopt, "npx", { "-y", "droid", "exec", "--output-format", "acp-daemon" } },
        { "claude", "1.0.0", "npx", { "-y", "@agentclientprotocol/claude-agent-acp@1.0.0" } },
        { "fast-agent", std::nullopt, "uvx", { "fast-agent-acp", "-x" } },
        { "fast-agent", "0.3.2", "uvx", { "fast-agent-acp@0.3.2", "-x" } },
        // PATH commands run as they are; a version is ignored.
        { "kimi", "9.9", "kimi", { "acp" } },
        { "cursor", std::nullopt, "agent", { "acp" } },
        { "cline", std::nullopt, "cline", { "--acp" } },
    };
    for (auto const& row : cases) {
        // The version is part of the trace because several ids appear twice, once pinned and once
        // not.
        SCOPED_TRACE(std::string(row.id) + " " + std::string(row.version.value_or("-")));
        auto const* entry = catalog_find_entry(row.id);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(catalog_launch_program(*entry), row.program);
        EXPECT_EQ(catalog_launch_args(*entry, row.version), row.args);
    }
}

TEST(AcpCatalogRowsTest, PinnedArgumentsAreFoundAgainByTheMatcher)
{
    // What an install pins must be what the identity recognises later.
    for (auto const& entry : AGENT_CATALOG) {
        // Rows of this kind ignore the version, so their arguments hold no pin to find.
        if (entry.kind == AgentInstallKind::Command)
            continue;
        SCOPED_TRACE(entry.id);
        auto const args = catalog_launch_args(entry, "1.2.3");
        auto match = acp_catalog_match_command(args);
        ASSERT_TRUE(match);
        // Compares addresses, not contents: the matcher must return the catalog's own row. The
        // loop therefore has to take each entry by reference, as a copy would never match.
        EXPECT_EQ(match->entry, &entry);
        EXPECT_EQ(match->version, "1.2.3");
        EXPECT_EQ(match->separator, "@");
    }
}

// A plain version starts with a digit and has no empty piece between dots, so ".1", "1." and
// "1..2" fail. Suffixes such as "-beta.1" and "+build.5" pass, while blanks, "/", "@" and
// non-ASCII bytes do not.
TEST(AcpPinTest, PlainReleaseVersions)
{
    struct Case {
        std::string_view text;
        bool is_plain;
    };
    Case const cases[] = {
        { "1.2.3", true },
        { "0", true },
        { "2.0.0-beta.1", true },
        { "1.2.3+build.5", true },
        { "", false },
        { "v1.2.3", false },
        { "latest", false },
        { ".1", false },
        { "1.", false },
        { "1..2", false },
        { "1.2 3", false },
        { "1.2.\xc3\xa9", false },
        { "1/2", false },
        { "1.2@3", false },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(is_plain_release_version(row.text), row.is_plain);
    }
}

TEST(AcpPinTest, WarningText)
{
    EXPECT_EQ(pin_warning_text("pkg", "registry answered 500"),
        "could not reach the registry to pin 'pkg' (registry answered 500) \u2014 configured unpinned, so a restart may "
        "pick up a newer adapter");
}

TEST(AcpRegistryDocumentTest, ReadsNamedAndPositionalRecords)
{
    // The second record is positional: id, name, version, description, icon, distribution. Its
    // nulls read as absent values, and its "uvx" entry is again an array, package first and
    // arguments second. The first record also shows that an unknown member is skipped whole, even
    // when a name repeats inside it.
    auto agents = parse_registry_document(R"({"agents":[
        {"id":"claude-acp","name":"Claude","version":"1.2.3","description":"d","icon":"i",
         "distribution":{"npx":{"package":"p","args":["a"]},"npx":{"package":"q"}},"extra":{"x":1,"x":2}},
        ["codex-acp","Codex",null,null,null,{"uvx":["pkg",["-x"]]}],
        {"id":"bare"}
    ],"version":"1"})");
    ASSERT_TRUE(agents) << agents.error();
    ASSERT_EQ(agents->size(), 3u);
    auto const& claude = (*agents)[0];
    EXPECT_EQ(claude.id, "claude-acp");
    EXPECT_EQ(claude.version, "1.2.3");
    EXPECT_EQ(claude.description, "d");
    // A repeated distribution name replaces the earlier entry.
    ASSERT_EQ(claude.distribution.size(), 1u);
    EXPECT_EQ(claude.distribution[0].second.package, "q");
    // The later "npx" has no arguments, and the earlier one's "a" is gone: the entry is replaced,
    // not merged.
    EXPECT_TRUE(claude.distribution[0].second.args.empty());
    auto const& codex = (*agents)[1];
    EXPECT_EQ(codex.name, "Codex");
    EXPECT_FALSE(codex.version);
    ASSERT_EQ(codex.distribution.size(), 1u);
    EXPECT_EQ(codex.distribution[0].second.args, std::vector<std::string> { "-x" });
    // Only the id is required; a missing name reads as an empty text.
    EXPECT_EQ((*agents)[2].name, "");
    // The result points into the parsed list, so it is valid only as long as that list is neither
    // changed nor destroyed.
    EXPECT_EQ(registry_find_agent(*agents, "bare"), &(*agents)[2]);
    EXPECT_EQ(registry_find_agent(*agents, "Bare"), nullptr);

    // A document without "agents" is an empty registry, not an error.
    auto empty = parse_registry_document(R"({"other":[]})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// Known members given twice are refused at every level, unlike the repeated distribution name
// accepted above. The other rows cover a missing id, values of the wrong kind, text after the
// document and a byte that is not UTF-8.
TEST(AcpRegistryDocumentTest, RefusesBrokenDocuments)
{
    char const* const documents[] = {
        R"({"agents":[],"agents":[]})",
        R"({"agents":[{"id":"a","id":"b"}]})",
        R"({"agents":[{"id":"a","distribution":{"npx":{"args":[],"args":["x"]}}}]})",
        R"({"agents":[{"name":"no id"}]})",
        R"({"agents":[{"id":7}]})",
        R"({"agents":[{"id":"a","version":1}]})",
        R"({"agents":{}})",
        R"({"agents":[]} x)",
        R"(["too","many"])",
        R"("text")",
        "{\"agents\":[{\"id\":\"a\xff\"}]}",
    };
    for (auto const* document : documents) {
        SCOPED_TRACE(document);
        EXPECT_FALSE(parse_registry_document(document));
    }
}

TEST(AcpCatalogInstallTest, ConfigurationJsonKeepsItsOrder)
{
    // The environment is given as B, A and must come out as A, B, in key order. Members left unset
    // here still appear in the text: absent ones as null, the time limits and "enabled" with their
    // defaults.
    AgentInstanceConfig config { .id = "goose",
        .name = "goose",
        .command = "goose",
        .args = { "acp" },
        .permission = "deny",
        .env = { { "B", "2" }, { "A", "1" } } };
    EXPECT_EQ(common::json::write(agent_instance_config_to_json(config)),
        R"({"id":"goose","name":"goose","command":"goose","args":["acp"],"auth_profile_id":null,"cwd":null,)"
        R"("permission":"deny","parallelism":null,"env":{"A":"1","B":"2"},"first_limit_secs":30,)"
        R"("idle_limit_secs":900,"hard_limit_secs":14400,"cancel_grace_secs":10,"enabled":true})");
}

}
}
