// The edge tool server through the whole program: the program's services and command bodies behind
// a fake shell, local servers synchronised with mcp_sync_servers (the real "everything" server and
// the scriptable fake one), ws_connect to a loopback fake cloud, and the cloud's "mcp" messages.
#include "desktop/app/command_registry.h"

#include "common/async/block_on.h"
#include "common/files/private_temp_folder.h"
#include "common/json/json_reader.h"
#include "common/json/json_writer.h"
#include "common/process/spawn.h"
#include "common/text/base64.h"
#include "desktop/tests/cloud_edge_link_support.h"
#include "edge-core/logs/edge_log.h"
#include "edge-core/mcp/local_mcp_servers.h"
#include "edge-core/ws/edge_tool_services.h"
#include "testing/eventually.h"
#include "testing/fake_cloud.h"
#include "testing/mcp/mcp_test_servers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace zarn::desktop {
namespace {

using common::json::Value;
using namespace std::chrono_literals;

// Text that does not parse records a non-fatal failure and yields a null value, so the caller
// never dereferences an empty result.
Value parse(std::string_view text)
{
    auto parsed = common::json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? std::move(*parsed) : Value();
}

// Each test starts with the program running, both local servers synchronised and one link open to
// the fake cloud.
class CloudEdgeMcp : public test_support::CloudEdgeLinkFixture {
protected:
    CloudEdgeMcp()
        : CloudEdgeLinkFixture("zarn-cloud-edge-mcp")
    {
    }

    void SetUp() override
    {
        ASSERT_TRUE(std::filesystem::exists(zarn::test::mcp_everything_server())) << "run scripts/setup";
        // An ASSERT inside a helper returns from that helper only; this wrapper is what stops
        // SetUp as well.
        ASSERT_NO_FATAL_FAILURE(start_program());
        Value servers = Value::array();
        servers.push_back(Value { { "id", "everything" }, { "name", "everything" },
            { "command", zarn::test::mcp_everything_server().string() }, { "args", Value::array() },
            { "env", Value::object() }, { "enabled", true } });
        // The order matters to the tests: this server is synchronised second and offers "hang"
        // then "big", so "big" closes the tool list as long as no built-in tool follows it.
        servers.push_back(
            Value { { "id", "fake" }, { "name", "fake" }, { "command", zarn::test::fake_mcp_server().string() },
                { "args", Value::array({ "--tools", "hang,big" }) }, { "env", Value::object() }, { "enabled", true } });
        // The command answers null on success. It finishes before the link opens, so the cloud's
        // first request already finds both servers.
        ASSERT_EQ(harness_.call("mcp_sync_servers", Value { { "servers", servers } }, 60s), Value(nullptr));
        connect();
    }
};

TEST_F(CloudEdgeMcp, TheCloudListsCallsAndReadsTheLocalServers)
{
    auto initialized = request(1, "initialize", Value { { "protocolVersion", "2025-03-26" } });
    // Comparing the written text pins the order of the members as well as their values.
    EXPECT_EQ(common::json::write(initialized),
        R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{},"resources":{}},"serverInfo":{"name":"zarn-desktop","version":"0.26.0"}}})");

    // The id is a string here and a number in the other requests of this test; the link has to
    // match replies for both forms.
    auto listed = request("list", "tools/list")["result"]["tools"];
    std::vector<std::string> names;
    for (auto const& tool : listed)
        names.push_back(tool["name"].get<std::string>());
    EXPECT_NE(std::ranges::find(names, "echo"), names.end());
    EXPECT_EQ(names.back(), "big") << "no built-in tool without aliases or consent";
    // The three members are name, description and inputSchema, as the screenshot tool's full text
    // shows further down.
    for (auto const& tool : listed)
        EXPECT_EQ(tool.size(), 3u) << common::json::write(tool);

    EXPECT_EQ(common::json::write(call_tool(2, "echo", Value { { "message", "hi" } })),
        R"({"content":[{"type":"text","text":"Echo: hi"}],"isError":false})");

    auto resources = request(3, "resources/list")["result"]["resources"];
    ASSERT_TRUE(resources.is_array());
    ASSERT_FALSE(resources.empty());
    std::string const uri = resources[0]["uri"].get<std::string>();
    auto read = request(4, "resources/read", Value { { "uri", uri } });
    ASSERT_TRUE(read.contains("result")) << common::json::write(read);
    EXPECT_EQ(read["result"]["contents"][0]["uri"], uri);
    // An unlisted resource is a JSON-RPC error carrying the request's id, unlike a failing tool,
    // which answers with a result whose isError is true.
    EXPECT_EQ(common::json::write(request(5, "resources/read", Value { { "uri", "demo://not/listed" } })),
        R"({"jsonrpc":"2.0","id":5,"error":{"code":-32002,"message":"unknown resource: demo://not/listed"}})");

    // One record per finished call, in the edge log and as an event of the page.
    auto const log = tool_log();
    // Only the echo call counts: the listings and both resource reads leave no record.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["entry"]["tool"], "echo");
    EXPECT_EQ(log[0]["entry"]["status"], "ok");
    auto const events = harness_.emitted("zarn://tool-call");
    ASSERT_EQ(events.size(), 1u);
    // The page's event carries just the entry, not the whole log line around it.
    EXPECT_EQ(parse(events[0]), log[0]["entry"]);
}

TEST_F(CloudEdgeMcp, ACancelledRequestIsNeverAnswered)
{
    // This finished call also leaves the single record that the last check of the test counts.
    ASSERT_EQ(call_tool(1, "echo", Value { { "message", "routes" } })["isError"], false);
    send(Value { { "jsonrpc", "2.0" }, { "id", "slow" }, { "method", "tools/call" },
        { "params", Value { { "name", "hang" } } } });
    // The gate has 32 permits, so 31 means the hanging call has taken its own. Without this wait
    // the cancellation could overtake the call and the test would not cover a running one.
    ASSERT_TRUE(
        zarn::test::eventually([&] { return harness_.program()->mcp_servers->gate().available_permits() == 31; }));
    // A notification has no id of its own and gets no reply; requestId names the request to
    // abandon.
    send(Value { { "jsonrpc", "2.0" }, { "method", "notifications/cancelled" },
        { "params", Value { { "requestId", "slow" } } } });
    // The link takes its messages in order: once the ping is answered, the cancellation was taken.
    EXPECT_EQ(request(2, "ping")["result"], Value::object());
    // The local server's end finishes the local call, which would let an uncancelled request answer.
    ASSERT_EQ(harness_.call("mcp_sync_servers", Value { { "servers", Value::array() } }, 60s), Value(nullptr));
    EXPECT_EQ(request(3, "ping")["result"], Value::object());
    // A reply that must not come cannot be waited for, so a late one is given a short time to show
    // up.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(reply_to("slow"), std::nullopt);
    EXPECT_EQ(tool_log().size(), 1u) << "an abandoned call has no record";
}

// With 32 requests running, the 33rd is refused with its own id. When the connection drops, none of
// the 32 is answered, there or on the next connection.
TEST_F(CloudEdgeMcp, TheThirtyThirdRequestIsRefusedAndADropAnswersNothing)
{
    ASSERT_EQ(call_tool(0, "echo", Value { { "message", "routes" } })["isError"], false);
    for (int id = 1; id <= 32; ++id)
        send(Value { { "jsonrpc", "2.0" }, { "id", id }, { "method", "tools/call" },
            { "params", Value { { "name", "hang" } } } });
    // All 32 calls must hold their permits before the next request, or it could be accepted
    // instead of refused.
    ASSERT_TRUE(
        zarn::test::eventually([&] { return harness_.program()->mcp_servers->gate().available_permits() == 0; }));
    // A ping calls no tool and is still refused, so the limit counts requests of every method
    // tried here, not just tool calls.
    EXPECT_EQ(common::json::write(request("33rd", "ping")),
        R"({"jsonrpc":"2.0","id":"33rd","error":{"code":-32000,"message":"too many active MCP requests"}})");

    ASSERT_EQ(harness_.call("ws_disconnect", Value::object()), Value(nullptr));
    // The link must have ended before the server is removed below; otherwise the finishing calls
    // could still be answered on it.
    ASSERT_TRUE(cloud_->wait_until([](auto const& connections) { return connections[0].has_ended; }, 20s));
    // The local calls end with their server; the requests that waited for them were aborted.
    ASSERT_EQ(harness_.call("mcp_sync_servers", Value { { "servers", Value::array() } }, 60s), Value(nullptr));
    ASSERT_NO_FATAL_FAILURE(connect());
    // An answered ping shows that the 32 aborted requests no longer count against the limit on the
    // new connection.
    EXPECT_EQ(request("next", "ping")["result"], Value::object());
    std::this_thread::sleep_for(200ms);
    auto const all = replies();
    ASSERT_EQ(all.size(), 3u) << "echo, the refusal and the ping";
    // Index 1 is the second connection, which may hold the ping's reply and nothing left over from
    // the first.
    EXPECT_EQ(replies(std::size_t { 1 }).size(), 1u);
}

TEST_F(CloudEdgeMcp, ScreenshotsNeedConsentAndAreCapturedInAPrivateFolder)
{
    // The cast reaches the fake's list of written files; it gives null if the program runs with
    // another screen implementation.
    auto screen = std::dynamic_pointer_cast<platform::screen::ScreenCaptureFake>(harness_.program()->platform.screen);
    ASSERT_TRUE(screen);
    EXPECT_EQ(common::json::write(call_tool(1, "screenshot")),
        R"({"content":[{"type":"text","text":"the screenshot tool is not enabled on this machine"}],"isError":true})");

    EXPECT_EQ(harness_.call("edge_set_screenshot_consent", Value { { "enabled", true } }), Value(nullptr));
    // Consent takes effect on the open link: no new synchronisation or connection comes between
    // the command and this listing, where the tool now stands last.
    auto listed = request(2, "tools/list")["result"]["tools"];
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(common::json::write(listed.back()),
        R"({"name":"screenshot","description":"Capture the user's primary screen and return it as an image, so you can see what is on their display and help with it. Use it when the user refers to something on their screen, asks for help with what they're looking at, or when seeing the screen would let you assist. Captures the whole primary display.","inputSchema":{"type":"object","properties":{}}})");
    auto image = call_tool(3, "screenshot");
    ASSERT_EQ(image["isError"], false) << common::json::write(image);
    EXPECT_EQ(image["content"][0]["mimeType"], "image/png");
    auto bytes = common::text::base64_decode(image["content"][0]["data"].get<std::string>());
    ASSERT_TRUE(bytes);
    // These eight bytes are the PNG signature, so the data decodes to the image file itself and
    // not to a path or a text.
    EXPECT_TRUE(bytes->starts_with("\x89PNG\r\n\x1a\n"));

    // The capture went into a folder only this user may enter, which the program made for itself.
    auto const written = screen->written();
    ASSERT_EQ(written.size(), 1u);
    auto const folder = harness_.program()->screenshot_folder->path();
    EXPECT_EQ(written[0].parent_path(), folder);
    struct stat status { };
    // lstat does not follow a symbolic link, so a link in the folder's place would fail the
    // directory check below.
    ASSERT_EQ(::lstat(folder.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // The mask keeps the set-user-ID, set-group-ID and sticky bits too, so the mode must be
    // exactly 0700.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(status.st_uid, ::getuid());
    EXPECT_FALSE(std::filesystem::exists(written[0])) << "the file is removed after reading";

    EXPECT_EQ(harness_.call("edge_set_screenshot_consent", Value { { "enabled", false } }), Value(nullptr));
    EXPECT_EQ(call_tool(4, "screenshot")["isError"], true);
    // The count is still 1: without consent the screen is not captured at all, rather than
    // captured and withheld.
    EXPECT_EQ(screen->written().size(), 1u);
    // The string "yes" is not converted to a boolean. Consent was switched off just before, so a
    // setting wrongly applied would show in the next call.
    auto refused = harness_.call("edge_set_screenshot_consent", Value { { "enabled", "yes" } });
    EXPECT_TRUE(refused.is_string() && refused.get<std::string>().starts_with("invalid args `enabled`")) << refused;
    EXPECT_EQ(call_tool(5, "screenshot")["isError"], true) << "a refused setting changes nothing";
}

TEST_F(CloudEdgeMcp, AReplyTooLargeForTheLinkIsAnErrorResultAndTheConnectionStays)
{
    ASSERT_EQ(request(0, "tools/list")["result"]["tools"].back()["name"], "big");
    // 9 * 1024 * 1024 asks for 9437184 bytes. The oversized reply is replaced by a short error
    // result under the same id, so the cloud is not left waiting.
    auto big = call_tool(1, "big", Value { { "bytes", 9 * 1024 * 1024 } });
    EXPECT_EQ(common::json::write(big),
        R"({"content":[{"type":"text","text":"result exceeds the message size limit"}],"isError":true})");
    EXPECT_EQ(request(2, "ping")["result"], Value::object());
    // A single connection proves that the ping was answered on the original link and not after a
    // silent reconnect.
    EXPECT_EQ(cloud_->connections().size(), 1u);
}

}
}
