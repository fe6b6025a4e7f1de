/*
 * Pins the text layer of the agent protocol: error objects turned into messages, outgoing frames
 * written, and one incoming line sorted into request, notification, response, ignored frame or
 * non-JSON. The functions under test get a line or a value and return a result, so no agent
 * process is started. Several tests walk a table and put the row's own text in the trace, so a
 * failure names its row. Expected texts are compared whole, which makes spacing and punctuation
 * part of the contract.
 */
#include "edge-core/acp/proto/acp_rpc.h"

#include "edge-core/acp/proto/acp_methods.h"
#include "edge-core/tests/acp_test_support.h"

#include "common/json/json_writer.h"

#include <gtest/gtest.h>

#include <set>

namespace zarn::edge::acp::test {
namespace {

using common::json::Value;

TEST(AcpRpcTest, AgentErrorTexts)
{
    struct Case {
        char const* error;
        char const* text;
    };
    // A code is shown only if it is an integer that fits 64 signed bits: 9223372036854775807 is
    // printed, one more is dropped. An empty message still counts as a string, so that text begins
    // with a space instead of falling back to the fixed one.
    Case const cases[] = {
        // message, detail from data (message before reason, blank ones passed over), code
        { R"({"code":-32000,"message":"Authentication required","data":{"reason":"  token expired\u00a0"}})",
            "Authentication required; agent detail: token expired (code -32000)" },
        { R"({"message":"m","data":{"message":" \t","reason":"r"}})", "m; agent detail: r" },
        { R"({"message":"m","data":{"message":"first","reason":"r"}})", "m; agent detail: first" },
        { R"({"message":"m","data":{"message":5}})", "m" },
        { R"({"message":"m","data":"text data"})", "m" },
        { R"({"message":"m","code":1.5})", "m" },
        { R"({"message":"m","code":"7"})", "m" },
        { R"({"message":"m","code":9223372036854775808})", "m" },
        { R"({"message":"m","code":9223372036854775807})", "m (code 9223372036854775807)" },
        { R"({"message":"","code":-32000})", " (code -32000)" },
        // no string message
        { R"({"code":-32601})", "agent returned an error (code -32601)" },
        { R"(null)", "agent returned an error" },
        { R"("boom")", "agent returned an error" },
        { R"({"message":7})", "agent returned an error" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.error);
        EXPECT_EQ(acp_agent_error_text(parse_json(row.error)), row.text);
    }
}

TEST(AcpRpcTest, AuthHintFollowsOnlyACountedAuthenticationCode)
{
    std::vector<std::string> const methods = { "a", "b" };
    std::string const hint = " \u2014 log in with the agent's own CLI first; it accepts: a, b";
    struct Case {
        std::string text;
        bool hinted;
    };
    // The closing parenthesis belongs to the match, or -320000 would pass for -32000. What follows
    // it matters as well: a colon rules the hint out, while the end of the text, a bracketed note
    // or a dash does not. A text with the code twice still gets one hint, at its end.
    Case const cases[] = {
        { "failed (code -32000)", true },
        { "failed (code -32000): retry", false },
        { "x (code -32000) y (code -32000); z", true },
        { "failed (code -32000) [ACP generation 3]", true },
        { "failed (code -32000) \u2014 more", true },
        { "failed (code -32001)", false },
        { "failed (code -320000)", false },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(acp_error_with_auth_hint(row.text, methods), row.hinted ? row.text + hint : row.text);
        // With no login method to name, the text comes back unchanged, even in the rows whose code
        // counts.
        EXPECT_EQ(acp_error_with_auth_hint(row.text, {}), row.text);
    }
}

TEST(AcpRpcTest, FramesAndErrorObjectsHaveTheirFixedMemberOrder)
{
    EXPECT_EQ(acp_request_frame(7, "session/new", parse_json(R"({"b":1,"a":2})")),
        R"({"jsonrpc":"2.0","id":7,"method":"session/new","params":{"b":1,"a":2}})");
    EXPECT_EQ(acp_notification_frame("session/cancel", parse_json(R"({"sessionId":"s"})")),
        R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})");
    // A default Value is JSON null, and the result member is still written for it.
    EXPECT_EQ(acp_success_response_frame(Value("abc"), Value()), R"({"jsonrpc":"2.0","id":"abc","result":null})");
    struct Case {
        AcpRpcError error;
        char const* json;
    };
    auto other = acp_rpc_error_new(AcpErrorKind::Other);
    other.code = 17;
    // Only MethodNotFound and InvalidParams have a message of their own; the other kinds share
    // "Internal error" and differ by code. The data member appears only when there is a reason.
    Case const cases[] = {
        { acp_rpc_error_new(AcpErrorKind::ParseError), R"({"code":-32700,"message":"Internal error"})" },
        { acp_rpc_error_new(AcpErrorKind::InvalidRequest), R"({"code":-32600,"message":"Internal error"})" },
        { acp_rpc_error_new(AcpErrorKind::MethodNotFound), R"({"code":-32601,"message":"Method not found"})" },
        { acp_rpc_error_new(AcpErrorKind::InvalidParams), R"({"code":-32602,"message":"Invalid params"})" },
        { acp_rpc_error_new(AcpErrorKind::InternalError), R"({"code":-32603,"message":"Internal error"})" },
        { acp_rpc_error_new(AcpErrorKind::RequestCancelled), R"({"code":-32800,"message":"Internal error"})" },
        { acp_rpc_error_new(AcpErrorKind::AuthRequired), R"({"code":-32000,"message":"Internal error"})" },
        { acp_rpc_error_new(AcpErrorKind::ResourceNotFound), R"({"code":-32002,"message":"Internal error"})" },
        { other, R"({"code":17,"message":"Internal error"})" },
        { acp_rpc_error_with_reason("r"), R"({"code":-32603,"message":"Internal error","data":{"reason":"r"}})" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.json);
        EXPECT_EQ(common::json::write(acp_rpc_error_to_json(row.error)), row.json);
    }
}

TEST(AcpRpcTest, LinesAreClassifiedWithoutLookingAtJsonrpc)
{
    auto request = acp_classify_line(R"({"id":"abc","method":"m"})");
    ASSERT_TRUE(std::holds_alternative<AcpIncomingRequest>(request));
    EXPECT_EQ(std::get<AcpIncomingRequest>(request).id, Value("abc"));
    EXPECT_FALSE(std::get<AcpIncomingRequest>(request).params.has_value());
    // A null id counts as no id, so the method alone decides.
    EXPECT_TRUE(std::holds_alternative<AcpIncomingNotification>(acp_classify_line(R"({"method":"m","id":null})")));
    EXPECT_TRUE(std::holds_alternative<AcpIncomingResponse>(acp_classify_line(R"({"id":9223372036854775807})")));
    // Without a method, a line needs a usable id to be a response. Ids stop at 9223372036854775807
    // and must be written as plain non-negative integers, so 1e0 is refused although it equals 1.
    for (char const* ignored : { R"({"id":9223372036854775808})", R"({"id":-1})", R"({"id":1e0})", R"({"result":1})",
             R"([1])", R"(3)", R"({"id":null,"result":1})" }) {
        SCOPED_TRACE(ignored);
        EXPECT_TRUE(std::holds_alternative<AcpIgnoredFrame>(acp_classify_line(ignored)));
    }
    for (std::string_view not_json : { std::string_view(""), std::string_view("{} x"), std::string_view("\xff{}") }) {
        SCOPED_TRACE(not_json);
        EXPECT_TRUE(std::holds_alternative<AcpNotJson>(acp_classify_line(not_json)));
    }
}

TEST(AcpRpcTest, LinesLendParamsResultAndErrorAsTheAgentWroteThem)
{
    // Of two params members the last one wins. text() keeps the blanks inside the value but not
    // those around it, and build() parses that same text.
    auto request = acp_classify_line(R"({"id":1,"method":"m","params":0,"params": [1, {"a" : 2}] })");
    ASSERT_TRUE(std::holds_alternative<AcpIncomingRequest>(request));
    EXPECT_EQ(std::get<AcpIncomingRequest>(request).params.text(), R"([1, {"a" : 2}])");
    EXPECT_EQ(std::get<AcpIncomingRequest>(request).params.build(), parse_json(R"([1,{"a":2}])"));

    struct Case {
        char const* line;
        std::expected<Value, std::string> reply;
    };
    // The presence of an error member decides, whatever its place or value: a null error beats a
    // result of 1. With neither member the reply is a successful null.
    Case const cases[] = {
        { R"({"id":3,"result":{"x":[]}})", parse_json(R"({"x":[]})") },
        { R"({"id":3})", Value() },
        { R"({"id":3,"result":1,"error":null})", std::unexpected(std::string("agent returned an error")) },
        { R"({"id":3,"error":{"message":"x","code":-1},"result":1})", std::unexpected(std::string("x (code -1)")) },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.line);
        auto line = acp_classify_line(row.line);
        ASSERT_TRUE(std::holds_alternative<AcpIncomingResponse>(line));
        EXPECT_EQ(std::get<AcpIncomingResponse>(line).id, 3u);
        EXPECT_EQ(acp_response_reply(std::get<AcpIncomingResponse>(line)), row.reply);
    }
}

TEST(AcpRpcTest, IgnoredLinesAreLoggedCutToTwoHundredCharacters)
{
    std::string const prefix = "acp: ignoring non-JSON line from agent: ";
    std::string const exact(200, 'e');
    EXPECT_EQ(acp_ignored_line_log_text(exact), prefix + exact);
    EXPECT_EQ(acp_ignored_line_log_text(std::string(300, 'l')), prefix + std::string(200, 'l') + "\u2026");
    // Characters, not bytes: 201 two-byte letters are cut after 200 of them.
    std::string letters;
    // The 201 letters take 402 bytes and the first 200 take 400, hence the substr below.
    for (int i = 0; i < 201; ++i)
        letters += "\u00e9";
    EXPECT_EQ(acp_ignored_line_log_text(letters), prefix + letters.substr(0, 400) + "\u2026");
    EXPECT_EQ(acp_ignored_line_log_text("a\xff"), prefix + "a\ufffd");
}

TEST(AcpRpcTest, TheMethodContractNamesEachMethodOnce)
{
    // A set drops duplicates, so the sizes agree only while the names are distinct.
    std::set<std::string_view> const names(method::all.begin(), method::all.end());
    EXPECT_EQ(names.size(), method::all.size());
    EXPECT_TRUE(names.contains("session/request_permission"));
}

}
}
