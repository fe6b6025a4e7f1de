/*
 * Checks how agent install, catalog and list requests turn into JSON replies. The first tests call
 * the steps directly with tables of inputs: reading an install request, building catalog rows,
 * writing the install reply, and joining live rows with stored configurations. The last two send
 * whole messages through a service harness and read back what was written, so they also cover
 * which requests reach the host and how replies carry the request id. Several expectations compare
 * the written JSON as text, which fixes member order and the difference between a null member and
 * an absent one.
 */
#include "edge-core/ws/acp/acp_install.h"
#include "edge-core/ws/acp/acp_list.h"

#include "common/json/json_writer.h"
#include "edge-core/acp/agent/session_table.h"
#include "edge-core/tests/acp_service_harness.h"

#include <gtest/gtest.h>

namespace zarn::edge::acp::test {
namespace {

using common::json::Value;

// Expected for a malformed instance_id as well as a malformed auth_profile_id; the two cases
// differ only in their error code.
std::string const id_rule = "profile id must be 1-64 letters, digits, '-' or '_', starting with a letter or digit";

TEST(AcpInstallRequest, MembersAreCheckedInOrderWithTheirCodes)
{
    zarn::test::TempFolder folder { "zarn-acp-install" };
    std::string const dir = folder.path().string();
    // Joined from the catalog itself, because the unknown-id error lists the ids in catalog order.
    // Adding a catalog entry therefore needs no change to the expected text.
    std::string catalog_ids;
    for (auto const& entry : AGENT_CATALOG)
        catalog_ids += (catalog_ids.empty() ? "" : ", ") + std::string(entry.id);
    struct Case {
        std::string json;
        std::string text;
        std::string code;
    };
    // Rows follow the order of the checks: catalog_id, instance_id, auth_profile_id, cwd,
    // parallelism. The 65-letter id is one past the limit. For parallelism, 0 and 33 are whole
    // numbers outside 1 to 32 and get the range text, while 2.0 and -1 already fail as "not a
    // whole number". The "gemini" row takes its reason from whichever of the first two retired
    // entries has that id, so swapping those two does not break it.
    std::vector<Case> const refused {
        { R"({})", "no catalog_id in the request", "acp_catalog_missing" },
        { R"({"catalog_id":7})", "no catalog_id in the request", "acp_catalog_missing" },
        { R"({"catalog_id":"Claude"})", "'Claude' is not in this node's catalog (" + catalog_ids + ")",
            "acp_catalog_unknown" },
        { R"({"catalog_id":"gemini"})",
            "'gemini' is no longer in this node's catalog — "
                + std::string(RETIRED_AGENTS[0].id == "gemini" ? RETIRED_AGENTS[0].reason : RETIRED_AGENTS[1].reason),
            "acp_catalog_unknown" },
        { R"({"catalog_id":"claude","instance_id":7})", "invalid instance_id", "acp_instance_invalid" },
        { R"({"catalog_id":"claude","instance_id":"-a"})", id_rule, "acp_instance_invalid" },
        { R"({"catalog_id":"claude","instance_id":"_a"})", id_rule, "acp_instance_invalid" },
        { R"({"catalog_id":"claude","instance_id":"a.b"})", id_rule, "acp_instance_invalid" },
        { R"({"catalog_id":"claude","instance_id":"a b"})", id_rule, "acp_instance_invalid" },
        { R"({"catalog_id":"claude","instance_id":"é"})", id_rule, "acp_instance_invalid" },
        { R"({"catalog_id":"claude","instance_id":")" + std::string(65, 'k') + "\"}", id_rule, "acp_instance_invalid" },
        // The first failing member wins.
        { R"({"catalog_id":"claude","instance_id":"-a","cwd":"relative"})", id_rule, "acp_instance_invalid" },
        { R"({"catalog_id":"claude","auth_profile_id":false})", "invalid auth_profile_id", "auth_profile_invalid" },
        { R"({"catalog_id":"claude","auth_profile_id":""})", id_rule, "auth_profile_invalid" },
        { R"({"catalog_id":"claude","cwd":3})", "cwd must be a path", "acp_cwd_invalid" },
        { R"({"catalog_id":"claude","cwd":"  /tmp"})", "cwd must be an absolute path, got '  /tmp'",
            "acp_cwd_invalid" },
        { R"({"catalog_id":"claude","cwd":")" + dir + R"(/none"})",
            "cwd '" + dir + "/none' is not a directory on this machine", "acp_cwd_invalid" },
        { R"({"catalog_id":"claude","parallelism":0})", "parallelism must be between 1 and 32, got 0",
            "acp_parallelism_invalid" },
        { R"({"catalog_id":"claude","parallelism":33})", "parallelism must be between 1 and 32, got 33",
            "acp_parallelism_invalid" },
        { R"({"catalog_id":"claude","parallelism":2.0})", "parallelism must be a whole number",
            "acp_parallelism_invalid" },
        { R"({"catalog_id":"claude","parallelism":-1})", "parallelism must be a whole number",
            "acp_parallelism_invalid" },
    };
    for (auto const& row : refused) {
        auto read = read_install_request(Value::parse(row.json));
        // ASSERT leaves the test when the request was accepted, so error() is not asked of a
        // result that holds a value.
        ASSERT_FALSE(read) << row.json;
        EXPECT_EQ(read.error(), (InstallRequestError { row.text, row.code })) << row.json;
    }

    struct Accepted {
        std::string json;
        std::optional<std::string> instance_id;
        std::optional<std::string> profile;
        std::optional<std::string> cwd;
        std::optional<std::uint32_t> parallelism;
    };
    // An explicit null counts as a missing member. A cwd that is empty or all blanks also counts
    // as missing, yet blanks before a real path are not trimmed: "  /tmp" is refused above. The
    // 64-letter id and the parallelism values 1 and 32 sit exactly on their limits.
    std::vector<Accepted> const accepted {
        { R"({"catalog_id":"claude","instance_id":null,"auth_profile_id":null,"cwd":null,"parallelism":null})",
            std::nullopt, std::nullopt, std::nullopt, std::nullopt },
        // A well-formed profile id is not looked up here.
        { R"({"catalog_id":"codex","instance_id":")" + std::string(64, 'k') + R"(","auth_profile_id":"nobody"})",
            std::string(64, 'k'), "nobody", std::nullopt, std::nullopt },
        { R"({"catalog_id":"claude","cwd":""})", std::nullopt, std::nullopt, std::nullopt, std::nullopt },
        { R"({"catalog_id":"claude","cwd":" \t "})", std::nullopt, std::nullopt, std::nullopt, std::nullopt },
        { R"({"catalog_id":"claude","cwd":")" + dir + R"(","parallelism":1})", std::nullopt, std::nullopt, dir, 1u },
        { R"({"catalog_id":"claude","parallelism":32})", std::nullopt, std::nullopt, std::nullopt, 32u },
    };
    for (auto const& row : accepted) {
        auto read = read_install_request(Value::parse(row.json));
        ASSERT_TRUE(read) << row.json << ": " << read.error().text;
        EXPECT_EQ(read->instance_id, row.instance_id) << row.json;
        EXPECT_EQ(read->auth_profile_id, row.profile) << row.json;
        EXPECT_EQ(read->cwd, row.cwd) << row.json;
        EXPECT_EQ(read->parallelism, row.parallelism) << row.json;
        // None of the requests sets these members, so the values seen here are the defaults:
        // pinned, enabled, and permission "deny".
        EXPECT_TRUE(read->pin && read->enabled);
        EXPECT_EQ(read->permission, "deny");
    }
}

TEST(AcpCatalogRows, EveryCatalogRowOnceWithRegistryTextsAndInstalledFlags)
{
    std::vector<RegistryAgent> const registry {
        { .id = "claude-acp", .description = "from the registry", .icon = "i.svg" },
        { .id = "codex-acp", .description = std::nullopt, .icon = "c.svg" }
    };
    // Installed ids are compared with case: "CLAUDE" does not mark the "claude" row, while "codex"
    // marks its own.
    std::vector<std::string> const installed { "codex", "CLAUDE" };
    auto rows = build_catalog_rows(installed, &registry);
    ASSERT_EQ(rows.size(), AGENT_CATALOG.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i]["id"], AGENT_CATALOG[i].id);
    // The catalog's own description goes out as "note" and the registry's as "description", so the
    // two texts never overwrite each other. The registry entry "claude-acp" is the one joined to
    // the catalog row "claude".
    EXPECT_EQ(common::json::write(rows[0]),
        R"({"id":"claude","name":"Claude Code","install":"npx","command":"npx","args":["-y","@agentclientprotocol/claude-agent-acp"],"docs":"","note":")"
            + std::string(AGENT_CATALOG[0].description)
            + R"(","package":"@agentclientprotocol/claude-agent-acp","description":"from the registry","icon":"i.svg","installed":false})");
    EXPECT_EQ(rows[1]["installed"], true);
    EXPECT_EQ(rows[1]["icon"], "c.svg");
    // A registry entry without a description leaves the member out instead of writing null, though
    // its icon is still used.
    EXPECT_FALSE(rows[1].contains("description"));
    auto const kimi = std::ranges::find_if(rows, [](Value const& row) { return row["id"] == "kimi"; });
    // Must stop the test if no row was found, since the lines below dereference the iterator.
    ASSERT_NE(kimi, rows.end());
    EXPECT_EQ((*kimi)["install"], "manual");
    EXPECT_EQ((*kimi)["command"], "kimi");
    EXPECT_FALSE(kimi->contains("package"));

    // With no registry at all the rows still come out; they just lack the two registry members.
    for (auto const& row : build_catalog_rows({}, nullptr)) {
        EXPECT_FALSE(row.contains("description") || row.contains("icon")) << row;
        EXPECT_EQ(row["installed"], false);
    }
}

TEST(AcpInstallReply, MembersInOrderAndStartingUnlessAlreadyOn)
{
    CatalogInstalled installed { .config = { .id = "c2",
                                     .name = "Codex CLI (c2)",
                                     .command = "npx",
                                     .args = { "-y", "@agentclientprotocol/codex-acp@1.2.3" },
                                     .permission = "deny",
                                     .parallelism = 4 },
        .warning = std::nullopt,
        .outcome = InstallOutcome::Updated };
    // The unset auth_profile_id is written as null, whereas an unset warning has no member. An
    // unset parallelism is likewise left out, as the second reply shows after the reset.
    EXPECT_EQ(common::json::write(install_reply_json("r1", installed)),
        R"json({"action":"acp_install","request_id":"r1","agent":{"id":"c2","name":"Codex CLI (c2)","command":"npx","args":["-y","@agentclientprotocol/codex-acp@1.2.3"],"permission":"deny","auth_profile_id":null,"parallelism":4},"outcome":"updated","starting":true})json");
    // An agent that was already on is not started again, so "starting" turns false with this
    // outcome. The warning, once set, comes last in the reply.
    installed.outcome = InstallOutcome::AlreadyOn;
    installed.config.parallelism.reset();
    installed.warning = "unpinned";
    EXPECT_EQ(common::json::write(install_reply_json("r1", installed)),
        R"json({"action":"acp_install","request_id":"r1","agent":{"id":"c2","name":"Codex CLI (c2)","command":"npx","args":["-y","@agentclientprotocol/codex-acp@1.2.3"],"permission":"deny","auth_profile_id":null},"outcome":"already_on","starting":false,"warning":"unpinned"})json");
}

// Fills in just what the tests vary and leaves the other members at their defaults. The default id
// "x" is the same id that the provider test gives its JSON row, so row and configuration belong
// together.
AgentInstanceConfig config(std::string command, std::vector<std::string> args, std::string id = "x")
{
    return AgentInstanceConfig {
        .id = std::move(id), .name = "X", .command = std::move(command), .args = std::move(args)
    };
}

TEST(AcpListProfiles, TheCommandsStemAndArgumentsPickTheProvider)
{
    struct Case {
        AgentInstanceConfig config;
        Value provider;
    };
    // The directory and extension of the command are dropped, so "/opt/bin/kimi.exe" counts as
    // "kimi", which needs "acp" as its first argument. For npx and bunx the package argument
    // decides, with or without a version after it. The package must match in full, so
    // "claude-agent-acpx" finds nothing, and node is not taken as a package runner. The last
    // command is not valid UTF-8 and must give null instead of failing.
    std::vector<Case> const cases {
        { config("/opt/bin/kimi.exe", { "acp", "--flag" }), "kimi" },
        { config("kimi", { "--flag", "acp" }), nullptr },
        { config("kimi", {}), nullptr },
        { config("/usr/bin/npx", { "-y", "@agentclientprotocol/codex-acp" }), "codex" },
        { config("bunx", { "@agentclientprotocol/claude-agent-acp@0.9.1" }), "claude" },
        { config("pnpx", { "@agentclientprotocol/claude-agent-acpx" }), nullptr },
        { config("node", { "@agentclientprotocol/claude-agent-acp" }), nullptr },
        { config("/home/u/bin/codex-acp", {}), "codex" },
        { config("/x/\xff\xfe", { "acp" }), nullptr },
    };
    for (auto const& row : cases) {
        Value out = Value::array();
        acp_list_permissions(Value { { "id", "x" }, { "permission", nullptr }, { "auth_profile_id", nullptr } },
            std::vector { row.config }, out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]["auth_profile_provider"], row.provider) << row.config.command;
        // Support is derived from the provider: true exactly when one was found.
        EXPECT_EQ(out[0]["auth_profile_supported"], !row.provider.is_null()) << row.config.command;
    }
}

TEST(AcpListRows, PermissionsVersionsAndTheCodexRule)
{
    struct Case {
        std::optional<std::string> permission;
        Value word;
    };
    // A missing permission falls back to "deny". Words are trimmed and compared without case, and
    // "reject" is another spelling of "deny". An unknown word gives null, so the list does not
    // pass it off as a real policy.
    std::vector<Case> const permissions {
        { std::nullopt, "deny" },
        { "  REJECT ", "deny" },
        { "ALLOW", "allow" },
        { "ask", "ask" },
        { "sometimes", nullptr },
    };
    for (auto const& row : permissions) {
        auto disabled = config("npx", {});
        disabled.permission = row.permission;
        disabled.enabled = false;
        auto const rows = std::vector { disabled_row_from_config(disabled) };
        auto agents = acp_list_agents_json(rows, std::vector { disabled }, nullptr);
        EXPECT_EQ(agents[0]["permission"], row.word) << row.permission.value_or("<absent>");
        EXPECT_EQ(agents[0]["state"], "disabled");
    }

    std::vector<RegistryAgent> const registry { { .id = "codex-acp", .version = "2.1.0" } };
    struct Version {
        std::vector<std::string> args;
        Value version;
        Value latest;
        Value min_version;
        Value obsolete;
    };
    // Versions compare number by number, not as text: 1.9.9 is below 1.10.0 because 9 is less than
    // 10, although "1.9.9" sorts later as a string. A leading "v" is kept in the output but
    // ignored in the comparison. Obsolete means below the minimum, not below the latest: 2.0.0 is
    // behind 2.1.0 and still fine. The minimum is reported only for the obsolete row.
    std::vector<Version> const versions {
        { { "-y", "@agentclientprotocol/codex-acp@1.9.9" }, "1.9.9", "2.1.0", "1.10.0", true },
        { { "-y", "@agentclientprotocol/codex-acp@1.10.0" }, "1.10.0", "2.1.0", nullptr, false },
        { { "-y", "@agentclientprotocol/codex-acp@v1.10.0" }, "v1.10.0", "2.1.0", nullptr, false },
        { { "-y", "@agentclientprotocol/codex-acp@2.0.0" }, "2.0.0", "2.1.0", nullptr, false },
        // Other agents are never obsolete; the registry knows no version of claude here.
        { { "-y", "@agentclientprotocol/claude-agent-acp@0.1.0" }, "0.1.0", nullptr, nullptr, false },
        // A bare package pins nothing, so there is no match at all.
        { { "-y", "@agentclientprotocol/codex-acp" }, nullptr, nullptr, nullptr, nullptr },
    };
    for (auto const& row : versions) {
        auto disabled = config("npx", row.args);
        disabled.enabled = false;
        auto const rows = std::vector { disabled_row_from_config(disabled) };
        auto agents = acp_list_agents_json(rows, std::vector { disabled }, &registry);
        auto const& agent = agents[0];
        SCOPED_TRACE(row.args[1]);
        EXPECT_EQ(agent["version"], row.version);
        EXPECT_EQ(agent["latest"], row.latest);
        EXPECT_EQ(agent["min_version"], row.min_version);
        EXPECT_EQ(agent["obsolete"], row.obsolete);
    }
}

TEST(AcpListRows, ConfigurationsListedOnlyWhenDisabledAndNotLive)
{
    // One value for each path: "on" is enabled and so not listed, "off" is listed as disabled,
    // "live" is disabled but already has a live row, and the last has a numeric id and cannot be
    // read as a configuration.
    std::vector<Value> const host_list {
        Value {
            { "id", "on" }, { "name", "On" }, { "command", "npx" }, { "args", Value::array() }, { "enabled", true } },
        Value { { "id", "off" }, { "name", "Off" }, { "command", "kimi" }, { "args", { "acp" } },
            { "auth_profile_id", "p1" }, { "cwd", "/w" }, { "enabled", false } },
        Value { { "id", "live" }, { "name", "Live" }, { "command", "npx" }, { "auth_profile_id", "p2" },
            { "permission", "ask" }, { "enabled", false } },
        Value { { "id", 5 }, { "name", "bad" }, { "command", "npx" } },
    };
    std::vector<AgentInstanceConfig> configs;
    for (auto const& value : host_list) {
        if (auto read = agent_instance_config_from_json(value))
            configs.push_back(*read);
    }
    ASSERT_EQ(configs.size(), 3u);
    // A live row as an agent table entry without launch settings leaves both null.
    std::vector<AgentListRow> rows { AgentListRow { .id = "live", .name = "live", .error = "stopping" } };
    for (auto const& one : configs) {
        // The span is taken anew in each round because push_back may move the rows and leave an
        // older span dangling. It covers just the first row, the live one, so rows added here do
        // not count as live.
        if (lists_as_disabled(std::span(rows).first(1), one))
            rows.push_back(disabled_row_from_config(one));
    }
    auto agents = acp_list_agents_json(rows, configs, nullptr);
    // The live row has no permission or profile of its own; "ask" and "p2" come from the
    // configuration with the same id, even though that configuration gets no row. In the second
    // row, the missing permission reads "deny" and the kimi command with "acp" gives the provider.
    EXPECT_EQ(common::json::write(agents),
        R"([{"id":"live","name":"live","state":"error","error":"stopping","agent_info":null,"auth_methods":[],"auth_profile_id":"p2","pid":null,"generation":null,"parallelism":null,"permission":"ask","version":null,"latest":null,"min_version":null,"obsolete":null,"cwd":null,"auth_profile_supported":false,"auth_profile_provider":null},)"
        R"({"id":"off","name":"Off","state":"disabled","error":null,"agent_info":null,"auth_methods":[],"auth_profile_id":"p1","pid":null,"generation":null,"parallelism":null,"permission":"deny","version":null,"latest":null,"min_version":null,"obsolete":null,"cwd":"/w","auth_profile_supported":true,"auth_profile_provider":"kimi"}])");
}

// Builds a table entry without starting a process; 77 is just a number to read back. The list
// handler test expects these fixed values in its reply.
std::shared_ptr<AcpAgent> running(std::string id, std::string name, std::uint64_t generation)
{
    auto agent = std::make_shared<AcpAgent>();
    agent->id = std::move(id);
    agent->name = std::move(name);
    agent->generation = generation;
    agent->process_id = 77;
    agent->parallelism = 3;
    agent->login_methods = { "login" };
    agent->launch.cwd = "/work";
    agent->launch.permission = AgentPermissionPolicy::Allow;
    return agent;
}

TEST(AcpListHandler, LiveIdsInByteOrderWithTableEntriesMerged)
{
    AcpServiceHarness harness;
    for (auto const& id : { "b", "a", "B" })
        harness.agents->running_agents.agents[id] = running(id, std::string("agent ") + id, 2);
    // Id "a" is both running and in the agent table, with different generations, to show which
    // side wins. Id "only" is in the table alone.
    harness.agents->agents.entries["a"] = AgentTableEntry { .generation = 9, .status_text = "ACP agent stopping" };
    harness.agents->agents.entries["only"] = AgentTableEntry { .generation = 4 };
    harness.route(R"({"type":"acp_list","request_id":"l1"})");
    auto reply = Value::parse(harness.next_written());
    std::vector<std::string> ids;
    for (auto const& row : reply["agents"])
        ids.push_back(row["id"]);
    // Byte order puts capitals first: 'B' is 0x42 and 'a' is 0x61. Ids from both sources are
    // sorted together, and "a" appears once.
    EXPECT_EQ(ids, (std::vector<std::string> { "B", "a", "b", "only" }));
    auto const& a = reply["agents"][1];
    EXPECT_EQ(a["state"], "ready");
    EXPECT_EQ(a["name"], "agent a");
    // The running agent's generation 2 wins over the table's 9, and the state stays "ready". The
    // table entry adds its error text to that row.
    EXPECT_EQ(a["generation"], 2);
    EXPECT_EQ(a["pid"], 77);
    EXPECT_EQ(a["parallelism"], 3);
    EXPECT_EQ(a["permission"], "allow");
    EXPECT_EQ(a["cwd"], "/work");
    // The expected text comes from the same function the table uses, so this alone would also pass
    // if both were null; the next check rules that out.
    EXPECT_EQ(a["error"], acp_agent_status_error(harness.agents->agents.entries["a"]));
    EXPECT_FALSE(a["error"].is_null());
    auto const& only = reply["agents"][3];
    EXPECT_EQ(only["state"], "error");
    // With no running agent there is no name to show, so the id stands in. Process members are
    // null, but the login methods are an empty array.
    EXPECT_EQ(only["name"], "only");
    EXPECT_EQ(only["generation"], 4);
    EXPECT_TRUE(only["pid"].is_null() && only["parallelism"].is_null());
    EXPECT_EQ(only["auth_methods"], Value::array());
    EXPECT_EQ(reply["request_id"], "l1");
    EXPECT_EQ(reply.begin().key(), "action");
}

TEST(AcpInstallHandler, TheHostsAnswerReachesTheCloud)
{
    AcpServiceHarness harness;
    // An install without a request_id gets no reply: the next message read below already belongs
    // to "i1". It does not reach the host either, as the call count at the end shows.
    harness.route(R"({"type":"acp_install","catalog_id":"kimi"})");
    harness.route(R"({"type":"acp_install","request_id":"i1","catalog_id":"kimi"})");
    EXPECT_EQ(
        harness.next_written(), R"({"action":"acp_install","request_id":"i1","error":"recording host: no agents"})");
    // Until this is set, the host refuses installs, and its error text goes to the cloud
    // unchanged. From here on it answers that the agent was already on.
    harness.host->agent_script.install = InstallOutcome::AlreadyOn;
    harness.route(R"({"type":"acp_install","request_id":"i2","catalog_id":"kimi","instance_id":"k2"})");
    EXPECT_EQ(harness.next_written(),
        R"json({"action":"acp_install","request_id":"i2","agent":{"id":"k2","name":"Kimi CLI (k2)","command":"kimi","args":["acp"],"permission":"deny","auth_profile_id":null},"outcome":"already_on","starting":false})json");
    harness.route(R"({"type":"acp_install","request_id":"i3","catalog_id":"nope"})");
    EXPECT_EQ(Value::parse(harness.next_written())["error_code"], "acp_catalog_unknown");
    // Four installs were sent, but just "i1" and "i2" reached the host. The unknown catalog id of
    // "i3" was refused before that.
    EXPECT_EQ(harness.host->agent_calls().size(), 2u);

    harness.host->agent_script.installed_catalog_ids = { "kimi" };
    harness.route(R"({"type":"acp_catalog"})");
    auto catalog = Value::parse(harness.next_written());
    // Unlike an install, a catalog request without a request_id is answered, and the reply then
    // leaves the member out.
    EXPECT_FALSE(catalog.contains("request_id"));
    EXPECT_EQ(catalog["agents"].size(), AGENT_CATALOG.size());
    for (auto const& row : catalog["agents"])
        EXPECT_EQ(row["installed"], row["id"] == "kimi") << row["id"];
}
}
}
