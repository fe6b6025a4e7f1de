/*
 * Drives a login through the protected browser driver and checks which way the secret values
 * travel. The fixture issues a certificate for a made-up host, serves a login form with it and
 * keeps the certificate's pin. A test syncs one driver configuration, looks up its peer and
 * private channel, and calls the prepare tool with a policy to get a session. The submit call then
 * names only that session, while the values go through the channel. The server's request log shows
 * what reached the form, and the transcript files show what went over the tool protocol.
 */
#include "edge-core/mcp/protected_browser_driver.h"

#include "common/async/spawn_blocking.h"
#include "common/json/json_reader.h"
#include "common/text/base64.h"
#include "edge-core/mcp/tool_arguments.h"
#include "edge-core/tests/mcp_support.h"
#include "testing/http_test_server.h"
#include "testing/scoped_environment.h"
#include "testing/test_ca.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace zarn::edge::mcp::test {
namespace {

using common::json::Value;

// The .example ending is reserved and has no public DNS entry, so the page is reached only through
// the address given in the policy.
constexpr std::string_view made_up_host = "login.zarn-test.example";

// A file that can't be opened gives an empty string and no error, so callers have to check that
// something was read.
std::string read_text(std::filesystem::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The driver from the program with playwright-core and Debian's Chromium, started through the
// synchronisation, against an HTTPS login page of a made-up host pinned to 127.0.0.1.
class ProtectedBrowserChromium : public McpServersFixture {
protected:
    // Replaces the base SetUp without calling it, so the servers run here with the default timings
    // and no keychain reader. The steps depend on each other: the certificate gives the pin and
    // starts the server, and the server's port completes the origin.
    void SetUp() override
    {
        ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "run scripts/setup";
        auto ca = zarn::test::TestCa::create();
        ASSERT_TRUE(ca) << ca.error();
        auto certificate = ca->issue_server_certificate({ std::string(made_up_host) }, {});
        ASSERT_TRUE(certificate) << certificate.error();
        // The pin is computed from the certificate the server presents, so a driver given pin_
        // matches the server and one given any other value does not.
        pin_ = zarn::test::spki_pin(certificate->certificate_pem);
        ASSERT_FALSE(pin_.empty());
        auto server = zarn::test::HttpTestServer::start({ .tls = *certificate, .bind_address = "127.0.0.1" });
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        origin_ = fmt::format("https://{}:{}", made_up_host, server_->port());
        // The inputs are named u and p, while the policy calls its fields user and pass; the
        // selectors #u and #p join the two, and the posted body carries the form's own names.
        server_->on("/login",
            zarn::test::HttpTestReply::text(200,
                R"(<html><body><form id="f" method="post" action="/session"><input id="u" name="u" type="text">)"
                R"(<input id="p" name="p" type="password"><button id="go">go</button></form></body></html>)",
                "text/html; charset=utf-8"));
        server_->on("/session", zarn::test::HttpTestReply::text(200, "signed in"));

        // Set before a test syncs the driver, so that it is in place when the wrapper script
        // starts; the test later reads this path with .in and .out appended.
        environment_.set("ZARN_MCP_TRANSCRIPT", (folder_.path() / "transcript").string());
        McpLaunchServices services;
        services.runtime = &runtime_;
        services.temporary_folder = folder_.path();
        // A wrapper script stands in for the node program, which is how the driver's traffic gets
        // recorded without the driver taking part.
        services.node_program
            = (std::filesystem::path(ZARN_TESTING_SOURCE_DIR) / "mcp/driver/node_with_transcript.sh").string();
        servers_ = std::make_shared<LocalMcpServers>(std::move(services));
    }

    // The browser part holds the module path, the headless switch and the accepted pins, in that
    // order. The module path has to be absolute, or the driver is refused before it starts.
    McpServerConfig driver(std::string pin) const
    {
        McpServerConfig config;
        config.id = "browser";
        config.name = "protected browser";
        config.command = "not used for the driver";
        config.enabled = true;
        config.protected_browser
            = ProtectedBrowserConfig { (zarn::test::mcp_node_modules() / "playwright-core").string(), true,
                  { std::move(pin) } };
        return config;
    }

    // Each binding ties a field name in the private values to an element of the form: a value sent
    // as "user" is typed into #u. The address sends the made-up host to the loopback server, and
    // origin, page and submit URL share the same host and port.
    Value policy() const
    {
        return Value { { "origin", origin_ }, { "page_url", origin_ + "/login" },
            { "submit_url", origin_ + "/session" }, { "form_selector", "#f" },
            { "bindings",
                Value::array({ Value { { "field", "user" }, { "selector", "#u" } },
                    Value { { "field", "pass" }, { "selector", "#p" } } }) },
            { "actions", Value::array() }, { "address", "127.0.0.1" } };
    }

    // A driver tool's result: its JSON value, or the failure text.
    std::expected<Value, std::string> driver_tool(McpPeer const& peer, std::string name, Value arguments)
    {
        // Failures can come from three places: the call itself, a result that lacks the shape of a
        // tool result, and a tool that reports an error. All end up as one error text, so a test
        // needs a single check.
        auto called = run(mcp_peer_call_tool(peer, std::move(name), std::move(arguments)));
        if (!called)
            return std::unexpected(called.error());
        auto output = tool_call_output(*called);
        if (!output)
            return std::unexpected(output.error());
        std::string text = join_tool_result_text(output->content);
        if (output->is_error)
            return std::unexpected(text);
        // Text that isn't JSON is handed back as the error, so a failed assertion prints what the
        // driver really said.
        auto parsed = common::json::parse(text);
        if (!parsed)
            return std::unexpected(text);
        return *parsed;
    }

    std::string pin_;
    std::string origin_;
    std::unique_ptr<zarn::test::HttpTestServer> server_;
    zarn::test::ScopedEnvironment environment_;
};

TEST_F(ProtectedBrowserChromium, ValuesReachTheFormOnlyThroughThePrivateChannel)
{
    sync({ driver(pin_) });
    auto rows = status();
    ASSERT_EQ(rows.size(), 1U);
    ASSERT_TRUE(rows[0].running) << rows[0].error.value_or("");

    // The driver is hidden from the generic operations.
    EXPECT_TRUE(run(servers_->list_tools_all()).empty());
    // An unknown server id gets this same message, so the generic lookup doesn't reveal that a
    // driver runs under this id.
    EXPECT_EQ(run(servers_->lookup_server("browser")).error(), "MCP tool executor is unavailable");
    auto found = run(servers_->lookup_protected_browser("browser"));
    ASSERT_TRUE(found);
    ASSERT_NE(found->channel, nullptr);

    auto prepared = driver_tool(found->peer, "__edge_browser_prepare", policy());
    ASSERT_TRUE(prepared) << prepared.error();
    // The session joins the two halves: the submit call names it in its arguments, and the line on
    // the private channel starts with it.
    std::string const session = (*prepared)["session"].get<std::string>();

    // The process id ties the password to this run, and its letters, digits and hyphen pass
    // through form encoding unchanged, so the posted body can be compared as plain text.
    std::string const password = "hunter2-" + std::to_string(::getpid());
    // The call is spawned, not run to its end, because it can't submit the form before the values
    // arrive, and this same thread writes them afterwards. A blocking run here would keep the
    // write from ever being reached.
    auto submitting = common::async::spawn(runtime_.executor(),
        mcp_peer_call_tool(found->peer, "__edge_browser_submit", Value { { "session", session } }));
    Value const values { { "user", "alice-private" }, { "pass", password } };
    ASSERT_TRUE(private_browser_channel_write(session, values, *found->channel));
    auto submitted = submitting.blocking_join();
    // The join has its own outcome around the call's: the first check covers the spawned task, the
    // second the tool call inside it.
    ASSERT_TRUE(submitted);
    ASSERT_TRUE(*submitted) << submitted->error();
    // The answer carries the HTTP status but not the "signed in" text of the page.
    EXPECT_EQ(join_tool_result_text((**submitted)["content"]), R"({"submitted":true,"status":200})");

    bool has_post = false;
    for (auto const& request : server_->requests()) {
        if (request.method == "POST" && request.path() == "/session") {
            has_post = true;
            EXPECT_EQ(request.body, "u=alice-private&p=" + password);
        }
    }
    EXPECT_TRUE(has_post);

    // An empty list takes the driver out of service before its transcript is read.
    sync({});
    std::string const transcript
        = read_text(folder_.path() / "transcript.in") + read_text(folder_.path() / "transcript.out");
    // This has to hold for the next two checks to mean anything: a missing transcript reads as
    // empty text, in which neither value would be found.
    EXPECT_NE(transcript.find("__edge_browser_submit"), std::string::npos) << "the transcript was captured";
    EXPECT_EQ(transcript.find(password), std::string::npos);
    EXPECT_EQ(transcript.find("alice-private"), std::string::npos);
}

TEST_F(ProtectedBrowserChromium, AWrongPinFailsThePrepare)
{
    // The pin is well formed, 32 bytes in base64, so the configuration check accepts it and the
    // driver starts; the mismatch only comes to light when prepare connects.
    std::string const other_pin = common::text::base64_encode(std::string(32, 'x'));
    sync({ driver(other_pin) });
    auto found = run(servers_->lookup_protected_browser("browser"));
    ASSERT_TRUE(found);
    auto prepared = driver_tool(found->peer, "__edge_browser_prepare", policy());
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), "protected browser operation failed");
    // The error alone doesn't tell how far the browser got, so the server's request log is
    // searched as well.
    bool reached_login = false;
    for (auto const& request : server_->requests())
        reached_login = reached_login || request.path() == "/login";
    EXPECT_FALSE(reached_login) << "the certificate was refused before any page was asked for";
}

// Options the check refuses keep the driver from starting, with the error in the status.
TEST_F(ProtectedBrowserChromium, RefusedOptionsAreTheStartError)
{
    auto config = driver(pin_);
    // A relative module path is enough to fail the check; the rest of the configuration stays
    // valid, so the error can only come from this field.
    config.protected_browser->playwright_module = "node_modules/playwright-core";
    sync({ config });
    auto rows = status();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_FALSE(rows[0].running);
    EXPECT_EQ(rows[0].error, "invalid protected browser configuration");
}

}
}
