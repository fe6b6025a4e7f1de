/*
 * These tests feed JSON written as text into the helpers behind MCP tool calls and compare what
 * comes back. The first covers the check on outgoing arguments, the next two the reading of
 * results, and the last the wording of timeouts. Each test stands alone and shares no state, and
 * the table rows are traced so that a failure names its input.
 */
#include "edge-core/mcp/tool_arguments.h"

#include "common/json/json_reader.h"
#include "common/json/json_writer.h"
#include "edge-core/mcp/mcp_peer_operations.h"
#include "edge-core/mcp/mcp_timings.h"

#include <gtest/gtest.h>

#include "edge-core/tests/json_text.h"

namespace zarn::edge::mcp {
namespace {

using common::json::Value;

using edge::test::json;

TEST(McpToolArguments, SecretReferencesAreRefusedWhereverTheyAre)
{
    struct Row {
        std::string arguments;
        std::optional<std::string_view> error;
    };
    std::vector<Row> const rows {
        { R"({"a":"plain","b":[1,true,null]})", std::nullopt },
        { R"({"a":"SECRET://x","b":"secret:/x"})", std::nullopt },
        { R"("secret://x")", secret_reference_in_value },
        { R"({"a":{"b":["x","say secret://y"]}})", secret_reference_in_value },
        { R"([1,"secret://x"])", secret_reference_in_value },
        { R"({"secret://k":"v"})", secret_reference_in_key },
        { R"({"secret://k":"secret://v"})", secret_reference_in_key },
        { R"({"a":"secret://v","secret://k":1})", secret_reference_in_value },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.arguments);
        auto checked = reject_secret_references(json(row.arguments));
        EXPECT_EQ(checked.has_value(), !row.error);
        // Guards both accesses: a mismatch was reported just above, and then one side has no error
        // to read.
        if (!checked && row.error) {
            EXPECT_EQ(checked.error(), *row.error);
        }
    }
}

TEST(McpToolArguments, OnlyTextItemsAreJoined)
{
    struct Row {
        std::string content;
        std::string text;
    };
    // An item counts if its type is exactly "text" and its text is a string. An empty text still
    // counts, so "" and "b" give "\nb", while skipped items add no newline. Content that is not an
    // array gives an empty string.
    std::vector<Row> const rows {
        { R"([{"type":"text","text":"a"},{"type":"image","data":"x","mimeType":"image/png"},{"type":"text","text":"b"}])",
            "a\nb" },
        { R"([{"type":"text","text":""},{"type":"text","text":"b"}])", "\nb" },
        { R"([{"type":"text"},{"type":"text","text":5},"text",{"type":"TEXT","text":"x"}])", "" },
        { R"({"type":"text","text":"a"})", "" },
        { "[]", "" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.content);
        EXPECT_EQ(join_tool_result_text(json(row.content)), row.text);
    }
}

TEST(McpToolArguments, ToolAndResourceResultsAreChecked)
{
    auto output = tool_call_output(json(R"({"content":[{"type":"text","text":"t"}],"structuredContent":{"a":1}})"));
    ASSERT_TRUE(output) << output.error();
    EXPECT_FALSE(output->is_error);
    EXPECT_EQ(output->content.size(), 1U);
    EXPECT_TRUE(tool_call_output(json(R"({"content":[],"isError":true})"))->is_error);
    // One unusable item refuses the whole result, and isError must be a boolean when present; left
    // out, it reads as false.
    for (auto const* bad : { R"({})", R"({"content":{}})", R"({"content":[{"type":"text"}]})",
             R"({"content":[{"type":"video"}]})", R"({"content":[],"isError":"yes"})" }) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(tool_call_output(json(bad)).error(), "invalid MCP tool result");
    }

    auto read = resource_read_result(json(
        R"({"_meta":{"m":1},"contents":[{"uri":"u","text":"t"},{"uri":"v","blob":"AA=="}],"cacheScope":"private","ttlMs":5,"extra":1})"));
    ASSERT_TRUE(read) << read.error();
    // Members come out in a fixed order whatever the input order, and the unknown "extra" is
    // dropped.
    EXPECT_EQ(common::json::write(*read),
        R"({"ttlMs":5,"cacheScope":"private","contents":[{"uri":"u","text":"t"},{"uri":"v","blob":"AA=="}],"_meta":{"m":1}})");
    // Absent optional members are left out, not written as null.
    EXPECT_EQ(common::json::write(*resource_read_result(json(R"({"contents":[]})"))), R"({"contents":[]})");
    for (auto const* bad : { R"({})", R"({"contents":[{"uri":"u"}]})", R"({"contents":[],"cacheScope":"shared"})",
             R"({"contents":[],"ttlMs":"5"})" }) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(resource_read_result(json(bad)).error(), "invalid MCP resource result");
    }
}

TEST(McpToolArguments, TimeoutsPrintTheirConfiguredValue)
{
    using namespace std::chrono_literals;
    // Whole seconds print without a fraction, so 50s does not become "50.0s".
    EXPECT_EQ(timeout_text(50s), "50s");
    EXPECT_EQ(timeout_text(700ms), "0.7s");
    EXPECT_EQ(timeout_text(1500ms), "1.5s");
}

}
}
