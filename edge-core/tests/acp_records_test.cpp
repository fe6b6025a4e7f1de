/*
 * Feeds rows of JSON to the protocol decoders and compares what they write back, or their error
 * text, with one expected string. A prompt response stands or falls with its stop reason, while
 * unusable usage data is left out without failing the response. MCP server descriptors are read as
 * a tagged http or sse form where one fits and otherwise as stdio. A list of descriptors converts
 * only if each element does.
 */
#include "edge-core/acp/proto/acp_usage.h"

#include "edge-core/acp/proto/acp_mcp_server.h"
#include "edge-core/tests/acp_test_support.h"

#include "common/json/json_writer.h"

#include <gtest/gtest.h>

namespace zarn::edge::acp::test {
namespace {

using common::json::Value;

TEST(AcpPromptResponseTest, StopReasonIsStrictAndUsageLenient)
{
    struct Case {
        char const* json;
        char const* outcome; // the stop reason and the usage written back, or the failure
    };
    // Total, input and output tokens are required, so a usage block that lacks one is dropped
    // whole. The optional counters go one by one: -2 and 3.0 are not unsigned integers, so only
    // they vanish. Arrays are read by position, which makes [1,2,3] the three required counts and
    // [1,2] too short. 18446744073709551615 is the largest 64-bit unsigned value and must come
    // back digit for digit. Output keys have a fixed order, whatever the order of the input.
    Case const cases[] = {
        { R"({"stopReason":"end_turn"})", "end_turn" },
        { R"({"stopReason":"end_turn","usage":{"totalTokens":10}})", "end_turn" },
        { R"({"stopReason":"refusal","usage":{"totalTokens":10,"inputTokens":6,"outputTokens":4,"thoughtTokens":-2,"cachedReadTokens":3.0}})",
            R"(refusal {"totalTokens":10,"inputTokens":6,"outputTokens":4})" },
        { R"({"stopReason":"cancelled","extra":1,"_meta":"x"})", "cancelled" },
        { R"({"stopReason":{"max_turn_requests":null}})", "max_turn_requests" },
        { R"({"stopReason":"end_turn","usage":{"_meta":{"b":1},"cachedWriteTokens":2,"cachedReadTokens":3,"thoughtTokens":4,"outputTokens":5,"inputTokens":6,"totalTokens":18446744073709551615}})",
            R"(end_turn {"totalTokens":18446744073709551615,"inputTokens":6,"outputTokens":5,"thoughtTokens":4,"cachedReadTokens":3,"cachedWriteTokens":2,"_meta":{"b":1}})" },
        { R"({"stopReason":"end_turn","usage":[1,2,3]})",
            R"(end_turn {"totalTokens":1,"inputTokens":2,"outputTokens":3})" },
        { R"({"stopReason":"end_turn","usage":[1,2]})", "end_turn" },
        { R"(["max_tokens"])", "max_tokens" },
        { R"(["max_tokens",null,null,1])", "invalid length 4, expected 3 elements in sequence" },
        { R"([])", "invalid length 0, expected struct PromptResponse with 3 elements" },
        { R"({"stopReason":"paused"})",
            "unknown variant `paused`, expected one of `end_turn`, `max_tokens`, `max_turn_requests`, `refusal`, `cancelled`" },
        { R"({"stopReason":null})", "invalid type: null, expected enum StopReason" },
        { R"({})", "missing field `stopReason`" },
        { R"(null)", "invalid type: null, expected struct PromptResponse" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.json);
        auto response = acp_prompt_response_from_json(parse_json(row.json));
        std::string outcome;
        if (!response) {
            outcome = response.error();
        } else {
            outcome = std::string(acp_stop_reason_text(response->stop_reason));
            // A dropped usage adds nothing, so such a row expects the bare stop reason.
            if (response->usage)
                outcome += " " + common::json::write(acp_usage_to_json(*response->usage));
            // No row has a usable top-level meta: the one that sets it gives a string, which is
            // ignored. The "_meta" inside usage is a separate field and is kept.
            EXPECT_FALSE(response->meta);
        }
        EXPECT_EQ(outcome, row.outcome);
    }
}

TEST(AcpMcpServerTest, DescriptorsReadAsTaggedFormsOrStdio)
{
    struct Case {
        char const* json;
        char const* written; // or the failure
    };
    // A tag counts only in exact lower case and with its own fields complete. "HTTP", or "http"
    // without a url, falls through to stdio if command, args and env are all there. When both sets
    // of fields are present the tagged form wins and the stdio fields are lost. A null "_meta"
    // reads as absent, but an array there fails the form, and null args are not an empty list.
    // Stdio is written back without a type.
    Case const cases[] = {
        { R"({"type":"http","name":"h","url":"https://x","headers":[{"name":"A","value":"b","_meta":{}}],"_meta":null})",
            R"({"type":"http","name":"h","url":"https://x","headers":[{"name":"A","value":"b","_meta":{}}]})" },
        { R"({"headers":[],"url":"u","name":"s","type":"sse","_meta":{"k":1}})",
            R"({"type":"sse","name":"s","url":"u","headers":[],"_meta":{"k":1}})" },
        { R"({"type":"stdio","name":"n","command":"npx","args":["-y","pkg"],"env":[{"name":"K","value":"V"}]})",
            R"({"name":"n","command":"npx","args":["-y","pkg"],"env":[{"name":"K","value":"V"}]})" },
        { R"({"type":"HTTP","name":"n","command":"c","args":[],"env":[]})",
            R"({"name":"n","command":"c","args":[],"env":[]})" },
        { R"({"type":"http","name":"n","command":"c","args":[],"env":[]})",
            R"({"name":"n","command":"c","args":[],"env":[]})" },
        { R"({"type":"http","name":"n","url":"u","headers":[],"command":"c","args":[],"env":[]})",
            R"({"type":"http","name":"n","url":"u","headers":[]})" },
        { R"({"name":"n","command":"c","args":[]})", "data did not match any variant of untagged enum McpServer" },
        { R"({"name":"n","command":"c","env":[]})", "data did not match any variant of untagged enum McpServer" },
        { R"({"type":"http","name":"n","url":"u"})", "data did not match any variant of untagged enum McpServer" },
        { R"({"type":"http","name":"n","url":"u","headers":[{"name":"A"}]})",
            "data did not match any variant of untagged enum McpServer" },
        { R"({"type":"http","name":"n","url":"u","headers":[],"_meta":[]})",
            "data did not match any variant of untagged enum McpServer" },
        { R"({"name":"n","command":"c","args":null,"env":[]})",
            "data did not match any variant of untagged enum McpServer" },
        { R"([1])", "data did not match any variant of untagged enum McpServer" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.json);
        auto server = acp_mcp_server_from_json(parse_json(row.json));
        std::string const outcome = server ? common::json::write(acp_mcp_server_to_json(*server)) : server.error();
        EXPECT_EQ(outcome, row.written);
        // Reading the written form again must give an equal value. For stdio this depends on the
        // fallback, because its output has no type to go by.
        if (server) {
            auto again = acp_mcp_server_from_json(acp_mcp_server_to_json(*server));
            ASSERT_TRUE(again);
            EXPECT_EQ(*again, *server);
        }
    }
}

TEST(AcpMcpServerTest, ListsConvertWholeOrNotAtAll)
{
    // The elements at index 1 and index 2 are both bad. The error names index 1, counted from
    // zero, so conversion stops at the first failure and the good element 0 is not returned.
    std::vector<Value> const values
        = { parse_json(R"({"name":"a","command":"c","args":[],"env":[]})"), parse_json("7"), parse_json("null") };
    auto converted = deserialize_mcp_servers(values);
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error(), "mcp server 1: data did not match any variant of untagged enum McpServer");
    Value params = Value::object();
    params["cwd"] = "/w";
    // An empty list is still written as [], not left out.
    acp_mcp_servers_field_to_json(params, "mcpServers", {});
    EXPECT_EQ(common::json::write(params), R"({"cwd":"/w","mcpServers":[]})");
    // A null field and a value that is not an object both read as no field at all, so callers need
    // only one check.
    EXPECT_EQ(json_get_field_cloned(parse_json(R"({"modes":null})"), "modes"), std::nullopt);
    EXPECT_EQ(json_get_field_cloned(parse_json(R"([1])"), "modes"), std::nullopt);
    EXPECT_EQ(json_get_field_cloned(parse_json(R"({"modes":[1]})"), "modes"), parse_json("[1]"));
}

}
}
