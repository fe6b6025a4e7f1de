// The secret tools through the whole program and the real link: the catalog saved and activated
// with the vault's commands, values read by the fake `op` and from the fake credential store, the
// authenticated request sent to a loopback HTTPS server, the protected browser played by the fake
// driver, and the cloud's "mcp" messages over ws_connect to a loopback fake cloud.
//
// Every secret and every response body is a canary. After each scenario, on success and on each
// failure path, one scan looks for them wherever something leaves the vault: the frames the cloud
// received, the edge log, the events handed to the page, the answers of the commands, the fake
// `op`'s record of its argument vectors, the driver's command line, environment and MCP transcript.
#include "common/text/base64.h"
#include "desktop/tests/cloud_edge_link_support.h"
#include "edge-core/secrets/secret_alias_json.h"
#include "edge-core/ws/edge_secret_tools.h"
#include "edge-core/ws/protected_browser_session.h"
#include "platform/credentials/credential_store_fake.h"
#include "testing/fake_op.h"
#include "testing/http_test_server.h"
#include "testing/json_lines.h"
#include "testing/mcp/mcp_test_servers.h"
#include "testing/scoped_environment.h"
#include "testing/temp_folder.h"
#include "testing/test_ca.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <unistd.h>

namespace zarn::desktop {
namespace {

using common::json::Value;
using edge::secrets::SecretAlias;
using namespace std::chrono_literals;

// What the fake `op` prints for every field it is asked for.
constexpr std::string_view op_canary = "op-canary-5e81c";
// The native alias "basic": a password with the separator (allowed there) and a user name.
constexpr std::string_view password_canary = "pw-canary-0b7d4:x";
constexpr std::string_view user_canary = "user-canary-77a21";
// What the HTTPS server answers with, whatever the status.
constexpr std::string_view body_canary = "body-canary-c93a0";
constexpr std::array<std::string_view, 4> canaries { op_canary, password_canary, user_canary, body_canary };

// The tool result of secret_http_request for a status.
Value status_result(unsigned status, bool success)
{
    return Value { { "content",
                       Value::array({ Value { { "type", "text" },
                           { "text", fmt::format(R"({{"status":{},"success":{}}})", status, success) } } }) },
        { "isError", !success } };
}

Value error_result(std::string_view text)
{
    return Value { { "content", Value::array({ Value { { "type", "text" }, { "text", std::string(text) } } }) },
        { "isError", true } };
}

class CloudEdgeSecretTools : public test_support::CloudEdgeLinkFixture {
protected:
    CloudEdgeSecretTools()
        : CloudEdgeLinkFixture("zarn-cloud-edge-secrets")
    {
    }

    void SetUp() override
    {
        auto ca = zarn::test::TestCa::create();
        ASSERT_TRUE(ca) << ca.error();
        ca_pem_ = ca->certificate_pem();
        auto certificate = ca->issue_server_certificate({ "localhost" }, { "127.0.0.1" });
        ASSERT_TRUE(certificate) << certificate.error();
        auto server = zarn::test::HttpTestServer::start({ .tls = *certificate });
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        server_->on("/v1/items", zarn::test::HttpTestReply::text(200, std::string(body_canary)));
        server_->on("/login", zarn::test::HttpTestReply::text(200, "<form></form>", "text/html"));
        origin_ = fmt::format("https://127.0.0.1:{}", server_->port());

        // The program starts the protected browser's driver as "node" from PATH: here that is
        // the fake driver, which runs the real node with PATH as it was.
        auto const bin = folder_.path() / "bin";
        std::filesystem::create_directory(bin);
        char const* const path = std::getenv("PATH");
        std::string const search_path = path ? path : "";
        zarn::test::write_file(bin / "node",
            fmt::format("#!/bin/sh\nPATH='{}'\nexport PATH\nexec '{}'\n", search_path,
                (std::filesystem::path(ZARN_TESTING_SOURCE_DIR) / "mcp/fake_browser/fake_driver.sh").string()));
        std::filesystem::permissions(bin / "node", std::filesystem::perms::owner_all);
        environment_.set("PATH", bin.string() + ":" + search_path);
        environment_.set("ZARN_FAKE_BROWSER_DIR", folder_.path().string());
        environment_.set("ZARN_MCP_TRANSCRIPT", (folder_.path() / "transcript").string());
        // The value comes from a file: a value in the environment would be inherited by every child.
        set_op_value(std::string(op_canary));
        fake_op_.set("FAKE_OP_STDOUT_FILE", op_value_path().string());

        ASSERT_NO_FATAL_FAILURE(start_program());
        Value servers = Value::array();
        servers.push_back(Value { { "id", "browser" }, { "name", "browser" }, { "command", "node" },
            { "args", Value::array() }, { "env", Value::object() }, { "enabled", true },
            { "protected_browser",
                Value { { "playwright_module", "/nonexistent/playwright-core" }, { "headless", true },
                    { "certificate_spki", Value::array() } } } });
        servers.push_back(Value { { "id", "local" }, { "name", "local" },
            { "command", zarn::test::fake_mcp_server().string() }, { "args", Value::array({ "--tools", "echo,hang" }) },
            { "env", Value::object() }, { "enabled", true } });
        driver_server_ = servers[0];
        ASSERT_EQ(command("mcp_sync_servers", Value { { "servers", servers } }, 60s), Value(nullptr));

        // The native aliases come from the vault's own store command, which names their entries.
        auto loaded = command("secrets_catalog_load", Value { { "initial", Value::array() } });
        ASSERT_TRUE(loaded.is_object()) << loaded;
        revision_ = loaded["revision"].get<std::string>();
        ASSERT_NO_FATAL_FAILURE(store_native("basic", user_canary));
        ASSERT_NO_FATAL_FAILURE(store_native("colon", std::string(user_canary) + ":admin"));
        ASSERT_NO_FATAL_FAILURE(save_catalog(catalog()));
        ASSERT_EQ(command("secrets_set_catalog", Value { { "enabled", true } }), Value());
        ASSERT_NO_FATAL_FAILURE(connect());
    }

    void TearDown() override
    {
        // A run still waiting at the latch goes on and ends.
        fake_op_.open_latch();
        CloudEdgeLinkFixture::TearDown();
    }

    // A command of the page; its answer joins the texts the canary scan reads.
    Value command(std::string name, Value arguments, std::chrono::milliseconds limit = 10s)
    {
        Value answer = harness_.call(std::move(name), std::move(arguments), limit);
        answers_.push_back(common::json::write(answer));
        return answer;
    }

    std::filesystem::path op_value_path() const { return fake_op_.scratch_folder() / "value"; }
    void set_op_value(std::string const& value) { zarn::test::write_file(op_value_path(), value); }

    void store_native(std::string alias, std::string_view user)
    {
        auto stored = command("secrets_native_store",
            Value { { "revision", revision_ }, { "alias", alias },
                { "values", Value { { "user", std::string(user) }, { "password", std::string(password_canary) } } } });
        ASSERT_TRUE(stored.is_object()) << stored;
        revision_ = stored["revision"].get<std::string>();
        auto aliases = edge::secrets::parse_secret_alias_list(common::json::write(stored["aliases"]));
        ASSERT_TRUE(aliases);
        for (auto& entry : *aliases)
            if (entry.alias == alias)
                native_[alias] = entry;
        ASSERT_TRUE(native_.contains(alias));
    }

    void save_catalog(std::vector<SecretAlias> const& aliases)
    {
        std::string text = "{";
        ASSERT_TRUE(edge::secrets::serialize_secret_aliases(text, aliases));
        text += "}";
        auto parsed = common::json::parse(text);
        ASSERT_TRUE(parsed) << text;
        auto saved
            = command("secrets_catalog_save", Value { { "revision", revision_ }, { "aliases", (*parsed)["aliases"] } });
        ASSERT_TRUE(saved.is_object()) << saved;
        revision_ = saved["revision"].get<std::string>();
    }

    edge::secrets::HttpGrant grant(edge::secrets::HttpAuth auth, bool allow_private = true) const
    {
        return edge::secrets::HttpGrant { .origin = origin_,
            .methods = { "GET", "POST" },
            .paths = { "/v1/items" },
            .auth = std::move(auth),
            .allow_private = allow_private,
            .allowed_headers = { "x-trace" },
            .ca_pem = ca_pem_ };
    }

    SecretAlias op_alias(std::string name, std::vector<edge::secrets::SecretUsage> usages) const
    {
        return SecretAlias { .alias = std::move(name),
            .provider = edge::secrets::SecretProvider::OnePassword,
            .locator = "op://Private/Items API",
            .fields = { "password", "otp" },
            .usages = std::move(usages),
            .url = std::nullopt,
            .label = "Items API",
            .account = std::nullopt };
    }

    SecretAlias native_alias(std::string const& name, edge::secrets::HttpAuth auth) const
    {
        auto entry = native_.at(name);
        entry.usages = { grant(std::move(auth)) };
        return entry;
    }

    edge::secrets::BrowserGrant browser_grant() const
    {
        edge::secrets::BrowserGrant grant;
        grant.server = "browser";
        grant.field = "password";
        grant.origin = origin_;
        grant.page_url = origin_ + "/login";
        grant.submit_url = origin_ + "/session";
        grant.form_selector = "#f";
        grant.bindings = { { "password", "#p" } };
        grant.actions = { { "menu", "#menu" } };
        grant.allow_private = true;
        grant.ca_pem = ca_pem_;
        return grant;
    }

    // The catalog of every scenario: each credential form, an alias whose grant keeps it off
    // loopback, and a login form.
    std::vector<SecretAlias> catalog(std::string const& site_label = "Site") const
    {
        auto site = op_alias("site", { browser_grant() });
        site.label = site_label;
        return { op_alias("api", { grant(edge::secrets::BearerAuth { "password" }) }),
            op_alias("keyed", { grant(edge::secrets::HeaderAuth { "password", "x-api-key" }) }),
            op_alias("closed", { grant(edge::secrets::BearerAuth { "password" }, false) }),
            native_alias("basic", edge::secrets::BasicAuth { "password", "user" }),
            native_alias("colon", edge::secrets::BasicAuth { "password", "user" }), site };
    }

    Value http_request(std::string reference, std::string method = "GET") const
    {
        return Value { { "reference", std::move(reference) }, { "url", origin_ + "/v1/items" },
            { "method", std::move(method) } };
    }

    Value call(std::string name, Value arguments)
    {
        return call_tool(next_id_++, std::move(name), std::move(arguments));
    }

    // The tool's generated value (the text of its one item, parsed), or the error text.
    std::expected<Value, std::string> browser(std::string_view operation)
    {
        auto result = call("secret_browser",
            Value { { "reference", "secret://site/password" }, { "operation", std::string(operation) } });
        std::string const text = result["content"][0]["text"].get<std::string>();
        if (result["isError"] == true)
            return std::unexpected(text);
        auto parsed = common::json::parse(text);
        EXPECT_TRUE(parsed) << text;
        return parsed.value_or(Value());
    }

    std::size_t op_runs() const { return fake_op_.runs().size(); }
    std::size_t store_reads() const
    {
        return std::dynamic_pointer_cast<platform::credentials::CredentialStoreFake>(
            harness_.program()->platform.credential_store)
            ->call_count();
    }

    std::vector<std::string> audit_results() const
    {
        std::vector<std::string> results;
        for (auto const& line : edge::tail_edge_log(harness_.roaming(), std::string("secret"), 100))
            results.push_back(line["entry"]["result"].get<std::string>());
        return results;
    }

    std::vector<std::string> driver_calls() const
    {
        std::vector<std::string> names;
        for (auto const& line : zarn::test::json_lines(folder_.path() / "calls"))
            names.push_back(line["name"].get<std::string>());
        return names;
    }

    // The driver's processes (the wrapper, the copies of its transcript and node itself): every
    // process but this one that carries the fake driver's folder in its environment.
    std::vector<int> driver_processes() const
    {
        auto found = zarn::test::processes_with_environment_entry("ZARN_FAKE_BROWSER_DIR=" + folder_.path().string());
        std::erase(found, ::getpid());
        return found;
    }

    // Neither canary anywhere the cloud, a log, the page or another process could read it.
    void expect_no_canary(std::string_view scenario)
    {
        std::vector<std::pair<std::string, std::string>> places;
        for (auto const& connection : cloud_->connections())
            for (auto const& frame : connection.received)
                places.emplace_back("a frame to the cloud", frame);
        places.emplace_back("logs.jsonl", zarn::test::read_file(edge::edge_log_path(harness_.roaming())));
        for (auto const& event : harness_.shell().emitted())
            places.emplace_back("the event " + event.event, common::json::write(event.payload));
        for (auto const& answer : answers_)
            places.emplace_back("a command's answer", answer);
        places.emplace_back("the fake op's argument record", zarn::test::read_file(fake_op_.record_path()));
        for (auto const* name : { "transcript.in", "transcript.out", "calls" })
            places.emplace_back(std::string("the driver's ") + name, zarn::test::read_file(folder_.path() / name));
        bool has_driver = false;
        for (int pid : driver_processes()) {
            auto const proc = std::filesystem::path("/proc") / std::to_string(pid);
            std::string const command_line = zarn::test::read_file(proc / "cmdline");
            has_driver = has_driver || command_line.find("fake_driver.mjs") != std::string::npos;
            places.emplace_back(fmt::format("the cmdline of {}", pid), command_line);
            places.emplace_back(fmt::format("the environ of {}", pid), zarn::test::read_file(proc / "environ"));
        }
        EXPECT_TRUE(has_driver) << "the driver runs while it is scanned";
        // The Basic credential is sent encoded: its encoded form is looked for too.
        std::vector<std::string> searched(canaries.begin(), canaries.end());
        searched.push_back(common::text::base64_encode(std::string(user_canary) + ":" + std::string(password_canary)));
        for (auto const& canary : searched)
            for (auto const& [where, text] : places)
                EXPECT_EQ(text.find(canary), std::string::npos) << canary << " in " << where << " after " << scenario;
    }

    zarn::test::FakeOp fake_op_;
    zarn::test::TempFolder folder_ { "zarn-cloud-edge-driver" };
    zarn::test::ScopedEnvironment environment_;
    std::string ca_pem_;
    std::unique_ptr<zarn::test::HttpTestServer> server_;
    std::string origin_;
    std::string revision_;
    std::map<std::string, SecretAlias> native_;
    std::vector<std::string> answers_;
    Value driver_server_;
    int next_id_ = 1;
};

TEST_F(CloudEdgeSecretTools, TheListOfAliasesIsTheGoldenText)
{
    // Fixed grants, so that the text is fixed; the native alias keeps its entry and fields.
    edge::secrets::HttpGrant keyed { .origin = "https://api.example.com",
        .methods = { "GET" },
        .paths = { "/v1" },
        .auth = edge::secrets::HeaderAuth { "password", "x-api-key" },
        .allow_private = false,
        .allowed_headers = {},
        .ca_pem = std::nullopt };
    auto bare = op_alias("bare", {});
    bare.account = "me@example.com";
    auto basic = native_.at("basic");
    basic.usages = { keyed };
    basic.label = "Basic \"API\"";
    basic.url = "https://example.com";
    auto colon = native_.at("colon");
    ASSERT_NO_FATAL_FAILURE(save_catalog({ bare, basic, colon }));

    auto const listed = call("secrets_list", Value::object());
    EXPECT_EQ(listed["isError"], false);
    EXPECT_EQ(listed["content"][0]["text"],
        R"({"aliases":[)"
        R"({"usages":[],"needs_configuration":true,"alias":"bare","fields":["password","otp"],"url":null,)"
        R"("label":"Items API"},)"
        R"({"usages":[{"kind":"http","origin":"https://api.example.com","methods":["GET"],"paths":["/v1"],)"
        R"("auth":{"mode":"header","field":"password","name":"x-api-key"},"allow_private":false,"allowed_headers":[]}],)"
        R"("needs_configuration":false,"alias":"basic","fields":["password","user"],"url":"https://example.com",)"
        R"("label":"Basic \"API\""},)"
        R"({"usages":[],"needs_configuration":true,"alias":"colon","fields":["password","user"],"url":null,)"
        R"("label":null}],)"
        R"("usage":"Use secret://<alias>/<field> only with its configured executor, destination and operation. )"
        R"(secret_http_request returns numeric HTTP status only."})");
    std::string const text = common::json::write(listed);
    for (auto hidden : { "op://", "me@example.com", native_.at("basic").locator.c_str() })
        EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
    EXPECT_EQ(op_runs(), 0u);
    expect_no_canary("the list");
}

TEST_F(CloudEdgeSecretTools, EachCredentialFormReachesTheServerExactlyAndOnlyTheStatusComesBack)
{
    struct Case {
        char const* alias;
        char const* header;
        std::string expected;
        std::size_t op_reads;
    };
    std::vector<Case> const cases {
        { "api", "authorization", "Bearer " + std::string(op_canary), 1 },
        { "keyed", "x-api-key", std::string(op_canary), 1 },
        { "basic", "authorization",
            "Basic " + common::text::base64_encode(std::string(user_canary) + ":" + std::string(password_canary)), 0 },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.alias);
        auto const runs = op_runs();
        auto const requests = server_->requests().size();
        Value arguments = http_request(fmt::format("secret://{}/password", row.alias), "POST");
        arguments["headers"] = Value { { "x-trace", "t-1" } };
        arguments["body"] = "payload";
        EXPECT_EQ(call("secret_http_request", arguments), status_result(200, true));
        EXPECT_EQ(op_runs() - runs, row.op_reads);
        auto const seen = server_->requests();
        ASSERT_EQ(seen.size(), requests + 1);
        EXPECT_EQ(seen.back().method, "POST");
        EXPECT_EQ(seen.back().header(row.header), std::optional<std::string_view>(row.expected));
        EXPECT_EQ(seen.back().header("x-trace"), std::optional<std::string_view>("t-1"));
        EXPECT_EQ(seen.back().body, "payload");
        expect_no_canary(row.alias);
    }
    // The fake `op` was asked for the field by its place, never given a value.
    auto const recorded = fake_op_.runs();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].arguments,
        (std::vector<std::string> { "read", "--no-newline", "op://Private/Items API/password" }));
    EXPECT_EQ(audit_results(), std::vector<std::string>(cases.size(), "success"));
    auto const log = tool_log();
    ASSERT_EQ(log.size(), cases.size());
    EXPECT_EQ(log.back()["entry"]["tool"], "secret_http_request");
    EXPECT_EQ(log.back()["entry"]["status"], "ok");
    EXPECT_EQ(harness_.emitted("zarn://tool-call").size(), cases.size());
}

TEST_F(CloudEdgeSecretTools, FailuresAfterTheReadsKeepEverySecretAndBodyLocal)
{
    struct Case {
        char const* what;
        char const* alias;
        std::optional<unsigned> status; // the server's answer, none: never asked
        std::string op_value;
        Value result;
    };
    std::vector<Case> const cases {
        { "404 with a canary body", "api", 404, std::string(op_canary), status_result(404, false) },
        { "500 with a canary body", "api", 500, std::string(op_canary), status_result(500, false) },
        { "a line feed in the value", "api", std::nullopt, std::string(op_canary) + "\nx-injected: 1",
            error_result("secret cannot be used as an HTTP authentication value") },
        { "a Basic user name with the separator", "colon", std::nullopt, std::string(op_canary),
            error_result("Basic authentication username contains a separator") },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.what);
        set_op_value(row.op_value);
        if (row.status)
            server_->on("/v1/items", zarn::test::HttpTestReply::text(*row.status, std::string(body_canary)));
        auto const connections = server_->accepted_connections();
        EXPECT_EQ(
            call("secret_http_request", http_request(fmt::format("secret://{}/password", row.alias))), row.result);
        EXPECT_EQ(server_->accepted_connections() - connections, row.status ? 1u : 0u);
        expect_no_canary(row.what);
    }
    EXPECT_EQ(audit_results(),
        (std::vector<std::string> {
            "unsuccessful_status", "unsuccessful_status", "denied_or_failed", "denied_or_failed" }));
    auto const events = harness_.emitted("zarn://tool-call");
    ASSERT_EQ(events.size(), cases.size());
    EXPECT_EQ(common::json::parse(events[0])->value("error", ""), "operation returned an unsuccessful status");
}

TEST_F(CloudEdgeSecretTools, ARefusedRequestReadsNoSecretAndOpensNoConnection)
{
    auto with = [&](std::string reference, std::string key = {}, Value value = Value()) {
        Value arguments = http_request(std::move(reference));
        if (!key.empty())
            arguments[key] = std::move(value);
        return arguments;
    };
    struct Case {
        char const* what;
        Value arguments;
        std::string_view text;
    };
    std::vector<Case> const cases {
        { "a malformed reference", with("api/password"), "malformed secret reference" },
        { "an alias not active", with("secret://gone/password"), "secret alias is not available" },
        { "another path", with("secret://api/password", "url", origin_ + "/v1/other"),
            "HTTP secret use is not allowed by local policy" },
        { "a method not granted", with("secret://basic/password", "method", "DELETE"),
            "HTTP secret use is not allowed by local policy" },
        { "a routing header", with("secret://api/password", "headers", Value { { "host", "elsewhere" } }),
            "HTTP header could override authentication or routing" },
        { "a field not granted", with("secret://api/otp"), "HTTP secret use is not allowed by local policy" },
        { "loopback without a local grant", with("secret://closed/password"),
            "private or special HTTP destinations require an explicit local grant" },
    };
    auto const store_reads_before = store_reads();
    for (auto const& row : cases) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(call("secret_http_request", row.arguments), error_result(row.text));
        expect_no_canary(row.what);
    }
    EXPECT_EQ(op_runs(), 0u);
    EXPECT_EQ(store_reads(), store_reads_before);
    EXPECT_EQ(server_->accepted_connections(), 0u);
}

// The fake `op` holds the read while the page saves a new catalog: the request finds the policy
// changed and sends nothing.
TEST_F(CloudEdgeSecretTools, ACatalogSavedWhileTheSecretIsReadStopsTheRequest)
{
    fake_op_.hold_at_latch();
    send(Value { { "jsonrpc", "2.0" }, { "id", "held" }, { "method", "tools/call" },
        { "params",
            Value { { "name", "secret_http_request" }, { "arguments", http_request("secret://api/password") } } } });
    ASSERT_TRUE(zarn::test::eventually([&] { return op_runs() == 1; }, 20s));

    auto changed = catalog();
    changed[0].label = "Items API, renamed";
    ASSERT_NO_FATAL_FAILURE(save_catalog(changed));
    fake_op_.open_latch();

    std::optional<Value> answer;
    ASSERT_TRUE(zarn::test::eventually([&] { return (answer = reply_to("held")).has_value(); }, 20s));
    EXPECT_EQ((*answer)["result"], error_result(edge::secret_policy_changed));
    EXPECT_EQ(server_->accepted_connections(), 0u);
    EXPECT_EQ(audit_results(), (std::vector<std::string> { "denied_or_failed" }));
    expect_no_canary("the changed catalog");

    // The renamed alias, unchanged since, goes through.
    EXPECT_EQ(call("secret_http_request", http_request("secret://api/password")), status_result(200, true));
    expect_no_canary("the request after the change");
}

TEST_F(CloudEdgeSecretTools, ABrowserSessionHoldsLocalOutputBackWhileTheSecretToolsWork)
{
    ASSERT_EQ(call("echo", Value { { "text", "before" } })["isError"], false);
    ASSERT_EQ(command("edge_set_screenshot_consent", Value { { "enabled", true } }), Value(nullptr));

    auto login = browser("login");
    ASSERT_TRUE(login) << login.error();
    EXPECT_EQ(*login, (Value { { "submitted", true }, { "status", 200 } }));
    // The value went to the driver on its private stream, in one line, and nowhere else.
    auto const lines = zarn::test::json_lines(folder_.path() / "private");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["values"], (Value { { "password", std::string(op_canary) } }));
    expect_no_canary("the login");

    // Local output waits for the session's end; the secret tools do not need the gate.
    std::string_view const gate_text = edge::mcp::protected_browser_session_active;
    EXPECT_EQ(call("echo", Value { { "text", "during" } }), error_result(gate_text));
    EXPECT_EQ(call("screenshot", Value::object()), error_result(gate_text));
    // A refused listing is an empty one: only the built-in tools are offered.
    EXPECT_EQ(request(next_id_++, "resources/list")["result"], (Value { { "resources", Value::array() } }));
    std::vector<std::string> offered;
    Value const listed = request(next_id_++, "tools/list");
    for (auto const& tool : listed["result"]["tools"])
        offered.push_back(tool["name"].get<std::string>());
    EXPECT_EQ(
        offered, (std::vector<std::string> { "secrets_list", "secret_http_request", "secret_browser", "screenshot" }));
    EXPECT_EQ(call("secrets_list", Value::object())["isError"], false);
    EXPECT_EQ(call("secret_http_request", http_request("secret://api/password")), status_result(200, true));

    EXPECT_EQ(browser("status"), (Value { { "active", true }, { "submitted", true } }));
    expect_no_canary("the status");
    EXPECT_EQ(browser("close"), (Value { { "closed", true } }));
    EXPECT_EQ(driver_calls(),
        (std::vector<std::string> {
            "__edge_browser_prepare", "__edge_browser_submit", "__edge_browser_status", "__edge_browser_close" }));
    EXPECT_EQ(call("echo", Value { { "text", "after" } })["isError"], false);
    EXPECT_EQ(browser("status").error(), edge::no_protected_session);
    expect_no_canary("the close");
}

// The same recheck in the login: the catalog changes while the value is read, so nothing reaches
// the driver's private stream and the driver is told to close.
TEST_F(CloudEdgeSecretTools, ACatalogSavedWhileTheLoginReadsStopsItBeforeTheHandOver)
{
    fake_op_.hold_at_latch();
    send(Value { { "jsonrpc", "2.0" }, { "id", "login" }, { "method", "tools/call" },
        { "params",
            Value { { "name", "secret_browser" },
                { "arguments", Value { { "reference", "secret://site/password" }, { "operation", "login" } } } } } });
    ASSERT_TRUE(zarn::test::eventually([&] { return op_runs() == 1; }, 20s));
    ASSERT_NO_FATAL_FAILURE(save_catalog(catalog("Site (work)")));
    fake_op_.open_latch();

    std::optional<Value> answer;
    ASSERT_TRUE(zarn::test::eventually([&] { return (answer = reply_to("login")).has_value(); }, 20s));
    EXPECT_EQ((*answer)["result"], error_result("secret policy changed before the form was submitted"));
    EXPECT_FALSE(std::filesystem::exists(folder_.path() / "private"));
    // The dropped session is closed behind the answer; the gate goes once the driver confirmed.
    EXPECT_TRUE(zarn::test::eventually([&] { return driver_calls().size() == 2; }, 20s));
    EXPECT_EQ(driver_calls(), (std::vector<std::string> { "__edge_browser_prepare", "__edge_browser_close" }));
    EXPECT_TRUE(zarn::test::eventually(
        [&] { return harness_.program()->mcp_servers->gate().acquire_output_gate().has_value(); }, 20s));
    EXPECT_EQ(call("echo", Value { { "text", "after" } })["isError"], false);
    expect_no_canary("the stopped login");
}

// The link's end takes the session with it: the driver is told to close and local output is
// free again, for the next connection.
TEST_F(CloudEdgeSecretTools, ADroppedConnectionClosesTheBrowserSession)
{
    ASSERT_TRUE(browser("login"));
    ASSERT_EQ(command("ws_disconnect", Value::object()), Value(nullptr));
    EXPECT_TRUE(zarn::test::eventually([&] { return driver_calls().back() == "__edge_browser_close"; }, 20s));
    EXPECT_TRUE(zarn::test::eventually(
        [&] { return harness_.program()->mcp_servers->gate().acquire_output_gate().has_value(); }, 20s));
    expect_no_canary("the dropped connection");

    ASSERT_NO_FATAL_FAILURE(connect());
    EXPECT_EQ(browser("status").error(), edge::no_protected_session);
    EXPECT_EQ(call("echo", Value { { "text", "again" } })["isError"], false);
}

// A login waits for the local call that runs; the local calls made meanwhile are refused at once
// rather than queued behind it.
TEST_F(CloudEdgeSecretTools, ALoginWaitsForARunningLocalCallWhileNewCallsAreRefused)
{
    // Routed first: a listing refused while the login waits would empty the routes.
    ASSERT_EQ(call("echo", Value { { "text", "before" } })["isError"], false);
    auto& gate = harness_.program()->mcp_servers->gate();
    auto const permits = gate.available_permits();
    send(Value { { "jsonrpc", "2.0" }, { "id", "slow" }, { "method", "tools/call" },
        { "params", Value { { "name", "hang" }, { "arguments", Value::object() } } } });
    ASSERT_TRUE(zarn::test::eventually([&] { return gate.available_permits() == permits - 1; }, 20s));
    send(Value { { "jsonrpc", "2.0" }, { "id", "login" }, { "method", "tools/call" },
        { "params",
            Value { { "name", "secret_browser" },
                { "arguments", Value { { "reference", "secret://site/password" }, { "operation", "login" } } } } } });
    // Once the login waits for the gate, a new local call fails with the gate's text.
    Value refused;
    ASSERT_TRUE(zarn::test::eventually(
        [&] {
            return (refused = call("echo", Value { { "text", "meanwhile" } }))["isError"] == true;
        },
        20s));
    EXPECT_EQ(refused, error_result(edge::mcp::protected_browser_session_active));
    EXPECT_EQ(reply_to("login"), std::nullopt);
    EXPECT_EQ(op_runs(), 0u) << "nothing is read before the gate is held";

    // The local server's end finishes the running call; the login goes on.
    ASSERT_EQ(
        command("mcp_sync_servers", Value { { "servers", Value::array({ driver_server_ }) } }, 60s), Value(nullptr));
    std::optional<Value> answer;
    ASSERT_TRUE(zarn::test::eventually([&] { return (answer = reply_to("login")).has_value(); }, 30s));
    EXPECT_EQ((*answer)["result"]["isError"], false) << common::json::write(*answer);
    EXPECT_EQ(browser("status"), (Value { { "active", true }, { "submitted", true } }));
    expect_no_canary("the login after the local call");
    EXPECT_EQ(browser("close"), (Value { { "closed", true } }));
}

}
}
