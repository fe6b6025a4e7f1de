/*
 * Fixes the line format spoken with MCP servers in both directions. Incoming lines go through
 * decode_server_line, which sorts each one into an alternative of the McpIncoming variant, and the
 * tests check the alternative as well as the parts it keeps. Outgoing lines are compared as exact
 * text, so member order and spacing count.
 */
#include "edge-core/mcp/mcp_rpc.h"

#include "common/json/json_reader.h"

#include <gtest/gtest.h>

namespace zarn::edge::mcp {
namespace {

using common::json::Value;

// The order has to match the alternatives of McpIncoming, because kind_of casts the variant's
// index straight to this type. An alternative added or moved on one side only would give rows the
// wrong name without a compile error.
enum class Kind { Request, Notification, Response, Error, Skipped, Ignored, Invalid };

Kind kind_of(McpIncoming const& incoming)
{
    return static_cast<Kind>(incoming.index());
}

// Skipped covers blank lines and unreadable text; Ignored and Invalid are both readable JSON that
// breaks the message rules. Which of the two applies depends on the method: with an id and params
// of 7, "notifications/custom" and even "notifications/" are ignored, but "notifications" without
// the slash is invalid. The standard "notifications/progress" with bad params is invalid too,
// while the unknown "custom/event" with bad params is ignored.
TEST(McpRpc, ServerLinesDecodeOrAreSkippedIgnoredOrAnswered)
{
    struct Row {
        std::string line;
        Kind kind;
    };
    std::vector<Row> const rows {
        // Framing: one line feed, one carriage return and a leading byte-order mark come off.
        { "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n", Kind::Response },
        { "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\r\n", Kind::Response },
        { "\xEF\xBB\xBF{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}", Kind::Response },
        { "", Kind::Skipped },
        { "\r\n", Kind::Skipped },
        { "\xEF\xBB\xBF", Kind::Skipped },
        // Not JSON at all, or not UTF-8: skipped without an answer.
        { "{\"jsonrpc\":", Kind::Skipped },
        { "{\"jsonrpc\":\"2.0\",\"method\":\"x\xff\"}", Kind::Skipped },
        // Messages.
        { R"({"jsonrpc":"2.0","id":"a","method":"ping"})", Kind::Request },
        { R"({"jsonrpc":"2.0","id":3,"method":"sampling/createMessage","params":{}})", Kind::Request },
        { R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})", Kind::Notification },
        { R"({"jsonrpc":"2.0","method":"custom/event","params":{"a":1}})", Kind::Notification },
        { R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}})", Kind::Error },
        // Invalid messages that the rules ignore.
        { R"({"jsonrpc":"2.0","method":"custom/event","params":[1]})", Kind::Ignored },
        { R"({"method":"custom/event"})", Kind::Ignored },
        { R"({"jsonrpc":"2.0","id":1,"method":"notifications/custom","params":7})", Kind::Ignored },
        // … and those they answer.
        { R"({"jsonrpc":"2.0","method":"notifications/progress","params":7})", Kind::Invalid },
        { R"({"jsonrpc":"2.0","id":true,"method":"ping"})", Kind::Invalid },
        { R"({"jsonrpc":"2.0","id":1,"method":"notifications/","params":7})", Kind::Ignored },
        { R"({"jsonrpc":"2.0","id":1,"method":"notifications","params":7})", Kind::Invalid },
        { R"({"jsonrpc":"2.0"})", Kind::Invalid },
        { R"({"jsonrpc":"1.0","id":1,"result":{}})", Kind::Invalid },
        { R"({"jsonrpc":"2.0","id":1,"result":[]})", Kind::Invalid },
        { R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":1,"message":"m"}})", Kind::Invalid },
        { R"({"jsonrpc":"2.0","id":1,"error":{"code":"x","message":"m"}})", Kind::Invalid },
        { "[1,2]", Kind::Invalid },
        { "5", Kind::Invalid },
    };
    for (auto const& row : rows) {
        // The line is added to any failure message, which tells the rows of the table apart.
        SCOPED_TRACE(row.line);
        EXPECT_EQ(kind_of(decode_server_line(row.line)), row.kind);
    }
}

TEST(McpRpc, DecodedMessagesKeepTheirParts)
{
    auto request = decode_server_line(R"({"jsonrpc":"2.0","id":"r1","method":"roots/list","params":{"a":1}})");
    // std::get throws when the line was decoded as another alternative, so a wrong kind fails the
    // test here.
    auto const& decoded = std::get<McpIncomingRequest>(request);
    EXPECT_EQ(decoded.id, "r1");
    EXPECT_EQ(decoded.method, "roots/list");
    EXPECT_EQ(decoded.params, (Value { { "a", 1 } }));

    auto error = decode_server_line(R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"bad"}})");
    EXPECT_EQ(std::get<McpIncomingError>(error).code, -32602);
    EXPECT_EQ(std::get<McpIncomingError>(error).message, "bad");
    // Ids of our own requests are unsigned numbers, so only such an id can belong to one: 9 gives
    // 9, while the string "9" and -1 give nothing, even though "9" looks alike.
    EXPECT_EQ(own_request_id(std::get<McpIncomingError>(error).id), 9U);
    EXPECT_EQ(own_request_id(Value("9")), std::nullopt);
    EXPECT_EQ(own_request_id(Value(-1)), std::nullopt);
}

TEST(McpRpc, LinesWeWriteAreCompactWithJsonrpcFirst)
{
    // A null Value as params leaves the member out altogether; it is not written as null.
    EXPECT_EQ(mcp_request_line(4, "tools/list", Value()), R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})");
    EXPECT_EQ(mcp_request_line(5, "tools/call", Value { { "name", "echo" } }),
        R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo"}})");
    EXPECT_EQ(mcp_notification_line("notifications/initialized", Value()),
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    // The peer's id goes back with its JSON type, so the string "p" keeps its quotes. An empty
    // object is still written as {}, unlike null params in a request.
    EXPECT_EQ(mcp_result_line(Value("p"), Value::object()), R"({"jsonrpc":"2.0","id":"p","result":{}})");
    EXPECT_EQ(mcp_error_line(Value(3), -32601, "Method not found"),
        R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}})");
    // The invalid-request line is a ready-made constant, so parsing it here catches a slip in its
    // text.
    for (auto const& line : { mcp_request_line(1, "x", Value()), std::string(mcp_invalid_request_line) })
        EXPECT_TRUE(common::json::parse(line)) << line;
}

}
}
