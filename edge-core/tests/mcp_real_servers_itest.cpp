/*
 * Runs LocalMcpServers against a real server process to check what it passes through and what it
 * turns into errors of its own. Each test syncs one configuration, then lists, reads or calls by
 * server id; the resource test also asks the server's peer directly and uses that raw answer as
 * the yardstick.
 */
#include "edge-core/mcp/local_mcp_servers.h"

#include "edge-core/tests/mcp_support.h"

#include <gtest/gtest.h>

namespace zarn::edge::mcp::test {
namespace {

using common::json::Value;

// The library level against server-everything from npm, as the edge tool server reaches it.
class McpRealServers : public McpServersFixture {
protected:
    void SetUp() override
    {
        // Uses the default timings instead of the shortened ones of the base fixture, whose SetUp
        // this replaces.
        make_servers(McpTimings {});
        ASSERT_TRUE(std::filesystem::exists(zarn::test::mcp_everything_server())) << "run scripts/setup";
    }

    McpServerConfig everything(std::string id) const
    {
        McpServerConfig config;
        config.id = std::move(id);
        config.name = "everything";
        config.command = zarn::test::mcp_everything_server().string();
        // The marker lets marked_processes find the processes of this test by their environment.
        config.env = { { "ZARN_MCP_TEST_MARK", marker_value_ } };
        config.enabled = true;
        return config;
    }
};

TEST_F(McpRealServers, ResourcesAreListedAndReadWithTheirContents)
{
    sync({ everything("everything") });
    auto resources = run(servers_->list_resources_all());
    ASSERT_FALSE(resources.empty());
    auto const& first = resources.front();
    EXPECT_EQ(first.server, "everything");
    EXPECT_FALSE(first.uri.empty());
    EXPECT_FALSE(first.name.empty());

    auto read = run(servers_->read_resource_on("everything", first.uri));
    ASSERT_TRUE(read) << read.error();
    auto looked_up = run(servers_->lookup_server("everything"));
    ASSERT_TRUE(looked_up);
    // The same resource is read a second time past the library level, which gives the server's own
    // answer to compare with.
    auto raw = run(mcp_peer_read_resource(looked_up->peer, first.uri));
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_EQ((*read)["contents"], (*raw)["contents"]) << "contents pass unchanged";
    // Only the presence of these members is compared, not their values, since they belong to two
    // separate answers; none of them may be added or dropped on the way.
    for (auto const* key : { "resultType", "ttlMs", "cacheScope", "_meta" }) {
        SCOPED_TRACE(key);
        EXPECT_EQ(read->contains(key), raw->contains(key));
    }
    auto const& contents = (*read)["contents"];
    ASSERT_FALSE(contents.empty());
    EXPECT_EQ(contents[0]["uri"], first.uri);

    auto missing = run(servers_->read_resource_on("everything", "demo://no/such/resource"));
    ASSERT_FALSE(missing);
    // The start of the message, with the operation and the URI, is fixed; the rest comes from the
    // server, so it isn't compared.
    EXPECT_TRUE(missing.error().starts_with("read 'demo://no/such/resource': MCP error ")) << missing.error();
    // An unknown id fails at the lookup, so its message has no "read '…'" in front.
    EXPECT_EQ(run(servers_->read_resource_on("nobody", first.uri)).error(), "MCP tool executor is unavailable");
}

TEST_F(McpRealServers, ToolsAreCalledWithObjectArgumentsOnly)
{
    sync({ everything("everything") });
    auto echoed = run(servers_->call_tool_on("everything", "echo", Value { { "message", "m" } }));
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(echoed->content, Value::array({ Value { { "type", "text" }, { "text", "Echo: m" } } }));
    EXPECT_FALSE(echoed->is_error);
    // An array is no argument object: the call goes without arguments, and the server says what
    // it misses (as a tool error or a JSON-RPC error, depending on its release).
    auto without = run(servers_->call_tool_on("everything", "echo", Value::array({ "m" })));
    // Either form of refusal passes; a successful echo would mean that the array had been used as
    // arguments.
    EXPECT_TRUE(!without || without->is_error);
}

}
}
