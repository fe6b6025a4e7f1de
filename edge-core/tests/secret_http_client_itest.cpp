/*
 * Runs the authenticated HTTP client against real TLS servers on loopback and checks what comes
 * back and what the servers saw. The fixture makes two certificate authorities, one server, a fake
 * resolver and an environment whose system trust is under the test's control. Most tests set up a
 * reply, then use the fixture's call helper, which takes a request through destination check,
 * client, credential and exchange under the permits and the overall limit. The outcome is either a
 * status or a fixed failure text. Counters on the server then show whether a refused request
 * stopped before the connection or before the request was sent.
 */
#include "edge-core/secrets/http/secret_http_client.h"

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "edge-core/secrets/http/authenticated_http_permits.h"
#include "edge-core/secrets/http/secret_destination.h"
#include "edge-core/secrets/http/secret_http_executor.h"
#include "testing/eventually.h"
#include "testing/fake_resolver.h"
#include "testing/http_test_server.h"
#include "testing/proxy_sentinel.h"
#include "testing/scoped_environment.h"
#include "testing/temp_folder.h"
#include "testing/test_ca.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::edge::secrets {
namespace {

using namespace std::chrono_literals;
using test::HttpTestReply;
using test::HttpTestServer;
using test::TestCa;

// A recognisable credential. It is expected in the authorization header, and one reply body echoes
// it to show that a body has no part in the outcome, which is compared with a status alone.
constexpr std::string_view canary = "canary-4f1d2a7b";

// Failures are recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value. The result may therefore be null, and callers assert on it before use. Unless told
// otherwise, the certificate also covers 127.0.0.1.
std::unique_ptr<HttpTestServer> start_server(
    TestCa const& ca, std::vector<std::string> names, std::vector<std::string> addresses = { "127.0.0.1" })
{
    auto certificate = ca.issue_server_certificate(names, addresses);
    EXPECT_TRUE(certificate) << certificate.error();
    // After a failed issue the empty certificate stands in, so the code does not read the value of
    // an expected that holds an error.
    auto server = HttpTestServer::start({ .tls = certificate.value_or(test::TestCertificate {}) });
    EXPECT_TRUE(server) << server.error();
    return server ? std::move(*server) : nullptr;
}

// One request's road around the network steps, as the tool call runs it: destination and client
// first, then the credential, then the exchange.
boost::asio::awaitable<SecretHttpOutcome> request_road(std::shared_ptr<common::http::Resolver const> resolver,
    std::optional<std::string> ca_pem, bool allow_private, SecretHttpLimits limits, AuthorizedHttpExchange exchange)
{
    // A refused destination or an unusable certificate ends the road here, before any credential
    // is built. The URL is read from the exchange now because the exchange is moved away in the
    // last step.
    auto client = co_await prepare_secret_http_client(resolver, exchange.url, ca_pem, allow_private, limits);
    if (!client)
        co_return std::unexpected(client.error());
    auto credential = bearer_credential(SecretText(canary));
    if (!credential)
        co_return std::unexpected(credential.error());
    co_return co_await send_authenticated_http_request(std::move(*client), std::move(exchange), std::move(*credential));
}

// Client and request are taken by value so that they live in the coroutine's own frame until the
// send has finished.
boost::asio::awaitable<std::expected<SecretHttpResponse, SecretHttpFailure>> send_once(
    SecretHttpClient client, SecretHttpRequest request)
{
    co_return co_await client.send(std::move(request));
}

// Defaults suit the common case, a GET to the loopback server, which is why private destinations
// are allowed unless a test says otherwise.
struct Call {
    std::string url;
    std::string method = "GET";
    CallerHeaders headers {};
    std::optional<std::string> body {};
    // Unset means the system's trust decides. An empty string is not the same: it counts as a
    // certificate that cannot be read.
    std::optional<std::string> ca_pem {};
    bool allow_private = true;
};

// Members are destroyed in reverse order, so the runtime goes first, while the permits, the
// resolver and the server that its work may use still exist.
class SecretHttpClientTest : public testing::Test {
protected:
    // The order matters: both authorities exist before their files are written, the files before
    // the variables name them, and the first authority before it signs the server's certificate.
    void SetUp() override
    {
        auto a = TestCa::create();
        auto b = TestCa::create();
        ASSERT_TRUE(a && b);
        ca_a.emplace(std::move(*a));
        ca_b.emplace(std::move(*b));
        test::write_file(folder / "ca-a.pem", ca_a->certificate_pem());
        test::write_file(folder / "ca-b.pem", ca_b->certificate_pem());
        // The system's trust store is whatever these files say, in every test.
        environment.set("SSL_CERT_FILE", (folder / "ca-a.pem").string());
        // Both PEM files lie in this folder, yet only the one named by SSL_CERT_FILE should count.
        // OpenSSL looks in a certificate directory for names made from the subject's hash, which
        // these are not.
        environment.set("SSL_CERT_DIR", folder.path().string());
        server = start_server(*ca_a, { "api.test" });
        ASSERT_TRUE(server);
        resolver->answer("api.test", { "127.0.0.1" });
        // Bounds a client that wrongly waits for a body it must not read.
        limits.exchange_limit = 5s;
    }

    // The URL keeps the name api.test rather than the address because TLS checks the certificate
    // against the name in the URL. The port comes from the running server.
    std::string api_url(std::string_view path, HttpTestServer const& peer) const
    {
        return fmt::format("https://api.test:{}{}", peer.port(), path);
    }
    std::string api_url(std::string_view path) const { return api_url(path, *server); }

    // Blocks the test until the request has ended. A URL that does not parse is recorded as a
    // failure and the call goes on with an empty one.
    SecretHttpOutcome call(Call call)
    {
        auto url = common::url::parse_url(call.url);
        EXPECT_TRUE(url) << call.url;
        AuthorizedHttpExchange exchange { .method = call.method,
            .url = url.value_or(common::url::Url {}),
            .headers = std::move(call.headers),
            .body = std::move(call.body) };
        // An asio awaitable starts suspended, so nothing is resolved or connected on this line.
        // The road runs only inside run_authenticated_http, which holds the permits and the
        // request limit.
        auto road = request_road(resolver, std::move(call.ca_pem), call.allow_private, limits, std::move(exchange));
        auto outcome
            = common::async::block_on(runtime, run_authenticated_http(permits, limits.request_limit, std::move(road)));
        EXPECT_TRUE(outcome);
        // There are two layers: the outer tells whether the task gave a result at all, the inner
        // is the request's own outcome. A missing result becomes an ordinary error, so the checks
        // below look at one layer only.
        return outcome.value_or(std::unexpected(std::string("the task did not finish")));
    }

    // ASSERT returns from this helper only, so the test itself carries on. It is still needed,
    // since the next line reads the outcome's value.
    static void expect_status(SecretHttpOutcome const& outcome, std::uint16_t status)
    {
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(*outcome, HttpStatusResult::of(status));
    }
    // The whole text is compared, so a failure that added a host, a cause or the credential to its
    // message would not pass.
    static void expect_failure(SecretHttpOutcome const& outcome, std::string_view text)
    {
        ASSERT_FALSE(outcome) << write_http_status_result(*outcome);
        EXPECT_EQ(outcome.error(), text);
    }

    test::TempFolder folder { "zarn-secret-http" };
    test::ScopedEnvironment environment;
    std::optional<TestCa> ca_a;
    std::optional<TestCa> ca_b;
    std::unique_ptr<HttpTestServer> server;
    std::shared_ptr<test::FakeResolver> resolver = std::make_shared<test::FakeResolver>();
    // Passed along anew with each call, so a test can change a limit between two calls.
    SecretHttpLimits limits;
    // One pool serves all calls of a test, so a permit that was not returned stays visible in the
    // count afterwards.
    AuthenticatedHttpPermits permits;
    common::async::Runtime runtime;
};

TEST_F(SecretHttpClientTest, AMadeUpNameReachesTheCheckedAddressWithTheCredentialAsBuilt)
{
    server->on("/v1/items", HttpTestReply::text(201, "created"));
    auto outcome = call({ .url = api_url("/v1/items?page=2"),
        .method = "POST",
        .headers = { { "accept", "application/json" }, { "X-Trace", "t1" } },
        .body = std::string("{\"n\":1}"),
        .ca_pem = ca_a->certificate_pem() });
    expect_status(outcome, 201);

    // One lookup for the whole request. A second one could bring a different address from the one
    // that was checked.
    EXPECT_EQ(resolver->asked(), std::vector<std::string> { "api.test" });
    EXPECT_EQ(server->accepted_connections(), 1u);
    auto const requests = server->requests();
    // Must stop here on an empty list, because front() on an empty vector is undefined.
    ASSERT_EQ(requests.size(), 1u);
    auto const& request = requests.front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/items?page=2");
    EXPECT_EQ(request.body, "{\"n\":1}");
    // The body {"n":1} is seven bytes long, hence the content length. X-Trace stands before accept
    // although the call lists them the other way round, which agrees with byte order, where
    // capitals sort before small letters.
    std::vector<test::HttpHeader> const expected_headers {
        { "host", fmt::format("api.test:{}", server->port()) },
        { "authorization", fmt::format("Bearer {}", canary) },
        { "X-Trace", "t1" },
        { "accept", "application/json" },
        { "content-length", "7" },
    };
    // Compares names, values, spelling and order at once, so a header the client added by itself,
    // such as a user agent, would fail here.
    EXPECT_EQ(request.headers, expected_headers);
}

TEST_F(SecretHttpClientTest, ResponsesGiveTheirStatusOrTheirFailureText)
{
    // The limit is 262,144 bytes, 256 times 1024, and it is inclusive: this body passes and the
    // next one, a single byte longer, is refused.
    std::string const exact(262'144, 'x');
    std::string const over(262'145, 'x');
    // Announces a length without supplying a body, for statuses that carry none by the rules of
    // HTTP.
    auto with_length = [](unsigned status, std::string length) {
        HttpTestReply reply;
        reply.status = status;
        reply.headers.push_back({ "Content-Length", std::move(length) });
        return reply;
    };
    // No total length is announced here, so the client has to count as it reads. The exact body
    // makes 32 pieces of 8192 bytes, and the larger one needs a 33rd piece with one byte.
    auto chunked = [](std::string body) {
        HttpTestReply reply = HttpTestReply::text(200, std::move(body));
        reply.is_chunked = true;
        reply.piece_bytes = 8192;
        return reply;
    };
    server->on("/ok", HttpTestReply::text(200, "fine"));
    server->on("/missing", HttpTestReply::text(404, fmt::format("no such thing {}", canary)));
    server->on("/broken", HttpTestReply::text(500, "oops"));
    // no body whatever the length says
    server->on("/no-content", with_length(204, "1048576"));
    // interim answers before the real one
    HttpTestReply hinted = HttpTestReply::text(200, "after hints");
    // A client that took the first head for the answer would report 103 instead of 200.
    hinted.informational = { 103 };
    server->on("/hinted", hinted);
    HttpTestReply continued = HttpTestReply::text(202, "accepted");
    continued.informational = { 100, 103 };
    server->on("/continued", continued);
    // redirects are refused without being followed or read
    server->on("/moved", HttpTestReply::redirect(301, "/elsewhere"));
    server->on("/found", HttpTestReply::redirect(302, "https://other.test/"));
    // 304 is no redirect to another place, but it is a 3xx status and is refused with the same
    // text.
    server->on("/not-modified", with_length(304, "10"));
    // the body limit, announced or chunked; an announced excess fails before a byte is read
    // (the body never comes), a chunked one as soon as it passes the limit (the rest never comes)
    server->on("/exact", HttpTestReply::text(200, exact));
    HttpTestReply announced_over = HttpTestReply::text(200, over);
    // With no body byte ever sent, a client that tried to read first would wait for the exchange
    // limit and end with a different error.
    announced_over.stall_after_bytes = 0;
    server->on("/announced-over", announced_over);
    server->on("/chunked-exact", chunked(exact));
    server->on("/chunked-over", chunked(over));
    HttpTestReply growing = chunked(std::string(1'000'000, 'x'));
    // 40 pieces are 327,680 bytes, which is past the limit, and then the peer falls silent. The
    // 33rd piece brings the count to 270,336, so the refusal has to come there and not at the end
    // of the body.
    growing.stall_after_bytes = 40 * 8192;
    server->on("/chunked-growing", growing);

    // An empty error marks a row that should succeed. In the failing rows the status is not looked
    // at.
    struct Case {
        std::string path;
        std::uint16_t status = 0;
        std::string_view error {};
    };
    std::vector<Case> const cases {
        { "/ok", 200 },
        { "/missing", 404 },
        { "/broken", 500 },
        { "/no-content", 204 },
        { "/hinted", 200 },
        { "/continued", 202 },
        { "/moved", 0, redirect_refused },
        { "/found", 0, redirect_refused },
        { "/not-modified", 0, redirect_refused },
        { "/exact", 200 },
        { "/announced-over", 0, response_too_large },
        { "/chunked-exact", 200 },
        { "/chunked-over", 0, response_too_large },
        { "/chunked-growing", 0, response_too_large },
    };
    // The server's counters run on through the loop, so the expected number grows by one with each
    // row instead of starting again.
    std::size_t request_count = 0;
    for (auto const& row : cases) {
        SCOPED_TRACE(row.path);
        auto outcome = call({ .url = api_url(row.path), .ca_pem = ca_a->certificate_pem() });
        if (row.error.empty())
            expect_status(outcome, row.status);
        else
            expect_failure(outcome, row.error);
        // One request per call, on a connection of its own: nothing followed, nothing kept.
        ++request_count;
        EXPECT_EQ(server->requests().size(), request_count);
        EXPECT_EQ(server->accepted_connections(), request_count);
    }
}

TEST_F(SecretHttpClientTest, HeadResponsesHaveNoBodyWhateverTheyAnnounce)
{
    // One mebibyte is four times the body limit. A GET would be refused for it, but a HEAD reply
    // carries no body, so the limit must not be applied to it.
    server->on("/large", HttpTestReply::text(200, std::string(1024 * 1024, 'x')));
    server->on("/moved", HttpTestReply::redirect(301, "/elsewhere"));
    expect_status(call({ .url = api_url("/large"), .method = "HEAD", .ca_pem = ca_a->certificate_pem() }), 200);
    expect_failure(
        call({ .url = api_url("/moved"), .method = "HEAD", .ca_pem = ca_a->certificate_pem() }), redirect_refused);
    auto const requests = server->requests();
    // Two calls and two requests: the redirect was not followed for HEAD either.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "HEAD");
}

TEST_F(SecretHttpClientTest, TheGrantsCertificateIsTheOnlyTrustAnchor)
{
    // This server has the same name and address as the fixture's and differs only in who signed
    // it, so trust alone decides the results below.
    auto server_b = start_server(*ca_b, { "api.test" });
    ASSERT_TRUE(server_b);
    server_b->on("/", HttpTestReply::text(200, "b"));
    // The system trusts CA-B, the grant names CA-A: the grant decides.
    environment.set("SSL_CERT_FILE", (folder / "ca-b.pem").string());
    expect_failure(call({ .url = api_url("/", *server_b), .ca_pem = ca_a->certificate_pem() }), transport_failed);
    // The refusal fell during the handshake, so no request, and with it no credential, reached the
    // server.
    EXPECT_EQ(server_b->requests().size(), 0u);
    // Without a certificate in the grant the system's trust decides.
    expect_status(call({ .url = api_url("/", *server_b) }), 200);
    // And with CA-B in the grant, whatever the system trusts.
    environment.set("SSL_CERT_FILE", (folder / "ca-a.pem").string());
    // The variable was changed again just before this. The results on both sides of the change
    // hold only if the system's trust is read afresh for each client and not kept from an earlier
    // one.
    expect_status(call({ .url = api_url("/", *server_b), .ca_pem = ca_b->certificate_pem() }), 200);
    expect_failure(call({ .url = api_url("/", *server_b) }), transport_failed);
    // Four calls were made to this server, and only the two accepted ones sent a request.
    EXPECT_EQ(server_b->requests().size(), 2u);
}

TEST_F(SecretHttpClientTest, AnIntermediateInTheGrantIsAnAnchorOfItsOwn)
{
    // Signed by the first authority, so the root is genuine in every case below, and only the link
    // between root and server is absent from the handshake.
    auto intermediate = ca_a->issue_intermediate();
    ASSERT_TRUE(intermediate) << intermediate.error();
    // The server sends its own certificate only, so no chain reaches the root.
    auto below = start_server(*intermediate, { "api.test" });
    ASSERT_TRUE(below);
    below->on("/", HttpTestReply::text(200, "below"));
    // OpenSSL by default wants a chain that ends in a self-signed certificate. This passes only if
    // a certificate from the grant may end the chain although another one signed it.
    expect_status(call({ .url = api_url("/", *below), .ca_pem = intermediate->certificate_pem() }), 200);
    expect_failure(call({ .url = api_url("/", *below), .ca_pem = ca_a->certificate_pem() }), transport_failed);
    // The system's trust (CA-A's root) has no such anchor.
    expect_failure(call({ .url = api_url("/", *below) }), transport_failed);
}

TEST_F(SecretHttpClientTest, ACertificateForAnotherNameIsRefusedInBothTrustModes)
{
    auto other = start_server(*ca_a, { "other.test" }, {});
    ASSERT_TRUE(other);
    other->on("/", HttpTestReply::text(200, "other"));
    resolver->answer("other.test", { "127.0.0.1" });
    // The URL says api.test but carries the other server's port. The connection itself succeeds
    // and the signer is trusted, so the name is the one thing left to refuse.
    expect_failure(call({ .url = api_url("/", *other), .ca_pem = ca_a->certificate_pem() }), transport_failed);
    expect_failure(call({ .url = api_url("/", *other) }), transport_failed);
    // An address literal is matched against the certificate's addresses, of which this one has none.
    expect_failure(
        call({ .url = fmt::format("https://127.0.0.1:{}/", other->port()), .ca_pem = ca_a->certificate_pem() }),
        transport_failed);
    EXPECT_EQ(other->requests().size(), 0u);
    // The same server under its own name is accepted: only the name made the difference.
    expect_status(
        call({ .url = fmt::format("https://other.test:{}/", other->port()), .ca_pem = ca_a->certificate_pem() }), 200);
    expect_status(call({ .url = fmt::format("https://other.test:{}/", other->port()) }), 200);
}

TEST_F(SecretHttpClientTest, AnAddressLiteralIsCheckedAgainstTheCertificatesAddresses)
{
    server->on("/", HttpTestReply::text(200, "ok"));
    expect_status(
        call({ .url = fmt::format("https://127.0.0.1:{}/", server->port()), .ca_pem = ca_a->certificate_pem() }), 200);
    // A literal is already an address, so there is nothing to look up.
    EXPECT_EQ(resolver->calls(), 0u);
}

TEST_F(SecretHttpClientTest, ACertificateThatCannotBeReadLeavesNoClient)
{
    // The empty string must not be taken for a missing certificate, since the system's trust would
    // then apply and the call would go ahead. The last entry is a real certificate cut off after
    // 200 characters.
    std::vector<std::string> const unusable { "", "not a certificate",
        "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", ca_a->certificate_pem().substr(0, 200) };
    for (auto const& pem : unusable) {
        SCOPED_TRACE(pem);
        expect_failure(call({ .url = api_url("/"), .ca_pem = pem }), http_executor_unavailable);
    }
    // The client could not be built, so the failure comes before any connection is opened.
    EXPECT_EQ(server->accepted_connections(), 0u);
}

TEST_F(SecretHttpClientTest, PrivateDestinationsWithoutTheGrantsConsentAreNeverContacted)
{
    server->on("/", HttpTestReply::text(200, "ok"));
    // Four ways to reach loopback: a name that resolves to it, the IPv4 literal, the IPv6 literal,
    // and 127.1, a short spelling of 127.0.0.1. Checking only the text of the host would miss the
    // first and the last.
    for (auto const& url : { api_url("/"), fmt::format("https://127.0.0.1:{}/", server->port()),
             fmt::format("https://[::1]:{}/", server->port()), fmt::format("https://127.1:{}/", server->port()) }) {
        SCOPED_TRACE(url);
        expect_failure(call({ .url = url, .ca_pem = ca_a->certificate_pem(), .allow_private = false }),
            private_destination_refused);
    }
    EXPECT_EQ(server->accepted_connections(), 0u);
    // The grant's consent reaches the same loopback server.
    expect_status(call({ .url = api_url("/"), .ca_pem = ca_a->certificate_pem(), .allow_private = true }), 200);
}

TEST_F(SecretHttpClientTest, AddressesAreTriedInTheirOrderAndNoOthers)
{
    server->on("/", HttpTestReply::text(200, "ok"));
    // Nothing listens on 127.0.0.2 at the server's port: refused there, answered at the next one.
    resolver->answer("api.test", { "127.0.0.2", "127.0.0.1" });
    expect_status(call({ .url = api_url("/"), .ca_pem = ca_a->certificate_pem() }), 200);
    // Replaces the earlier answer, so the address that worked a moment ago is no longer on offer.
    // A client that remembered it would succeed here and raise the connection count to two.
    resolver->answer("api.test", { "127.0.0.2", "127.0.0.3" });
    expect_failure(call({ .url = api_url("/"), .ca_pem = ca_a->certificate_pem() }), transport_failed);
    EXPECT_EQ(server->accepted_connections(), 1u);
}

// What a caller compares with the addresses it checked: the socket's own peer (the protected
// browser's destination check, a HEAD without a credential).
TEST_F(SecretHttpClientTest, TheResponseNamesThePeerThatAnsweredIt)
{
    server->on("/page", HttpTestReply::text(200, "page"));
    auto url = common::url::parse_url(api_url("/page"));
    ASSERT_TRUE(url);
    auto const answering = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server->port());
    auto const refusing = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.2"), server->port());
    // The addresses are handed over directly, so the resolver plays no part. The refusing one
    // stands first, so a client that reported the head of its list instead of the connected socket
    // would name the wrong peer.
    auto client = build_secret_http_client(*url, ca_a->certificate_pem(), { refusing, answering }, limits);
    ASSERT_TRUE(client) << client.error();
    // A null credential is allowed and leaves the authorization header out, as the last check of
    // this test confirms.
    auto request = build_secret_http_request("HEAD", *url, nullptr, {}, {});
    ASSERT_TRUE(request) << request.error();
    auto response = common::async::block_on(runtime, send_once(std::move(*client), std::move(*request)));
    // Both layers are checked before use: whether the task finished, and whether the send itself
    // succeeded.
    ASSERT_TRUE(response && *response);
    EXPECT_EQ((*response)->status, 200);
    EXPECT_EQ((*response)->peer, answering);
    auto const requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].header("authorization"));
}

TEST_F(SecretHttpClientTest, ProxiesInTheEnvironmentAreIgnored)
{
    auto sentinel = test::ProxySentinel::start();
    ASSERT_TRUE(sentinel) << sentinel.error();
    (*sentinel)->point_environment(environment);
    server->on("/", HttpTestReply::text(200, "ok"));
    // Once with the grant's certificate and once with the system's trust, so that neither way of
    // building a client picks up a proxy.
    expect_status(call({ .url = api_url("/"), .ca_pem = ca_a->certificate_pem() }), 200);
    expect_status(call({ .url = api_url("/") }), 200);
    EXPECT_EQ((*sentinel)->connection_count(), 0u);
    EXPECT_EQ(server->accepted_connections(), 2u);

    // The sentinel does see a connection that is made to it.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket probe(io);
    auto const address = boost::asio::ip::make_address("127.0.0.1");
    probe.connect({ address, (*sentinel)->port() });
    // The connect can return before the sentinel has accepted and counted the connection, so the
    // count is polled and not read once.
    EXPECT_TRUE(test::eventually([&] { return (*sentinel)->connection_count() == 1u; }));
}

TEST_F(SecretHttpClientTest, EachPhaseIsBoundedByItsLimit)
{
    // A peer that accepts and never answers the TLS handshake: the connect limit.
    auto silent = test::ProxySentinel::start();
    ASSERT_TRUE(silent) << silent.error();
    // The TCP connection to the silent peer succeeds, so this limit has to cover the TLS handshake
    // too, or the call would hang on until a later limit.
    limits.connect_limit = 200ms;
    expect_failure(
        call({ .url = fmt::format("https://api.test:{}/", (*silent)->port()), .ca_pem = ca_a->certificate_pem() }),
        transport_failed);

    // Back to the default, so that the short limit cannot cut the following calls in place of the
    // one under test.
    limits.connect_limit = SecretHttpLimits {}.connect_limit;

    // A head that never comes, and a body that stops half way: the exchange limit (long enough for
    // the head of the stalled reply to arrive on a loaded machine).
    HttpTestReply late = HttpTestReply::text(200, "late");
    late.head_delay = 1h;
    server->on("/late", late);
    HttpTestReply stalled = HttpTestReply::text(200, std::string(1000, 'x'));
    stalled.stall_after_bytes = 10;
    server->on("/stalled", stalled);
    limits.exchange_limit = 2s;
    // Same limit, different texts: without a head the exchange counts as a failed transport, but
    // once the head has arrived, a body that stops after 10 of 1000 bytes is an unreadable
    // response.
    expect_failure(call({ .url = api_url("/late"), .ca_pem = ca_a->certificate_pem() }), transport_failed);
    expect_failure(call({ .url = api_url("/stalled"), .ca_pem = ca_a->certificate_pem() }), response_unreadable);

    // The whole request's limit, shorter than the others: the request is cut and its permit is back.
    limits.exchange_limit = 1h;
    // The reply's head is an hour away and so is the exchange limit, which leaves only these 200
    // ms to end the call.
    limits.request_limit = 200ms;
    expect_failure(
        call({ .url = api_url("/late"), .ca_pem = ca_a->certificate_pem() }), authenticated_request_timed_out);
    // Four is the full count. A permit kept by the cut request, or by any earlier call of this
    // test, would leave three.
    EXPECT_EQ(permits.available(), 4u);
}

}
}
