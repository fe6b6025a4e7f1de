/*
 * Checks how an agent launch is reduced to an identity digest and how a command line is matched to
 * a catalog row. The identity tests build a launch, compare its document as compact text and as
 * SHA-256, then change one field at a time to see whether the digest moves. The catalog tests look
 * for a pinned package among the arguments and pin the table's contents and the rules for
 * environment names. Both halves meet in the version suffix: it is found by package name and
 * separator, and left out of the identity, so an adapter update keeps the digest.
 */
#include "edge-core/acp/agent/agent_identity.h"

#include "edge-core/acp/catalog/agent_catalog.h"
#include "edge-core/acp/profile/profile_env_vars.h"

#include "common/json/json_writer.h"

#include <gtest/gtest.h>

namespace zarn::edge::acp::test {
namespace {

// The common starting point, returned by value so that each case can alter its own copy. Its
// environment mixes names that count with names that do not: PATH and the lower-case aws_region
// are absent from the document.
AgentLaunch claude_launch()
{
    AgentLaunch launch;
    launch.command = "npx";
    launch.args = { "-y", "@agentclientprotocol/claude-agent-acp@0.5.1" };
    launch.cwd = "/home/u/project";
    launch.environment = { { "PATH", "/usr/bin" }, { "ANTHROPIC_MODEL", "m" }, { "CLAUDE_CONFIG_DIR", "/p" },
        { "aws_region", "x" }, { "AWS_REGION", "eu-west-1" } };
    launch.profile_id = "work";
    launch.profile = AgentAuthProfile { AuthProvider::Claude, std::nullopt, "/home/u/.zarn/profiles/work" };
    launch.permission = AgentPermissionPolicy::Ask;
    launch.adapter = "@agentclientprotocol/claude-agent-acp 0.5.1";
    return launch;
}

// Golden digests: the document's compact text, hashed; the digest was checked once with sha256sum.
TEST(AcpIdentityTest, GoldenDocumentAndDigest)
{
    auto const launch = claude_launch();
    // Versions are dropped in two places: "@0.5.1" from the package argument and " 0.5.1" from the
    // adapter. Environment names come out sorted. The digest is taken over this text, so a new or
    // moved member changes it.
    EXPECT_EQ(common::json::write(acp_agent_identity_document(launch)),
        R"({"command":"npx","args":["-y","@agentclientprotocol/claude-agent-acp"],)"
        R"("environment":{"ANTHROPIC_MODEL":"m","AWS_REGION":"eu-west-1","CLAUDE_CONFIG_DIR":"/p"},)"
        R"("profile_id":"work","profile":{"provider":"claude","region":null,"directory":"/home/u/.zarn/profiles/work"},)"
        R"("cwd":"/home/u/project","permission":"ask","adapter":"@agentclientprotocol/claude-agent-acp"})");
    EXPECT_EQ(acp_agent_identity(launch), "5b63a113216a711f686dee597e7e279c2d9855770f57b83c4c134b3cee373707");

    // Only three fields are set here. Unset optional members are written as null rather than left
    // out, and a permission nobody chose is written as "deny".
    AgentLaunch bare;
    bare.command = "kimi";
    bare.args = { "acp" };
    bare.cwd = "/w";
    EXPECT_EQ(common::json::write(acp_agent_identity_document(bare)),
        R"({"command":"kimi","args":["acp"],"environment":{},"profile_id":null,"profile":null,"cwd":"/w","permission":"deny","adapter":null})");
    EXPECT_EQ(acp_agent_identity(bare), "676f5f9ee5dc24a5088aeee3465a15becbb0a06617ea17509bac134200dcdcae");
}

TEST(AcpIdentityTest, WhatChangesTheIdentityAndWhatDoesNot)
{
    auto const base = acp_agent_identity(claude_launch());
    struct Case {
        char const* change;
        std::function<void(AgentLaunch&)> apply;
        // False means that the digest must stay equal to the base, not merely that a change is
        // allowed.
        bool changes;
    };
    // The last two rows belong together. The bare package equals what the base argument becomes
    // once its version is cut, so nothing changes; with a lone "@" there is no version to cut, the
    // argument is hashed as it stands and the digest differs. The OPENAI_ row shows that variables
    // count even when the profile belongs to another provider.
    Case const cases[] = {
        { "search path", [](AgentLaunch& l) { l.environment["PATH"] = "/other"; }, false },
        { "lower-case aws variable", [](AgentLaunch& l) { l.environment["aws_region"] = "y"; }, false },
        { "pinned version", [](AgentLaunch& l) { l.args[1] = "@agentclientprotocol/claude-agent-acp@0.9.0"; }, false },
        { "adapter version", [](AgentLaunch& l) { l.adapter = "@agentclientprotocol/claude-agent-acp 0.9.0"; }, false },
        { "AWS_ variable", [](AgentLaunch& l) { l.environment["AWS_PROFILE"] = "p"; }, true },
        { "OPENAI_ variable", [](AgentLaunch& l) { l.environment["OPENAI_X"] = "p"; }, true },
        { "a profile-claimed variable", [](AgentLaunch& l) { l.environment["MODEL_PROVIDER"] = "p"; }, true },
        { "permission ask to deny", [](AgentLaunch& l) { l.permission = AgentPermissionPolicy::Deny; }, true },
        { "permission ask to allow", [](AgentLaunch& l) { l.permission = AgentPermissionPolicy::Allow; }, true },
        { "region", [](AgentLaunch& l) { l.profile->region = "eu"; }, true },
        { "working directory", [](AgentLaunch& l) { l.cwd = "/elsewhere"; }, true },
        { "bare package", [](AgentLaunch& l) { l.args[1] = "@agentclientprotocol/claude-agent-acp"; }, false },
        { "package with only @", [](AgentLaunch& l) { l.args[1] = "@agentclientprotocol/claude-agent-acp@"; }, true },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.change);
        // A fresh launch for each row, so that changes do not add up.
        auto launch = claude_launch();
        row.apply(launch);
        EXPECT_EQ(acp_agent_identity(launch) != base, row.changes);
    }
}

TEST(AcpIdentityTest, OnlyTheFirstPinnedCatalogArgumentIsNormalised)
{
    AgentLaunch launch;
    launch.command = "npx";
    // The first two have no version, the third is no catalog name although it begins like one, and
    // the fourth is the first real pin and loses "@1.2". The search ends there, so the fifth keeps
    // its version.
    launch.args = { "opencode-ai", "opencode-ai@", "opencode-aix@1", "opencode-ai@1.2", "pi-acp@3" };
    auto const document = acp_agent_identity_document(launch);
    EXPECT_EQ(common::json::write(document["args"]),
        R"(["opencode-ai","opencode-ai@","opencode-aix@1","opencode-ai","pi-acp@3"])");
}

TEST(AcpCatalogTest, CommandMatching)
{
    struct Case {
        std::vector<std::string> args;
        char const* id; // nullptr: no match
        std::size_t index;
        char const* separator;
        char const* version;
    };
    // An argument matches only with a whole package name, a separator and a version that is not
    // empty. In the third row the first three arguments fail that, so the match is at index 3. In
    // the last row the leading "@" is part of the name and "==" is the separator.
    Case const cases[] = {
        { { "-y", "@agentclientprotocol/codex-acp@1.2.3" }, "codex", 1, "@", "1.2.3" },
        { { "fast-agent-acp==0.4", "-x" }, "fast-agent", 0, "==", "0.4" },
        { { "opencode-ai", "opencode-ai@", "fast-agent-acp==", "droid@2" }, "droid", 3, "@", "2" },
        { { "opencode-aix@1" }, nullptr, 0, "", "" },
        { { "goose@1", "agent@2" }, nullptr, 0, "", "" },
        { { "@qwen-code/qwen-code==0.1" }, "qwen", 0, "==", "0.1" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.args.front());
        auto match = acp_catalog_match_command(row.args);
        if (row.id == nullptr) {
            EXPECT_FALSE(match);
            continue;
        }
        ASSERT_TRUE(match);
        EXPECT_EQ(match->entry->id, row.id);
        EXPECT_EQ(match->arg_index, row.index);
        EXPECT_EQ(match->separator, row.separator);
        EXPECT_EQ(match->version, row.version);
        EXPECT_EQ(match->args, row.args);
    }
}

TEST(AcpCatalogTest, RowsAndProfiles)
{
    std::size_t npx = 0, uvx = 0, command = 0, registered = 0;
    for (auto const& entry : AGENT_CATALOG) {
        // Each comparison adds 1 or 0.
        npx += entry.kind == AgentInstallKind::Npx;
        uvx += entry.kind == AgentInstallKind::Uvx;
        command += entry.kind == AgentInstallKind::Command;
        registered += entry.registry_id.has_value();
    }
    // 21 + 1 + 6 gives 28 rows, 25 of them with a registry id. A new row changes these counts, and
    // one placed before index 13 also shifts the check below.
    EXPECT_EQ(npx, 21u);
    EXPECT_EQ(uvx, 1u);
    EXPECT_EQ(command, 6u);
    EXPECT_EQ(registered, 25u);
    EXPECT_EQ(AGENT_CATALOG[13].id, "droid");
    EXPECT_EQ(AGENT_CATALOG[13].args.size(), 3u);
    EXPECT_EQ(common::json::write(acp_provider_to_json(AuthProvider::Codex)), R"("codex")");
    // A name equal to the bare prefix counts too, while one cut short of it, such as KIMI_CODE,
    // does not.
    EXPECT_TRUE(claude_is_profile_env_var("CLAUDE_CODE_OAUTH_"));
    EXPECT_TRUE(claude_is_profile_env_var("CLAUDE_CODE_OAUTH_TOKEN"));
    EXPECT_FALSE(claude_is_profile_env_var("anthropic_api_key"));
    EXPECT_TRUE(codex_is_profile_env_var("OPENAI_AUTH_X"));
    EXPECT_TRUE(codex_is_profile_env_var("DEFAULT_AUTH_REQUEST"));
    EXPECT_TRUE(kimi_is_profile_env_var("KIMI_CODE_OAUTH_"));
    EXPECT_FALSE(kimi_is_profile_env_var("KIMI_CODE"));
    EXPECT_TRUE(acp_identity_env_relevant("MODEL_PROVIDER"));
    EXPECT_FALSE(acp_identity_env_relevant("HOME"));
}

}
}
