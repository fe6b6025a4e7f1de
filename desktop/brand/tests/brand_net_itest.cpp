// The bridge's request sender against a loopback TLS server that answers for the shipped hosts:
// a test CA and connect-to entries stand in for the public names, as zarn-test-shell does.
#include "desktop/brand/brand_net_client.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <thread>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/http/http_client.h"
#include "common/http/http_connection_pool.h"
#include "common/http/http_multi.h"
#include "common/process/owned_fd.h"
#include "desktop/brand/brand_net.h"
#include "testing/http_test_server.h"
#include "testing/temp_folder.h"
#include "testing/test_ca.h"

namespace zarn::desktop {
namespace {

using namespace std::chrono_literals;
using test::HttpTestReply;
using test::RecordedRequest;

// The certificate and the connect-to entries both use this list. evil.example is served although
// the policy does not declare it, so a request that got past the guard would arrive and be
// recorded.
std::vector<std::string> const served_names { "api.zarn.dev", "auth.zarn.dev", "acct.blob.core.windows.net",
    "evil.example" };

// Gives each test its own CA, TLS server, policy slot and runtime. The constructor fills the route
// and the policy, then SetUp builds the default client from them. Tests register replies with the
// server, send through the client and look at what the server recorded.
class BrandNetRoute : public ::testing::Test {
protected:
    // Uses EXPECT throughout because the fatal ASSERT macros return from the function, which a
    // constructor does not allow.
    BrandNetRoute()
    {
        auto ca = test::TestCa::create();
        EXPECT_TRUE(ca) << ca.error();
        ca_.emplace(std::move(*ca));
        auto certificate = ca_->issue_server_certificate(served_names);
        EXPECT_TRUE(certificate) << certificate.error();
        auto server = test::HttpTestServer::start({ .tls = *certificate, .bind_address = "127.0.0.1" });
        EXPECT_TRUE(server) << server.error();
        server_ = std::move(*server);
        test::write_file(temp_ / "ca.pem", ca_->certificate_pem());
        auto http = common::http::HttpClient::create();
        EXPECT_TRUE(http) << http.error();
        http_ = std::make_shared<common::http::HttpClient const>(std::move(*http));
        // The slot keeps the first policy it is given, so a test that needs other rules has to
        // make a slot of its own.
        policy_->install(brand_net_policy_new(
            { "api.zarn.dev", "api.dev.zarn.dev", "auth.zarn.dev", "auth.dev.zarn.dev", "*.blob.core.windows.net" },
            false));
        // The server's certificate is issued by the test CA, which the client learns of through
        // this file.
        route_.ca_file = temp_ / "ca.pem";
        // Port 443 of each served name leads to the test server, so the URLs in the tests need no
        // port.
        for (auto const& name : served_names)
            route_.connect_to.push_back({ name, 443, server_->port() });
    }

    // Uses route_ as it stands at the time of the call, so a test that edits the route must do so
    // first and then ask for a new client.
    std::shared_ptr<BrandNetClient> client(BrandLimits limits = {}) const
    {
        return std::make_shared<BrandNetClient>(http_, runtime_.transfer_executor(), policy_, route_, limits);
    }

    // Blocks the test thread until the coroutine has finished on runtime_. The outer result is
    // that of block_on; the value returned is the client's own answer or error.
    template <typename T>
    T run(boost::asio::awaitable<T> work)
    {
        auto done = common::async::block_on(runtime_, std::move(work));
        EXPECT_TRUE(done);
        return std::move(*done);
    }

    // The 30 s deadline is far more than a loopback answer takes. Tests about deadlines call
    // request_text themselves with a shorter one.
    std::expected<BrandNetText, std::string> text(
        std::string method, std::string url, BrandHeaders headers = {}, BrandBody body = {})
    {
        return run(client_->request_text(std::move(method), std::move(url), std::move(headers), std::move(body), 30s));
    }

    // The requests the server saw for a path, with the Host they named.
    std::vector<RecordedRequest> requests_to(std::string_view path) const
    {
        // Copies in the server's own order, on which the tests that index the result rely.
        std::vector<RecordedRequest> found;
        for (auto& request : server_->requests()) {
            if (request.path() == path)
                found.push_back(request);
        }
        return found;
    }

    // Members are destroyed in reverse order, so the client and the runtime go before the server,
    // and the folder with ca.pem goes last.
    test::TempFolder temp_ { "zarn-brand-net" };
    std::optional<test::TestCa> ca_;
    std::unique_ptr<test::HttpTestServer> server_;
    std::shared_ptr<common::http::HttpClient const> http_;
    std::shared_ptr<BrandNetPolicySlot> policy_ = std::make_shared<BrandNetPolicySlot>();
    BrandTestRoute route_;
    common::async::Runtime runtime_;
    // Null until SetUp runs, once the constructor has filled the route and the policy.
    std::shared_ptr<BrandNetClient> client_ = nullptr;

    void SetUp() override { client_ = client(); }
};

TEST_F(BrandNetRoute, AnErrorStatusFailsSendButIsAnAnswerForRequestText)
{
    server_->on("/missing", HttpTestReply::text(404, "no such thing"));
    auto sent = run(client_->send("https://api.zarn.dev/missing", {}, 30s));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "brand_net: HTTP 404");

    auto answered = text("get", "https://api.zarn.dev/missing");
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->status, 404);
    EXPECT_EQ(answered->body, "no such thing");
    auto const seen = requests_to("/missing");
    // Both calls reached the server, so the failure of send comes from the status and not from the
    // guard. Index 1 is the text request, whose lower-case method went out as GET.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].header("Host").value_or(""), "api.zarn.dev");
}

TEST_F(BrandNetRoute, RedirectsToRefusedTargetsFailWithoutContactingThem)
{
    struct Row {
        std::string_view name;
        std::string location;
        std::string_view reason;
    };
    std::vector<Row> const rows {
        { "undeclared host", "https://evil.example/landing", "brand_net: host not allowed: evil.example" },
        { "private address", "https://127.0.0.1:" + std::to_string(server_->port()) + "/landing",
            "brand_net: private or loopback destination refused: 127.0.0.1" },
        // The client itself never follows https to http; the guard would refuse it as well.
        { "plain http", "http://auth.zarn.dev/landing", "" },
    };
    // The target would answer 200 if it were asked, so an empty record at the end means that no
    // redirect was followed to it.
    server_->on("/landing", HttpTestReply::text(200, "should not be reached"));
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Takes the place of the previous row's answer, so the same path leads to a new target in
        // each pass.
        server_->on("/jump", HttpTestReply::redirect(302, row.location));
        auto answered = text("GET", "https://api.zarn.dev/jump");
        ASSERT_FALSE(answered);
        // The error names the origin that sent the redirect, with the default port written out,
        // and not the path that was asked for.
        EXPECT_TRUE(
            answered.error().starts_with("brand_net: request failed: follow redirect from https://api.zarn.dev:443"))
            << answered.error();
        EXPECT_NE(answered.error().find(row.reason), std::string::npos) << answered.error();
    }
    EXPECT_TRUE(requests_to("/landing").empty());
}

TEST_F(BrandNetRoute, FiveRedirectsAreFollowedASixthFails)
{
    // /hop0 to /hop5 each point to the next and /hop6 answers, so a start at /hop0 needs six
    // redirects, one over the limit. /five skips the beginning by joining the chain at /hop2.
    for (int index = 0; index < 6; ++index)
        server_->on("/hop" + std::to_string(index), HttpTestReply::redirect(302, "/hop" + std::to_string(index + 1)));
    server_->on("/hop6", HttpTestReply::text(200, "end"));
    server_->on("/five", HttpTestReply::redirect(302, "/hop2"));

    auto five = text("GET", "https://api.zarn.dev/five"); // five, hop2 … hop6: five redirects
    ASSERT_TRUE(five) << five.error();
    EXPECT_EQ(five->body, "end");
    auto six = text("GET", "https://api.zarn.dev/hop0");
    ASSERT_FALSE(six);
    EXPECT_EQ(
        six.error(), "brand_net: request failed: follow redirect from https://api.zarn.dev:443: more than 5 redirects");
}

TEST_F(BrandNetRoute, CredentialsStayWithinTheHostAndA303TurnsPostIntoGet)
{
    server_->on("/same", HttpTestReply::redirect(307, "/same-target"));
    server_->on("/same-target", HttpTestReply::text(200, "ok"));
    // The policy's wildcard entry covers this host, so the redirect is allowed and what is tested
    // is the treatment of the headers.
    server_->on("/cross", HttpTestReply::redirect(302, "https://acct.blob.core.windows.net/blob"));
    server_->on("/blob", HttpTestReply::text(200, "blob"));
    server_->on("/post", HttpTestReply::redirect(303, "/after-post"));
    server_->on("/after-post", HttpTestReply::text(200, "done"));
    // The first two headers have to disappear when the host changes. X-Other shows that the rest
    // still travel, so a client that cleared all headers would fail too.
    BrandHeaders const credentials { { "Authorization", "Bearer secret-token" },
        { "X-Session-Token", "session-secret" }, { "X-Other", "kept" } };

    ASSERT_TRUE(text("GET", "https://api.zarn.dev/same", credentials));
    auto const same = requests_to("/same-target");
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0].header("Authorization").value_or(""), "Bearer secret-token");
    EXPECT_EQ(same[0].header("X-Session-Token").value_or(""), "session-secret");

    ASSERT_TRUE(text("GET", "https://api.zarn.dev/cross", credentials));
    auto const cross = requests_to("/blob");
    ASSERT_EQ(cross.size(), 1u);
    EXPECT_EQ(cross[0].header("Host").value_or(""), "acct.blob.core.windows.net");
    EXPECT_FALSE(cross[0].header("Authorization"));
    EXPECT_FALSE(cross[0].header("X-Session-Token"));
    EXPECT_EQ(cross[0].header("X-Other").value_or(""), "kept");

    // A 303 asks for a GET at the new address, so the second request must lose the JSON body along
    // with the method. The first one must still carry both, with Post in upper case.
    auto posted = text(
        "Post", "https://api.zarn.dev/post", { { "Content-Type", "application/json" } }, std::string(R"({"a":1})"));
    ASSERT_TRUE(posted) << posted.error();
    EXPECT_EQ(posted->body, "done");
    auto const first = requests_to("/post");
    auto const after = requests_to("/after-post");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(first[0].method, "POST");
    EXPECT_EQ(first[0].body, R"({"a":1})");
    EXPECT_EQ(after[0].method, "GET");
    EXPECT_EQ(after[0].body, "");
}

TEST_F(BrandNetRoute, AStalledBodyIsAReadBodyFailure)
{
    HttpTestReply stalled = HttpTestReply::text(200, std::string(10'000, 'x'));
    // The head and 100 of the 10,000 bytes arrive and then nothing more, so the 2 s deadline
    // strikes while the body is being read.
    stalled.stall_after_bytes = 100;
    server_->on("/stall", stalled);
    auto answered = run(client_->request_text("GET", "https://api.zarn.dev/stall", {}, {}, 2s));
    ASSERT_FALSE(answered);
    EXPECT_TRUE(answered.error().starts_with("brand_net: read body: ")) << answered.error();
    HttpTestReply late = HttpTestReply::text(200, "late");
    // Here the head itself comes after 3 s against a deadline of 1 s. A deadline that strikes
    // before the head counts as a failed request, not as a failed body.
    late.head_delay = 3s;
    server_->on("/late", late);
    auto before_head = run(client_->request_text("GET", "https://api.zarn.dev/late", {}, {}, 1s));
    ASSERT_FALSE(before_head);
    EXPECT_TRUE(before_head.error().starts_with("brand_net: request failed: ")) << before_head.error();
}

// A loopback port that listens and never accepts: a connection made to it waits in its queue,
// where was_contacted() finds it.
class SilentListener {
public:
    // The socket is non-blocking so that was_contacted() can return at once when nobody has
    // connected.
    SilentListener()
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0))
    {
        // The port stays zero, so the kernel picks a free one at bind. It is known only after
        // getsockname has written it back, in network byte order.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // Listening is enough for the kernel to complete a TCP connection, so a connect would
        // succeed here although nothing accepts it.
        EXPECT_EQ(::listen(fd_.get(), 8), 0);
        EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
    }

    std::uint16_t port() const { return port_; }

    // Takes one connection off the queue and closes it on return, so a call changes what the next
    // one finds. With an empty queue accept4 fails at once and the descriptor is not valid.
    bool was_contacted() const
    {
        common::process::OwnedFd connection(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        return connection.is_valid();
    }

private:
    common::process::OwnedFd fd_;
    std::uint16_t port_ = 0;
};

TEST_F(BrandNetRoute, ADeclaredNameThatResolvesToLoopbackIsRefusedBeforeConnecting)
{
    SilentListener silent;
    // Without connect-to entries the name has to be resolved, and the entries below give it a
    // loopback address. The name itself is declared, so the refusal must come from the address.
    route_.connect_to.clear();
    // One entry for each port used: the silent listener for the request to be refused, the test
    // server for the one let through at the end.
    route_.resolve_to_loopback.push_back({ "api.zarn.dev", silent.port(), 0 });
    route_.resolve_to_loopback.push_back({ "api.zarn.dev", server_->port(), 0 });
    auto unmapped = client();
    // The deadline only bounds the test when the address is contacted after all: the listener
    // never answers a handshake.
    auto answered = run(
        unmapped->request_text("GET", "https://api.zarn.dev:" + std::to_string(silent.port()) + "/x", {}, {}, 5s));
    ASSERT_FALSE(answered);
    // Names both the host and the address it resolved to; a refusal made on the URL alone names
    // just the host.
    EXPECT_EQ(answered.error(), "brand_net: private or loopback destination refused: api.zarn.dev (127.0.0.1)");
    EXPECT_FALSE(silent.was_contacted());
    server_->on("/x", HttpTestReply::text(200, "reached"));

    // With private destinations allowed the same request goes through.
    auto open_policy = std::make_shared<BrandNetPolicySlot>();
    open_policy->install(brand_net_policy_new({}, true));
    // The route and the host name are the same as before. With a working answer here, the refusal
    // above cannot be put down to a broken route.
    auto open = std::make_shared<BrandNetClient>(http_, runtime_.transfer_executor(), open_policy, route_);
    auto reached
        = run(open->request_text("GET", "https://api.zarn.dev:" + std::to_string(server_->port()) + "/x", {}, {}, 10s));
    ASSERT_TRUE(reached) << reached.error();
    EXPECT_EQ(reached->body, "reached");
}

TEST_F(BrandNetRoute, ChecksComeInOrderAndNothingIsSentForARefusal)
{
    struct Row {
        std::string method;
        std::string url;
        BrandHeaders headers;
        std::string_view expected;
    };
    // The first row has a bad method and an undeclared host and must report the host, so the URL
    // is checked before the method. The header rows have a good URL and method and fail when the
    // request is built.
    std::vector<Row> const rows {
        { "bad method", "https://www.example.org/", {}, "brand_net: host not allowed: www.example.org" },
        { "bad method", "https://api.zarn.dev/", {}, "brand_net: bad method: invalid HTTP method" },
        { "", "https://api.zarn.dev/", {}, "brand_net: bad method: invalid HTTP method" },
        { "GET", "https://api.zarn.dev/", { { "Bad Name", "v" } }, "brand_net: request failed: builder error" },
        { "GET", "https://api.zarn.dev/", { { "X-Ok", "line\r\nInjected: 1" } },
            "brand_net: request failed: builder error" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.expected);
        auto answered = text(row.method, row.url, row.headers);
        ASSERT_FALSE(answered);
        EXPECT_EQ(answered.error(), row.expected);
    }
    // Looks at the server's whole record rather than at one path, so a request of whatever kind
    // would show.
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(BrandNetRoute, BytesKeepTheContentTypeAndTextReplacesInvalidUtf8)
{
    // The length of 6 counts a, FF, FE, b, E2 and 82. The literal is split before b because b is a
    // hex digit and would otherwise be read as part of the escape.
    server_->on("/bin",
        HttpTestReply::text(200,
            std::string("a\xFF\xFE"
                        "b\xE2\x82",
                6),
            "application/octet-stream"));
    // No content type is set on this reply, and the client must report that as nullopt rather than
    // as a text.
    HttpTestReply untyped;
    untyped.body = "";
    server_->on("/untyped", untyped);
    auto bytes = run(client_->request_bytes("GET", "https://api.zarn.dev/bin", {}, {}, 30s));
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(bytes->content_type, "application/octet-stream");
    EXPECT_EQ(bytes->body,
        std::string("a\xFF\xFE"
                    "b\xE2\x82",
            6));
    auto lossy = text("GET", "https://api.zarn.dev/bin");
    ASSERT_TRUE(lossy) << lossy.error();
    // FF and FE are replaced one by one, but E2 82 is the start of a single unfinished character
    // and gives one U+FFFD, so four bad bytes make three replacements.
    EXPECT_EQ(lossy->body,
        "a\xEF\xBF\xBD\xEF\xBF\xBD"
        "b\xEF\xBF\xBD");
    auto none = run(client_->request_bytes("GET", "https://api.zarn.dev/untyped", {}, {}, 30s));
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(none->content_type, std::nullopt);
    EXPECT_EQ(none->body, "");
}

TEST_F(BrandNetRoute, ConnectionsAreReusedBetweenRequests)
{
    server_->on("/small", HttpTestReply::text(200, "s"));
    // Each request ends before the next begins, so one connection can serve all twenty.
    for (int index = 0; index < 20; ++index)
        ASSERT_TRUE(text("GET", "https://api.zarn.dev/small"));
    auto pool = client_->client();
    ASSERT_TRUE(pool);
    // The pool's count shows one connection at rest; the server's connection numbers below show
    // that no other was opened and closed in between.
    EXPECT_EQ((*pool)->idle_count(), 1u);
    auto const seen = requests_to("/small");
    ASSERT_EQ(seen.size(), 20u);
    for (auto const& request : seen)
        EXPECT_EQ(request.connection, seen.front().connection);
}

// Waiting transfers hold no thread: with one worker and one transfer thread, four requests whose
// answers the server holds back all reach it together, and cancelling their tasks ends them.
TEST_F(BrandNetRoute, WaitingTransfersHoldNoThreadAndEndWhenCancelled)
{
    HttpTestReply held = HttpTestReply::text(200, "late");
    // Ten minutes is longer than the 60 s deadline and the 30 s waits below, so an early end can
    // only be the work of the cancellation.
    held.head_delay = 10min;
    server_->on("/held", held);
    // If a waiting transfer held its thread, the others could not be sent and the wait for four
    // requests would run out.
    common::async::Runtime narrow(
        { .worker_threads = 1, .blocking_threads = 1, .transfer_threads = 1, .on_escaped_exception = {} });
    auto client = std::make_shared<BrandNetClient>(http_, narrow.transfer_executor(), policy_, route_);
    constexpr std::size_t count = 4;
    // Shared, because each signal is used again in a function posted to the worker and must live
    // until that has run.
    std::vector<std::shared_ptr<boost::asio::cancellation_signal>> signals;
    std::vector<std::future<std::expected<BrandNetText, std::string>>> answers;
    for (std::size_t index = 0; index < count; ++index) {
        auto signal = std::make_shared<boost::asio::cancellation_signal>();
        // Shared with the completion handler, which runs long after this pass of the loop is over.
        auto promise = std::make_shared<std::promise<std::expected<BrandNetText, std::string>>>();
        answers.push_back(promise->get_future());
        boost::asio::co_spawn(narrow.executor(), client->request_text("GET", "https://api.zarn.dev/held", {}, {}, 60s),
            boost::asio::bind_cancellation_slot(
                signal->slot(), [promise](std::exception_ptr const&, std::expected<BrandNetText, std::string> answer) {
                    promise->set_value(std::move(answer));
                }));
        signals.push_back(std::move(signal));
    }
    // Nothing is cancelled before the server has seen all four; otherwise a task could end with
    // its request unsent and the final count would be short.
    ASSERT_TRUE(server_->wait_for_requests(count, 30s)) << server_->requests().size() << " arrived";
    // Emitted on the one worker thread, where the tasks run.
    for (auto const& signal : signals)
        boost::asio::post(narrow.executor(), [signal] { signal->emit(boost::asio::cancellation_type::terminal); });
    for (auto& answer : answers) {
        // The wait is shorter than the requests' deadline, so a lost cancellation fails here
        // instead of passing as a timeout.
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
        auto const ended = answer.get();
        ASSERT_FALSE(ended);
        // A cancelled request ends with an ordinary error value, which the handler passes on
        // through its promise.
        EXPECT_TRUE(ended.error().starts_with("brand_net: request failed: request to ")) << ended.error();
        EXPECT_TRUE(ended.error().ends_with(": cancelled")) << ended.error();
    }
    auto pool = client->client();
    ASSERT_TRUE(pool);
    // Ending the tasks must also take their transfers out of the multi, or they would go on
    // running with nobody waiting for them.
    EXPECT_EQ((*pool)->multi(narrow.executor())->running_count(), 0u);
    // Still four, so no request was sent a second time after it was cancelled.
    EXPECT_EQ(requests_to("/held").size(), count);
}

}
}
