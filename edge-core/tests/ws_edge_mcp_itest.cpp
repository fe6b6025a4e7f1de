// The edge tool server over real local server processes (the scriptable fake MCP server): routing,
// the refresh of an unknown name, allow-lists and tags from the servers' settings, error results of
// a local tool, and the limit of local operations.
#include "edge-core/ws/edge_mcp_dispatcher.h"

#include "common/async/join_handle.h"
#include "common/json/json_reader.h"
#include "common/json/json_writer.h"
#include "edge-core/logs/edge_log.h"
#include "edge-core/tests/mcp_support.h"
#include "edge-core/tests/ws_recording_host.h"
#include "edge-core/ws/edge_tool_executor.h"
#include "testing/eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace zarn::edge {
namespace {

using common::json::Value;
using namespace std::chrono_literals;

// A parse failure is recorded without ending the test: the caller goes on with a default Value,
// and the message shows the offending text.
Value parse(std::string_view text)
{
    auto parsed = common::json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? std::move(*parsed) : Value();
}

class EdgeMcpLocalServers : public mcp::test::McpServersFixture {
protected:
    void SetUp() override
    {
        // The base has to be set up first, because services_ is built over the servers_ that it
        // provides.
        McpServersFixture::SetUp();
        services_ = std::make_shared<EdgeToolServices>(servers_);
    }

    // Each call gets a fresh context, but all of them share the same folder and host, so log lines
    // and tool records add up over a test.
    WsHandlerContext context() const { return WsHandlerContext { folder_.path(), host_ }; }

    McpOutcome dispatch(Value request)
    {
        return run(dispatch_edge_mcp_request(services_, context(), std::move(request)));
    }

    // The params text is spliced into the request as it stands, so it must itself be valid JSON.
    // An outcome without a value fails the test and yields an empty string, which matches no
    // expected result.
    std::string call(std::string_view params)
    {
        auto outcome = dispatch(parse(R"({"id":1,"method":"tools/call","params":)" + std::string(params) + "}"));
        EXPECT_TRUE(outcome);
        return outcome ? common::json::write(*outcome) : std::string();
    }

    // The methods the fake server `log` was asked for, in order.
    static std::vector<std::string> requests_seen(std::filesystem::path const& log)
    {
        std::vector<std::string> methods;
        // A log that cannot be opened gives an empty list, because the first getline fails.
        std::ifstream input(log);
        std::string line;
        while (std::getline(input, line)) {
            auto parsed = common::json::parse(line);
            // Requests carry both a method and an id. Notifications lack the id and replies lack
            // the method, so neither is counted.
            if (parsed && parsed->is_object() && parsed->contains("method") && parsed->contains("id"))
                methods.push_back((*parsed)["method"].get<std::string>());
        }
        return methods;
    }

    static std::size_t count(std::vector<std::string> const& methods, std::string_view method)
    {
        // ranges::count returns a signed difference; the cast lets the tests compare it with
        // unsigned literals.
        return static_cast<std::size_t>(std::ranges::count(methods, method));
    }

    std::shared_ptr<EdgeToolServices> services_;
    std::shared_ptr<test::RecordingHost> host_ = std::make_shared<test::RecordingHost>();
};

TEST_F(EdgeMcpLocalServers, AnUnknownNameListsOnceAndThenCallsTheServerThatOffersIt)
{
    auto const log = folder_ / "f.log";
    sync({ fake("f", { "--tools", "echo,fail", "--log", log.string() }) });
    // Starting the server asked for no tool list, so the first call below must miss in the routing
    // table.
    EXPECT_EQ(count(requests_seen(log), "tools/list"), 0u);

    EXPECT_EQ(call(R"({"name":"echo","arguments":{"text":"hi"}})"),
        R"({"content":[{"type":"text","text":"hi"}],"isError":false})");
    EXPECT_EQ(count(requests_seen(log), "tools/list"), 1u) << "the miss refreshed the table once";
    EXPECT_EQ(call(R"({"name":"echo","arguments":{"text":"again"}})"),
        R"({"content":[{"type":"text","text":"again"}],"isError":false})");
    EXPECT_EQ(count(requests_seen(log), "tools/list"), 1u) << "a routed name needs no listing";

    // A name that no server offers costs a second listing before it is refused. The tools/call
    // count stays at the two echo calls, so the refused name never reaches the server.
    EXPECT_EQ(call(R"({"name":"nope"})"), common::json::write(tool_error_result("unknown tool: nope")));
    EXPECT_EQ(count(requests_seen(log), "tools/list"), 2u);
    EXPECT_EQ(count(requests_seen(log), "tools/call"), 2u);

    // Three calls leave three records, the refused one included. The log is asked for up to ten
    // lines, so a surplus line would show as well.
    auto const records = host_->tool_calls();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["status"], "ok");
    EXPECT_EQ(records[2]["error"], "unknown tool");
    EXPECT_EQ(tail_edge_log(folder_.path(), std::string("tool"), 10).size(), 3u);
}

TEST_F(EdgeMcpLocalServers, ALocalToolNamedScreenshotIsListedButNeverCalled)
{
    auto const log = folder_ / "s.log";
    sync({ fake("s", { "--tools", "screenshot", "--log", log.string() }) });
    auto listed = dispatch(parse(R"({"id":1,"method":"tools/list"})"));
    ASSERT_TRUE(listed);
    // The tool is listed like any other, yet calling it gives a fixed refusal. The server's log
    // then holds no tools/call, so the refusal comes before the server is asked.
    EXPECT_EQ(common::json::write(*listed),
        R"({"tools":[{"name":"screenshot","description":"fake screenshot","inputSchema":{"type":"object"}}]})");
    EXPECT_EQ(call(R"({"name":"screenshot"})"),
        common::json::write(tool_error_result("the screenshot tool is not enabled on this machine")));
    EXPECT_EQ(count(requests_seen(log), "tools/call"), 0u);
}

TEST_F(EdgeMcpLocalServers, ALocalErrorResultPassesUnchangedAndItsTextsAreLogged)
{
    sync({ fake("f", { "--tools", "fail" }) });
    struct Case {
        char const* arguments;
        char const* result;
        char const* error;
    };
    // The logged error joins the texts of the result with line feeds, so a, b and c become
    // "a\nb\nc". A result with no texts falls back to the plain word "error", while the caller
    // still gets the empty content array.
    std::vector<Case> const cases {
        { R"({"texts":["a","b","c"]})",
            R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"},{"type":"text","text":"c"}],"isError":true})",
            "a\nb\nc" },
        { R"({"texts":[]})", R"({"content":[],"isError":true})", "error" },
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].arguments);
        EXPECT_EQ(call(std::string(R"({"name":"fail","arguments":)") + cases[i].arguments + "}"), cases[i].result);
        auto const records = host_->tool_calls();
        // Records pile up across the rows, so row i must leave i + 1 of them; back() is then the
        // record of this row.
        ASSERT_EQ(records.size(), i + 1);
        EXPECT_EQ(records.back()["status"], "error");
        EXPECT_EQ(records.back()["error"], cases[i].error);
    }
}

TEST_F(EdgeMcpLocalServers, TheServersSettingsDecideWhatIsListedAndWhatCanBeCalled)
{
    // Three settings are compared: a list naming echo hides fail, an empty list hides everything
    // the server offers, and a list left unset, as for "open", lets every tool through.
    auto limited = fake("limited", { "--tools", "echo,fail" });
    limited.tools = std::vector<std::string> { "echo" };
    limited.tags = std::vector<std::string> { "x", "y" };
    auto closed = fake("closed", { "--tools", "hidden" });
    closed.tools = std::vector<std::string> {};
    sync({ limited, closed, fake("open", { "--tools", "echo,other" }) });

    auto listed = dispatch(parse(R"({"id":1,"method":"tools/list"})"));
    ASSERT_TRUE(listed);
    EXPECT_EQ(common::json::write(*listed),
        R"({"tools":[)"
        R"({"name":"echo","description":"fake echo","inputSchema":{"type":"object"},"tags":["x","y"]},)"
        R"({"name":"echo","description":"fake echo","inputSchema":{"type":"object"}},)"
        R"({"name":"other","description":"fake other","inputSchema":{"type":"object"}}]})");
    // Both "limited" and "open" offer echo. The listing keeps both entries, but the route holds
    // one server per name, so the later one wins.
    EXPECT_EQ(services_->tool_routes.server_for("echo"), "open") << "the server listed later takes the name";
    // A tool that is filtered out gets the same answer as one that does not exist, although its
    // server does offer it.
    EXPECT_EQ(call(R"({"name":"fail"})"), common::json::write(tool_error_result("unknown tool: fail")));
    EXPECT_EQ(call(R"({"name":"hidden"})"), common::json::write(tool_error_result("unknown tool: hidden")));
}

// 32 calls that never end hold every permit; the next is refused at once. A request abandoned while
// its call runs does not give its permit back before the call ends.
TEST_F(EdgeMcpLocalServers, TheThirtyThirdLocalOperationIsRefusedAtOnce)
{
    sync({ fake("h", { "--tools", "hang,echo" }) });
    // This call fills the routing table for echo and hang while permits are still free, so the
    // refusal below comes from the limit and not from a missing route. It also leaves the first of
    // the two host records counted at the end.
    ASSERT_EQ(call(R"({"name":"echo","arguments":{"text":"routed"}})"),
        R"({"content":[{"type":"text","text":"routed"}],"isError":false})");
    std::vector<common::async::JoinHandle<Value>> hanging;
    for (int i = 0; i < 32; ++i)
        hanging.push_back(common::async::spawn(
            runtime_.executor(), execute_edge_tool(services_, context(), parse(R"({"name":"hang"})"))));
    // Spawning returns before the calls have taken their permits, so the test waits until none is
    // left.
    ASSERT_TRUE(zarn::test::eventually([&] { return servers_->gate().available_permits() == 0; }));

    // A call that waited for a permit would meet the hanging calls' time-out and the server's retirement instead.
    EXPECT_EQ(call(R"({"name":"echo","arguments":{"text":"one more"}})"),
        common::json::write(tool_error_result("too many active local MCP operations")));

    // Aborting ends the wait for the result, so the join yields no value. The operation below it
    // goes on and keeps its permit, which is why the count stays at zero.
    hanging.front().abort();
    auto const aborted = hanging.front().blocking_join();
    EXPECT_FALSE(aborted);
    EXPECT_EQ(servers_->gate().available_permits(), 0u) << "the abandoned call still runs";
    // The two records are the routed echo and the refused one. The 31 calls still hanging and the
    // aborted one add none.
    EXPECT_EQ(host_->tool_calls().size(), 2u) << "neither running nor abandoned calls have records";
}

}
}
