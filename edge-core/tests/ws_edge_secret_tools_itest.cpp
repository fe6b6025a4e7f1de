// The edge tool server's secret tools against a real HTTPS peer on loopback: the list of active
// aliases, the authenticated request in each credential form, the refusals that must cost no
// provider read and no connection, the recheck of the policy after the secrets were read, the
// bound on concurrent requests and the time limit. Every secret and every response body is a
// canary that must never come back to the cloud, into the log or to the host.
#include "common/async/join_handle.h"
#include "common/async/sleep.h"
#include "common/json/json_reader.h"
#include "common/json/json_writer.h"
#include "edge-core/logs/edge_log.h"
#include "edge-core/secrets/active_catalog.h"
#include "edge-core/secrets/field_selection.h"
#include "edge-core/tests/mcp_support.h"
#include "edge-core/tests/ws_recording_host.h"
#include "edge-core/ws/edge_secret_tools.h"
#include "edge-core/ws/edge_tool_catalogue.h"
#include "edge-core/ws/edge_tool_executor.h"
#include "testing/eventually.h"
#include "testing/fake_resolver.h"
#include "testing/http_test_server.h"
#include "testing/test_ca.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>

namespace zarn::edge {
namespace {

using common::json::Value;
using namespace std::chrono_literals;
using secrets::SecretAlias;
using zarn::test::HttpTestReply;
using zarn::test::HttpTestServer;

// The three canaries differ, so a hit in a search tells whether the token, the user name or the
// response body leaked.
constexpr std::string_view token_canary = "tok-canary-5e81c";
constexpr std::string_view user_canary = "user-canary-0b7d4";
constexpr std::string_view body_canary = "body-canary-c93a0";

// Bad text fails the test but does not stop it; the caller goes on with a default Value.
Value parse(std::string_view text)
{
    auto parsed = common::json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? std::move(*parsed) : Value();
}

// Field values by field name; counts its reads, and holds every read while `hold` is set (a wait
// that the request's time limit can cut).
class FakeFieldSource final : public secrets::SecretFieldSource {
public:
    boost::asio::awaitable<secrets::SecretFieldValue> read_field(
        WsHandlerContext, SecretAlias, std::string field) override
    {
        // Reads are counted on entry, before the hold and the lookup, so a held read and a read of
        // a missing field count too. The context and the alias are ignored: one set of values
        // serves every alias.
        ++reads;
        ++waiting;
        // The wait suspends the coroutine instead of blocking its thread, so other requests on the
        // same runtime go on meanwhile. The flag is looked at again every 5 ms.
        while (hold.load())
            co_await common::async::sleep_for(5ms);
        --waiting;
        // The lock is taken after the wait, so it is not held across a suspension and a test can
        // change the values while a read is held.
        std::lock_guard lock(mutex);
        auto found = values.find(field);
        if (found == values.end())
            co_return std::unexpected(std::string("no such field in the fake store"));
        co_return platform::credentials::SecretText(found->second);
    }

    std::mutex mutex; // guards values
    std::map<std::string, std::string> values;
    // The counters and the flag are atomic because the test thread uses them while reads run on
    // the runtime. `reads` only grows, so tests that need a figure per call compare it with an
    // earlier value.
    std::atomic<int> reads { 0 };
    std::atomic<int> waiting { 0 };
    std::atomic<bool> hold { false };
};

// Runs the executor against a catalog held in vault_, a provider faked by source_ and a TLS server
// on loopback that resolver_ points to. Tests change the catalog, the provider or the limits, make
// a call, then compare the reply with the reads, connections, audit lines and host records it
// caused.
class EdgeSecretTools : public mcp::test::McpServersFixture {
protected:
    void SetUp() override
    {
        McpServersFixture::SetUp();
        auto ca = zarn::test::TestCa::create();
        ASSERT_TRUE(ca) << ca.error();
        // Each grant carries this certificate, which lets the client accept a server certificate
        // issued by a CA made for this one test.
        ca_pem_ = ca->certificate_pem();
        auto certificate = ca->issue_server_certificate({ "api.test" }, { "127.0.0.1" });
        ASSERT_TRUE(certificate) << certificate.error();
        auto server = HttpTestServer::start({ .tls = *certificate });
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        server_->on("/v1/items", HttpTestReply::text(200, std::string(body_canary)));
        // The granted host name resolves to loopback, which counts as a private destination.
        // Requests therefore pass only under a grant that sets allow_private.
        resolver_->answer("api.test", { "127.0.0.1" });
        source_->values = { { "token", std::string(token_canary) }, { "user", std::string(user_canary) } };
        services_ = std::make_shared<EdgeToolServices>(servers_);
        // This comes last because it stores the access object inside services_, which must exist
        // by then.
        install_access(secrets::SecretHttpLimits {});
    }

    // Installs a whole new access object, so a test can call it again to change the limits. The
    // vault and the source are the shared ones, so the catalog and the read count survive. Both
    // providers are the same fake, so a read through either one is counted.
    void install_access(secrets::SecretHttpLimits limits)
    {
        auto access = std::make_shared<EdgeSecretAccess>();
        access->vault = vault_;
        access->one_password = source_;
        access->native = source_;
        access->resolver = resolver_;
        access->http_limits = limits;
        services_->secret_access = std::move(access);
    }

    std::string origin() const { return fmt::format("https://api.test:{}", server_->port()); }
    std::string url(std::string_view path = "/v1/items") const { return origin() + std::string(path); }

    // The grant is narrow on purpose: two methods, one path and one extra header. The refusal
    // tests step just outside one of these at a time.
    secrets::HttpGrant grant(secrets::HttpAuth auth) const
    {
        return secrets::HttpGrant { .origin = origin(),
            .methods = { "GET", "POST" },
            .paths = { "/v1/items" },
            .auth = std::move(auth),
            .allow_private = true,
            .allowed_headers = { "x-trace" },
            .ca_pem = ca_pem_ };
    }

    // The locator and the account contain the token canary, so a leak of either is caught by the
    // same search that looks for the token. The alias has two fields, but a grant covers only
    // those its auth form names.
    SecretAlias alias(std::string name, secrets::HttpAuth auth) const
    {
        return SecretAlias { .alias = std::move(name),
            .provider = secrets::SecretProvider::Native,
            .locator = "locator-of-" + std::string(token_canary),
            .fields = { "token", "user" },
            .usages = { grant(std::move(auth)) },
            .url = std::nullopt,
            .label = "Items API",
            .account = "account-of-" + std::string(token_canary) };
    }

    void set_catalog(std::vector<SecretAlias> aliases)
    {
        // The vault and the new list are passed as parameters, which are kept in the coroutine's
        // own frame, rather than as captures, which would live in the temporary lambda object.
        run([](std::shared_ptr<secrets::SecretVaultState> vault,
                std::vector<SecretAlias> replacement) -> boost::asio::awaitable<void> {
            auto locking = vault->active_catalog.lock();
            auto locked = co_await std::move(locking);
            // The whole list is replaced under the catalog's lock. Aliases from an earlier call
            // are gone unless they are passed again.
            locked.aliases() = std::move(replacement);
        }(vault_, std::move(aliases)));
    }

    WsHandlerContext context() const { return WsHandlerContext { folder_.path(), host_ }; }

    Value params(std::string_view name, Value arguments) const
    {
        return Value { { "name", name }, { "arguments", std::move(arguments) } };
    }

    // Returns while the call is still running, so a test can act in the middle of it; the result
    // comes from joining the handle. `call` below blocks until the same operation has ended.
    common::async::JoinHandle<Value> start_call(std::string_view name, Value arguments)
    {
        return common::async::spawn(
            runtime_.executor(), execute_edge_tool(services_, context(), params(name, std::move(arguments))));
    }

    std::string call(std::string_view name, Value arguments)
    {
        return common::json::write(run(execute_edge_tool(services_, context(), params(name, std::move(arguments)))));
    }

    // The defaults lie within the grant made above, so a test that changes one member knows what
    // caused a refusal.
    Value request(std::string reference = "secret://api/token", std::string method = "GET") const
    {
        return Value { { "reference", std::move(reference) }, { "url", url() }, { "method", std::move(method) } };
    }

    static std::string error_result(std::string_view text) { return common::json::write(tool_error_result(text)); }

    // The status is JSON text inside a JSON string, so the outer write escapes its quotes. For 404
    // and false the text is {"status":404,"success":false} and isError is true, because isError is
    // the negation of success.
    static std::string status_result(unsigned status, bool success)
    {
        return common::json::write(Value {
            { "content",
                Value::array({ Value { { "type", "text" },
                    { "text",
                        fmt::format(R"({{"status":{},"success":{}}})", status, success ? "true" : "false") } } }) },
            { "isError", !success } });
    }

    // The results of the audit lines so far, oldest first.
    std::vector<std::string> audit_results() const
    {
        std::vector<std::string> results;
        // Reads at most the last 100 audit lines, far more than a test here writes.
        for (auto const& line : tail_edge_log(folder_.path(), std::string("secret"), 100))
            results.push_back(line["entry"]["result"].get<std::string>());
        return results;
    }

    // Every place a canary could leak to: the edge log file, the records handed to the host, and
    // the texts the cloud got back.
    void expect_no_canary(std::vector<std::string> const& replies) const
    {
        std::ifstream log(edge_log_path(folder_.path()));
        std::stringstream logged;
        // The raw file is searched rather than parsed entries, so a canary in any member of any
        // line is found.
        logged << log.rdbuf();
        std::string host_records;
        for (auto const& record : host_->tool_calls())
            host_records += common::json::write(record);
        for (auto const& event : host_->events())
            host_records += common::json::write(event);
        // Every canary is looked for in all three places. Replies are searched one by one so that
        // a failure shows the text that leaked.
        for (auto canary : { token_canary, user_canary, body_canary }) {
            EXPECT_EQ(logged.str().find(canary), std::string::npos) << canary << " in the edge log";
            EXPECT_EQ(host_records.find(canary), std::string::npos) << canary << " in the host's records";
            for (auto const& reply : replies)
                EXPECT_EQ(reply.find(canary), std::string::npos) << canary << " in " << reply;
        }
    }

    std::string ca_pem_;
    std::unique_ptr<HttpTestServer> server_;
    // The resolver, the source and the vault are created with the fixture, so SetUp can fill them
    // at once. The server and services_ appear only during SetUp.
    std::shared_ptr<zarn::test::FakeResolver> resolver_ = std::make_shared<zarn::test::FakeResolver>();
    std::shared_ptr<FakeFieldSource> source_ = std::make_shared<FakeFieldSource>();
    std::shared_ptr<secrets::SecretVaultState> vault_ = std::make_shared<secrets::SecretVaultState>();
    std::shared_ptr<EdgeToolServices> services_;
    std::shared_ptr<test::RecordingHost> host_ = std::make_shared<test::RecordingHost>();
};

TEST_F(EdgeSecretTools, TheListNamesUsesButNeverWhereASecretLives)
{
    // An empty catalog is not an error: the tool answers with an empty alias list and the same
    // usage text as a full one.
    EXPECT_EQ(call("secrets_list", Value::object()),
        common::json::write(
            Value { { "content",
                        Value::array({ Value { { "type", "text" },
                            { "text",
                                R"({"aliases":[],"usage":"Use secret://<alias>/<field> only with its )"
                                R"(configured executor, destination and operation. secret_http_request )"
                                R"(returns numeric HTTP status only."})" } } }) },
                { "isError", false } }));

    // An alias without usages is still listed, but marked needs_configuration, since no grant
    // permits any use of it. Its missing url and label appear as null.
    SecretAlias bare { .alias = "bare",
        .provider = secrets::SecretProvider::OnePassword,
        .locator = "op://vault/item",
        .fields = { "password" },
        .usages = {},
        .url = std::nullopt,
        .label = std::nullopt,
        .account = "me@example.com" };
    // The second alias covers the header and basic forms of an HTTP grant and a browser grant,
    // with and without a CA, so the text below pins how each is written.
    SecretAlias api { .alias = "api",
        .provider = secrets::SecretProvider::Native,
        .locator = "native-locator",
        .fields = { "token", "user" },
        .usages = { secrets::HttpGrant { .origin = "https://api.example.com",
                        .methods = { "GET" },
                        .paths = { "/v1" },
                        .auth = secrets::HeaderAuth { "token", "x-api-key" },
                        .allow_private = false,
                        .allowed_headers = {},
                        .ca_pem = std::nullopt },
            secrets::HttpGrant { .origin = "https://in.example.com",
                .methods = { "POST" },
                .paths = { "/a" },
                .auth = secrets::BasicAuth { "token", "user" },
                .allow_private = true,
                .allowed_headers = { "x-trace" },
                .ca_pem = "PEM" },
            secrets::BrowserGrant { .server = "browser",
                .field = "token",
                .origin = "https://login.example.com",
                .page_url = "https://login.example.com/in",
                .submit_url = "https://login.example.com/post",
                .form_selector = "form",
                .bindings = { { "token", "#pw" } },
                .actions = { { "open", "#go" } },
                .allow_private = false,
                .ca_pem = std::nullopt } },
        .url = "https://example.com",
        .label = "Example \"API\"",
        .account = "team" };
    set_catalog({ bare, api });

    auto const listed = parse(call("secrets_list", Value::object()));
    EXPECT_EQ(listed["isError"], false);
    // The list is JSON carried as a string in the tool result, so the outer reply is parsed first
    // and the inner text is compared character by character.
    std::string const text = listed["content"][0]["text"].get<std::string>();
    // An unset ca_pem is left out of a grant, unlike url and label, which are written as null. The
    // bindings and actions, pairs in the grant, come out as objects with named members.
    EXPECT_EQ(text,
        R"({"aliases":[)"
        R"({"usages":[],"needs_configuration":true,"alias":"bare","fields":["password"],"url":null,"label":null},)"
        R"({"usages":[)"
        R"({"kind":"http","origin":"https://api.example.com","methods":["GET"],"paths":["/v1"],)"
        R"("auth":{"mode":"header","field":"token","name":"x-api-key"},"allow_private":false,"allowed_headers":[]},)"
        R"({"kind":"http","origin":"https://in.example.com","methods":["POST"],"paths":["/a"],)"
        R"("auth":{"mode":"basic","field":"token","username_field":"user"},"allow_private":true,)"
        R"("allowed_headers":["x-trace"],"ca_pem":"PEM"},)"
        R"({"kind":"browser","server":"browser","field":"token","origin":"https://login.example.com",)"
        R"("page_url":"https://login.example.com/in","submit_url":"https://login.example.com/post",)"
        R"("form_selector":"form","bindings":[{"field":"token","selector":"#pw"}],)"
        R"("actions":[{"name":"open","selector":"#go"}],"allow_private":false}],)"
        R"("needs_configuration":false,"alias":"api","fields":["token","user"],"url":"https://example.com",)"
        R"("label":"Example \"API\""}],)"
        R"("usage":"Use secret://<alias>/<field> only with its configured executor, destination and operation. )"
        R"(secret_http_request returns numeric HTTP status only."})");
    // Member names are searched as well as values, so an empty or null "locator" would also fail.
    for (auto hidden : { "provider", "locator", "op://vault/item", "native-locator", "account", "me@example.com" })
        EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
    // The list is made from the catalog alone and must not touch the provider.
    EXPECT_EQ(source_->reads.load(), 0);
    EXPECT_EQ(host_->tool_calls().back()["status"], "ok");
}

TEST_F(EdgeSecretTools, TheSecretToolsAreListedOnlyWhileAnAliasIsActive)
{
    // Each use of the lambda asks for a new listing, so the same check works before and after the
    // catalog changes.
    auto names = [&] {
        std::vector<std::string> listed;
        Value const listing = run(edge_mcp_tools_list(services_));
        for (auto const& tool : listing["tools"])
            listed.push_back(tool["name"].get<std::string>());
        return listed;
    };
    EXPECT_TRUE(names().empty());
    set_catalog({ alias("api", secrets::BearerAuth { "token" }) });
    // One active alias brings in all three tools, the browser tool too, although this alias has
    // only an HTTP grant.
    EXPECT_EQ(names(), (std::vector<std::string> { "secrets_list", "secret_http_request", "secret_browser" }));
}

TEST_F(EdgeSecretTools, EachCredentialFormReachesTheServerExactlyAndOnlyTheStatusComesBack)
{
    struct Case {
        char const* what;
        secrets::HttpAuth auth;
        char const* header;
        std::string expected;
        // The number of provider reads that the form should cost.
        int reads;
    };
    // Works out the expected header from the user name and the password by encoding
    // "user:password" in Base64 here, apart from the code under test.
    auto basic = [](std::string_view user, std::string_view password) {
        std::string const pair = std::string(user) + ":" + std::string(password);
        static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        // Three bytes are packed into 24 bits and cut into four groups of six. For "a:b" the bytes
        // 61 3a 62 (hex) give the indexes 24, 19, 41 and 34, hence "YTpi".
        for (std::size_t i = 0; i < pair.size(); i += 3) {
            // The cast keeps a byte above 127 from being sign-extended into the higher bits.
            unsigned n = static_cast<unsigned char>(pair[i]) << 16;
            if (i + 1 < pair.size())
                n |= static_cast<unsigned char>(pair[i + 1]) << 8;
            if (i + 2 < pair.size())
                n |= static_cast<unsigned char>(pair[i + 2]);
            out += alphabet[(n >> 18) & 63];
            out += alphabet[(n >> 12) & 63];
            // A last group of one byte gets two padding characters and one of two bytes gets one:
            // ":" alone encodes as "Og==".
            out += i + 1 < pair.size() ? alphabet[(n >> 6) & 63] : '=';
            out += i + 2 < pair.size() ? alphabet[n & 63] : '=';
        }
        return "Basic " + out;
    };
    // The last row uses one field as both user name and password. It is read once and used twice,
    // so it expects one read where the two-field row expects two.
    std::vector<Case> const cases {
        { "bearer", secrets::BearerAuth { "token" }, "authorization", "Bearer " + std::string(token_canary), 1 },
        { "header", secrets::HeaderAuth { "token", "x-api-key" }, "x-api-key", std::string(token_canary), 1 },
        { "basic", secrets::BasicAuth { "token", "user" }, "authorization", basic(user_canary, token_canary), 2 },
        { "basic, one field", secrets::BasicAuth { "token", "token" }, "authorization",
            basic(token_canary, token_canary), 1 },
    };
    std::vector<std::string> replies;
    for (auto const& row : cases) {
        SCOPED_TRACE(row.what);
        set_catalog({ alias("api", row.auth) });
        // The source and the server keep counting across the rows, so each row is judged by its
        // difference from here.
        int const reads_before = source_->reads.load();
        std::size_t const requests_before = server_->requests().size();
        // The request uses the second granted method, the one granted header and a body, so the
        // row also shows that these arrive unchanged beside the credential.
        Value arguments = request("secret://api/token", "POST");
        arguments["headers"] = Value { { "x-trace", "t-1" } };
        arguments["body"] = "payload";
        replies.push_back(call("secret_http_request", arguments));
        EXPECT_EQ(replies.back(), status_result(200, true));
        EXPECT_EQ(source_->reads.load() - reads_before, row.reads);
        auto const requests = server_->requests();
        ASSERT_EQ(requests.size(), requests_before + 1);
        auto const& seen = requests.back();
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.target, "/v1/items");
        // The whole header value is compared, so a wrong prefix, a stray space or the wrong field
        // would fail.
        EXPECT_EQ(seen.header(row.header), std::optional<std::string_view>(row.expected));
        EXPECT_EQ(seen.header("x-trace"), std::optional<std::string_view>("t-1"));
        EXPECT_EQ(seen.body, "payload");
        EXPECT_EQ(host_->tool_calls().back()["status"], "ok");
    }
    // One audit line per request, and none for the single reads behind it.
    EXPECT_EQ(audit_results(), (std::vector<std::string>(cases.size(), "success")));
    expect_no_canary(replies);
}

TEST_F(EdgeSecretTools, AStatusOutsideSuccessIsAResultMarkedAsErrorAndItsBodyStaysLocal)
{
    set_catalog({ alias("api", secrets::BearerAuth { "token" }) });
    std::vector<std::string> replies;
    for (unsigned status : { 404u, 500u }) {
        // Registering the path again replaces the reply set up with the fixture. The body still
        // holds the canary, so the search at the end covers unsuccessful replies too.
        server_->on("/v1/items", HttpTestReply::text(status, std::string(body_canary)));
        replies.push_back(call("secret_http_request", request()));
        // The caller still gets the numeric status, not an error text; only the error mark
        // differs. The host's record carries a fixed sentence without the number.
        EXPECT_EQ(replies.back(), status_result(status, false));
        auto const record = host_->tool_calls().back();
        EXPECT_EQ(record["status"], "error");
        EXPECT_EQ(record["error"], "operation returned an unsuccessful status");
    }
    EXPECT_EQ(audit_results(), (std::vector<std::string> { "unsuccessful_status", "unsuccessful_status" }));
    expect_no_canary(replies);
}

TEST_F(EdgeSecretTools, ARefusedRequestReadsNoSecretAndOpensNoConnection)
{
    // Starts from a request that would pass and overwrites or adds one member, so each row is
    // wrong in one respect.
    auto with = [&](std::string key, Value value) {
        Value arguments = request();
        arguments[key] = std::move(value);
        return arguments;
    };
    auto bearer = alias("api", secrets::BearerAuth { "token" });
    auto closed = alias("closed", secrets::BearerAuth { "token" });
    // "closed" equals "api" except for allow_private, so its row can fail only on the loopback
    // address that the name resolves to.
    std::get<secrets::HttpGrant>(closed.usages[0]).allow_private = false;
    set_catalog({ bearer, closed });
    struct Case {
        char const* what;
        Value arguments;
        std::string_view text;
        // Arguments that do not have the shape of a request are refused without an audit line.
        // Rows that get past that check leave one even when the reference is malformed.
        bool is_audited = true;
    };
    // The rows go from the shape of the arguments through the reference, the URL and the grant to
    // the resolved address. The field row names "user", which the alias has but its bearer grant
    // does not cover.
    std::vector<Case> const cases {
        { "not an object", Value("GET"), "invalid authenticated HTTP request", false },
        { "an unknown member", with("extra", 1), "invalid authenticated HTTP request", false },
        { "a malformed reference", with("reference", "api/token"), "malformed secret reference" },
        { "an alias not active", with("reference", "secret://gone/token"), "secret alias is not available" },
        { "plain http", with("url", fmt::format("http://api.test:{}/v1/items", server_->port())),
            "secret destinations require HTTPS without userinfo" },
        { "another path", with("url", url("/v1/other")), "HTTP secret use is not allowed by local policy" },
        { "a method not granted", with("method", "DELETE"), "HTTP secret use is not allowed by local policy" },
        { "a header not granted", with("headers", Value { { "x-other", "1" } }),
            "HTTP secret use is not allowed by local policy" },
        { "a routing header", with("headers", Value { { "host", "elsewhere" } }),
            "HTTP header could override authentication or routing" },
        { "a field not granted", with("reference", "secret://api/user"),
            "HTTP secret use is not allowed by local policy" },
        { "a loopback destination without a local grant", with("reference", "secret://closed/token"),
            "private or special HTTP destinations require an explicit local grant" },
    };
    std::vector<std::string> replies;
    // Counts the expected audit lines from the table: nine for these eleven rows.
    std::size_t audited = 0;
    for (auto const& row : cases) {
        SCOPED_TRACE(row.what);
        replies.push_back(call("secret_http_request", row.arguments));
        EXPECT_EQ(replies.back(), error_result(row.text));
        EXPECT_EQ(host_->tool_calls().back()["error"], row.text);
        audited += row.is_audited ? 1 : 0;
    }
    // Checked after the loop, so a read or a connection caused by any row would show.
    EXPECT_EQ(source_->reads.load(), 0);
    EXPECT_EQ(server_->accepted_connections(), 0u);
    EXPECT_EQ(audit_results(), std::vector<std::string>(audited, "denied_or_failed"));
    expect_no_canary(replies);
}

TEST_F(EdgeSecretTools, AValueThatCannotBeACredentialIsReadButNeverSent)
{
    struct Case {
        char const* what;
        secrets::HttpAuth auth;
        std::map<std::string, std::string> values;
        std::string_view text;
    };
    // A line feed in the token would begin a header line of its own. Basic credentials are split
    // at the first colon, so one in the user name would shift text into the password. The empty
    // store shows that the provider's own message reaches the caller unchanged.
    std::vector<Case> const cases {
        { "a line feed in a token", secrets::BearerAuth { "token" },
            { { "token", std::string(token_canary) + "\nx-injected: 1" } },
            "secret cannot be used as an HTTP authentication value" },
        { "a separator in a user name", secrets::BasicAuth { "token", "user" },
            { { "token", std::string(token_canary) }, { "user", std::string(user_canary) + ":admin" } },
            "Basic authentication username contains a separator" },
        { "a field the store lacks", secrets::BearerAuth { "token" }, {}, "no such field in the fake store" },
    };
    std::vector<std::string> replies;
    for (auto const& row : cases) {
        SCOPED_TRACE(row.what);
        {
            // The block releases the mutex before the call below; read_field takes the same mutex,
            // so holding it longer would stall the read.
            std::lock_guard lock(source_->mutex);
            source_->values = row.values;
        }
        set_catalog({ alias("api", row.auth) });
        replies.push_back(call("secret_http_request", request()));
        EXPECT_EQ(replies.back(), error_result(row.text));
    }
    // Unlike a policy refusal, these failures appear only once the value is known, so reads do
    // happen, but no connection is opened.
    EXPECT_GT(source_->reads.load(), 0);
    EXPECT_EQ(server_->accepted_connections(), 0u);
    EXPECT_EQ(audit_results(), std::vector<std::string>(cases.size(), "denied_or_failed"));
    expect_no_canary(replies);
}

TEST_F(EdgeSecretTools, ACatalogChangedWhileTheSecretWasReadStopsTheRequest)
{
    auto original = alias("api", secrets::BearerAuth { "token" });
    set_catalog({ original });
    // The hold must be set before the call starts, or the read could finish before the catalog
    // changes.
    source_->hold = true;
    auto running = start_call("secret_http_request", request());
    // Once a read is waiting, the request has passed its first policy check and stands between
    // that check and the one after the read.
    ASSERT_TRUE(zarn::test::eventually([&] { return source_->waiting.load() == 1; }));

    auto relabelled = original;
    // Only the label differs and the grant still permits the request, yet any change to the alias
    // is enough to stop it.
    relabelled.label = "Items API, renamed";
    // The new catalog must be in place before the read is released. Replacing it here also needs
    // the catalog lock, so a request cannot keep that lock while it reads a secret.
    set_catalog({ relabelled });
    source_->hold = false;

    auto result = running.blocking_join();
    ASSERT_TRUE(result);
    EXPECT_EQ(common::json::write(*result), error_result(secret_policy_changed));
    EXPECT_EQ(server_->accepted_connections(), 0u);
    EXPECT_EQ(audit_results(), (std::vector<std::string> { "denied_or_failed" }));

    // The same alias unchanged goes through.
    EXPECT_EQ(call("secret_http_request", request()), status_result(200, true));
}

TEST_F(EdgeSecretTools, AFifthConcurrentRequestIsRefusedAtOnceAndTheOthersGoOn)
{
    set_catalog({ alias("api", secrets::BearerAuth { "token" }) });
    source_->hold = true;
    std::vector<common::async::JoinHandle<Value>> running;
    for (int i = 0; i < 4; ++i)
        running.push_back(start_call("secret_http_request", request()));
    // Four waiting reads mean that four requests hold a permit and none can finish while the hold
    // is set.
    ASSERT_TRUE(zarn::test::eventually([&] { return source_->waiting.load() == 4; }));

    // The hold is still on, so this reply can come only from a refusal; a request that got as far
    // as the provider would be stuck with the others.
    EXPECT_EQ(call("secret_http_request", request()), error_result("too many active authenticated HTTP requests"));
    // The single line belongs to the refused request. The four held ones write theirs when they
    // end.
    EXPECT_EQ(audit_results(), (std::vector<std::string> { "denied_or_failed" }));

    source_->hold = false;
    for (auto& handle : running) {
        auto result = handle.blocking_join();
        ASSERT_TRUE(result);
        EXPECT_EQ(common::json::write(*result), status_result(200, true));
    }
    // All four permits are back after the joins, and the next call shows that they can be used
    // again.
    EXPECT_EQ(services_->http_permits.available(), 4u);
    EXPECT_EQ(call("secret_http_request", request()), status_result(200, true));
}

TEST_F(EdgeSecretTools, TheTimeLimitCutsAHangingProviderAndGivesThePermitBack)
{
    secrets::SecretHttpLimits limits;
    limits.request_limit = 200ms;
    // The shorter limit must be installed before the call. The permits belong to services_, not to
    // the access object, so they are not reset by this.
    install_access(limits);
    set_catalog({ alias("api", secrets::BearerAuth { "token" }) });
    // The hold is never lifted in this test, so the time limit alone can end the call.
    source_->hold = true;

    EXPECT_EQ(call("secret_http_request", request()), error_result("authenticated HTTP request timed out"));
    // The permit returns although the provider never answered, so hanging reads cannot use up the
    // four places for good.
    EXPECT_EQ(services_->http_permits.available(), 4u);
    EXPECT_EQ(server_->accepted_connections(), 0u);
    EXPECT_EQ(audit_results(), (std::vector<std::string> { "denied_or_failed" }));
    EXPECT_EQ(host_->tool_calls().back()["error"], "authenticated HTTP request timed out");
}

TEST_F(EdgeSecretTools, WithoutTheVaultTheToolsSayTheyAreMissing)
{
    // Without the access object both tools answer with an ordinary error result that names the
    // tool, even for a request that would otherwise pass.
    services_->secret_access = nullptr;
    EXPECT_EQ(call("secrets_list", Value::object()), error_result("secrets_list is not available in this build yet"));
    EXPECT_EQ(
        call("secret_http_request", request()), error_result("secret_http_request is not available in this build yet"));
}

}
}
