/*
 * Feeds raw JSON to the readers of session messages and to the message router, and compares the
 * results and replies as whole texts. The first two tests call the readers directly and need no
 * harness. The other two route messages through a harness with no running agent, so a request that
 * passes its own checks ends at the agent look-up. Replies are taken one at a time in the order
 * written, so a message that must stay silent is proved silent when the next reply taken belongs
 * to a later message.
 */
#include "edge-core/ws/acp/acp_sessions.h"

#include "common/json/json_writer.h"
#include "edge-core/tests/acp_service_harness.h"
#include "edge-core/ws/acp/acp_cancel.h"
#include "testing/eventually.h"
#include "testing/process_log.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zarn::edge::acp::test {
namespace {

using common::json::Value;

// The last row has two bad members and puts purpose first in the text, yet the cwd error is
// expected: the order of checking is the reader's own, not that of the message. Null counts as
// absent for all five parameters.
TEST(SessionOpenInput, ParametersAreReadInOrderAndTheFirstBadOneAnswers)
{
    struct Case {
        std::string message;
        // No value here means that the message must be accepted.
        std::optional<std::string> error;
    };
    std::vector<Case> const cases {
        { R"({})", std::nullopt },
        { R"({"cwd":null,"additional_directories":null,"mcp_servers":null,"instructions":null,"purpose":null})",
            std::nullopt },
        { R"({"cwd":"/p","additional_directories":["/a","/b"],"mcp_servers":[{"name":"x"},7],"instructions":"be brief","purpose":" review "})",
            std::nullopt },
        { R"({"cwd":5})", "cwd must be a path" },
        { R"({"additional_directories":"/a"})", "additional_directories must be an array of paths" },
        { R"({"additional_directories":["/a",3]})", "additional_directories must be paths" },
        { R"({"mcp_servers":{}})", "mcp_servers must be an array" },
        { R"({"instructions":["x"]})", "instructions must be text" },
        { R"({"purpose":false})", "purpose must be text" },
        { R"({"purpose":1,"cwd":1})", "cwd must be a path" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.message);
        auto read = read_session_open_params(Value::parse(row.message));
        if (row.error) {
            // Ends the test if the read succeeded, because error() may not be called on a result
            // that holds a value.
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), *row.error);
        } else {
            // The streamed error() is evaluated only when the expectation fails, which is just
            // when there is an error to show.
            EXPECT_TRUE(read) << read.error();
        }
    }
    auto full = read_session_open_params(Value::parse(
        R"({"cwd":"/p","additional_directories":["/a","/b"],"mcp_servers":[{"name":"x"},7],"purpose":" review "})"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->cwd, std::filesystem::path("/p"));
    EXPECT_EQ(full->additional_directories, (std::vector<std::filesystem::path> { "/a", "/b" }));
    // The bare 7 is counted too: the reader checks that mcp_servers is an array but does not
    // refuse entries that are not objects.
    EXPECT_EQ(full->mcp_servers.size(), 2u);
    // The outer spaces survive. Blankness decides whether there is a purpose, but a purpose that
    // is kept is not trimmed.
    EXPECT_EQ(full->purpose, " review ");
    // A blank purpose is no purpose.
    EXPECT_EQ(read_session_open_params(Value::parse(R"({"purpose":" \t "})"))->purpose, std::nullopt);
}

// A text mode_id wins over config_id, while a mode_id of 5 is passed over and the option is used.
// A text value is wrapped as {"value":"fast"}, a boolean also gets a type, and an object with a
// value member passes unchanged, extras included. A number, null, an array, an object without
// value or no value at all is refused.
TEST(SessionConfigInput, TheModeWinsAndValuesAreShapedByKind)
{
    struct Case {
        std::string message;
        std::expected<std::string, std::string> expected;
    };
    std::vector<Case> const cases {
        { R"({"mode_id":"code","config_id":"model","value":"x"})", "mode:code" },
        { R"({"mode_id":5,"config_id":"model","value":"fast"})", R"(model:{"value":"fast"})" },
        { R"({"config_id":"think","value":false})", R"(think:{"type":"boolean","value":false})" },
        { R"({"config_id":"m","value":{"value":1,"extra":"y"}})", R"(m:{"value":1,"extra":"y"})" },
        { R"({"config_id":"m","value":3})", std::unexpected("no usable value for config option 'm'") },
        { R"({"config_id":"m","value":null})", std::unexpected("no usable value for config option 'm'") },
        { R"({"config_id":"m"})", std::unexpected("no usable value for config option 'm'") },
        { R"({"config_id":"m","value":["a"]})", std::unexpected("no usable value for config option 'm'") },
        { R"({"config_id":"m","value":{"other":1}})", std::unexpected("no usable value for config option 'm'") },
        { R"({"value":"x"})", std::unexpected("neither config_id nor mode_id in the request") },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.message);
        auto read = read_setting_change(Value::parse(row.message));
        // Starts as the error, and both branches below replace it on success, so one comparison
        // covers accepted and refused rows. The condition keeps error() from being called on a
        // successful read.
        std::expected<std::string, std::string> shown = std::unexpected(read ? "" : read.error());
        if (read) {
            if (auto const* mode = std::get_if<ModeSetting>(&*read))
                shown = "mode:" + mode->mode_id;
            else
                shown = std::get<OptionSetting>(*read).config_id + ":"
                    + common::json::write(std::get<OptionSetting>(*read).value);
        }
        EXPECT_EQ(shown, row.expected);
    }
}

// A refusal made while checking the request carries an error_code, whereas a failed agent look-up
// is answered with the error text alone. Whole replies are compared, so an added code or a changed
// member order fails a row.
TEST(SessionMessagesWithoutAgents, RefusalsCarryTheirCodes)
{
    AcpServiceHarness harness;
    struct Case {
        std::string message;
        std::string reply;
    };
    std::vector<Case> const cases {
        { R"({"type":"acp_session_open","request_id":"o1","agent":"a","conversation_id":"c","cwd":7})",
            R"({"action":"acp_session","request_id":"o1","error":"cwd must be a path","error_code":"acp_config_invalid"})" },
        { R"({"type":"acp_session_open","request_id":"o2","agent":"a","conversation_id":"zarn-edge:config-probe"})",
            R"({"action":"acp_session","request_id":"o2","error":"acp_conversation_invalid: reserved conversation id","error_code":"acp_conversation_invalid"})" },
        { R"({"type":"acp_config_set","request_id":"s1","agent":"a","conversation_id":"c"})",
            R"({"action":"acp_config","request_id":"s1","error":"neither config_id nor mode_id in the request","error_code":"acp_config_invalid"})" },
        { R"({"type":"acp_config_options","request_id":"p1","conversation_id":"c"})",
            R"({"action":"acp_config_options","request_id":"p1","error":"no agent id in the request","error_code":"acp_agent_missing"})" },
        // Closing or reading a reserved key is allowed: only the lookup fails here.
        { R"({"type":"acp_session_close","request_id":"x1","agent":"a","conversation_id":"request:r1"})",
            R"({"action":"acp_session_closed","request_id":"x1","error":"no such ACP agent running: a"})" },
        { R"({"type":"acp_config_get","request_id":"g1","agent":"a","conversation_id":"zarn-edge:config-probe"})",
            R"({"action":"acp_config","request_id":"g1","error":"no such ACP agent running: a"})" },
    };
    // Has no request_id and must go unanswered. A reply to it would be taken by the first row in
    // place of the one for o1.
    harness.route(R"({"type":"acp_config_options","agent":"a"})");
    for (auto const& row : cases) {
        SCOPED_TRACE(row.message);
        harness.route(row.message);
        EXPECT_EQ(harness.next_written(), row.reply);
    }
}

TEST(TurnSteering, CancelAndPermissionResponsesAreNeverAnsweredAndLeaveDebugRecords)
{
    AcpServiceHarness harness;
    auto& log = zarn::test::ProcessLog::capture();
    ASSERT_TRUE(log.is_installed());
    // Taken before the first message, so that records_since leaves out whatever was logged earlier
    // in this process.
    auto const mark = log.mark();
    // Of these two cancels only one leaves a record in the list compared below. Of the two
    // permission responses after them, the option_id 5 is treated as missing because it is not
    // text, and "yes" is well formed but has no waiting request p1.
    harness.route(R"({"type":"acp_cancel","agent":"a1"})");
    harness.route(R"({"type":"acp_cancel","agent":"a1","conversation_id":"c"})");
    harness.route(R"({"type":"acp_permission_response","request_id":"p1","option_id":5})");
    harness.route(R"({"type":"acp_permission_response","request_id":"p1","option_id":"yes"})");

    // A waiting request gets its option once; a second answer finds nobody.
    auto [sender, receiver] = common::async::make_one_shot<std::string>();
    // The sending half goes into the table that the router consults, and the test keeps the
    // receiving half to see which option arrives.
    harness.agents->permissions->insert("p2", PendingPermission { .answer = std::move(sender) });
    harness.route(R"({"type":"acp_permission_response","request_id":"p2","option_id":"no"})");
    harness.route(R"({"type":"acp_permission_response","request_id":"p2","option_id":"yes"})");
    // This does not wait, so the answer must have been delivered by the time route() returned.
    auto answered = receiver.try_receive();
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, "no");

    // A message that does get a reply. Had any of the earlier ones been answered, that reply would
    // be read here instead of the marker's.
    harness.route(R"({"type":"acp_turn_state","request_id":"marker"})");
    EXPECT_EQ(Value::parse(harness.next_written())["request_id"], "marker");
    // The cancel's record follows its agent look-up, so the two may come in either order.
    auto turn_records = [&] {
        // Sorting makes the comparison independent of arrival order, so the expected list must
        // itself be in sorted order: "a permission" before "cancel".
        auto records = log.records_since(mark, "zarn_edge_core::ws::acp::turn");
        std::sort(records.begin(), records.end());
        return records;
    };
    std::vector<std::string> const expected {
        "DEBUG acp: a permission response arrived without a request id or an option id",
        "DEBUG acp: cancel for 'a1' failed: no such ACP agent running: a1"
    };
    EXPECT_TRUE(zarn::test::eventually([&] { return turn_records() == expected; }));
    // p1 had no waiter at any time, and the waiter of p2 was used up by "no" before "yes" came.
    EXPECT_EQ(log.records_since(mark, "zarn_edge_core::acp::approval"),
        (std::vector<std::string> { "DEBUG acp: permission answer for 'p1' arrived with nobody waiting",
            "DEBUG acp: permission answer for 'p2' arrived with nobody waiting" }));
}

}
}
