/*
 * Runs a real HTTP client against in-process TLS servers on loopback to pin down which
 * certificates it accepts and which redirects it follows. Each test starts from a fresh client, a
 * fresh certificate authority and a server holding a certificate from that authority; requests
 * trust the authority unless a test overrides it. Refusals are checked from both ends: the error
 * the client returns, and the server's request log, which shows whether any HTTP request got
 * through.
 */
#include "common/http/http_client.h"

#include "testing/http_test_server.h"
#include "testing/test_ca.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

namespace zarn::common::http {
namespace {

using namespace std::chrono_literals;
using zarn::test::HttpTestReply;
using zarn::test::HttpTestServer;
using zarn::test::HttpTestServerOptions;
using zarn::test::TestCa;

class HttpClientTlsTest : public ::testing::Test {
protected:
    // A failed ASSERT here returns early and GoogleTest then skips the test body, so tests can
    // dereference the three members without checking them. The CA has to exist before the server,
    // which needs a certificate issued by it.
    void SetUp() override
    {
        auto client = HttpClient::create();
        ASSERT_TRUE(client) << client.error();
        client_.emplace(std::move(*client));
        auto ca = TestCa::create();
        ASSERT_TRUE(ca) << ca.error();
        ca_.emplace(std::move(*ca));
        auto certificate = ca_->issue_server_certificate();
        ASSERT_TRUE(certificate) << certificate.error();
        auto server = HttpTestServer::start(
            HttpTestServerOptions { .tls = std::move(*certificate), .bind_address = "127.0.0.1" });
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        server_->on("/hello", HttpTestReply::text(200, "over tls"));
    }

    // Trusts only the fixture's CA by default, so a test about trust must overwrite the trust
    // field afterwards. The 1500ms total timeout keeps a stalled connection from hanging the run.
    HttpRequest request_to(std::string url) const
    {
        HttpRequest request;
        request.url = std::move(url);
        request.timeouts.total_timeout = 1500ms;
        request.trust = TlsTrustPem { ca_->certificate_pem() };
        return request;
    }

    // Optional because the client and CA come from factories that can fail, so they are filled in
    // during SetUp rather than at construction.
    std::optional<HttpClient> client_;
    std::optional<TestCa> ca_;
    std::unique_ptr<HttpTestServer> server_;
};

TEST_F(HttpClientTlsTest, OnlyTheTrustedCaIsAccepted)
{
    auto other_ca = TestCa::create();
    ASSERT_TRUE(other_ca) << other_ca.error();
    // The process id keeps test processes running at the same time from sharing one bundle file.
    auto const bundle_path = std::filesystem::path(::testing::TempDir()) / fmt::format("zarn-http-ca-{}.pem", getpid());
    {
        // The inner scope closes the stream, so the PEM text is flushed to disk before the client
        // reads the file.
        std::ofstream bundle(bundle_path);
        bundle << ca_->certificate_pem();
    }

    struct Case {
        std::string label;
        TlsTrust trust;
        bool is_accepted;
    } const cases[] = {
        { "the test CA in memory", TlsTrustPem { ca_->certificate_pem() }, true },
        { "the test CA in a bundle file", TlsTrustBundleFile { bundle_path }, true },
        { "the system's store", TlsTrustSystem {}, false },
        { "another CA", TlsTrustPem { other_ca->certificate_pem() }, false },
    };
    // Both spellings reach the same listener, so the default certificate must be valid for the IP
    // address as well as for the host name.
    for (auto const& host : { std::string("127.0.0.1"), std::string("localhost") }) {
        for (auto const& c : cases) {
            SCOPED_TRACE(host + ", " + c.label);
            HttpRequest request = request_to(fmt::format("https://{}:{}/hello", host, server_->port()));
            request.trust = c.trust;
            auto response = client_->perform(request);
            if (c.is_accepted) {
                ASSERT_TRUE(response) << response.error().text;
                EXPECT_EQ(response->body, "over tls");
            } else {
                ASSERT_FALSE(response);
                EXPECT_EQ(response.error().kind, HttpErrorKind::Tls);
                // Only the prefix naming the endpoint is compared; the reason after it is left
                // open.
                EXPECT_TRUE(response.error().text.starts_with(
                    fmt::format("TLS handshake with https://{}:{}: ", host, server_->port())))
                    << response.error().text;
            }
        }
    }
    std::filesystem::remove(bundle_path);
    // Two hosts times two accepted cases gives 4 logged requests. The four refused handshakes must
    // add none.
    EXPECT_EQ(server_->requests().size(), 4u);
}

TEST_F(HttpClientTlsTest, CertificateForAnotherNameIsRefused)
{
    // Issued by the CA that the request trusts, so the chain is good and only the name can cause
    // the refusal.
    auto certificate = ca_->issue_server_certificate({ "other.example" }, {});
    ASSERT_TRUE(certificate) << certificate.error();
    auto server
        = HttpTestServer::start(HttpTestServerOptions { .tls = std::move(*certificate), .bind_address = "127.0.0.1" });
    ASSERT_TRUE(server) << server.error();
    server.value()->on("/hello", HttpTestReply::text(200, "wrong name"));

    auto response = client_->perform(request_to(server.value()->url("/hello")));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Tls);
    EXPECT_TRUE(server.value()->requests().empty());
}

TEST_F(HttpClientTlsTest, RedirectFromHttpsToHttpIsRefused)
{
    auto plain = HttpTestServer::start();
    ASSERT_TRUE(plain) << plain.error();
    auto& plain_server = **plain;
    plain_server.on("/landing", HttpTestReply::text(200, "plain"));
    // The target carries a query string so that the exact error text below also proves that only
    // origins are reported, without path or token.
    server_->on("/start", HttpTestReply::redirect(302, plain_server.url("/landing?token=SECRET")));
    server_->on("/secure", HttpTestReply::text(200, "secure"));
    server_->on("/upgrade-stays", HttpTestReply::redirect(301, "/secure"));

    HttpRequest request = request_to(server_->url("/start"));
    request.headers = { { "Authorization", "Bearer SECRET" } };
    // Leaves ample room for one hop, so the refusal cannot come from the redirect limit.
    request.redirects.max_redirects = 5;
    auto response = client_->perform(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::RefusedRedirect);
    EXPECT_EQ(response.error().text,
        fmt::format("follow redirect from {} to {}: redirect from https to http refused", server_->origin(),
            plain_server.origin()));
    // An empty log shows that neither the Authorization header nor the token was sent in clear
    // text.
    EXPECT_TRUE(plain_server.requests().empty());

    // https to https is followed as usual.
    request.url = server_->url("/upgrade-stays");
    // Reuses the same headers and limit; the relative Location "/secure" resolves against the
    // https origin, giving exactly one hop.
    response = client_->perform(request);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->body, "secure");
    EXPECT_EQ(response->redirect_count, 1u);
}

TEST_F(HttpClientTlsTest, TestServerListensOnIpv6LoopbackToo)
{
    auto certificate = ca_->issue_server_certificate();
    ASSERT_TRUE(certificate) << certificate.error();
    auto server
        = HttpTestServer::start(HttpTestServerOptions { .tls = std::move(*certificate), .bind_address = "::1" });
    // A host without IPv6 fails at bind time, which is reported as a skip. The skip returns from
    // the test, so the wildcard check at the end does not run either.
    if (!server)
        GTEST_SKIP() << "no IPv6 loopback here: " << server.error();
    server.value()->on("/hello", HttpTestReply::text(200, "v6"));
    auto response = client_->perform(request_to(server.value()->url("/hello")));
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->body, "v6");
    // An IPv6 literal needs brackets in a URL, to separate its colons from the one before the
    // port.
    EXPECT_TRUE(server.value()->origin().starts_with("https://[::1]:"));

    // The test server must refuse to start on the wildcard address, which would expose it beyond
    // loopback.
    EXPECT_FALSE(HttpTestServer::start(HttpTestServerOptions { .tls = std::nullopt, .bind_address = "0.0.0.0" }));
}

}
}
