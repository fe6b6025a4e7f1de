/*
 * Checks the MCP commands where no child process is needed: answers with nothing configured, the
 * order in which a call is refused, and the conversion of results and status rows to JSON. The
 * fixture registers the commands on a server set it also holds, so a test can occupy the gate or
 * its permits itself and then see what the page is told. The two conversion tests call their
 * functions directly, without the fixture.
 */
#include "desktop/mcp/mcp_commands.h"

#include <gtest/gtest.h>

#include "common/json/json_writer.h"
#include "desktop/tests/system_command_harness.h"
#include "edge-core/mcp/local_mcp_servers.h"

namespace zarn::desktop {
namespace {

using common::json::Value;

// The commands without any server: what the page sees of the gate, the permits and the secret
// check, before any child is involved.
class McpCommandsWithoutServers : public testing::Test {
protected:
    // Registration happens while `harness_` is being constructed. Only the runtime is filled in,
    // as no server is launched here.
    McpCommandsWithoutServers()
        : harness_([this](CommandBodies& bodies, common::async::Runtime& runtime) {
            edge::mcp::McpLaunchServices services;
            services.runtime = &runtime;
            servers_ = std::make_shared<edge::mcp::LocalMcpServers>(std::move(services));
            return register_mcp_commands(bodies, servers_);
        })
    {
    }

    // Server `s` is never configured, so a call that passes the earlier checks ends with the
    // unavailable answer. That makes the other refusals easy to tell apart.
    test::CommandOutcome call_tool(Value args)
    {
        return harness_.call(
            "mcp_call_tool", Value { { "server", "s" }, { "name", "t" }, { "args", std::move(args) } });
    }

    // Must stay declared before `harness_`. The callback run by the harness assigns this pointer,
    // so it has to be constructed already; in the other order the assignment would reach a member
    // whose lifetime has not begun.
    std::shared_ptr<edge::mcp::LocalMcpServers> servers_;
    test::CommandHarness harness_;
};

TEST_F(McpCommandsWithoutServers, NothingConfiguredGivesEmptyAnswers)
{
    EXPECT_EQ(harness_.call("mcp_server_status", Value::object()).body, Value::array());
    EXPECT_EQ(harness_.call("mcp_list_tools", Value::object()).body, Value::array());
    auto synced = harness_.call("mcp_sync_servers", Value { { "servers", Value::array() } });
    EXPECT_TRUE(synced.is_resolved);
    EXPECT_TRUE(synced.body.is_null());
    auto called = call_tool(Value::object());
    EXPECT_FALSE(called.is_resolved);
    EXPECT_EQ(called.body, "MCP tool executor is unavailable");
}

// The secret check comes first; the gate and the permits refuse at once, and the listing turns a
// refusal into [].
TEST_F(McpCommandsWithoutServers, RefusalsComeInTheirOrder)
{
    // Holding the output gate exclusively stands in for an active browser session. The secret
    // errors below still appear while it is held, which shows that the secret check runs before
    // the gate.
    auto exclusive = servers_->gate().output_gate().try_lock();
    ASSERT_TRUE(exclusive);
    EXPECT_EQ(call_tool(Value { { "k", "secret://x" } }).body,
        "secret references require the authenticated HTTP or protected browser executor");
    // A reference used as a key is refused with a different message from one used as a value.
    EXPECT_EQ(call_tool(Value { { "secret://k", 1 } }).body, "secret references are not ordinary tool arguments");
    EXPECT_EQ(call_tool(Value::object()).body, "a protected browser session is active");
    EXPECT_EQ(harness_.call("mcp_list_tools", Value::object()).body, Value::array());
    // Released before the permits are taken, since the gate would otherwise refuse those too.
    exclusive->unlock();

    std::vector<edge::mcp::LocalOperationTicket> held;
    // 32 admissions succeed and use up the permits, so the tool call that follows is the 33rd
    // operation and is refused.
    for (int i = 0; i < 32; ++i) {
        auto ticket = servers_->gate().admit();
        ASSERT_TRUE(ticket);
        held.push_back(std::move(*ticket));
    }
    EXPECT_EQ(call_tool(Value::object()).body, "too many active local MCP operations");
    EXPECT_EQ(harness_.call("mcp_list_tools", Value::object()).body, Value::array());
    // Dropping the tickets gives the permits back: the same call now gets past the gate and fails
    // only because no server is there.
    held.clear();
    EXPECT_EQ(call_tool(Value::object()).body, "MCP tool executor is unavailable");
}

TEST(McpCallToolText, TextItemsAndTheErrorFlagMakeTheValue)
{
    auto const text = [](char const* value) { return Value { { "type", "text" }, { "text", value } }; };
    Value const image { { "type", "image" }, { "data", "AA==" }, { "mimeType", "image/png" } };
    struct Row {
        std::string name;
        Value content;
        bool is_error;
        std::string value;
    };
    // Texts are joined with a newline and the image between them leaves no blank line, so `a`,
    // image, `b` gives `a\nb`. The error flag puts `error: ` before the text; with no text at all
    // the value is plain `error`, without the colon.
    std::vector<Row> const rows {
        { "two texts and an image", Value::array({ text("a"), image, text("b") }), false, "a\nb" },
        { "no content", Value::array(), false, "" },
        { "an error with text", Value::array({ text("bad input") }), true, "error: bad input" },
        { "an error without text", Value::array({ image }), true, "error" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(mcp_call_tool_text(edge::mcp::McpToolCallOutput { row.content, row.is_error }), row.value);
    }
}

TEST(McpStatusJson, RowsKeepTheirKeyOrder)
{
    std::vector<edge::mcp::McpServerStatus> const rows { { "a", true, std::nullopt },
        { "b", false, "spawn 'x': gone" } };
    // Compared as written text because the order of the keys is the point here. A missing error is
    // written as null, not left out.
    EXPECT_EQ(common::json::write(mcp_status_json(rows)),
        R"([{"id":"a","running":true,"error":null},{"id":"b","running":false,"error":"spawn 'x': gone"}])");
}

}
}
