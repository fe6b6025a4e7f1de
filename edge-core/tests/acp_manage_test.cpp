/*
 * Checks how agent settings and agent management messages are validated, decoded and answered.
 * Some tests call the field checks and the request readers directly, with tables of input and
 * expected result. Others go through AcpServiceHarness: route() hands in a message, the scripted
 * host answers from agent_script, and next_written() gives the reply to compare. The script must
 * be set before the message that uses it is routed, and it keeps its values for later messages in
 * the same test. Where a reply is compared as JSON text, the order of its members counts too.
 */
#include "edge-core/ws/acp/acp_manage.h"

#include "common/json/json_writer.h"
#include "edge-core/tests/acp_service_harness.h"
#include "edge-core/ws/acp/acp_profiles.h"
#include "edge-core/ws/acp/agent_fields.h"

#include <gtest/gtest.h>

#include <fstream>

namespace zarn::edge::acp::test {
namespace {

using common::json::Value;

// The checks differ in how they treat blanks and case: the folder path is taken literally, while
// the policy text is trimmed and lowered before it is matched.
TEST(AgentFields, IdentifiersFoldersParallelismAndPolicies)
{
    // One text covers an empty, an overlong and a badly formed id, so the caller does not learn
    // which rule failed.
    std::string const id_error = "profile id must be 1-64 letters, digits, '-' or '_', starting with a letter or digit";
    // The lengths 1 and 64 are the inclusive bounds; 65 characters fail in the next table.
    for (std::string const& good : std::vector<std::string> { "a", "Z9", "work-1_x", std::string(64, 'k') })
        EXPECT_EQ(valid_profile_id(good), std::nullopt) << good;
    // '-' and '_' are refused as the first character although they are valid later. The entry with
    // hex escapes is UTF-8 for accented letters, so letters outside ASCII do not count as letters.
    for (std::string const& bad :
        std::vector<std::string> { "", "-a", "_a", "a b", "a.b", "\xc3\xa9t\xc3\xa9", std::string(65, 'k') })
        EXPECT_EQ(valid_profile_id(bad), id_error) << bad;

    zarn::test::TempFolder folder { "zarn-agent-fields" };
    std::filesystem::create_directories(folder / "d");
    std::filesystem::create_symlink(folder / "d", folder / "link");
    std::ofstream(folder / "file") << "x";
    std::string const dir = (folder / "d").string();
    EXPECT_EQ(check_agent_cwd(dir), dir);
    // An accepted path comes back exactly as given: the trailing slash stays and, in the next
    // check, the link is not replaced by its target.
    EXPECT_EQ(check_agent_cwd(dir + "/"), dir + "/");
    EXPECT_EQ(check_agent_cwd((folder / "link").string()), (folder / "link").string());
    EXPECT_EQ(check_agent_cwd("relative/d"), std::unexpected("cwd must be an absolute path, got 'relative/d'"));
    // A leading blank is not trimmed here, so the path does not begin with '/' and counts as
    // relative.
    EXPECT_EQ(check_agent_cwd(" /tmp"), std::unexpected("cwd must be an absolute path, got ' /tmp'"));
    // An existing regular file and a path that does not exist get the same message: the check asks
    // for a directory, not just for something at that path.
    for (auto const& missing : { (folder / "file").string(), (folder / "none").string() })
        EXPECT_EQ(
            check_agent_cwd(missing), std::unexpected("cwd '" + missing + "' is not a directory on this machine"));

    struct Case {
        std::string json;
        std::expected<std::uint32_t, std::string> expected;
    };
    // The range is 1 to 32 inclusive. A value that fits std::uint32_t but lies outside the range
    // is quoted back, while other values are reported as not whole. So 4294967295, the largest
    // 32-bit value, gets the range error and 4294967296 gets the other one. -1 falls there too,
    // and so do 2.0 and 2e0, whose value is whole but whose JSON form is not an integer.
    std::vector<Case> const parallelism {
        { "1", 1u },
        { "32", 32u },
        { "0", std::unexpected("parallelism must be between 1 and 32, got 0") },
        { "33", std::unexpected("parallelism must be between 1 and 32, got 33") },
        { "4294967295", std::unexpected("parallelism must be between 1 and 32, got 4294967295") },
        { "4294967296", std::unexpected("parallelism must be a whole number") },
        { "2.0", std::unexpected("parallelism must be a whole number") },
        { "2e0", std::unexpected("parallelism must be a whole number") },
        { "-1", std::unexpected("parallelism must be a whole number") },
        { "\"2\"", std::unexpected("parallelism must be a whole number") },
        { "true", std::unexpected("parallelism must be a whole number") },
    };
    for (auto const& row : parallelism)
        EXPECT_EQ(parse_parallelism(Value::parse(row.json)), row.expected) << row.json;

    struct Policy {
        std::string text;
        std::expected<AgentPermissionPolicy, std::string> expected;
    };
    // Blanks, tabs and line ends around the word are dropped and case is ignored; "reject" is a
    // second word for Deny. The error quotes the normalised text, so " Maybe " is reported as
    // 'maybe'. An empty text is an error and does not fall back to a default.
    std::vector<Policy> const policies {
        { "deny", AgentPermissionPolicy::Deny },
        { " Reject ", AgentPermissionPolicy::Deny },
        { "ALLOW", AgentPermissionPolicy::Allow },
        { "\task\n", AgentPermissionPolicy::Ask },
        { " Maybe ", std::unexpected("unknown permission policy 'maybe' (expected deny | allow | ask)") },
        { "", std::unexpected("unknown permission policy '' (expected deny | allow | ask)") },
    };
    for (auto const& row : policies)
        EXPECT_EQ(parse_permission_policy(row.text), row.expected) << row.text;
}

// An edit tells three states apart: a member left out keeps the stored value, null clears it, and
// a value sets it. read_agent_edit therefore has to carry null into its result instead of dropping
// it.
TEST(AgentEditInput, EachMemberKeepsClearsOrSets)
{
    zarn::test::TempFolder folder { "zarn-agent-edit" };
    // A real folder is used because check_agent_cwd refuses a path that is not a directory. The
    // path is pasted into the JSON text below without escaping, so it must hold no quote or
    // backslash.
    std::string const dir = folder.path().string();
    struct Case {
        std::string message;
        std::expected<std::string, EditError> expected;
    };
    // A blank or empty cwd means the same as null. The members come out as cwd, parallelism,
    // auth_profile_id, permission, whatever their order in the request. Permission is stricter
    // than in parse_permission_policy: "Deny" and " deny" are refused, since case and blanks are
    // not normalised here. The id of 65 letters is one over the limit of valid_profile_id, but the
    // error is a short text of its own.
    std::vector<Case> const cases {
        { R"({"cwd":null})", R"({"cwd":null})" },
        { R"({"cwd":"  "})", R"({"cwd":null})" },
        { R"({"cwd":""})", R"({"cwd":null})" },
        { R"({"cwd":")" + dir + R"("})", R"({"cwd":")" + dir + R"("})" },
        { R"({"parallelism":null})", R"({"parallelism":null})" },
        { R"({"parallelism":4,"permission":"ask","auth_profile_id":"work"})",
            R"({"parallelism":4,"auth_profile_id":"work","permission":"ask"})" },
        { R"({"permission":null,"auth_profile_id":null})", R"({"auth_profile_id":null,"permission":null})" },
        { R"({"cwd":5})", std::unexpected(EditError { "cwd must be a path", "acp_cwd_invalid" }) },
        { R"({"cwd":"rel"})",
            std::unexpected(EditError { "cwd must be an absolute path, got 'rel'", "acp_cwd_invalid" }) },
        { R"({"parallelism":2.0})",
            std::unexpected(EditError { "parallelism must be a whole number", "acp_parallelism_invalid" }) },
        { R"({"auth_profile_id":")" + std::string(65, 'a') + R"("})",
            std::unexpected(EditError { "invalid auth_profile_id", "auth_profile_invalid" }) },
        { R"({"auth_profile_id":7})",
            std::unexpected(EditError { "invalid auth_profile_id", "auth_profile_invalid" }) },
        { R"({"permission":"Deny"})",
            std::unexpected(
                EditError { "permission must be deny, ask, allow or null (deny)", "acp_permission_invalid" }) },
        { R"({"permission":" deny"})",
            std::unexpected(
                EditError { "permission must be deny, ask, allow or null (deny)", "acp_permission_invalid" }) },
        { R"({"agent":"a"})",
            std::unexpected(EditError {
                "nothing to change: name cwd, parallelism, permission or auth_profile_id", "acp_edit_empty" }) },
        // The first bad member in the order of the checks decides.
        { R"({"permission":"x","cwd":5})", std::unexpected(EditError { "cwd must be a path", "acp_cwd_invalid" }) },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.message);
        auto read = read_agent_edit(Value::parse(row.message));
        if (row.expected) {
            // ASSERT leaves the test at once, which keeps the next line from dereferencing a
            // result without a value.
            ASSERT_TRUE(read) << read.error().text;
            EXPECT_EQ(common::json::write(*read), *row.expected);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), row.expected.error());
        }
    }
}

TEST(AgentManagement, RepliesFromAScriptedHost)
{
    AcpServiceHarness harness;
    // A reference and not a copy: the assignments here and further down change what the host
    // answers next.
    auto& script = harness.host->agent_script;
    // false is a successful answer and not an error; it becomes "removed":false in the reply.
    script.uninstall = false;
    script.enable = std::expected<void, std::string> {};
    // The policy text is normalised for the reply, where " Reject " appears as "deny". The member
    // enabled is not passed on.
    script.edit = Value::parse(R"({"id":"a","cwd":"/srv","parallelism":3,"permission":" Reject ","enabled":true})");
    // A "previous" version in the answer makes the outcome "updated"; without it the outcome is
    // "current", as the end of the test shows.
    script.update = Value::parse(R"({"version":"1.2.0","previous":"1.1.0"})");
    struct Case {
        std::string message;
        std::string reply;
    };
    // The refused rows also fix the order of the checks. r6 lacks both the agent and enabled and
    // gets the error for enabled; r8 lacks the agent and any member to edit and gets
    // acp_edit_empty. A missing agent is thus reported after the operation's own arguments. An
    // agent of another JSON type, as in r9, counts as missing, and the text "true" in r5 is not a
    // boolean.
    std::vector<Case> const cases {
        { R"({"type":"acp_uninstall","request_id":"r1","agent":"a"})",
            R"({"action":"acp_uninstall","request_id":"r1","agent":"a","removed":false})" },
        { R"({"type":"acp_enable","request_id":"r2","agent":"a","enabled":false})",
            R"({"action":"acp_enable","request_id":"r2","agent":"a","enabled":false})" },
        { R"({"type":"acp_edit","request_id":"r3","agent":"a","parallelism":3})",
            R"({"action":"acp_edit","request_id":"r3","agent":"a","cwd":"/srv","parallelism":3,"auth_profile_id":null,"permission":"deny"})" },
        { R"({"type":"acp_update","request_id":"r4","agent":"a"})",
            R"({"action":"acp_update","request_id":"r4","agent":"a","outcome":"updated","version":"1.2.0","previous":"1.1.0"})" },
        // Refusals before the host.
        { R"({"type":"acp_enable","request_id":"r5","agent":"a","enabled":"true"})",
            R"({"action":"acp_enable","request_id":"r5","error":"enabled must be true or false","error_code":"acp_enabled_missing"})" },
        { R"({"type":"acp_enable","request_id":"r6"})",
            R"({"action":"acp_enable","request_id":"r6","error":"enabled must be true or false","error_code":"acp_enabled_missing"})" },
        { R"({"type":"acp_enable","request_id":"r7","enabled":true})",
            R"({"action":"acp_enable","request_id":"r7","error":"no agent id in the request","error_code":"acp_agent_missing"})" },
        { R"({"type":"acp_edit","request_id":"r8"})",
            R"({"action":"acp_edit","request_id":"r8","error":"nothing to change: name cwd, parallelism, permission or auth_profile_id","error_code":"acp_edit_empty"})" },
        { R"({"type":"acp_update","request_id":"r9","agent":5})",
            R"({"action":"acp_update","request_id":"r9","error":"no agent id in the request","error_code":"acp_agent_missing"})" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.message);
        harness.route(row.message);
        EXPECT_EQ(harness.next_written(), row.reply);
    }
    auto const calls = harness.host->agent_calls();
    // Nine messages were routed but just the first four reached the host, so a refused request
    // causes no host call. The size is asserted before the calls are indexed.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(common::json::write(calls[1]), R"({"operation":"enable_agent","id":"a","argument":false})");
    // The argument holds just the member named in the request. The others are left out and not
    // sent as null, because null would clear them.
    EXPECT_EQ(common::json::write(calls[2]), R"({"operation":"edit_agent","id":"a","argument":{"parallelism":3}})");

    // A configuration without a policy shows "deny"; the current version has no "previous".
    script.edit = Value::parse(R"({"id":"a"})");
    script.update = Value::parse(R"({"version":"2.0.0"})");
    harness.route(R"({"type":"acp_edit","request_id":"s1","agent":"a","permission":null})");
    // The reply is built from the configuration that the host returns: members absent there are
    // written as null.
    EXPECT_EQ(harness.next_written(),
        R"({"action":"acp_edit","request_id":"s1","agent":"a","cwd":null,"parallelism":null,"auth_profile_id":null,"permission":"deny"})");
    harness.route(R"({"type":"acp_update","request_id":"s2","agent":"a"})");
    EXPECT_EQ(harness.next_written(),
        R"({"action":"acp_update","request_id":"s2","agent":"a","outcome":"current","version":"2.0.0"})");
}

// A host call can fail by throwing or by returning an error, and the two lead to different error
// codes.
TEST(AgentManagement, AFailingHostCallIsTheTaskFailureWithItsActionAsCode)
{
    AcpServiceHarness harness;
    harness.host->agent_script.throws = true;
    for (std::string const& type : std::vector<std::string> { "acp_uninstall", "acp_update" }) {
        harness.route(R"({"type":")" + type + R"(","request_id":"r","agent":"a"})");
        // The reply is parsed because just the start of the error text is fixed; what follows the
        // prefix is not compared.
        auto reply = Value::parse(harness.next_written());
        auto const error = reply["error"].get<std::string>();
        EXPECT_TRUE(error.starts_with(type + " task failed: ")) << error;
        EXPECT_EQ(reply["error_code"], type + " task failed");
    }
    harness.host->agent_script.throws = false;
    // A returned error keeps its whole text, and the part before the colon is the error_code:
    // "acp_agent_busy: try later" gives "acp_agent_busy".
    harness.host->agent_script.uninstall = std::unexpected(std::string("acp_agent_busy: try later"));
    harness.route(R"({"type":"acp_uninstall","request_id":"r","agent":"a"})");
    EXPECT_EQ(harness.next_written(),
        R"({"action":"acp_uninstall","request_id":"r","error":"acp_agent_busy: try later","error_code":"acp_agent_busy"})");
}

TEST(ProfileRequests, DecodingIsStrict)
{
    struct Case {
        std::string request;
        std::optional<std::string> read;
    };
    // A member that the operation does not take (name with remove), an unknown provider, an
    // operation in other case and a root that is not an object are refused. A region of null
    // counts as left out and disappears from the result, while a region of 5 is refused. Members
    // are written in the order operation, id, name, provider, region, so the second row comes out
    // rearranged.
    std::vector<Case> const cases {
        { R"({"operation":"list"})", R"({"operation":"list"})" },
        { R"({"operation":"add","provider":"codex","name":"Work","id":"w"})",
            R"({"operation":"add","id":"w","name":"Work","provider":"codex"})" },
        { R"({"operation":"add","id":"w","name":"Work","provider":"kimi","region":null})",
            R"({"operation":"add","id":"w","name":"Work","provider":"kimi"})" },
        { R"({"operation":"add","id":"w","name":"Work","provider":"claude","region":"eu"})",
            R"({"operation":"add","id":"w","name":"Work","provider":"claude","region":"eu"})" },
        { R"({"operation":"rename","id":"w","name":"N"})", R"({"operation":"rename","id":"w","name":"N"})" },
        { R"({"operation":"login_instructions","id":"w"})", R"({"operation":"login_instructions","id":"w"})" },
        { R"({"operation":"add","id":"w","name":"Work"})", std::nullopt },
        { R"({"operation":"add","id":"w","name":"Work","provider":"gpt"})", std::nullopt },
        { R"({"operation":"add","id":"w","name":"Work","provider":"codex","region":5})", std::nullopt },
        { R"({"operation":"remove","id":"w","name":"x"})", std::nullopt },
        { R"({"operation":"check","id":5})", std::nullopt },
        { R"({"operation":"List"})", std::nullopt },
        { R"({"id":"w"})", std::nullopt },
        { R"(null)", std::nullopt },
        { R"([])", std::nullopt },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.request);
        auto read = read_profile_request(Value::parse(row.request));
        // A refusal becomes an empty optional and a decoded request becomes text, so one
        // expectation covers both kinds of row.
        EXPECT_EQ(read ? std::optional(common::json::write(*read)) : std::nullopt, row.read);
    }
}

TEST(ProfileRequests, TheHostsAnswerBecomesTheReply)
{
    AcpServiceHarness harness;
    harness.route(R"({"type":"acp_profile","request_id":"r1"})");
    EXPECT_EQ(harness.next_written(),
        R"({"action":"acp_profile","request_id":"r1","error":"invalid profile request","error_code":"auth_profile_invalid"})");
    // A message without a request_id gets no reply, which shows in the next text written being the
    // one for r2.
    harness.route(R"({"type":"acp_profile","request":{"operation":"list"}})");
    harness.route(R"({"type":"acp_profile","request_id":"r2","request":{"operation":"list"}})");
    EXPECT_EQ(
        harness.next_written(), R"({"action":"acp_profile","request_id":"r2","error":"recording host: no profiles"})");

    harness.host->agent_script.profile = Value::parse(R"({"removed":true})");
    harness.route(R"({"type":"acp_profile","request_id":"r3","request":{"operation":"remove","id":"w"}})");
    // The host's own members come first, and action and request_id are added after them.
    EXPECT_EQ(harness.next_written(), R"({"removed":true,"action":"acp_profile","request_id":"r3"})");
    EXPECT_EQ(common::json::write(harness.host->agent_calls().back()),
        R"({"operation":"acp_profile","argument":{"operation":"remove","id":"w"}})");

    // An answer of a shape that the service does not expect is not passed on; the client gets a
    // general error instead.
    harness.host->agent_script.profile = Value::parse(R"({"surprise":1})");
    harness.route(R"({"type":"acp_profile","request_id":"r4","request":{"operation":"list"}})");
    EXPECT_EQ(
        harness.next_written(), R"({"action":"acp_profile","request_id":"r4","error":"profile operation failed"})");
    // Throwing gives the same general text, unlike acp_uninstall and acp_update, whose replies
    // name the failed task. The profile answer set above is still in place but is not used.
    harness.host->agent_script.throws = true;
    harness.route(R"({"type":"acp_profile","request_id":"r5","request":{"operation":"list"}})");
    EXPECT_EQ(
        harness.next_written(), R"({"action":"acp_profile","request_id":"r5","error":"profile operation failed"})");
}

}
}
