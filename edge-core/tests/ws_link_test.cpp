/*
 * Drives the WebSocket link against a FakeCloud and checks the sequence of status texts that a
 * RecordingHost hears. ws_link_connect starts a loop of attempts on the runtime's executor and
 * ws_link_disconnect ends it; both work on a shared LinkState, through which messages are sent
 * too. Scripts decide how the fake treats a connection: queued ones are used up in order, then the
 * default applies, so they must be set before the connection they are meant for. Most waits are
 * for a condition with a time limit; the plain sleeps show that nothing more happens.
 */
#include "edge-core/ws/ws_link.h"

#include "common/async/runtime.h"
#include "common/json/json_value.h"
#include "edge-core/tests/ws_recording_host.h"
#include "testing/fake_cloud.h"
#include "testing/process_log.h"
#include "testing/test_ca.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace zarn::edge {
namespace {

using namespace std::chrono_literals;
using test::RecordingHost;
using zarn::test::FakeCloud;
using zarn::test::FakeCloudConnection;
using zarn::test::FakeCloudScript;
using Statuses = std::vector<std::string>;

constexpr std::string_view token = "tok-SECRET-1234";

// Short enough for quick tests, long enough that a loaded machine (a pong or a timer some hundreds
// of milliseconds late) never cycles a connection the test expects to stay open.
WsTimings quick_timings()
{
    // The values depend on each other: ten heartbeats fit into the silence limit, so one late pong
    // does no harm, and the backoff grows 30, 60, 120 and then stays at 150 ms.
    WsTimings timings;
    timings.outbox_send_timeout = 200ms;
    timings.outbox_close_timeout = 50ms;
    timings.outbox_blocking_push_timeout = 200ms;
    timings.heartbeat_period = 100ms;
    timings.silence_limit = 1000ms;
    timings.backoff_initial = 30ms;
    timings.backoff_ceiling = 150ms;
    timings.connect_timeout = 300ms;
    return timings;
}

// Backoffs long against a loaded machine's scheduling delays (which only ever lengthen a gap, by
// up to a few hundred milliseconds), so that each step of the schedule stays distinguishable.
WsTimings measured_backoff(WsTimings timings)
{
    timings.backoff_initial = 200ms;
    timings.backoff_ceiling = 1000ms;
    return timings;
}
// How late an attempt may come. The first gap, for example, passes from 200 ms up to but not
// including 550 ms.
constexpr auto backoff_lateness = 350ms;

// The attempts' gaps, from one accepted connection to the next.
std::vector<std::chrono::milliseconds> gaps(std::vector<FakeCloudConnection> const& connections)
{
    // n connections give n - 1 gaps, and fewer than two give none. A gap holds the lifetime of the
    // earlier connection as well as the backoff after it.
    std::vector<std::chrono::milliseconds> result;
    for (std::size_t index = 1; index < connections.size(); ++index)
        result.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
            connections[index].accepted_at - connections[index - 1].accepted_at));
    return result;
}

class WsLinkTest : public ::testing::Test {
protected:
    ~WsLinkTest() override
    {
        // Runs after a failed assertion as well, so a test need not end its last link itself. The
        // hooks capture this, and the shutdown stops their callers while the counters still exist.
        ws_link_disconnect(*state_, {});
        runtime_.shutdown();
    }

    void start_cloud(zarn::test::FakeCloudOptions options = {})
    {
        auto started = FakeCloud::start(std::move(options));
        ASSERT_TRUE(started) << started.error();
        // Replaces, and so destroys, an earlier fake. Tests that loop over cases thus begin each
        // round with no recorded connections and no leftover scripts.
        cloud_ = std::move(*started);
    }

    // Makes a new client and takes the current timings_ for each connect(), so a test has to
    // change timings_ before it connects.
    std::shared_ptr<WsLinkServices const> services(WsClientOptions client_options = {})
    {
        auto client = WsClient::create(std::move(client_options));
        EXPECT_TRUE(client) << client.error();
        auto services = std::make_shared<WsLinkServices>();
        services->executor = runtime_.executor();
        services->client = *client;
        services->handlers = handlers_;
        services->timings = timings_;
        // The counters are atomic because the link's loop runs these hooks on the runtime while
        // the test reads the numbers.
        services->hooks.clear_pending_permissions = [this] { ++permissions_cleared_; };
        services->hooks.stop_all_agents = [this]() -> boost::asio::awaitable<void> {
            ++agents_stopped_;
            co_return;
        };
        return services;
    }

    // Without a host the fixture's own is used. Tests that start several links pass one for each,
    // so that the status lists do not mix.
    void connect(std::string url, std::shared_ptr<RecordingHost> host = {}, WsClientOptions client_options = {})
    {
        if (!host)
            host = host_;
        ws_link_connect(state_, services(std::move(client_options)),
            WsHandlerContext { .data_dir = "/tmp/zarn-ws", .host = host }, std::move(url), std::string(token));
    }

    bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout = 5s)
    {
        // Compares with >= because a retrying link may connect again between two checks.
        return cloud_->wait_until([count](auto const& connections) { return connections.size() >= count; }, timeout);
    }

    WsTimings timings_ = quick_timings();
    std::shared_ptr<WsHandlerTable> handlers_ = std::make_shared<WsHandlerTable>();
    std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
    std::shared_ptr<LinkState> state_ = std::make_shared<LinkState>();
    std::atomic<int> permissions_cleared_ { 0 };
    std::atomic<int> agents_stopped_ { 0 };
    std::unique_ptr<FakeCloud> cloud_;
    // Last, so that it stops (and with it every loop) before the cloud and the state go.
    common::async::Runtime runtime_;
};

TEST_F(WsLinkTest, OpensWithTheTokenAsSubprotocolAndPingsAtOnce)
{
    start_cloud();
    connect(cloud_->url("/ws?client_type=desktop&device_id=d1"));
    ASSERT_TRUE(host_->wait_for_status_count(2));
    EXPECT_EQ(host_->statuses(), (Statuses { "connecting", "open" }));
    // Waits for the first text as well as the connection, since the ping is sent after the
    // handshake.
    ASSERT_TRUE(cloud_->wait_until([](auto const& c) { return !c.empty() && !c[0].received.empty(); }, 2s));

    auto const connection = cloud_->connections().at(0);
    EXPECT_EQ(connection.received.at(0), R"({"action":"ping"})");
    EXPECT_EQ(connection.request.method, "GET");
    EXPECT_EQ(connection.request.target, "/ws?client_type=desktop&device_id=d1");
    std::vector<std::string> names;
    for (auto const& header : connection.request.headers)
        names.push_back(header.name);
    // The complete list in order, so a header that is added, dropped or moved fails the test.
    EXPECT_EQ(names,
        (std::vector<std::string> {
            "Host", "Connection", "Upgrade", "Sec-WebSocket-Version", "Sec-WebSocket-Key", "Sec-WebSocket-Protocol" }));
    EXPECT_EQ(connection.request.header("Host"), fmt::format("127.0.0.1:{}", cloud_->port()));
    // The token travels as the second offered subprotocol, behind a fixed first one, and so stays
    // out of the address.
    EXPECT_EQ(connection.request.header("Sec-WebSocket-Protocol"), "zarn-token, tok-SECRET-1234");
    EXPECT_EQ(connection.request.header("Connection"), "Upgrade");
    EXPECT_FALSE(connection.request.header("User-Agent"));

    // Any subsystem reaches the cloud through the link state while the connection is open.
    EXPECT_TRUE(ws_send_value(*state_, common::json::Value { { "type", "hello" }, { "n", 1 } }));
    ws_notify_tools_changed(*state_);
    // Pings go on arriving every 100 ms, so the condition counts the other texts and waits for
    // both. Indexing c[0] is fine because the wait above saw a connection.
    ASSERT_TRUE(cloud_->wait_until(
        [](auto const& c) {
            return std::ranges::count_if(c[0].received, [](auto const& text) { return text != R"({"action":"ping"})"; })
                == 2;
        },
        2s));
    EXPECT_EQ(cloud_->received_without_pings(),
        (std::vector<std::string> { R"({"type":"hello","n":1})", R"({"action":"tools_changed"})" }));
}

TEST_F(WsLinkTest, AMessageSentOnHearingOpenReachesTheCloud)
{
    start_cloud();
    auto is_sent = std::make_shared<std::atomic<bool>>(false);
    // Sends from within the status callback, so the link must already accept messages when it
    // reports "open". The flag is shared because the callback may outlive this test's locals.
    host_->on_status = [state = state_, is_sent](std::string_view status) {
        if (status == "open")
            *is_sent = ws_send_value(*state, common::json::Value { { "type", "hello" } });
    };
    connect(cloud_->url());
    ASSERT_TRUE(host_->wait_for_status_count(2));
    EXPECT_TRUE(*is_sent) << "the send on hearing \"open\" was dropped";
    EXPECT_TRUE(cloud_->wait_until(
        [](auto const& c) {
            return !c.empty() && std::ranges::count(c[0].received, std::string(R"({"type":"hello"})")) == 1;
        },
        2s));
}

TEST_F(WsLinkTest, SilenceCyclesTheSocketAndTheLinkReconnects)
{
    start_cloud();
    // Queued for one connection: the first stays silent, while the second falls back to the
    // default script, which answers pings.
    cloud_->script(FakeCloudScript { .answers_pings = false });
    connect(cloud_->url());
    ASSERT_TRUE(host_->wait_for_status_count(5));
    EXPECT_EQ(host_->statuses(), (Statuses { "connecting", "open", "closed", "connecting", "open" }));
    auto const connections = cloud_->connections();
    ASSERT_GE(connections.size(), 2u);
    // Pings at once and every period; the tick after the silence limit ends the connection.
    EXPECT_GE(connections[0].received.size(), 2u);
    // With the quick timings this is 1000 / 100 + 2 = 12: the ping sent at once, ten periods, and
    // one more for the tick that ends the connection.
    EXPECT_LE(connections[0].received.size(),
        static_cast<std::size_t>(timings_.silence_limit / timings_.heartbeat_period) + 2);
    // At least 1030 ms: the silence limit has to run out and the first backoff step follows it.
    EXPECT_GE(gaps(connections)[0], timings_.silence_limit + timings_.backoff_initial);

    // A cloud that answers the pings keeps the link open.
    std::this_thread::sleep_for(2 * timings_.silence_limit);
    // The pause was twice the silence limit, so a link that ignored the pongs would have cycled by
    // now and reported more than the five statuses.
    EXPECT_EQ(host_->statuses().size(), 5u);
}

TEST_F(WsLinkTest, WebsocketPingsAloneKeepTheLinkAlive)
{
    start_cloud();
    // The fake neither answers the JSON pings nor sends text of its own, so its WebSocket ping
    // frames, one every 20 ms, are the one sign of life. They have to count as activity for the
    // link to last two silence limits.
    cloud_->set_default_script(FakeCloudScript { .answers_pings = false, .ping_interval = 20ms });
    connect(cloud_->url());
    ASSERT_TRUE(host_->wait_for_status_count(2));
    std::this_thread::sleep_for(2 * timings_.silence_limit);
    EXPECT_EQ(host_->statuses(), (Statuses { "connecting", "open" }));
    EXPECT_EQ(cloud_->connections().size(), 1u);
}

TEST_F(WsLinkTest, FailedAttemptsBackOffUpToTheCeiling)
{
    timings_ = measured_backoff(timings_);
    start_cloud();
    cloud_->set_default_script(FakeCloudScript { .refuse_status = 500 });
    connect(cloud_->url());
    // Six connections give the five gaps checked below. The expected gaps add up to 3.4 s, which
    // leaves ample room within the 15 s limit.
    ASSERT_TRUE(wait_for_connections(6, 15s));
    auto const observed = gaps(cloud_->connections());
    // The wait doubles after each failure: 200, 400, 800, and then 1600 is cut to the ceiling of
    // 1000, where it stays.
    std::vector<std::chrono::milliseconds> const expected { 200ms, 400ms, 800ms, 1000ms, 1000ms };
    for (std::size_t index = 0; index < expected.size(); ++index) {
        SCOPED_TRACE(index);
        EXPECT_GE(observed[index], expected[index]);
        EXPECT_LT(observed[index], expected[index] + backoff_lateness);
    }
    // Later attempts may already have added statuses, so just the first six are compared:
    // "connecting" at even indexes, "closed" at odd ones.
    auto const statuses = host_->statuses();
    ASSERT_GE(statuses.size(), 6u);
    for (std::size_t index = 0; index < 6; ++index)
        EXPECT_EQ(statuses[index], index % 2 == 0 ? "connecting" : "closed");
}

TEST_F(WsLinkTest, HandshakeFailuresOtherThanARefusedTokenAreRetried)
{
    struct Case {
        char const* name;
        FakeCloudScript script;
    };
    // The last two cases get an upgrade answer with no usable subprotocol. They count as failed
    // attempts too, so "open" is not reported for them.
    std::vector<Case> const cases {
        { "404", FakeCloudScript { .refuse_status = 404 } },
        { "500", FakeCloudScript { .refuse_status = 500 } },
        { "no subprotocol in the answer", FakeCloudScript { .subprotocol = std::nullopt } },
        { "a subprotocol that was not offered", FakeCloudScript { .subprotocol = "chat" } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        start_cloud();
        auto host = std::make_shared<RecordingHost>();
        cloud_->script(test.script);
        connect(cloud_->url(), host);
        ASSERT_TRUE(host->wait_for_status_count(4));
        EXPECT_EQ(host->statuses(), (Statuses { "connecting", "closed", "connecting", "open" }));
        // Ends this loop before the next round destroys the fake it is connected to.
        ws_link_disconnect(*state_, {});
    }
    // Releasing the pending permissions belongs to a refused token; failures that are retried
    // leave them alone.
    EXPECT_EQ(permissions_cleared_, 0);
}

TEST_F(WsLinkTest, ARefusedTokenEndsTheLinkAfterReleasingTheAgents)
{
    for (unsigned status : { 401u, 403u }) {
        SCOPED_TRACE(status);
        start_cloud();
        auto host = std::make_shared<RecordingHost>();
        permissions_cleared_ = 0;
        agents_stopped_ = 0;
        cloud_->set_default_script(FakeCloudScript { .refuse_status = status });
        connect(cloud_->url(), host);
        ASSERT_TRUE(host->wait_for_status_count(2));
        // 90 ms against a first backoff of 30 ms: a loop that still retried would have connected
        // again by now.
        std::this_thread::sleep_for(3 * timings_.backoff_initial);
        EXPECT_EQ(host->statuses(), (Statuses { "connecting", "unauthorized" }));
        EXPECT_EQ(cloud_->connections().size(), 1u);
        // Exactly once each: the hooks run when the token is refused, and both statuses count the
        // same, 401 and 403.
        EXPECT_EQ(permissions_cleared_, 1);
        EXPECT_EQ(agents_stopped_, 1);

        // The web interface renews the token and connects again: a fresh loop reports afresh.
        cloud_->set_default_script(FakeCloudScript {});
        // The same host is passed again, so the new loop's statuses are appended to the two
        // recorded before.
        connect(cloud_->url(), host);
        ASSERT_TRUE(host->wait_for_status_count(4));
        EXPECT_EQ(host->statuses(), (Statuses { "connecting", "unauthorized", "connecting", "open" }));
    }
}

TEST_F(WsLinkTest, NotProvisionedReportsUnavailableOnceUntilAFrameArrives)
{
    start_cloud();
    // Two connections are closed with 4404, and the third gets the silent default script set
    // below.
    cloud_->script(FakeCloudScript { .close_code = 4404 });
    cloud_->script(FakeCloudScript { .close_code = 4404 });
    // Silent, so that no pong counts as the first frame.
    cloud_->set_default_script(FakeCloudScript { .answers_pings = false });
    connect(cloud_->url());
    ASSERT_TRUE(wait_for_connections(3));
    ASSERT_TRUE(cloud_->wait_until([](auto const& c) { return c.size() >= 3 && c[2].is_upgraded; }, 2s));
    // Retries wait the ceiling and report nothing, not even the handshake of the third connection.
    auto const observed = gaps(cloud_->connections());
    // The wait is at least the 150 ms ceiling from the first retry on, not the 30 ms with which
    // the normal schedule begins.
    EXPECT_GE(observed[0], timings_.backoff_ceiling);
    EXPECT_GE(observed[1], timings_.backoff_ceiling);
    // The third handshake has just finished on the cloud's side. The pause gives a wrong "open"
    // time to show up before the list is compared.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(host_->statuses(), (Statuses { "connecting", "open", "unavailable" }));

    // The first frame ends the unavailable state: "open" is reported on the connection that
    // already exists, without another "connecting".
    ASSERT_TRUE(cloud_->send_text(R"({"type":"init"})"));
    ASSERT_TRUE(host_->wait_for_status_count(4));
    EXPECT_EQ(host_->statuses(), (Statuses { "connecting", "open", "unavailable", "open" }));
}

TEST_F(WsLinkTest, PolicyClosesKeepGrowingTheBackoffUntilANormalEnd)
{
    timings_ = measured_backoff(timings_);
    start_cloud();
    // These connections reach "open" before they are closed, and the backoff grows all the same: a
    // completed handshake does not reset it.
    for (int index = 0; index < 3; ++index)
        cloud_->script(FakeCloudScript { .close_code = 1008 });
    cloud_->script(FakeCloudScript { .close_code = 1000 });
    connect(cloud_->url());
    ASSERT_TRUE(wait_for_connections(5, 15s));
    auto const observed = gaps(cloud_->connections());
    // Five connections give four gaps. The first three follow the 1008 closes and double; the
    // fourth follows the 1000 close and is back at the initial 200 ms.
    std::vector<std::chrono::milliseconds> const expected { 200ms, 400ms, 800ms, 200ms };
    for (std::size_t index = 0; index < expected.size(); ++index) {
        SCOPED_TRACE(index);
        EXPECT_GE(observed[index], expected[index]);
        EXPECT_LT(observed[index], expected[index] + backoff_lateness);
    }
    // Three rounds of three statuses plus the next "connecting" make ten. The loop goes on, so
    // anything later is cut off before the comparison.
    ASSERT_TRUE(host_->wait_for_status_count(10));
    auto statuses = host_->statuses();
    statuses.resize(10);
    EXPECT_EQ(statuses,
        (Statuses { "connecting", "open", "closed", "connecting", "open", "closed", "connecting", "open", "closed",
            "connecting" }));
}

TEST_F(WsLinkTest, APeerThatNeverFinishesTlsCostsOneTimedOutAttempt)
{
    auto ca = zarn::test::TestCa::create();
    ASSERT_TRUE(ca) << ca.error();
    auto certificate = ca->issue_server_certificate();
    ASSERT_TRUE(certificate) << certificate.error();
    start_cloud({ .tls = *certificate });
    // Long enough for the second attempt's real TLS handshake on a loaded machine.
    timings_.connect_timeout = 1000ms;
    // The first connection is accepted but its TLS handshake does not progress, so the connect
    // timeout has to cover that step and not just the TCP connect.
    cloud_->script(FakeCloudScript { .is_stalled = true });
    auto const started = std::chrono::steady_clock::now();
    connect(cloud_->url(), host_, WsClientOptions { .trust_pem = ca->certificate_pem() });
    ASSERT_TRUE(host_->wait_for_status_count(4));
    EXPECT_EQ(host_->statuses(), (Statuses { "connecting", "closed", "connecting", "open" }));
    // A lower bound on the whole run: the first attempt must have lasted until the timeout instead
    // of failing early for another reason.
    EXPECT_GE(std::chrono::steady_clock::now() - started, timings_.connect_timeout);
}

TEST_F(WsLinkTest, WssTrustsOnlyItsAnchors)
{
    auto ca = zarn::test::TestCa::create();
    ASSERT_TRUE(ca) << ca.error();
    auto certificate = ca->issue_server_certificate();
    ASSERT_TRUE(certificate) << certificate.error();
    start_cloud({ .tls = *certificate });

    // The public roots shipped with the program do not know the test CA.
    auto refused = std::make_shared<RecordingHost>();
    // No trust_pem is given, so the default roots apply. The attempt must end before "open", hence
    // "closed" as the second status.
    connect(cloud_->url(), refused);
    ASSERT_TRUE(refused->wait_for_status_count(2));
    EXPECT_EQ(refused->statuses()[1], "closed");
    ws_link_disconnect(*state_, {});

    // Anchors that do not parse fail the attempt (the client is made; they are read by the first
    // "wss" attempt).
    auto unparsable = std::make_shared<RecordingHost>();
    connect(cloud_->url(), unparsable, WsClientOptions { .trust_pem = "not a certificate" });
    ASSERT_TRUE(unparsable->wait_for_status_count(2));
    EXPECT_EQ(unparsable->statuses()[1], "closed");
    ws_link_disconnect(*state_, {});

    // Same server and same certificate as in the two failed attempts above: the anchors alone make
    // the difference.
    connect(cloud_->url(), host_, WsClientOptions { .trust_pem = ca->certificate_pem() });
    ASSERT_TRUE(host_->wait_for_status_count(2));
    EXPECT_EQ(host_->statuses(), (Statuses { "connecting", "open" }));
}

// The test route of zarn-test-shell: the shipped host name is kept for TLS and the Host header
// while the connection goes to the loopback server; a name without a route still resolves.
TEST_F(WsLinkTest, AConnectToRouteReachesALoopbackServerUnderTheShippedName)
{
    auto ca = zarn::test::TestCa::create();
    ASSERT_TRUE(ca) << ca.error();
    auto certificate = ca->issue_server_certificate({ "api.zarn.dev" }, {});
    ASSERT_TRUE(certificate) << certificate.error();
    start_cloud({ .tls = *certificate });
    // The capitals in the route's host differ from the address below, which shows that the names
    // are compared without regard to case. The address gives no port, so the "wss" default of 443
    // has to match the route.
    WsClientOptions const options {
        .trust_pem = ca->certificate_pem(),
        .connect_to = { WsConnectTo { .host = "API.zarn.dev", .port = 443, .loopback_port = cloud_->port() } },
    };
    connect("wss://api.zarn.dev/ws?client_type=desktop", host_, options);
    // Reaching "open" needs both halves: the route leads to the fake's port, and the certificate,
    // issued for the name in the address, is checked against that name and not the loopback
    // address.
    ASSERT_TRUE(host_->wait_for_status_count(2));
    EXPECT_EQ(host_->statuses(), (Statuses { "connecting", "open" }));
    ws_link_disconnect(*state_, {});

    // Another port of the same name is not routed: it resolves (and fails) as usual.
    auto unrouted = std::make_shared<RecordingHost>();
    connect("wss://api.zarn.dev:8443/ws?client_type=desktop", unrouted, options);
    ASSERT_TRUE(unrouted->wait_for_status_count(2));
    EXPECT_EQ(unrouted->statuses()[1], "closed");
}

TEST_F(WsLinkTest, AddressesThatCannotCarryTheTokenSafelyFailEveryAttempt)
{
    start_cloud();
    // In turn: text that is no address, plain "ws" to a host that is not loopback, a scheme other
    // than "ws" or "wss", and an address without a host.
    for (std::string url : { std::string("not a url"), std::string("ws://example.invalid/ws"),
             fmt::format("http://127.0.0.1:{}/ws", cloud_->port()), std::string("ws:///ws") }) {
        SCOPED_TRACE(url);
        auto host = std::make_shared<RecordingHost>();
        connect(url, host);
        // Four statuses show that the loop treats the bad address like any failed attempt and
        // tries again.
        ASSERT_TRUE(host->wait_for_status_count(4));
        auto statuses = host->statuses();
        statuses.resize(4);
        EXPECT_EQ(statuses, (Statuses { "connecting", "closed", "connecting", "closed" }));
        ws_link_disconnect(*state_, {});
    }
    // The "http" case names the port of the running fake, so an empty list shows that the address
    // is rejected before anything connects.
    EXPECT_TRUE(cloud_->connections().empty());
}

TEST_F(WsLinkTest, ATokenThatIsNoHeaderValueFailsWithoutShowingIt)
{
    auto& log = zarn::test::ProcessLog::capture();
    start_cloud();
    auto host = std::make_shared<RecordingHost>();
    // Calls ws_link_connect directly because connect() passes the fixture's token. The line break
    // in this one would begin a second header, so the attempt has to fail before a request goes
    // out.
    ws_link_connect(state_, services(), WsHandlerContext { .data_dir = "/tmp/zarn-ws", .host = host }, cloud_->url(),
        "tok-SECRET\r\nX-Injected: 1");
    ASSERT_TRUE(host->wait_for_status_count(2));
    // The loop keeps retrying after a short backoff; a loaded machine may see the next attempt.
    auto statuses = host->statuses();
    statuses.resize(2);
    EXPECT_EQ(statuses, (Statuses { "connecting", "closed" }));
    ws_link_disconnect(*state_, {});
    EXPECT_TRUE(cloud_->connections().empty());

    // The log can be read only if the capture was installed first. The status checks above have
    // already run, so skipping here loses just the checks of the text.
    if (!log.is_installed())
        GTEST_SKIP() << "logging was installed elsewhere in this process";
    auto const text = log.text();
    // Finding the expected message proves that the capture works, which gives the search for the
    // token below its meaning.
    EXPECT_NE(text.find("zarn ws: connect failed: bad token header: failed to parse header value"), std::string::npos);
    EXPECT_EQ(text.find("SECRET"), std::string::npos);
}

TEST_F(WsLinkTest, AnOverflowingOutboxClosesTheConnection)
{
    start_cloud();
    // With a peer that does not read, the socket buffers fill first and then the outbox, until a
    // send is refused.
    cloud_->script(FakeCloudScript { .stops_reading = true });
    connect(cloud_->url());
    ASSERT_TRUE(host_->wait_for_status_count(2));
    std::string const large(1024 * 1024, 'x');
    int refused_at = -1;
    // How many messages fit depends on the system's buffers, so the test asks just for some
    // refusal within 400 messages of 1 MiB.
    for (int index = 0; index < 400 && refused_at < 0; ++index) {
        if (!ws_send_value(*state_, common::json::Value(large)))
            refused_at = index;
    }
    ASSERT_GE(refused_at, 0);
    // The full outbox costs this connection and not the link: the next attempt gets the default
    // script and opens.
    ASSERT_TRUE(host_->wait_for_status_count(5));
    EXPECT_EQ(host_->statuses(), (Statuses { "connecting", "open", "closed", "connecting", "open" }));
}

TEST_F(WsLinkTest, DisconnectReportsClosedOnceAndSilencesTheLoop)
{
    start_cloud();
    connect(cloud_->url());
    ASSERT_TRUE(host_->wait_for_status_count(2));
    ws_link_disconnect(*state_, {});
    // Once disconnect has returned, a send is refused instead of being queued for a later
    // connection.
    EXPECT_FALSE(ws_send_value(*state_, common::json::Value("late")));
    // A second call finds nothing left to close and must not report "closed" again.
    ws_link_disconnect(*state_, {});
    ASSERT_TRUE(cloud_->wait_until([](auto const& c) { return c.size() == 1 && c[0].has_ended; }, 2s));
    // Three times the first backoff, enough for a loop that was still alive to connect again.
    std::this_thread::sleep_for(3 * timings_.backoff_initial);
    EXPECT_EQ(host_->statuses(), (Statuses { "connecting", "open", "closed" }));
    EXPECT_EQ(cloud_->connections().size(), 1u);
}

TEST_F(WsLinkTest, DisconnectWithoutAConnectionStillMovesTheGeneration)
{
    ws_link_disconnect(*state_, {});
    // The guard lives until the end of the test body, so it is gone before the fixture's
    // destructor calls ws_link_disconnect on the same state.
    auto guard = state_->lock();
    // A new state starts at 0, as the last test shows, and a disconnect counts even when there was
    // nothing to end.
    EXPECT_EQ(guard->generation, 1u);
    EXPECT_FALSE(guard->host);
    EXPECT_FALSE(guard->outbox);
    EXPECT_FALSE(guard->stop_signal);
}

TEST_F(WsLinkTest, AReplacedLoopEndsWithoutReporting)
{
    start_cloud();
    auto first = std::make_shared<RecordingHost>();
    connect(cloud_->url(), first);
    ASSERT_TRUE(first->wait_for_status_count(2));
    // Connects again on the same state with no disconnect in between. The new loop takes over, and
    // the old one must not report its own end to the first host.
    connect(cloud_->url(), host_);
    ASSERT_TRUE(host_->wait_for_status_count(2));
    std::this_thread::sleep_for(3 * timings_.backoff_initial);
    EXPECT_EQ(first->statuses(), (Statuses { "connecting", "open" }));
    EXPECT_EQ(host_->statuses(), (Statuses { "connecting", "open" }));
    // One connection for each loop: the replaced one does not try again after its connection is
    // dropped.
    EXPECT_EQ(cloud_->connections().size(), 2u);
}

TEST(WsLinkStatus, ReportsOnlyChanges)
{
    RecordingHost host;
    // Carries the last reported status from call to call. It starts empty, so the first report
    // counts as a change whatever its value.
    std::optional<WsStatus> last;
    for (auto status :
        { WsStatus::Closed, WsStatus::Closed, WsStatus::Connecting, WsStatus::Closed, WsStatus::Unauthorized })
        report_ws_status(last, host, status);
    // Five reports, four heard: the second Closed repeats the first and is dropped, while the one
    // after Connecting is a change again.
    EXPECT_EQ(host.statuses(), (Statuses { "closed", "connecting", "closed", "unauthorized" }));
    EXPECT_EQ(ws_status_text(WsStatus::Unavailable), "unavailable");
    EXPECT_EQ(ws_status_text(WsStatus::Open), "open");
}

TEST(WsLinkStatus, SendWithoutAConnectionIsDropped)
{
    LinkState state;
    EXPECT_FALSE(ws_send_value(state, common::json::Value::object()));
    // Returns nothing, so the check is that the call comes back without a connection. The
    // generation stays 0 because sending does not move it.
    ws_notify_tools_changed(state);
    EXPECT_EQ(state.lock()->generation, 0u);
}

}
}
