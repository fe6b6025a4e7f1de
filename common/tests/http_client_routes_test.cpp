// The client's pooled connections, connect-to routes, peer check and caller-driven multipart
// readers, against the loopback test server.
#include "common/http/http_client.h"

#include "common/http/http_connection_pool.h"
#include "testing/http_test_server.h"
#include "testing/test_ca.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

namespace zarn::common::http {
namespace {

using namespace std::chrono_literals;
using zarn::test::HttpTestReply;
using zarn::test::HttpTestServer;

class HttpClientRoutes : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto client = HttpClient::create();
        ASSERT_TRUE(client) << client.error();
        client_.emplace(std::move(*client));
        auto ca = zarn::test::TestCa::create();
        ASSERT_TRUE(ca) << ca.error();
        ca_.emplace(std::move(*ca));
        auto certificate = ca_->issue_server_certificate({ "service.example" });
        ASSERT_TRUE(certificate) << certificate.error();
        auto server = HttpTestServer::start({ .tls = std::move(*certificate), .bind_address = "127.0.0.1" });
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
    }

    // A request for https://service.example/ sent to the loopback server.
    HttpRequest routed(std::string path) const
    {
        HttpRequest request;
        request.url = "https://service.example" + path;
        request.timeouts.total_timeout = 5s;
        request.trust = TlsTrustPem { ca_->certificate_pem() };
        request.connect_to = { { "service.example", 443, "127.0.0.1", server_->port() } };
        return request;
    }

    std::optional<HttpClient> client_;
    std::optional<zarn::test::TestCa> ca_;
    std::unique_ptr<HttpTestServer> server_;
};

TEST_F(HttpClientRoutes, APoolKeepsOneConnectionForSuccessiveRequests)
{
    server_->on("/a", HttpTestReply::text(200, "a"));
    auto pool = std::make_shared<HttpConnectionPool>(2);
    for (int index = 0; index < 5; ++index) {
        auto request = routed("/a");
        request.connection_pool = pool;
        auto answer = client_->perform(request);
        ASSERT_TRUE(answer) << answer.error().text;
        EXPECT_EQ(answer->body, "a");
    }
    // Without a pool every request opens its own connection.
    ASSERT_TRUE(client_->perform(routed("/a")));
    ASSERT_TRUE(client_->perform(routed("/a")));
    auto const seen = server_->requests();
    ASSERT_EQ(seen.size(), 7u);
    for (std::size_t index = 1; index < 5; ++index)
        EXPECT_EQ(seen[index].connection, seen[0].connection);
    EXPECT_NE(seen[5].connection, seen[0].connection);
    EXPECT_NE(seen[6].connection, seen[5].connection);
    EXPECT_EQ(seen[0].header("Host").value_or(""), "service.example");
    EXPECT_EQ(pool->idle_count(), 1u);
}

TEST_F(HttpClientRoutes, ThePeerCheckSeesTheConnectedAddressAndCanRefuseIt)
{
    server_->on("/a", HttpTestReply::text(200, "a"));
    std::vector<std::string> seen;
    auto request = routed("/a");
    request.check_peer = [&seen](HttpPeer const& peer) -> std::expected<void, std::string> {
        seen.push_back(std::string(peer.host) + ":" + std::to_string(peer.port) + " at " + std::string(peer.address)
            + ":" + std::to_string(peer.address_port));
        return std::unexpected(std::string("peer refused"));
    };
    auto refused = client_->perform(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::RefusedPeer);
    EXPECT_EQ(refused.error().text, "request to https://service.example:443: peer refused");
    EXPECT_EQ(seen, std::vector<std::string> { "service.example:443 at 127.0.0.1:" + std::to_string(server_->port()) });
    EXPECT_TRUE(server_->requests().empty());

    request.check_peer = [](HttpPeer const&) -> std::expected<void, std::string> { return {}; };
    EXPECT_TRUE(client_->perform(request));
}

TEST_F(HttpClientRoutes, AReaderPartIsSentAgainAfterA307AndItsFailureFailsTheRequest)
{
    server_->on("/first", HttpTestReply::redirect(307, "/second"));
    server_->on("/second", HttpTestReply::text(200, "ok"));
    struct Source {
        std::string bytes = "streamed bytes";
        std::size_t offset = 0;
        int restarts = 0;
    };
    auto source = std::make_shared<Source>();
    MultipartReader reader {
        .read = [source](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
            auto const count = std::min(buffer.size(), source->bytes.size() - source->offset);
            std::copy_n(source->bytes.data() + source->offset, count, buffer.data());
            source->offset += count;
            return count;
        },
        .restart = [source]() -> std::expected<void, std::string> {
            source->offset = 0;
            ++source->restarts;
            return {};
        },
    };
    auto request = routed("/first");
    request.method = "POST";
    request.redirects.max_redirects = 1;
    request.body = MultipartForm { { MultipartPart { .name = "f",
        .content = reader,
        .filename = "data.txt",
        .content_type = std::nullopt,
        .has_no_guessed_type = true } } };
    auto answer = client_->perform(request);
    ASSERT_TRUE(answer) << answer.error().text;
    auto const seen = server_->requests();
    ASSERT_EQ(seen.size(), 2u);
    for (auto const& sent : seen) {
        EXPECT_NE(sent.body.find("filename=\"data.txt\"\r\n\r\nstreamed bytes\r\n"), std::string::npos) << sent.body;
        EXPECT_EQ(sent.body.find("Content-Type: text/plain"), std::string::npos) << sent.body;
    }
    EXPECT_GE(source->restarts, 1);

    MultipartReader failing { .read = [](std::span<char>) -> std::expected<std::size_t, std::string> {
                                 return std::unexpected(std::string("disk gone"));
                             },
        .restart = {} };
    auto failed_request = routed("/second");
    failed_request.method = "POST";
    failed_request.body = MultipartForm { { MultipartPart { .name = "f",
        .content = failing,
        .filename = std::nullopt,
        .content_type = std::nullopt,
        .has_no_guessed_type = false } } };
    auto failed = client_->perform(failed_request);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "request to https://service.example:443: disk gone");
}

}
}
