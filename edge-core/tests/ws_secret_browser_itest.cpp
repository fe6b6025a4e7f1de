// The secret_browser tool against a fake driver: the launch, the private pipe and the running-server
// entry are the real ones, the HTTPS preflight goes to a loopback server under a made-up name, and
// the driver's answers are set per test.
#include "edge-core/ws/protected_browser_executor.h"

#include "common/async/block_on.h"
#include "common/async/join_handle.h"
#include "common/async/runtime.h"
#include "common/async/sleep.h"
#include "common/json/json_reader.h"
#include "common/json/json_writer.h"
#include "edge-core/tests/mcp_support.h"
#include "testing/eventually.h"
#include "testing/fake_resolver.h"
#include "testing/http_test_server.h"
#include "testing/json_lines.h"
#include "testing/scoped_environment.h"
#include "testing/temp_folder.h"
#include "testing/test_ca.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace zarn::edge {
namespace {

using namespace std::chrono_literals;
using common::json::Value;

// The secret: a line feed inside, so that a value that leaks into a log or a line-based message
// would show.
constexpr char const canary[] = "canary-91d4\nsecond-line";
// Names the alias and the field that alias() configures. The session tests depend on this exact
// text: the same alias with field "user" finds no session.
constexpr char const reference[] = "secret://site/password";

// A file that is missing or cannot be opened reads as an empty string. A search for absent text
// therefore passes on it, so a test that needs proof of a capture must also look for something
// that has to be there.
std::string read_text(std::filesystem::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Answers every field with the canary and counts the reads; a hook may run inside a read.
class CanarySource final : public secrets::SecretFieldSource {
public:
    // The context, alias and field are ignored: "user" and "password" both get the same text, and
    // a request for an unconfigured field would be answered too.
    boost::asio::awaitable<secrets::SecretFieldValue> read_field(
        WsHandlerContext, secrets::SecretAlias, std::string) override
    {
        // Counted before the hook runs, so a read that is suspended or fails inside the hook still
        // counts. Tests use a count of 0 to show that a refusal came before any secret was
        // fetched.
        ++reads;
        // The hook finishes before the value is returned, which lets a test change state after the
        // login has started its reads and before it can hand anything over.
        if (during_read)
            co_await during_read();
        co_return platform::credentials::SecretText(value);
    }

    std::string value = canary;
    std::atomic<int> reads { 0 };
    // Runs once per read, so twice for a login with the two bindings of alias(). A hook must
    // tolerate being repeated.
    std::function<boost::asio::awaitable<void>()> during_read;
};

class SecretBrowserFakeDriver : public testing::Test {
protected:
    // The order matters: the certificate is needed to start the server, the server's port
    // completes origin_, and alias() copies origin_ into the grant. host_, node_program_ and the
    // playwright path are read here, so a derived fixture has to set them before calling this.
    void SetUp() override
    {
        auto ca = test::TestCa::create();
        ASSERT_TRUE(ca) << ca.error();
        ca_.emplace(std::move(*ca));
        auto certificate = ca_->issue_server_certificate({ host_ }, {});
        ASSERT_TRUE(certificate) << certificate.error();
        // Chromium does not know the test CA: the driver pins the server's key instead.
        driver_options_.certificate_spki = { test::spki_pin(certificate->certificate_pem) };
        auto server = test::HttpTestServer::start({ .tls = *certificate, .bind_address = "127.0.0.1" });
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        server_->on("/login", test::HttpTestReply::text(200, "<form></form>", "text/html"));
        // The made-up name leads to the loopback server. The same address is later expected in the
        // driver's prepare call, and it is why the grant has to allow private addresses.
        resolver_->answer(host_, { "127.0.0.1" });
        origin_ = fmt::format("https://{}:{}", host_, server_->port());

        std::filesystem::create_directory(folder_.path() / "data");
        // Both variables are set before start_driver(), so that a process launched there can
        // inherit them. The transcript value is a prefix: the tests read "transcript.in" and
        // "transcript.out".
        environment_.set("ZARN_FAKE_BROWSER_DIR", folder_.path().string());
        environment_.set("ZARN_MCP_TRANSCRIPT", (folder_.path() / "transcript").string());

        mcp::McpLaunchServices services;
        services.runtime = &runtime_;
        services.timings = mcp::test::short_timings();
        services.temporary_folder = folder_.path();
        services.node_program = node_program_;
        servers_ = std::make_shared<mcp::LocalMcpServers>(std::move(services));
        start_driver();
        set_catalog({ alias() });
    }

    void TearDown() override
    {
        // The browser goes before the servers it uses are shut down. googletest calls TearDown
        // even when SetUp failed or skipped, so servers_ may still be null here.
        browser_.reset();
        if (servers_)
            (void)mcp::block_on_mcp_shutdown(*servers_);
    }

    // Syncs the complete server list and waits for the result. Besides the first launch, tests
    // call it again to get a driver back after an unconfirmed close has retired the old one.
    void start_driver(std::vector<mcp::McpServerConfig> others = {})
    {
        mcp::McpServerConfig config;
        config.id = "browser";
        config.name = "protected browser";
        config.command = "not used for the driver";
        config.enabled = true;
        // This member makes the entry the protected driver. A grant naming a server without it is
        // answered as if no driver were running.
        config.protected_browser = driver_options_;
        others.insert(others.begin(), std::move(config));
        run(servers_->sync_servers(std::move(others)));
    }

    // Builds a fresh entry from the same inputs at each call, so two results compare equal. The
    // catalog test relies on this to install an "unchanged" entry, and then alters one member to
    // get a different one.
    secrets::SecretAlias alias() const
    {
        secrets::BrowserGrant grant;
        grant.server = "browser";
        grant.field = "password";
        grant.origin = origin_;
        grant.page_url = origin_ + "/login";
        grant.submit_url = origin_ + "/session";
        grant.form_selector = "#f";
        // Two bindings mean two reads per login, and two values on the private pipe, although the
        // reference names just the password field.
        grant.bindings = { { "user", "#u" }, { "password", "#p" } };
        // Maps the name a caller may use to a selector on the page. The name is matched exactly:
        // "menu" is performed, "Menu" is refused.
        grant.actions = { { "menu", "#menu" } };
        grant.allow_private = true;
        // The server's certificate is issued by the test CA, so the preflight needs this root to
        // accept the connection.
        grant.ca_pem = ca_->certificate_pem();
        secrets::SecretAlias entry;
        entry.alias = "site";
        entry.provider = secrets::SecretProvider::Native;
        entry.locator = "site";
        entry.fields = { "user", "password" };
        entry.usages = { grant };
        entry.label = "Site";
        return entry;
    }

    // Swaps the whole catalog under its lock, without telling the browser. A test that wants an
    // installed session compared with the new entries calls session_matches() afterwards, or lets
    // the next operation find the change.
    void set_catalog(std::vector<secrets::SecretAlias> aliases)
    {
        // The vault and the list are parameters taken by value, so they live in the coroutine's
        // frame until it ends. The lambda captures nothing that could go away first.
        auto replacing = [](std::shared_ptr<secrets::SecretVaultState> vault,
                             std::vector<secrets::SecretAlias> aliases) -> boost::asio::awaitable<void> {
            auto access = co_await vault->active_catalog.lock();
            access.aliases() = std::move(aliases);
        };
        run(replacing(vault_, std::move(aliases)));
    }

    // The protected browser made on first use, so that a test may change the limits first.
    std::shared_ptr<ProtectedBrowser> browser()
    {
        if (!browser_)
            browser_ = std::make_shared<ProtectedBrowser>(
                servers_, vault_, secrets::SecretProviders { source_, source_ }, resolver_, limits_);
        return browser_;
    }

    // The tool call's generated value (parsed from its one text item), or its failure text.
    std::expected<Value, std::string> call(Value arguments)
    {
        // Two kinds of failure are kept apart: run() fails the test if the work itself breaks
        // down, while a refusal by the tool comes back in outcome and is returned to the test as
        // text.
        auto outcome = run(run_secret_browser(browser(), context(), std::move(arguments)));
        if (!outcome)
            return std::unexpected(outcome.error());
        EXPECT_EQ((*outcome)["isError"], false);
        auto parsed = common::json::parse((*outcome)["content"][0]["text"].get<std::string>());
        EXPECT_TRUE(parsed);
        // An unparsable answer has already failed the check above. Returning null lets the test go
        // on to its own comparison instead of dereferencing an error.
        return parsed.value_or(Value());
    }

    // Leaves "action" out of the request entirely when none is given. That difference counts: a
    // status that carries an action name is refused, and an action without one is refused too.
    std::expected<Value, std::string> operation(std::string_view name, std::optional<std::string> action = {})
    {
        Value arguments { { "reference", reference }, { "operation", name } };
        if (action)
            arguments["action"] = *action;
        return call(std::move(arguments));
    }

    WsHandlerContext context()
    {
        WsHandlerContext context;
        // The audit lines land in logs.jsonl below this folder, which is where the tests read them
        // and search for leaked values.
        context.data_dir = folder_.path() / "data";
        return context;
    }

    // Per tool: {"text": …}, {"silent": true} or {"delay_ms": n}.
    void answer(Value answers)
    {
        // Each call replaces the complete set, so a tool that is not named goes back to its
        // default answer and an empty object resets them all. The temporary stream closes at the
        // end of the statement, so the text is on disk before the next tool call.
        std::ofstream(folder_.path() / "answers", std::ios::trunc) << common::json::write(answers);
    }

    std::vector<std::string> tools_called()
    {
        std::vector<std::string> names;
        for (auto const& line : test::json_lines(folder_.path() / "calls"))
            names.push_back(line["name"].get<std::string>());
        return names;
    }

    // Probes by taking the gate: the lock is a temporary and is dropped at the end of the
    // expression, so the probe does not keep it. For that moment the gate is really held.
    bool gate_is_free() { return servers_->gate().acquire_output_gate().has_value(); }

    // Polls instead of checking once, because after a failed operation the close goes on behind
    // the returned answer.
    void expect_gate_freed()
    {
        EXPECT_TRUE(test::eventually([&] { return gate_is_free(); }, 10s)) << "the gate stays held";
    }

    // No secret in anything the cloud or a log could see: MCP transcript, calls, edge log.
    void expect_no_canary_outside_the_pipe()
    {
        // Searches for the first part of the canary, since JSON would write its line feed as an
        // escape and the full text would not match. The "private" file is left out: the values
        // belong there.
        for (auto const* name : { "transcript.in", "transcript.out", "calls" })
            EXPECT_EQ(read_text(folder_.path() / name).find("canary-91d4"), std::string::npos) << name;
        for (auto const& entry : std::filesystem::recursive_directory_iterator(folder_.path() / "data")) {
            if (entry.is_regular_file()) {
                EXPECT_EQ(read_text(entry.path()).find("canary-91d4"), std::string::npos) << entry.path();
            }
        }
    }

    // Blocks the test thread until the awaitable has finished on runtime_, which turns the
    // asynchronous calls into plain sequential steps.
    template <typename T>
    T run(boost::asio::awaitable<T> work)
    {
        auto done = common::async::block_on(runtime_, std::move(work));
        // googletest evaluates the streamed text just when the check fails, so error() is not
        // touched on success. Other checks in these tests rely on the same rule.
        EXPECT_TRUE(done) << done.error().to_string();
        if constexpr (!std::is_void_v<T>)
            return std::move(*done);
    }

    // Members are destroyed in reverse order, so the runtime, the folder and the secret source
    // outlive the browser and the servers that use them. Keep browser_ last and runtime_ first.
    common::async::Runtime runtime_;
    test::TempFolder folder_ { "zarn-secret-browser" };
    test::ScopedEnvironment environment_;
    std::optional<test::TestCa> ca_;
    std::unique_ptr<test::HttpTestServer> server_;
    std::shared_ptr<test::FakeResolver> resolver_ = std::make_shared<test::FakeResolver>();
    std::string host_ = "api.test";
    std::string origin_;
    std::string node_program_
        = (std::filesystem::path(ZARN_TESTING_SOURCE_DIR) / "mcp/fake_browser/fake_driver.sh").string();
    // The certificate pin stays empty here and is filled in by SetUp. The module path leads
    // nowhere, which the fake program does not mind; the real-browser fixture overwrites it.
    mcp::ProtectedBrowserConfig driver_options_ { "/nonexistent/playwright-core", true, {} };
    std::shared_ptr<mcp::LocalMcpServers> servers_;
    std::shared_ptr<secrets::SecretVaultState> vault_ = std::make_shared<secrets::SecretVaultState>();
    CanarySource source_;
    ProtectedBrowserLimits limits_;
    std::shared_ptr<ProtectedBrowser> browser_;
};

// Follows one session through its whole life: preflight, prepare, hand-over of the values, status,
// action and close, then a second close that has to fail. The later checks depend on the files the
// earlier steps left behind, so the order of the calls is part of the test.
TEST_F(SecretBrowserFakeDriver, ASessionRunsFromLoginToCloseWithValuesOnlyOnThePrivatePipe)
{
    // Without "operation" the call is a login.
    auto login = call(Value { { "reference", reference } });
    ASSERT_TRUE(login) << login.error();
    EXPECT_EQ(*login, (Value { { "submitted", true }, { "status", 200 } }));

    // The fake driver loads no page, so the one request the server sees is the preflight. It asks
    // for the headers of the login page without its body.
    auto const requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(requests[0].target, "/login");

    auto const calls = test::json_lines(folder_.path() / "calls");
    ASSERT_EQ(calls.size(), 2u);
    Value const& prepare = calls[0]["arguments"];
    EXPECT_EQ(calls[0]["name"], "__edge_browser_prepare");
    std::vector<std::string> members;
    for (auto const& [key, value] : prepare.items())
        members.push_back(key);
    // Compares names and order, so an added, dropped or moved member fails. The grant's own
    // members come first and the resolved address is added at the end.
    EXPECT_EQ(members,
        (std::vector<std::string> { "server", "field", "origin", "page_url", "submit_url", "form_selector", "bindings",
            "actions", "allow_private", "ca_pem", "address" }));
    EXPECT_EQ(prepare["address"], "127.0.0.1");
    EXPECT_EQ(prepare["page_url"], origin_ + "/login");

    // One line on stream 2, with both bindings' values, for the session the driver named.
    auto const lines = test::json_lines(folder_.path() / "private");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["session"], calls[1]["arguments"]["session"]);
    EXPECT_EQ(lines[0]["values"], (Value { { "user", canary }, { "password", canary } }));
    EXPECT_EQ(source_.reads, 2);

    // The session holds the output gate.
    EXPECT_EQ(servers_->gate().acquire_output_gate().error(), mcp::protected_browser_session_active);

    EXPECT_EQ(operation("status"), (Value { { "active", true }, { "submitted", true } }));
    EXPECT_EQ(operation("action", "menu"), (Value { { "performed", true } }));
    EXPECT_EQ(operation("close"), (Value { { "closed", true } }));
    // The explicit close returns after the driver confirmed, with the gate released.
    EXPECT_TRUE(gate_is_free());
    // The second close finds nothing and does not reach the driver, which is why the list below
    // holds one close. It is still audited, as the failed last entry.
    EXPECT_EQ(operation("close").error(), no_protected_session);
    EXPECT_EQ(tools_called(),
        (std::vector<std::string> { "__edge_browser_prepare", "__edge_browser_submit", "__edge_browser_status",
            "__edge_browser_action", "__edge_browser_close" }));
    expect_no_canary_outside_the_pipe();

    // One audit line per call, naming the grant's origin.
    std::vector<std::pair<std::string, std::string>> audited;
    // Lines of other kinds may share the log and are skipped.
    for (auto const& line : test::json_lines(folder_.path() / "data" / "logs.jsonl")) {
        if (line["kind"] != "secret")
            continue;
        EXPECT_EQ(line["entry"]["reference"], reference);
        EXPECT_EQ(line["entry"]["origin"], origin_);
        audited.emplace_back(line["entry"]["usage"].get<std::string>(), line["entry"]["result"].get<std::string>());
    }
    EXPECT_EQ(audited,
        (std::vector<std::pair<std::string, std::string>> { { "browser_login", "success" },
            { "browser_status", "success" }, { "browser_action", "success" }, { "browser_close", "success" },
            { "browser_close", "denied_or_failed" } }));
}

// Covers refusals that need neither the driver, the network nor a secret. The counters at the end
// prove that the whole table left all three untouched.
TEST_F(SecretBrowserFakeDriver, RequestsAreReadOrRefusedBeforeAnythingRuns)
{
    struct Case {
        Value arguments;
        std::string_view error;
    };
    // An operation may be a plain name or an object with that name and null: {"status": null} gets
    // as far as the session lookup, while {"login": 1} is refused as malformed. A well-formed
    // reference to an unknown alias passes the parser and fails at the catalog.
    Case const cases[] = {
        { Value { { "reference", reference }, { "operation", "launch" } }, invalid_browser_request },
        { Value { { "reference", reference }, { "operation", Value { { "login", 1 } } } }, invalid_browser_request },
        { Value { { "reference", reference }, { "extra", 1 } }, invalid_browser_request },
        { Value { { "operation", "login" } }, invalid_browser_request },
        { Value { { "reference", reference }, { "action", 5 } }, invalid_browser_request },
        { Value::array({ reference }), invalid_browser_request },
        { Value { { "reference", "secret://site" }, { "operation", "status" } }, "malformed secret reference" },
        { Value { { "reference", reference }, { "operation", "status" }, { "action", "menu" } },
            action_name_without_action },
        { Value { { "reference", reference }, { "operation", Value { { "status", nullptr } } } },
            no_protected_session },
        { Value { { "reference", "secret://other/password" }, { "operation", "login" } },
            "secret alias is not available" },
    };
    for (auto const& row : cases) {
        auto outcome = call(row.arguments);
        ASSERT_FALSE(outcome) << common::json::write(row.arguments);
        EXPECT_EQ(outcome.error(), row.error) << common::json::write(row.arguments);
    }
    EXPECT_EQ(source_.reads, 0);
    EXPECT_EQ(server_->accepted_connections(), 0u);
    EXPECT_TRUE(tools_called().empty());
}

// Every failure after the preflight closes the driver's page and gives the gate back; nothing of
// the failed session stays installed.
TEST_F(SecretBrowserFakeDriver, WrongDriverAnswersCloseTheSession)
{
    // submits tells whether the failure comes after the values were handed over, in which case the
    // "private" file exists. Rows that spoil the prepare answer must leave it absent.
    struct Case {
        std::string_view label;
        Value answers;
        std::string_view error;
        bool submits;
    };
    // With the 36-character id in place of "$SESSION": 1024 and 1025 bytes.
    auto const padded = [](std::size_t pad) {
        // The fixed text is 72 bytes once the id is filled in, so a pad of 952 gives 1024 and 953
        // gives 1025. The first is parsed and refused for its extra member, the second is refused
        // unread, and the two error texts show which happened.
        return R"({"ready":true,"session":"$SESSION","pad":")" + std::string(pad, 'x') + "\"}";
    };
    // The session id must be 36 characters long with hexadecimal digits between the dashes, so
    // "G", 35 and 37 characters all fail. A submission needs true and a whole status number in
    // range: 99, 600 and 200.5 are refused.
    Case const cases[] = {
        { "extra member in prepare",
            Value { { "__edge_browser_prepare", { { "text", R"({"ready":true,"session":"$SESSION","more":1})" } } } },
            "protected browser did not confirm the configured form", false },
        { "letter after F",
            Value { { "__edge_browser_prepare",
                { { "text", R"({"ready":true,"session":"0000000G-0000-0000-0000-000000000000"})" } } } },
            "invalid protected browser session", false },
        { "35 characters",
            Value { { "__edge_browser_prepare",
                { { "text", R"({"ready":true,"session":"00000000-0000-0000-0000-00000000000"})" } } } },
            "invalid protected browser session", false },
        { "37 characters",
            Value { { "__edge_browser_prepare",
                { { "text", R"({"ready":true,"session":"00000000-0000-0000-0000-0000000000000"})" } } } },
            "invalid protected browser session", false },
        { "not ready",
            Value { { "__edge_browser_prepare", { { "text", R"({"ready":false,"session":"$SESSION"})" } } } },
            "protected browser did not confirm the configured form", false },
        { "1024 bytes are read", Value { { "__edge_browser_prepare", { { "text", padded(952) } } } },
            "protected browser did not confirm the configured form", false },
        { "1025 bytes are not", Value { { "__edge_browser_prepare", { { "text", padded(953) } } } },
            invalid_browser_status, false },
        { "failure result", Value { { "__edge_browser_submit", { { "text", "x" }, { "fail", true } } } },
            "protected browser operation failed", true },
        { "not JSON", Value { { "__edge_browser_prepare", { { "text", "ready" } } } }, invalid_browser_status, false },
        { "status 600", Value { { "__edge_browser_submit", { { "text", R"({"submitted":true,"status":600})" } } } },
            "invalid browser submission status", true },
        { "status 200.5", Value { { "__edge_browser_submit", { { "text", R"({"submitted":true,"status":200.5})" } } } },
            "invalid browser submission status", true },
        { "submitted false",
            Value { { "__edge_browser_submit", { { "text", R"({"submitted":false,"status":200})" } } } },
            "invalid browser submission status", true },
        { "status 99", Value { { "__edge_browser_submit", { { "text", R"({"submitted":true,"status":99})" } } } },
            "invalid browser submission status", true },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.label);
        // Drops what the previous row left, so that the last call and the presence of "private"
        // speak for this row alone. Removing a file that does not exist is not an error.
        std::filesystem::remove(folder_.path() / "calls");
        std::filesystem::remove(folder_.path() / "private");
        answer(row.answers);
        auto login = operation("login");
        ASSERT_FALSE(login) << common::json::write(*login);
        EXPECT_EQ(login.error(), row.error);
        // Has to come before the calls are read: the close is sent behind the failed login, and
        // the freed gate shows that it is over.
        expect_gate_freed();
        auto const called = tools_called();
        ASSERT_FALSE(called.empty());
        EXPECT_EQ(called.back(), "__edge_browser_close");
        EXPECT_EQ(std::filesystem::exists(folder_.path() / "private"), row.submits);
        EXPECT_EQ(operation("status").error(), no_protected_session);
    }
    expect_no_canary_outside_the_pipe();
}

// The comparison decides whether a driver's answer is the expected one. Object members may move,
// but array order, number type and value count.
TEST(DriverAnswerEquality, MembersInAnyOrderButTypesAndValuesExactly)
{
    struct Case {
        char const* left;
        char const* right;
        bool same;
    };
    // 200 against 200.0 or 2e2 differs because the right side is parsed as a floating-point
    // number, though the amounts are equal. Likewise true matches neither 1 nor "true".
    Case const cases[] = {
        { R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true },
        { R"({"a":{"x":true,"y":null}})", R"({"a":{"y":null,"x":true}})", true },
        { R"({"a":1})", R"({"a":1,"b":1})", false },
        { R"({"a":1,"b":1})", R"({"a":1})", false },
        { R"([1,2])", R"([2,1])", false },
        { R"({"status":200})", R"({"status":200.0})", false },
        { R"({"status":200})", R"({"status":2e2})", false },
        { R"({"status":-1})", R"({"status":-1})", true },
        { R"({"closed":true})", R"({"closed":1})", false },
        { R"({"closed":true})", R"({"closed":"true"})", false },
        { R"("a")", R"("a")", true },
    };
    for (auto const& row : cases) {
        auto left = common::json::parse(row.left);
        auto right = common::json::parse(row.right);
        ASSERT_TRUE(left && right);
        EXPECT_EQ(same_json_value(*left, *right), row.same) << row.left << " vs " << row.right;
        // Both directions are checked because a comparison that walked just the left side's
        // members would accept {"a":1} against {"a":1,"b":1}.
        EXPECT_EQ(same_json_value(*right, *left), row.same) << row.right << " vs " << row.left;
    }
}

TEST_F(SecretBrowserFakeDriver, ASubmissionAnsweredWithARedirectStatusIsASuccess)
{
    // Members in another order are the same answer.
    answer(Value { { "__edge_browser_prepare", { { "text", R"({"session":"$SESSION","ready":true})" } } },
        { "__edge_browser_submit", { { "text", R"({"status":302,"submitted":true})" } } } });
    // The submission's status is passed on as it came. This differs from the preflight, where a
    // redirect stops the login.
    EXPECT_EQ(operation("login"), (Value { { "submitted", true }, { "status", 302 } }));
}

// Separates refusals that leave the session alone from those that end it. After each of the latter
// the test waits for the gate before it logs in again, because the old session's close still holds
// it.
TEST_F(SecretBrowserFakeDriver, OperationsOnASessionCheckTheirAnswersAndPolicy)
{
    ASSERT_TRUE(operation("login"));

    // Another reference text, even for the same alias and field, finds no session.
    EXPECT_EQ(
        call(Value { { "reference", "secret://site/user" }, { "operation", "status" } }).error(), no_protected_session);
    // A second login while a session exists leaves it installed.
    EXPECT_EQ(operation("login").error(), "close the active protected browser session before logging in");
    // Success here shows that neither the foreign reference nor the refused second login disturbed
    // the session.
    EXPECT_TRUE(operation("status"));

    // An action name that differs in letter case only is not the configured one.
    EXPECT_EQ(operation("action", "Menu").error(), "browser action is not allowed by local policy");
    expect_gate_freed();
    EXPECT_EQ(operation("status").error(), no_protected_session);

    ASSERT_TRUE(operation("login"));
    // Leaving the name out ends the session just as a wrong name does.
    EXPECT_EQ(operation("action").error(), "browser action requires a configured name");
    expect_gate_freed();

    ASSERT_TRUE(operation("login"));
    // The session was submitted at login, so an answer of "submitted": false contradicts it and
    // counts as the end of the session.
    answer(Value { { "__edge_browser_status", { { "text", R"({"active":true,"submitted":false})" } } } });
    EXPECT_EQ(operation("status").error(), "protected browser session has ended");
    expect_gate_freed();

    // The answers file outlives a session. Without the reset, the altered status answer would
    // still be in force for the next one.
    answer(Value::object());
    ASSERT_TRUE(operation("login"));
    answer(Value { { "__edge_browser_action", { { "text", R"({"performed":"yes"})" } } } });
    EXPECT_EQ(operation("action", "menu").error(), "invalid browser action status");
    expect_gate_freed();
}

TEST_F(SecretBrowserFakeDriver, ACatalogChangeEndsTheSessionOrStopsTheLogin)
{
    ASSERT_TRUE(operation("login"));
    // Unchanged entry: the session stays.
    set_catalog({ alias() });
    // Has the installed session compared with the catalog now. An equal entry in a newly built
    // list is enough to keep it.
    run(browser()->session_matches());
    EXPECT_TRUE(operation("status"));

    // Only the label changed: the entry is no longer the one that allowed the login.
    auto relabelled = alias();
    relabelled.label = "Site (work)";
    set_catalog({ relabelled });
    run(browser()->session_matches());
    expect_gate_freed();
    EXPECT_EQ(operation("status").error(), no_protected_session);

    // A change while a status runs: the operation finds the policy changed and closes.
    set_catalog({ alias() });
    ASSERT_TRUE(operation("login"));
    // session_matches() is not called this time, so the status operation has to notice the
    // difference by itself.
    set_catalog({ relabelled });
    EXPECT_EQ(operation("status").error(), browser_policy_changed);
    expect_gate_freed();

    // A change between the reads and the hand-over: no value reaches the driver.
    set_catalog({ alias() });
    // The logins above wrote this file. Once it is gone, its absence at the end proves that the
    // last login handed nothing over.
    std::filesystem::remove(folder_.path() / "private");
    // The hook takes the catalog lock in the middle of a read, so the login must not hold that
    // lock while it fetches secrets, or both would wait for each other. It runs for both bindings,
    // and clearing an empty list again changes nothing.
    source_.during_read = [this]() -> boost::asio::awaitable<void> {
        auto access = co_await vault_->active_catalog.lock();
        access.aliases().clear();
    };
    EXPECT_EQ(operation("login").error(), "secret policy changed before the form was submitted");
    expect_gate_freed();
    EXPECT_FALSE(std::filesystem::exists(folder_.path() / "private"));
    EXPECT_EQ(tools_called().back(), "__edge_browser_close");
}

// The gate stays held until the driver has confirmed the close, however late that comes.
TEST_F(SecretBrowserFakeDriver, ALateCloseAnswerKeepsTheGateUntilItComes)
{
    ASSERT_TRUE(operation("login"));
    // The empty status answer makes the operation drop the session, and the delayed close keeps
    // the driver busy for 1.5 seconds after that. The gate is probed within this interval.
    answer(Value {
        { "__edge_browser_status", { { "text", "{}" } } }, { "__edge_browser_close", { { "delay_ms", 1500 } } } });
    EXPECT_EQ(operation("status").error(), "protected browser session has ended");
    EXPECT_FALSE(gate_is_free()) << "released before the driver answered the close";
    expect_gate_freed();
    // The driver confirmed: it still runs, and a new login works.
    answer(Value::object());
    // Succeeds without a start_driver() in between, which shows that a late but correct
    // confirmation does not retire the driver.
    EXPECT_TRUE(operation("login"));
}

TEST_F(SecretBrowserFakeDriver, AnUnconfirmedCloseRetiresTheDriverBeforeTheGateGoes)
{
    // Bounds the wait for the silent driver. It must be set before the first operation, which is
    // what creates the browser.
    limits_.driver_call = 1s;
    struct Case {
        std::string_view label;
        Value close_answer;
    };
    Case const cases[] = {
        { "no answer", Value { { "silent", true } } },
        { "another answer", Value { { "text", R"({"closed":true,"more":1})" } } },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.label);
        answer(Value::object());
        // The previous row ended with the driver retired, so each row needs a new one, with the
        // answers reset first so that its login succeeds.
        start_driver();
        ASSERT_TRUE(operation("login"));
        answer(Value { { "__edge_browser_close", row.close_answer } });
        // The caller still gets a success: with the driver retired, its page is gone even though
        // the confirmation was missing or wrong.
        EXPECT_EQ(operation("close"), (Value { { "closed", true } }));
        // The close returned after the retirement: the gate is free and the driver is gone.
        EXPECT_TRUE(gate_is_free());
        EXPECT_EQ(operation("login").error(), "protected browser is not running");
    }

    // Dropped by a failed operation: the gate stays held while the close goes unanswered.
    answer(Value::object());
    start_driver();
    ASSERT_TRUE(operation("login"));
    answer(Value {
        { "__edge_browser_status", { { "text", "{}" } } }, { "__edge_browser_close", { { "silent", true } } } });
    EXPECT_EQ(operation("status").error(), "protected browser session has ended");
    // Probed inside the one second that the unanswered close is allowed. The retirement follows
    // when that runs out, and then the gate is released.
    EXPECT_FALSE(gate_is_free());
    expect_gate_freed();
    EXPECT_EQ(operation("login").error(), "protected browser is not running");
}

// A close that outlasts the operation's limit is reported as the time-out and goes on behind it.
TEST_F(SecretBrowserFakeDriver, ACloseLongerThanTheOperationLimitEndsBehindIt)
{
    limits_.driver_call = 1500ms;
    ASSERT_TRUE(operation("login"));
    // Shortened only now, so that a slow machine's login is not cut.
    browser()->closer()->limits.operation = 300ms;
    answer(Value { { "__edge_browser_close", { { "silent", true } } } });
    EXPECT_EQ(operation("close").error(), browser_request_timed_out);
    // The operation gives up at 300 ms while the driver call may take until 1500 ms, so at this
    // point the close is still pending and must keep the gate. At its end the driver is retired.
    EXPECT_FALSE(gate_is_free());
    expect_gate_freed();
    EXPECT_EQ(operation("login").error(), "protected browser is not running");
}

TEST_F(SecretBrowserFakeDriver, TheLoginsWaitForTheGateLiesInsideTheOperationLimit)
{
    // The test itself holds the gate, as a running tool call would, so a login has to wait for it.
    auto running_call = servers_->gate().acquire_output_gate();
    ASSERT_TRUE(running_call);
    limits_.operation = 300ms;
    EXPECT_EQ(operation("login").error(), browser_request_timed_out);
    EXPECT_EQ(source_.reads, 0);

    // Dropping the browser makes the next operation build a new one with the changed limits. Now
    // the 200 ms gate wait ends long before the 55 s operation limit, so the error names the busy
    // tools and not the time-out.
    browser_.reset();
    limits_.operation = 55s;
    limits_.gate_wait = 200ms;
    EXPECT_EQ(operation("login").error(), "other tools are still active; retry the protected browser");
    EXPECT_EQ(server_->accepted_connections(), 0u);

    // A login waits for a running local call.
    running_call->unlock();
    EXPECT_TRUE(operation("login"));
}

TEST_F(SecretBrowserFakeDriver, OneOperationAtATime)
{
    ASSERT_TRUE(operation("login"));
    answer(Value { { "__edge_browser_status", { { "delay_ms", 3000 } } } });
    auto first = common::async::spawn(runtime_.executor(),
        run_secret_browser(browser(), context(), Value { { "reference", reference }, { "operation", "status" } }));
    // The third call after prepare and submit is the status, so once it is listed the first
    // operation is waiting in the driver. Starting the second one earlier could let it win the
    // race.
    EXPECT_TRUE(test::eventually([&] { return tools_called().size() == 3; }, 10s));
    // An overlapping operation is refused at once and not queued.
    EXPECT_EQ(operation("status").error(), browser_operation_busy);
    auto joined = common::async::block_on(runtime_, first.join());
    // Three results are nested: the blocking wait, the spawned task and the tool's own outcome.
    // The last one succeeding shows that the refused call did not disturb the first.
    ASSERT_TRUE(joined && *joined);
    EXPECT_TRUE(**joined);
}

TEST_F(SecretBrowserFakeDriver, IdleSessionsExpireAndAnOldExpiryNeverEndsANewSession)
{
    // The browser's clock is replaced by this counter, which the runtime's threads may read while
    // the test writes it, hence the atomic. Idle time is simulated, but the expiry ticks still run
    // in real time, every 20 ms.
    std::atomic<std::int64_t> seconds { 0 };
    limits_.expiry_tick = 20ms;
    limits_.now = [&seconds] { return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load())); };

    ASSERT_TRUE(operation("login"));
    EXPECT_TRUE(operation("close"));
    ASSERT_TRUE(operation("login"));
    // Both expiry tasks tick many times; the first one's session is gone, the second one is in use.
    seconds = 299;
    // 200 ms leaves room for about ten ticks. The session was last used at 0, so at 299 it is 299
    // seconds idle and must survive them.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(gate_is_free());
    // A status renews the session's last use.
    EXPECT_TRUE(operation("status"));
    // The status at 299 restarted the count, so 598 is again 299 idle seconds. Counted from the
    // login it would be far too old.
    seconds = 598;
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(operation("status"));

    // 300 seconds after the renewal at 598 the session is expired: 299 idle seconds are allowed,
    // 300 are not.
    seconds = 898;
    expect_gate_freed();
    EXPECT_EQ(tools_called().back(), "__edge_browser_close");
    EXPECT_EQ(operation("status").error(), no_protected_session);
}

TEST_F(SecretBrowserFakeDriver, TheConnectionsCloseEndsTheInstalledSession)
{
    ASSERT_TRUE(operation("login"));
    // Starts the close and returns without waiting for it, so the test has to poll for the gate
    // before it looks at the calls.
    browser()->spawn_close_session_task();
    expect_gate_freed();
    EXPECT_EQ(tools_called().back(), "__edge_browser_close");
    EXPECT_EQ(operation("status").error(), no_protected_session);
}

TEST_F(SecretBrowserFakeDriver, AGrantNamingAnOrdinaryServerFindsNoDriver)
{
    mcp::McpServerConfig plain;
    plain.id = "plain";
    plain.name = "plain";
    plain.command = test::fake_mcp_server().string();
    plain.enabled = true;
    // The protected driver is still in the list, ahead of the plain server. The login must fail
    // because of the server the grant names, not because no driver exists.
    start_driver({ plain });
    auto entry = alias();
    std::get<secrets::BrowserGrant>(entry.usages[0]).server = "plain";
    set_catalog({ entry });
    // The check comes before the preflight and the reads, as the zero counters below confirm.
    EXPECT_EQ(operation("login").error(), "protected browser is not running");
    EXPECT_TRUE(gate_is_free());
    EXPECT_EQ(server_->accepted_connections(), 0u);
    EXPECT_EQ(source_.reads, 0);
}

TEST_F(SecretBrowserFakeDriver, APreflightThatIsNotASuccessStopsBeforeTheDriver)
{
    struct Case {
        std::string_view label;
        test::HttpTestReply reply;
        std::string_view error;
    };
    Case const cases[] = {
        { "301", test::HttpTestReply::redirect(301, "/elsewhere"),
            "browser destination preflight requires a successful HTTPS response" },
        { "404", test::HttpTestReply::text(404, "missing"),
            "browser destination preflight requires a successful HTTPS response" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.label);
        // Replaces the login page that SetUp registered. The redirect is not followed: a 301 is
        // refused just like a 404.
        server_->on("/login", row.reply);
        EXPECT_EQ(operation("login").error(), row.error);
        // Probed once, without polling: no page was opened in the driver, so there is no close to
        // wait for.
        EXPECT_TRUE(gate_is_free());
    }
    EXPECT_TRUE(tools_called().empty());
    EXPECT_EQ(source_.reads, 0);
}

// The same road with the program's driver, playwright-core and Debian's Chromium, against an HTTPS
// login page of a made-up host that only the fake resolver and the driver's host rule know.
class ProtectedBrowserSecretTool : public SecretBrowserFakeDriver {
protected:
    void SetUp() override
    {
        // The skip returns before the base SetUp has run, which leaves servers_ null for TearDown.
        if (!std::filesystem::exists("/usr/bin/chromium"))
            GTEST_SKIP() << "run scripts/setup";
        // The host, the program, the module path and the secret are set before the base SetUp,
        // which issues the certificate for host_ and launches the driver with these values.
        host_ = "login.zarn-test.example";
        node_program_
            = (std::filesystem::path(ZARN_TESTING_SOURCE_DIR) / "mcp/driver/node_with_transcript.sh").string();
        driver_options_.playwright_module = (test::mcp_node_modules() / "playwright-core").string();
        // Letters, digits and dashes need no escaping in a form body, so the posted text can be
        // compared as it is. The line feed of the default value would not survive a one-line
        // input.
        source_.value = "canary-91d4-" + std::to_string(::getpid());
        SecretBrowserFakeDriver::SetUp();
        // Follows the base SetUp because server_ does not exist earlier. The ids on the two pages
        // are the selectors in alias(): "#f", "#u" and "#p" here, and "#menu" on the page that
        // answers the submission.
        server_->on("/login",
            test::HttpTestReply::text(200,
                R"(<html><body><form id="f" method="post" action="/session"><input id="u" name="u" type="text">)"
                R"(<input id="p" name="p" type="password"><button id="go">go</button></form></body></html>)",
                "text/html; charset=utf-8"));
        server_->on("/session",
            test::HttpTestReply::text(200,
                R"(<html><body>signed in <button id="menu" onclick="document.title='menu'">menu</button></body></html>)",
                "text/html; charset=utf-8"));
    }
};

TEST_F(ProtectedBrowserSecretTool, LoginStatusActionAndCloseInARealBrowser)
{
    auto login = operation("login");
    ASSERT_TRUE(login) << login.error();
    EXPECT_EQ(*login, (Value { { "submitted", true }, { "status", 200 } }));

    bool has_post = false;
    // The browser's own page loads are listed along with the preflight, so the submission is
    // searched for and not expected at a fixed place.
    for (auto const& request : server_->requests()) {
        if (request.method == "POST" && request.path() == "/session") {
            has_post = true;
            // The body follows the order of the inputs in the form. Both carry the same value
            // because the source ignores the field name.
            EXPECT_EQ(request.body, "u=" + source_.value + "&p=" + source_.value);
        }
    }
    EXPECT_TRUE(has_post);
    EXPECT_EQ(servers_->gate().acquire_output_gate().error(), mcp::protected_browser_session_active);

    EXPECT_EQ(operation("status"), (Value { { "active", true }, { "submitted", true } }));
    EXPECT_EQ(operation("action", "menu"), (Value { { "performed", true } }));
    EXPECT_EQ(operation("close"), (Value { { "closed", true } }));
    EXPECT_TRUE(gate_is_free());

    std::string const seen = read_text(folder_.path() / "transcript.in") + read_text(folder_.path() / "transcript.out");
    // Guards the next check: a missing transcript would read as empty text and contain no secret
    // either.
    EXPECT_NE(seen.find("__edge_browser_submit"), std::string::npos) << "the transcript was captured";
    EXPECT_EQ(seen.find(source_.value), std::string::npos);
}

}
}
