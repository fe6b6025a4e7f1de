#include "edge-core/mcp/local_mcp_servers.h"

#include "common/json/json_reader.h"
#include "edge-core/mcp/mcp_rpc.h"
#include "edge-core/tests/mcp_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace zarn::edge::mcp::test {
namespace {

using common::json::Value;

std::string read_text(std::filesystem::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

using McpFakeServer = McpServersFixture;

// What the reader does with lines no real server writes: CRLF and a byte-order mark still carry the
// answer; JSON of the wrong shape draws "Invalid request"; unknown notifications and
// notification-like requests are ignored without an answer.
TEST_F(McpFakeServer, OddLinesAreDecodedSkippedIgnoredOrAnswered)
{
    auto const log = folder_.path() / "received.log";
    sync({ fake("odd", { "--log", log.string() }) });
    ASSERT_TRUE(status().at(0).running);

    struct Case {
        std::string name;
        Value lines;
        std::string prefix;
        std::string suffix;
        int invalid_request_answers;
    };
    std::vector<Case> const cases {
        { "carriage return before the line feed", Value::array(), "", "\r", 0 },
        { "byte-order mark", Value::array(), "\xEF\xBB\xBF", "", 0 },
        { "empty lines, a bare carriage return, a lone mark", Value::array({ "", "\r", "\xEF\xBB\xBF" }), "", "", 0 },
        { "not JSON", Value::array({ "{\"jsonrpc\":", "plain words" }), "", "", 0 },
        { "unknown notification", Value::array({ R"({"jsonrpc":"2.0","method":"custom/thing","params":5})" }), "", "",
            0 },
        { "notification-like request",
            Value::array({ R"({"jsonrpc":"2.0","id":7,"method":"notifications/odd","params":[1]})" }), "", "", 0 },
        { "wrong shapes",
            Value::array({ R"({"jsonrpc":"2.0"})", "[1,2]", R"({"jsonrpc":"2.0","id":true,"method":"ping"})" }), "", "",
            3 },
        { "server ping is answered", Value::array({ R"({"jsonrpc":"2.0","id":"p1","method":"ping"})" }), "", "", 0 },
    };
    int expected_invalid = 0;
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        Value arguments { { "lines", row.lines }, { "prefix", row.prefix }, { "suffix", row.suffix } };
        auto called = run(servers_->call_tool_on("odd", "raw", std::move(arguments)));
        ASSERT_TRUE(called) << called.error();
        EXPECT_EQ(called->content, Value::array({ Value { { "type", "text" }, { "text", "raw" } } }));
        expected_invalid += row.invalid_request_answers;
    }
    // The fake logs what we write; one more call makes sure the answers above have arrived.
    ASSERT_TRUE(run(servers_->call_tool_on("odd", "echo", Value { { "text", "sync" } })));
    std::string const received = read_text(log);
    int invalid = 0;
    for (auto at = received.find(mcp_invalid_request_line); at != std::string::npos;
         at = received.find(mcp_invalid_request_line, at + 1))
        ++invalid;
    EXPECT_EQ(invalid, expected_invalid) << received;
    EXPECT_NE(received.find(R"({"jsonrpc":"2.0","id":"p1","result":{}})"), std::string::npos) << received;
}

// A line over the limit ends the stream like a read error: the call fails, the entry stays until
// it is retired or resynchronised.
TEST_F(McpFakeServer, ALineOverTheLimitEndsTheStream)
{
    sync({ fake("huge", {}) });
    auto called = run(servers_->call_tool_on("huge", "huge", Value { { "bytes", 65 * 1024 * 1024 } }));
    ASSERT_FALSE(called);
    EXPECT_EQ(called.error(), "call 'huge': Transport closed");
    auto again = run(servers_->call_tool_on("huge", "echo", Value { { "text", "x" } }));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "call 'echo': Transport [stdio] error: Transport is closed");
    EXPECT_TRUE(status().at(0).running) << "a dead server stays until retired or resynchronised";
}

TEST_F(McpFakeServer, PagesAreFollowedAndARepeatedCursorEndsTheListing)
{
    sync({ fake("paged", { "--pages", "3", "--repeat-cursor" }) });
    auto tools = run(servers_->list_tools_all());
    std::vector<std::string> names;
    for (auto const& tool : tools) {
        EXPECT_EQ(tool.server, "paged");
        names.push_back(tool.name);
    }
    EXPECT_EQ(names, (std::vector<std::string> { "tool0", "tool1", "tool2" }))
        << "a cursor seen before is not asked for again";
}

// A server that does not answer its listing in time is retired (out of the table, its child
// cleaned up) while the others are listed.
TEST_F(McpFakeServer, AHangingListingIsRetiredWhileTheOthersAreListed)
{
    auto timings = short_timings();
    timings.listing_timeout = 700ms;
    make_servers(timings);
    sync({ fake("a-hangs", { "--hang-list" }), fake("b-answers", {}) });
    auto const started = std::chrono::steady_clock::now();
    auto tools = run(servers_->list_tools_all());
    auto const elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(tools.size(), 1U);
    EXPECT_EQ(tools[0].server, "b-answers");
    EXPECT_LT(elapsed, 8s);
    auto rows = status();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].id, "b-answers");
    auto gone = run(servers_->call_tool_on("a-hangs", "echo", Value::object()));
    EXPECT_EQ(gone.error(), "MCP tool executor is unavailable");
}

TEST_F(McpFakeServer, ACallTimeOutRetiresTheServer)
{
    auto timings = short_timings();
    timings.call_timeout = 700ms;
    make_servers(timings);
    sync({ fake("slow", { "--grandchild" }) });
    auto called = run(servers_->call_tool_on("slow", "hang", Value::object()));
    ASSERT_FALSE(called);
    EXPECT_EQ(called.error(), "call 'hang': timed out after 0.7s");
    EXPECT_TRUE(status().empty());
    EXPECT_TRUE(wait_until_no_marked_process()) << "the server and its grandchild are gone";
    EXPECT_TRUE(wait_until_no_zombie_child());
}

// A JSON-RPC error is the call's error and leaves the server in place.
TEST_F(McpFakeServer, AServerErrorLeavesTheServerRunning)
{
    sync({ fake("errors", {}) });
    auto called = run(servers_->call_tool_on("errors", "nonexistent", Value::array({ 1 })));
    ASSERT_FALSE(called);
    EXPECT_EQ(called.error(), "call 'nonexistent': MCP error -32602: unknown tool");
    EXPECT_TRUE(status().at(0).running);
}

// A child that never answers "initialize" fails its start and is not left running: its clean-up
// closes its input and, since it ignores that, kills its group.
TEST_F(McpFakeServer, AServerThatNeverInitialisesIsGivenUpAndCleanedUp)
{
    auto timings = short_timings();
    timings.initialize_timeout = 500ms;
    make_servers(timings);
    sync({ fake("mute", { "--no-initialize", "--ignore-eof", "--grandchild" }) });
    auto rows = status();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].error, "init MCP server 'fake mute': initialization timed out after 0.5s");
    EXPECT_TRUE(wait_until_no_marked_process()) << "the child that ignored the end of its input lives on";

    make_servers(short_timings());
    sync({ fake("old", { "--protocol", "2024-11-05" }), fake("future", { "--protocol", "2099-01-01" }) });
    rows = status();
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].id, "future");
    EXPECT_EQ(rows[0].error, "init MCP server 'fake future': unsupported protocol version '2099-01-01'");
    EXPECT_TRUE(rows[1].running) << "2024-11-05 is spoken";
}

TEST_F(McpFakeServer, EnvironmentReferencesAreResolvedOrRefused)
{
    struct Row {
        std::string value;
        std::optional<std::string> error;
    };
    std::vector<Row> const rows {
        { "keyring://tool_secret.present", std::nullopt },
        { "KEYRING://tool_secret.present", std::nullopt }, // passed literally
        { "keyring:/", std::nullopt },
        { "keyring://", "refusing to read non-tool keychain key: " },
        { "keyring://other.key", "refusing to read non-tool keychain key: other.key" },
        { "keyring://tool_secret.", "secret not in keychain: tool_secret." },
        { "keyring://tool_secret.failing", "Couldn't access platform secure storage: locked" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.value);
        auto config = fake("env", {});
        config.env.emplace_back("ZARN_VALUE", row.value);
        sync({ config });
        auto listed = status();
        ASSERT_EQ(listed.size(), 1U);
        EXPECT_EQ(listed[0].error, row.error);
        EXPECT_EQ(listed[0].running, !row.error.has_value());
        sync({});
    }
}

// At exit every server gets its bounded turn: one that ignores the end of its input costs about
// one grace period, and its whole group is gone afterwards.
TEST_F(McpFakeServer, ShutdownTakesAboutOneGracePeriodForAServerThatIgnoresItsInput)
{
    sync({ fake("a-quick", {}), fake("b-stubborn", { "--ignore-eof", "--grandchild" }) });
    ASSERT_EQ(status().size(), 2U);
    auto const started = std::chrono::steady_clock::now();
    ASSERT_TRUE(block_on_mcp_shutdown(*servers_));
    auto const elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, 6s);
    EXPECT_TRUE(status().empty());
    EXPECT_TRUE(wait_until_no_marked_process());
    EXPECT_TRUE(wait_until_no_zombie_child());
}

// The 33rd operation at once is refused; the others still complete.
TEST_F(McpFakeServer, TheThirtyThirdConcurrentOperationIsRefused)
{
    auto timings = short_timings();
    timings.call_timeout = 3s;
    make_servers(timings);
    sync({ fake("busy", {}) });
    std::vector<common::async::JoinHandle<std::expected<McpToolCallOutput, std::string>>> running;
    for (int index = 0; index < 32; ++index) {
        auto ticket = servers_->gate().admit();
        ASSERT_TRUE(ticket) << index;
        running.push_back(spawn_local_tool_call(servers_, "busy", "hang", Value::object(), std::move(*ticket)));
    }
    std::function<common::async::JoinHandle<std::expected<McpToolCallOutput, std::string>>(LocalOperationTicket)>
        spawning = [this](LocalOperationTicket ticket) {
            return spawn_local_tool_call(servers_, "busy", "echo", Value { { "text", "x" } }, std::move(ticket));
        };
    auto refused = run(run_gated_operation<McpToolCallOutput>(servers_->gate(), spawning));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "too many active local MCP operations");

    // While the protected browser holds the gate, nothing is admitted even with permits free.
    for (auto& handle : running)
        (void)handle.blocking_join();
    EXPECT_EQ(servers_->gate().available_permits(), 32U);
    auto exclusive = servers_->gate().output_gate().try_lock();
    ASSERT_TRUE(exclusive);
    auto gated = run(run_gated_operation<McpToolCallOutput>(servers_->gate(), spawning));
    EXPECT_EQ(gated.error(), "a protected browser session is active");
    EXPECT_EQ(servers_->gate().available_permits(), 32U) << "the refused gate gives the permit back";
}

}
}

namespace zarn::edge::mcp::test {
namespace {

// A generation is cleaned once: waiting begins the clean-up, a second begin does nothing, and a
// wait on a clean generation completes at once.
TEST_F(McpFakeServer, AGenerationIsCleanedOnceAndStaysClean)
{
    sync({ fake("once", {}) });
    auto looked_up = run(servers_->lookup_server("once"));
    ASSERT_TRUE(looked_up);
    auto generation = looked_up->generation;
    EXPECT_FALSE(generation->is_clean());
    EXPECT_TRUE(run(generation->wait_cleanup_for(5s)));
    generation->begin_cleanup();
    EXPECT_TRUE(generation->is_clean());
    auto const started = std::chrono::steady_clock::now();
    EXPECT_TRUE(run(generation->wait_cleanup_for(5s)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_TRUE(wait_until_no_marked_process());
    auto closed = run(servers_->call_tool_on("once", "echo", common::json::Value::object()));
    EXPECT_EQ(closed.error(), "call 'echo': Transport [stdio] error: Transport is closed");
}

}
}

#include "edge-core/mcp/protected_browser_driver.h"
#include "testing/scoped_environment.h"

namespace zarn::edge::mcp::test {
namespace {

// The driver with the fake Playwright of the driver tests: started through the synchronisation,
// hidden from the generic operations, and without the variables that would change Playwright's
// or node's behaviour.
TEST_F(McpFakeServer, TheDriverStartsWithoutPlaywrightVariablesAndStaysHidden)
{
    zarn::test::ScopedEnvironment environment;
    for (auto const* name :
        { "PLAYWRIGHT_MCP_HEADLESS", "NODE_OPTIONS", "DEBUG", "PWDEBUG", "SSLKEYLOGFILE", "playwright_mcp_x" })
        environment.set(name, "1");
    auto const log = folder_.path() / "playwright.log";
    environment.set("FAKE_PLAYWRIGHT_LOG", log.string());
    McpServerConfig config = fake("driver", {});
    config.protected_browser = ProtectedBrowserConfig {
        (std::filesystem::path(ZARN_TESTING_SOURCE_DIR) / "mcp/driver/fake-playwright").string(), true, {}
    };
    sync({ config, fake("plain", {}) });
    auto rows = status();
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_TRUE(rows[0].running) << rows[0].error.value_or("");

    auto tools = run(servers_->list_tools_all());
    ASSERT_EQ(tools.size(), 1U);
    EXPECT_EQ(tools[0].server, "plain");
    EXPECT_EQ(run(servers_->call_tool_on("driver", "__edge_browser_close", Value::object())).error(),
        "MCP tool executor is unavailable");
    auto found = run(servers_->lookup_protected_browser("driver"));
    ASSERT_TRUE(found);
    Value policy { { "origin", "https://a.test" }, { "page_url", "https://a.test/l" },
        { "submit_url", "https://a.test/s" }, { "form_selector", "#f" },
        { "bindings", Value::array({ Value { { "field", "u" }, { "selector", "#u" } } }) },
        { "actions", Value::array() }, { "address", "127.0.0.1" } };
    auto prepared = run(mcp_peer_call_tool(found->peer, "__edge_browser_prepare", std::move(policy)));
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ((*prepared)["isError"], false);

    std::ifstream lines(log);
    std::string line;
    bool has_launch = false;
    while (std::getline(lines, line)) {
        auto entry = common::json::parse(line);
        ASSERT_TRUE(entry);
        if ((*entry)["op"] == "launch") {
            has_launch = true;
            EXPECT_EQ((*entry)["environment"], Value::array({ "playwright_mcp_x" }));
        }
    }
    EXPECT_TRUE(has_launch);

    // Two writes at once give two whole lines; the driver ends at the second, unexpected one.
    auto channel = found->channel;
    std::string const session = "00000000-0000-4000-8000-000000000000";
    EXPECT_TRUE(private_browser_channel_write(session, Value { { "u", "x" } }, *channel));
    auto const started = std::chrono::steady_clock::now();
    while (run(servers_->lookup_protected_browser("driver")) && !found->peer.is_closed()
        && std::chrono::steady_clock::now() - started < 10s)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(found->peer.is_closed()) << "a line for another session ends the driver";
    EXPECT_FALSE(private_browser_channel_write(session, Value::array(), *channel)) << "values must be an object";
}

}
}
