#include "common/http/http_client.h"

#include "testing/http_test_server.h"
#include "testing/scoped_environment.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace zarn::common::http {

// Readable failure messages; the same inline definition in every test file that needs it.
inline void PrintTo(HttpHeader const& header, std::ostream* out)
{
    *out << header.name << ": " << header.value;
}

namespace {

using namespace std::chrono_literals;
using zarn::test::HttpTestReply;
using zarn::test::HttpTestServer;

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto client = HttpClient::create();
        ASSERT_TRUE(client) << client.error();
        client_.emplace(std::move(*client));
        server_ = start_server();
    }

    static std::unique_ptr<HttpTestServer> start_server()
    {
        auto server = HttpTestServer::start();
        EXPECT_TRUE(server) << server.error();
        return server ? std::move(*server) : nullptr;
    }

    // Every request gets a deadline, so that a fault shows as a failure rather than a hang.
    HttpRequest request_to(HttpTestServer const& server, std::string_view path) const
    {
        HttpRequest request;
        request.url = server.url(path);
        request.timeouts.total_timeout = 1500ms;
        return request;
    }
    HttpRequest request_to(std::string_view path) const { return request_to(*server_, path); }

    HttpResult perform(HttpRequest const& request) const { return client_->perform(request); }

    std::optional<HttpClient> client_;
    std::unique_ptr<HttpTestServer> server_;
};

std::vector<HttpHeader> headers_named_x(std::vector<HttpHeader> const& headers)
{
    std::vector<HttpHeader> result;
    for (auto const& header : headers) {
        if (header.name.starts_with("X-") || header.name.starts_with("x-"))
            result.push_back(header);
    }
    return result;
}

// A port on which nothing listens: bound once, then released.
std::uint16_t closed_port()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, { boost::asio::ip::make_address("127.0.0.1"), 0 });
    return acceptor.local_endpoint().port();
}

TEST_F(HttpClientTest, RoundTripKeepsHeaderOrderAndRepeats)
{
    HttpTestReply reply = HttpTestReply::text(201, "created");
    reply.headers.push_back({ "X-Thing", "a" });
    reply.headers.push_back({ "X-Other", "b" });
    reply.headers.push_back({ "X-Thing", "c" });
    server_->on("/items", reply);

    HttpRequest request = request_to("/items?kind=1");
    request.method = "POST";
    request.headers = { { "X-Second", "2" }, { "X-First", "1" }, { "X-Second", "3" }, { "X-Empty", "" } };
    request.body = std::string("a\0b{}", 5);
    auto response = perform(request);
    ASSERT_TRUE(response) << response.error().text;

    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, "created");
    EXPECT_EQ(response->final_url, server_->url("/items?kind=1"));
    EXPECT_EQ(response->redirect_count, 0u);
    EXPECT_EQ(headers_named_x(response->headers),
        (std::vector<HttpHeader> { { "X-Thing", "a" }, { "X-Other", "b" }, { "X-Thing", "c" } }));
    EXPECT_EQ(response->header("x-thing"), "a");

    auto const received = server_->requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].target, "/items?kind=1");
    EXPECT_EQ(received[0].body, std::string("a\0b{}", 5));
    EXPECT_EQ(headers_named_x(received[0].headers),
        (std::vector<HttpHeader> { { "X-Second", "2" }, { "X-First", "1" }, { "X-Second", "3" }, { "X-Empty", "" } }));
}

TEST_F(HttpClientTest, InterimResponsesAreNotTheAnswer)
{
    HttpTestReply reply = HttpTestReply::text(200, "final");
    reply.headers.push_back({ "X-Final", "1" });
    server_->on("/continue", reply);
    HttpRequest request = request_to("/continue");
    request.method = "PUT";
    request.headers = { { "Expect", "100-continue" } };
    request.body = std::string(2000, 'c');
    std::vector<int> head_statuses;
    std::string streamed;
    request.body_sink.on_head = [&](HttpResponse const& head) {
        head_statuses.push_back(head.status);
        return true;
    };
    request.body_sink.on_chunk = [&](std::span<std::byte const> chunk, HttpProgress const&) {
        streamed.append(reinterpret_cast<char const*>(chunk.data()), chunk.size());
        return true;
    };
    auto response = perform(request);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(head_statuses, std::vector<int> { 200 });
    EXPECT_EQ(streamed, "final");
    EXPECT_EQ(headers_named_x(response->headers), (std::vector<HttpHeader> { { "X-Final", "1" } }));
    EXPECT_EQ(server_->requests().back().body, std::string(2000, 'c'));
}

TEST_F(HttpClientTest, MethodsAndBodiesReachTheServerAsSent)
{
    struct Case {
        std::string method;
        std::optional<std::string> body;
        // Sent as given; a body without one goes without a Content-Type.
        std::optional<std::string> content_type {};
    } const cases[] = {
        { "GET", std::nullopt },
        { "DELETE", std::nullopt },
        { "POST", std::string() },
        { "POST", std::string("a=1") },
        { "POST", std::string("a=1"), std::string("text/plain") },
        { "PUT", std::string("put body") },
        { "PATCH", std::string("{\"a\":1}"), std::string("application/json") },
        // Large enough that libcurl would announce "Expect: 100-continue" and wait for it.
        { "PUT", std::string(1'500'000, 'p') },
        { "PROPFIND", std::nullopt },
    };
    server_->on("/m", HttpTestReply::text(200, "ok"));
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.method << " with " << c.body.value_or("").size() << " bytes");
        HttpRequest request = request_to("/m");
        request.method = c.method;
        if (c.body)
            request.body = *c.body;
        if (c.content_type)
            request.headers = { { "Content-Type", *c.content_type } };
        auto response = perform(request);
        ASSERT_TRUE(response) << response.error().text;
        EXPECT_EQ(response->status, 200);
        auto const last = server_->requests().back();
        EXPECT_EQ(last.method, c.method);
        EXPECT_EQ(last.body, c.body.value_or(""));
        EXPECT_EQ(last.header("Content-Type"), c.content_type);
        EXPECT_EQ(last.header("Content-Length").has_value(), c.body.has_value());
        EXPECT_FALSE(last.header("Expect"));
    }

    HttpRequest head = request_to("/m");
    head.method = "HEAD";
    auto response = perform(head);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "");
}

TEST_F(HttpClientTest, ErrorStatusesAreAnswersNotFailures)
{
    server_->on("/gone", HttpTestReply::text(404, "not here"));
    auto response = perform(request_to("/gone"));
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(response->body, "not here");
}

TEST_F(HttpClientTest, InvalidRequestsAreRefusedBeforeAnythingIsSent)
{
    struct Case {
        std::string label;
        std::function<void(HttpRequest&)> spoil;
    };
    std::string const secret = "SECRET-VALUE";
    std::vector<Case> const cases = {
        { "CR LF in a value",
            [&](HttpRequest& r) {
                r.headers = { { "Authorization", secret + "\r\nX-Injected: 1" } };
            } },
        { "LF in a value",
            [&](HttpRequest& r) {
                r.headers = { { "X-Token", secret + "\nX-Injected: 1" } };
            } },
        { "NUL in a value",
            [&](HttpRequest& r) {
                r.headers = { { "X-Token", secret + std::string(1, '\0') + "x" } };
            } },
        { "CR in a name",
            [](HttpRequest& r) {
                r.headers = { { "X-Bad\r\nX-Injected", "1" } };
            } },
        { "space in a name",
            [](HttpRequest& r) {
                r.headers = { { "Bad Name", "1" } };
            } },
        { "colon in a name",
            [](HttpRequest& r) {
                r.headers = { { "Bad:Name", "1" } };
            } },
        { "empty name",
            [](HttpRequest& r) {
                r.headers = { { "", "1" } };
            } },
        { "method with a space", [](HttpRequest& r) { r.method = "GET /other"; } },
        { "empty method", [](HttpRequest& r) { r.method = ""; } },
        { "ftp address", [](HttpRequest& r) { r.url = "ftp://127.0.0.1/x"; } },
        { "relative address", [](HttpRequest& r) { r.url = "/x"; } },
        { "CR LF in the address", [&](HttpRequest& r) { r.url += "?t=" + secret + "\r\nX-Injected: 1"; } },
        { "pin with a host list",
            [&](HttpRequest& r) {
                r.resolve = { { "a.test,b.test", server_->port(), { "127.0.0.1" } } };
            } },
        { "pin with two addresses in one",
            [&](HttpRequest& r) {
                r.resolve = { { "a.test", server_->port(), { "127.0.0.1,10.0.0.1" } } };
            } },
        { "pin with a name",
            [&](HttpRequest& r) {
                r.resolve = { { "a.test", server_->port(), { "localhost" } } };
            } },
        { "pin without addresses",
            [&](HttpRequest& r) {
                r.resolve = { { "a.test", server_->port(), {} } };
            } },
        { "multipart content type with CR LF",
            [](HttpRequest& r) {
                r.body = MultipartForm { { MultipartPart {
                    "f", std::string("x"), std::nullopt, "text/plain\r\nX-Injected: 1" } } };
            } },
        { "multipart file that does not exist",
            [](HttpRequest& r) {
                r.body = MultipartForm { { MultipartPart {
                    "f", MultipartFile { "/nonexistent/zarn-http-test" }, std::nullopt, std::nullopt } } };
            } },
    };
    server_->on("/x", HttpTestReply::text(200, "ok"));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        HttpRequest request = request_to("/x");
        request.method = "POST";
        c.spoil(request);
        auto response = perform(request);
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, HttpErrorKind::InvalidRequest);
        EXPECT_TRUE(response.error().text.starts_with("invalid request: ")) << response.error().text;
        EXPECT_EQ(response.error().text.find(secret), std::string::npos) << response.error().text;
        EXPECT_EQ(response.error().text.find('\n'), std::string::npos) << response.error().text;
    }
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(HttpClientTest, RedirectChainsAreFollowedUpToTheLimit)
{
    // /hop/0 -> /hop/1 -> ... -> /hop/5 -> /done, alternating absolute and relative Locations.
    for (int index = 0; index < 5; ++index) {
        auto const next = fmt::format("/hop/{}", index + 1);
        server_->on(
            fmt::format("/hop/{}", index), HttpTestReply::redirect(302, index % 2 == 0 ? server_->url(next) : next));
    }
    server_->on("/hop/5", HttpTestReply::redirect(301, "/done?x=1"));
    server_->on("/done", HttpTestReply::text(200, "arrived"));

    struct Case {
        std::string start;
        std::uint32_t max_redirects;
        std::optional<std::uint32_t> followed; // none: too many
    } const cases[] = {
        { "/hop/0", 6, 6 },
        { "/hop/0", 5, std::nullopt },
        { "/hop/3", 3, 3 },
        { "/hop/3", 2, std::nullopt },
        { "/hop/5", 1, 1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.start << " max " << c.max_redirects);
        HttpRequest request = request_to(c.start);
        request.redirects.max_redirects = c.max_redirects;
        auto response = perform(request);
        if (c.followed) {
            ASSERT_TRUE(response) << response.error().text;
            EXPECT_EQ(response->status, 200);
            EXPECT_EQ(response->body, "arrived");
            EXPECT_EQ(response->redirect_count, *c.followed);
            EXPECT_EQ(response->final_url, server_->url("/done?x=1"));
        } else {
            ASSERT_FALSE(response);
            EXPECT_EQ(response.error().kind, HttpErrorKind::TooManyRedirects);
            EXPECT_EQ(response.error().text,
                fmt::format("follow redirect from {}: more than {} redirects", server_->origin(), c.max_redirects));
        }
    }
}

TEST_F(HttpClientTest, RedirectsAreAnswersWhenNotFollowed)
{
    server_->on("/moved", HttpTestReply::redirect(302, "/elsewhere"));
    auto response = perform(request_to("/moved"));
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status, 302);
    EXPECT_EQ(response->header("Location"), "/elsewhere");
    EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(HttpClientTest, RedirectStatusDecidesMethodAndBody)
{
    struct Case {
        unsigned status;
        std::string method;
        std::string body;
    } const cases[] = {
        { 301, "GET", "" },
        { 302, "GET", "" },
        { 303, "GET", "" },
        { 307, "POST", "payload" },
        { 308, "POST", "payload" },
    };
    server_->on("/target", HttpTestReply::text(200, "ok"));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        server_->on("/submit", HttpTestReply::redirect(c.status, "/target"));
        HttpRequest request = request_to("/submit");
        request.method = "POST";
        request.headers = { { "Content-Type", "application/json" } };
        request.body = std::string("payload");
        request.redirects.max_redirects = 1;
        auto response = perform(request);
        ASSERT_TRUE(response) << response.error().text;
        auto const target = server_->requests().back();
        EXPECT_EQ(target.target, "/target");
        EXPECT_EQ(target.method, c.method);
        EXPECT_EQ(target.body, c.body);
        EXPECT_EQ(target.header("Content-Type").has_value(), !c.body.empty());
    }
}

TEST_F(HttpClientTest, CredentialsAreNotForwardedToAnotherOrigin)
{
    auto other = start_server();
    ASSERT_TRUE(other);
    other->on("/landing", HttpTestReply::text(200, "other"));
    server_->on("/landing", HttpTestReply::text(200, "same"));
    server_->on("/to-other", HttpTestReply::redirect(302, other->url("/landing")));
    server_->on("/to-same", HttpTestReply::redirect(307, "/landing"));

    std::vector<HttpHeader> const sent {
        { "Authorization", "Bearer token" },
        { "Cookie", "session=1" },
        { "X-Api-Key", "key" },
        { "X-Trace", "trace" },
    };
    auto request = request_to("/to-other");
    request.headers = sent;
    request.redirects.max_redirects = 3;
    request.redirects.credential_headers = { "x-api-key" };

    auto response = perform(request);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->body, "other");
    auto const at_other = other->requests();
    ASSERT_EQ(at_other.size(), 1u);
    EXPECT_FALSE(at_other[0].header("Authorization"));
    EXPECT_FALSE(at_other[0].header("Cookie"));
    EXPECT_FALSE(at_other[0].header("X-Api-Key"));
    EXPECT_EQ(at_other[0].header("X-Trace"), "trace");

    request.url = server_->url("/to-same");
    response = perform(request);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->body, "same");
    auto const at_same = server_->requests().back();
    EXPECT_EQ(at_same.target, "/landing");
    EXPECT_EQ(headers_named_x(at_same.headers), headers_named_x(sent));
    EXPECT_EQ(at_same.header("Authorization"), "Bearer token");
    EXPECT_EQ(at_same.header("Cookie"), "session=1");
}

TEST_F(HttpClientTest, TheRedirectResolverDecidesWhereARedirectGoes)
{
    auto other = start_server();
    ASSERT_TRUE(other);
    other->on("/private", HttpTestReply::text(200, "should not be reached"));
    other->on("/landed", HttpTestReply::text(200, "landed"));
    server_->on("/start", HttpTestReply::redirect(307, "/elsewhere?token=SECRET"));

    struct Seen {
        std::string current;
        std::string location;
    };
    std::vector<Seen> seen;
    std::expected<RedirectTarget, std::string> answer = std::unexpected(std::string("host not allowed"));
    HttpRequest request = request_to("/start");
    request.redirects.max_redirects = 5;
    request.redirects.resolve_target
        = [&](std::string_view current, std::string_view location) -> std::expected<RedirectTarget, std::string> {
        seen.push_back({ std::string(current), std::string(location) });
        return answer;
    };

    // A refusal names the step and the address that answered, not the Location.
    auto refused = perform(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpErrorKind::RefusedRedirect);
    EXPECT_EQ(refused.error().text, fmt::format("follow redirect from {}: host not allowed", server_->origin()));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].current, request.url);
    EXPECT_EQ(seen[0].location, "/elsewhere?token=SECRET");

    // The resolver's address is fetched, not the client's own reading of the Location.
    answer = RedirectTarget { .url = other->url("/landed"), .host = "127.0.0.1" };
    auto landed = perform(request);
    ASSERT_TRUE(landed) << landed.error().text;
    EXPECT_EQ(landed->body, "landed");
    EXPECT_EQ(landed->final_url, other->url("/landed"));

    // An address in which libcurl finds another host than the resolver approved is not fetched.
    answer = RedirectTarget { .url = other->url("/private"), .host = "approved.example" };
    auto mismatch = perform(request);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().kind, HttpErrorKind::RefusedRedirect);
    EXPECT_EQ(mismatch.error().text,
        fmt::format("follow redirect from {}: the Location is refused: the client reads the host '127.0.0.1' where "
                    "'approved.example' was approved",
            server_->origin()));
    EXPECT_TRUE(std::ranges::none_of(
        other->requests(), [](auto const& seen_request) { return seen_request.path() == "/private"; }));
}

TEST_F(HttpClientTest, AnAddressWhoseHostLibcurlReadsOtherwiseIsNotFetched)
{
    server_->on("/a", HttpTestReply::text(200, "a"));
    HttpRequest request = request_to("/a");
    request.approved_host = "127.0.0.1";
    auto same = perform(request);
    ASSERT_TRUE(same) << same.error().text;

    request.approved_host = "elsewhere.example";
    auto other = perform(request);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, HttpErrorKind::InvalidRequest);
    EXPECT_EQ(other.error().text,
        "invalid request: the client reads the host '127.0.0.1' where 'elsewhere.example' was approved");
    EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(HttpClientTest, ResolvePinsDecideTheAddressConnectedTo)
{
    server_->on("/pin", HttpTestReply::text(200, "pinned"));
    HttpRequest request = request_to("/pin");
    request.url = fmt::format("http://pinned.test:{}/pin", server_->port());
    request.resolve = { { "pinned.test", server_->port(), { "127.0.0.1" } } };
    auto response = perform(request);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->body, "pinned");
    EXPECT_EQ(server_->requests().back().header("Host"), fmt::format("pinned.test:{}", server_->port()));

    // A pin overrides the resolver even for a name it knows: the server listens on 127.0.0.1
    // only, so a pin to another loopback address cannot reach it.
    request.url = fmt::format("http://localhost:{}/pin", server_->port());
    request.resolve = { { "localhost", server_->port(), { "127.0.0.2" } } };
    response = perform(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Connect);
    EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(HttpClientTest, TotalTimeOutEndsAStalledBody)
{
    HttpTestReply stalled = HttpTestReply::text(200, "0123456789");
    stalled.stall_after_bytes = 3;
    server_->on("/stall", stalled);

    HttpRequest request = request_to("/stall");
    request.timeouts.total_timeout = 300ms;
    auto const started = std::chrono::steady_clock::now();
    auto response = perform(request);
    auto const elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Timeout);
    EXPECT_EQ(response.error().status, 200);
    EXPECT_TRUE(response.error().text.starts_with(fmt::format("read body from {}: ", server_->origin())))
        << response.error().text;
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 1000ms);
}

TEST_F(HttpClientTest, StallRuleEndsASilentTransferButNotASlowOne)
{
    HttpTestReply stalled = HttpTestReply::text(200, "0123456789");
    stalled.stall_after_bytes = 3;
    server_->on("/stall", stalled);
    HttpTestReply silent = HttpTestReply::text(200, "late");
    silent.head_delay = 1000ms;
    server_->on("/silent", silent);
    HttpTestReply trickle = HttpTestReply::text(200, "0123456789");
    trickle.piece_bytes = 2;
    trickle.piece_interval = 80ms;
    trickle.is_chunked = true;
    server_->on("/trickle", trickle);

    HttpRequest request = request_to("/stall");
    request.timeouts.stall_timeout = 250ms;
    auto const started = std::chrono::steady_clock::now();
    auto response = perform(request);
    ASSERT_FALSE(response);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 800ms);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Timeout);
    EXPECT_EQ(response.error().status, 200);
    EXPECT_EQ(response.error().text,
        fmt::format("read body from {}: stalled: fewer than 1 bytes moved in 250 ms", server_->origin()));

    request.url = server_->url("/silent");
    response = perform(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Timeout);
    EXPECT_FALSE(response.error().status);
    EXPECT_TRUE(response.error().text.starts_with(fmt::format("request to {}: stalled", server_->origin())))
        << response.error().text;

    // 400 ms in all, but never 250 ms without a byte.
    request.url = server_->url("/trickle");
    response = perform(request);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->body, "0123456789");
}

TEST_F(HttpClientTest, BodySizeCapHoldsWithAndWithoutALength)
{
    std::string const body(1000, 'b');
    HttpTestReply with_length = HttpTestReply::text(200, body);
    HttpTestReply chunked = with_length;
    chunked.is_chunked = true;
    chunked.piece_bytes = 100;
    server_->on("/length", with_length);
    server_->on("/chunked", chunked);

    struct Case {
        std::string path;
        std::uint64_t max_body_bytes;
        bool is_accepted;
    } const cases[] = {
        { "/length", 1000, true },
        { "/length", 999, false },
        { "/chunked", 1000, true },
        { "/chunked", 500, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.path << " " << c.max_body_bytes);
        HttpRequest request = request_to(c.path);
        request.max_body_bytes = c.max_body_bytes;
        auto response = perform(request);
        if (c.is_accepted) {
            ASSERT_TRUE(response) << response.error().text;
            EXPECT_EQ(response->body, body);
        } else {
            ASSERT_FALSE(response);
            EXPECT_EQ(response.error().kind, HttpErrorKind::BodyTooLarge);
            EXPECT_EQ(response.error().text,
                fmt::format(
                    "read body from {}: the body is larger than {} bytes", server_->origin(), c.max_body_bytes));
        }
    }
}

struct FormPart {
    std::string disposition;
    std::optional<std::string> content_type;
    std::string content;
};

// A plain reading of a multipart/form-data body, enough to check what the client sent.
std::vector<FormPart> parse_form(std::string_view content_type, std::string_view body)
{
    std::vector<FormPart> parts;
    auto const marker = content_type.find("boundary=");
    if (!content_type.starts_with("multipart/form-data") || marker == std::string_view::npos)
        return parts;
    std::string const delimiter = "--" + std::string(content_type.substr(marker + 9));
    std::size_t position = body.find(delimiter);
    while (position != std::string_view::npos) {
        position += delimiter.size();
        if (body.substr(position, 2) == "--")
            break;
        position += 2;
        auto const end = body.find("\r\n" + delimiter, position);
        if (end == std::string_view::npos)
            break;
        auto const part = body.substr(position, end - position);
        auto const head_end = part.find("\r\n\r\n");
        FormPart parsed {
            .disposition = {}, .content_type = std::nullopt, .content = std::string(part.substr(head_end + 4))
        };
        std::string_view head = part.substr(0, head_end);
        while (!head.empty()) {
            auto const line_end = head.find("\r\n");
            auto const line = head.substr(0, line_end);
            if (line.starts_with("Content-Disposition: "))
                parsed.disposition = line.substr(21);
            else if (line.starts_with("Content-Type: "))
                parsed.content_type = line.substr(14);
            head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
        }
        parts.push_back(std::move(parsed));
        position = end + 2;
    }
    return parts;
}

TEST_F(HttpClientTest, MultipartFormCarriesFieldsAndFiles)
{
    auto const file_path
        = std::filesystem::path(::testing::TempDir()) / fmt::format("zarn-http-upload-{}.wav", getpid());
    std::string const file_bytes = std::string("RIFF\0\0\0\0WAVE", 12) + std::string(5000, 'w');
    {
        std::ofstream file(file_path, std::ios::binary);
        file << file_bytes;
    }
    server_->on("/upload", HttpTestReply::text(200, "stored"));

    HttpRequest request = request_to("/upload");
    request.method = "POST";
    request.headers = { { "Content-Type", "application/json" }, { "Authorization", "Bearer t" } };
    request.body = MultipartForm { {
        MultipartPart { "title", std::string("Weekly \"sync\""), std::nullopt, std::nullopt },
        MultipartPart { "notes", std::string("a\0b", 3), "notes.bin", "application/octet-stream" },
        MultipartPart { "file", MultipartFile { file_path }, std::nullopt, "audio/wav" },
        MultipartPart { "renamed", MultipartFile { file_path }, "meeting.wav", std::nullopt },
    } };
    auto response = perform(request);
    std::filesystem::remove(file_path);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->body, "stored");

    auto const received = server_->requests().back();
    auto const content_type = std::string(received.header("Content-Type").value_or(""));
    EXPECT_EQ(received.header("Authorization"), "Bearer t");
    auto const parts = parse_form(content_type, received.body);
    ASSERT_EQ(parts.size(), 4u) << content_type;
    EXPECT_EQ(parts[0].disposition, "form-data; name=\"title\"");
    EXPECT_EQ(parts[0].content, "Weekly \"sync\"");
    EXPECT_FALSE(parts[0].content_type);
    EXPECT_EQ(parts[1].disposition, "form-data; name=\"notes\"; filename=\"notes.bin\"");
    EXPECT_EQ(parts[1].content_type, "application/octet-stream");
    EXPECT_EQ(parts[1].content, std::string("a\0b", 3));
    EXPECT_EQ(
        parts[2].disposition, fmt::format("form-data; name=\"file\"; filename=\"{}\"", file_path.filename().string()));
    EXPECT_EQ(parts[2].content_type, "audio/wav");
    EXPECT_EQ(parts[2].content, file_bytes);
    EXPECT_EQ(parts[3].disposition, "form-data; name=\"renamed\"; filename=\"meeting.wav\"");
    EXPECT_EQ(parts[3].content, file_bytes);
}

TEST_F(HttpClientTest, MultipartBodyIsSentAgainOnA307)
{
    server_->on("/old", HttpTestReply::redirect(307, "/new"));
    server_->on("/new", HttpTestReply::text(200, "ok"));
    HttpRequest request = request_to("/old");
    request.method = "POST";
    request.redirects.max_redirects = 1;
    request.body = MultipartForm { { MultipartPart { "field", std::string("value"), std::nullopt, std::nullopt } } };
    auto response = perform(request);
    ASSERT_TRUE(response) << response.error().text;
    auto const received = server_->requests();
    ASSERT_EQ(received.size(), 2u);
    for (auto const& each : received) {
        auto const parts = parse_form(each.header("Content-Type").value_or(""), each.body);
        ASSERT_EQ(parts.size(), 1u) << each.target;
        EXPECT_EQ(parts[0].content, "value");
    }
}

TEST_F(HttpClientTest, BodySinkStreamsTheFinalBodyOnly)
{
    std::string body;
    for (int index = 0; index < 2000; ++index)
        body += fmt::format("{:05}|", index);
    HttpTestReply redirect = HttpTestReply::text(302, "redirect body that must not be streamed");
    redirect.headers.push_back({ "Location", "/file" });
    server_->on("/start", redirect);
    HttpTestReply file = HttpTestReply::text(200, body);
    file.piece_bytes = 4096;
    server_->on("/file", file);

    std::string streamed;
    std::vector<HttpProgress> progress;
    int head_status = 0;
    HttpRequest request = request_to("/start");
    request.redirects.max_redirects = 1;
    request.body_sink.on_head = [&](HttpResponse const& head) {
        head_status = head.status;
        EXPECT_EQ(head.final_url, server_->url("/file"));
        return true;
    };
    request.body_sink.on_chunk = [&](std::span<std::byte const> chunk, HttpProgress const& step) {
        streamed.append(reinterpret_cast<char const*>(chunk.data()), chunk.size());
        progress.push_back(step);
        return true;
    };
    auto response = perform(request);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(head_status, 200);
    EXPECT_EQ(response->body, "");
    EXPECT_EQ(streamed, body);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().received_bytes, body.size());
    EXPECT_EQ(progress.back().expected_bytes, body.size());
}

TEST_F(HttpClientTest, BodySinkCanRefuseTheHeadOrCancelTheBody)
{
    server_->on("/missing", HttpTestReply::text(404, "error page"));
    HttpTestReply endless = HttpTestReply::text(200, std::string(100'000, 'e'));
    endless.piece_bytes = 1000;
    endless.piece_interval = 20ms;
    server_->on("/big", endless);

    int chunks = 0;
    HttpRequest request = request_to("/missing");
    request.body_sink.on_head = [](HttpResponse const& head) { return head.status < 400; };
    request.body_sink.on_chunk = [&](std::span<std::byte const>, HttpProgress const&) { return ++chunks < 2; };

    auto response = perform(request);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(response->body, "");
    EXPECT_EQ(chunks, 0);

    request.url = server_->url("/big");
    auto const started = std::chrono::steady_clock::now();
    response = perform(request);
    ASSERT_FALSE(response);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Cancelled);
    EXPECT_EQ(response.error().status, 200);
    EXPECT_EQ(chunks, 2);
}

TEST_F(HttpClientTest, ErrorTextsNameStepAndOriginOnly)
{
    auto const port = closed_port();
    HttpRequest request;
    request.url = fmt::format("http://user:PASSWORD@127.0.0.1:{}/private/path?token=SECRET", port);
    request.headers = { { "Authorization", "Bearer SECRET" } };
    auto response = perform(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Connect);
    EXPECT_TRUE(response.error().text.starts_with(fmt::format("connect to http://127.0.0.1:{}: ", port)))
        << response.error().text;
    for (std::string_view hidden : { "SECRET", "PASSWORD", "private" })
        EXPECT_EQ(response.error().text.find(hidden), std::string::npos) << response.error().text;
}

TEST_F(HttpClientTest, EnvironmentProxiesAreIgnoredUnlessAsked)
{
    auto const proxy = fmt::format("http://127.0.0.1:{}", closed_port());
    zarn::test::ScopedEnvironment environment;
    environment.set("http_proxy", proxy);
    environment.set("all_proxy", proxy);
    environment.set("ALL_PROXY", proxy);
    environment.set("no_proxy", "");
    server_->on("/direct", HttpTestReply::text(200, "direct"));

    HttpRequest request = request_to("/direct");
    auto response = perform(request);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->body, "direct");

    // The same proxy, asked for, is used: and fails, since nothing listens there.
    request.proxy_url = proxy;
    response = perform(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpErrorKind::Connect);
    EXPECT_TRUE(response.error().text.starts_with(fmt::format("connect to the proxy for {}: ", server_->origin())))
        << response.error().text;
    EXPECT_EQ(server_->requests().size(), 1u);
}

}
}
