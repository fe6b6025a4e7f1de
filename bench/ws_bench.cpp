// Messages per second through the cloud link on loopback: a message from the fake cloud is read,
// routed, handled by a task that answers through the outbox, and written back by the writer; the
// fake cloud echoes the answer, and round it goes. Beside it, a bare Beast client that echoes on
// the same server gives the ceiling the link's own machinery is measured against.
//
//     ws_bench --benchmark_min_time=2
//
// Compare the items_per_second: WsLinkRoundTrip against BareBeastAsyncRoundTrip with the same
// argument (the same echo as one asynchronous Beast task on the same runtime: the same server,
// message and one message in flight, doing the least a client must: read a frame, answer it) and
// BareBeastRoundTrip (blocking Beast calls on the benchmark's own thread, with no thread hand-over
// at all: a ceiling no runtime-based client reaches). The argument of
// WsLinkRoundTrip is the runtime's worker thread count (0: the default, one per hardware thread):
// with one message in flight every hand-over between the reading task, the handler's task and the
// writer may wake another worker thread, and that wake-up, not the link's own work, dominates the
// default figure; with one worker the figure shows the link's own cost.
#include "common/async/join_handle.h"
#include "common/async/runtime.h"
#include "common/json/json_value.h"
#include "edge-core/ws/ws_link.h"
#include "testing/fake_cloud.h"

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace zarn;
using namespace std::chrono_literals;
using common::json::Value;

constexpr std::uint64_t batch = 1000;
constexpr std::string_view message = R"({"type":"acp_list","request_id":"bench-1","payload":"0123456789abcdef"})";

// Counts answered messages; the benchmark thread sleeps until a batch is complete.
struct Counter {
    std::atomic<std::uint64_t> answered { 0 };
};

boost::asio::awaitable<void> answer(std::shared_ptr<Counter> counter, edge::Outbox outbox, Value request)
{
    edge::outbox_push(outbox, edge::json_to_ws_text(request));
    auto const count = counter->answered.fetch_add(1) + 1;
    if (count % batch == 0)
        counter->answered.notify_all();
    co_return;
}

void WsLinkRoundTrip(benchmark::State& state)
{
    common::async::RuntimeOptions options;
    if (state.range(0) > 0)
        options.worker_threads = static_cast<std::size_t>(state.range(0));
    common::async::Runtime runtime(options);
    auto cloud = test::FakeCloud::start();
    if (!cloud) {
        state.SkipWithError(cloud.error().c_str());
        return;
    }
    (*cloud)->set_default_script(test::FakeCloudScript { .echoes = true });

    auto counter = std::make_shared<Counter>();
    auto handlers = std::make_shared<edge::WsHandlerTable>();
    handlers->handle_acp_list = [counter](edge::WsHandlerContext, edge::Outbox outbox, Value request) {
        return answer(counter, std::move(outbox), std::move(request));
    };
    auto client = edge::WsClient::create();
    if (!client) {
        state.SkipWithError(client.error().c_str());
        return;
    }
    auto services = std::make_shared<edge::WsLinkServices>();
    services->executor = runtime.executor();
    services->client = *client;
    services->handlers = handlers;
    auto link_state = std::make_shared<edge::LinkState>();
    struct QuietHost final : edge::EdgeHost {
        std::atomic<bool> is_open { false };
        void ws_status(std::string_view status) const override
        {
            if (status == "open")
                const_cast<QuietHost*>(this)->is_open = true;
        }
        void ws_event(Value) const override { }
        void tool_call(Value) const override { }
        void inference_log(Value) const override { }
        void turn_started() const override { }
        void acp_log(Value) const override { }
        void inference_started() const override { }
        void transcribe_start() const override { }
        void transcribe_status(std::string_view) const override { }
        void transcribe_log(Value) const override { }
        void realtime_transcription(Value) const override { }
        std::expected<Value, std::string> acp_profile(Value) const override { return std::unexpected(std::string("no")); }
        std::vector<Value> list_acp_agents() const override { return {}; }
        std::vector<Value> acp_catalog() const override { return {}; }
        std::expected<void, std::string> install_agent(Value const&) const override { return std::unexpected(std::string("no")); }
        std::expected<void, std::string> uninstall_agent(std::string_view) const override { return std::unexpected(std::string("no")); }
        std::expected<void, std::string> enable_agent(std::string_view, bool) const override { return std::unexpected(std::string("no")); }
        std::expected<Value, std::string> edit_agent(std::string_view, Value const&) const override { return std::unexpected(std::string("no")); }
        std::expected<Value, std::string> update_agent(std::string_view) const override { return std::unexpected(std::string("no")); }
        std::expected<std::vector<std::uint8_t>, std::string> capture_screenshot() const override { return std::unexpected(std::string("no")); }
    };
    auto host = std::make_shared<QuietHost>();
    edge::ws_link_connect(link_state, services, edge::WsHandlerContext { .data_dir = "/tmp", .host = host }, (*cloud)->url(), "bench-token");
    // The client sees the upgrade before the server has registered the session, so wait for the
    // server's side too: a message sent before that would be lost and the round stall.
    bool const is_upgraded = (*cloud)->wait_until(
        [](auto const& connections) { return !connections.empty() && connections.back().is_upgraded; }, 10s);
    while (!host->is_open)
        std::this_thread::sleep_for(1ms);
    if (!is_upgraded || !(*cloud)->send_text(std::string(message))) {
        state.SkipWithError("the fake cloud has no open connection");
        edge::ws_link_disconnect(*link_state, {});
        runtime.shutdown();
        return;
    }

    for (auto _ : state) {
        std::uint64_t const target = (counter->answered.load() / batch + 1) * batch;
        for (auto seen = counter->answered.load(); seen < target; seen = counter->answered.load())
            counter->answered.wait(seen);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
    edge::ws_link_disconnect(*link_state, {});
    runtime.shutdown();
}

void BareBeastRoundTrip(benchmark::State& state)
{
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    auto cloud = test::FakeCloud::start();
    if (!cloud) {
        state.SkipWithError(cloud.error().c_str());
        return;
    }
    (*cloud)->set_default_script(test::FakeCloudScript { .echoes = true });
    boost::asio::io_context io;
    websocket::stream<beast::tcp_stream> ws(io);
    boost::asio::ip::tcp::endpoint const endpoint(boost::asio::ip::make_address("127.0.0.1"), (*cloud)->port());
    beast::get_lowest_layer(ws).connect(endpoint);
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
        request.set(beast::http::field::sec_websocket_protocol, "zarn-token, bench-token");
    }));
    ws.handshake(fmt::format("127.0.0.1:{}", (*cloud)->port()), "/ws");
    ws.text(true);
    beast::flat_buffer buffer;
    ws.write(boost::asio::buffer(message));
    for (auto _ : state) {
        for (std::uint64_t index = 0; index < batch; ++index) {
            buffer.clear();
            ws.read(buffer);
            ws.write(buffer.data());
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
    beast::error_code ignored;
    ws.close(websocket::close_code::normal, ignored);
}

// The same echo with Beast's asynchronous interface, as one task on the runtime: the link's
// machinery without the router, handler task and outbox in between.
boost::asio::awaitable<void> bare_async_echo(std::uint16_t port, std::shared_ptr<Counter> counter, std::shared_ptr<std::atomic<bool>> is_done)
{
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    auto executor = co_await boost::asio::this_coro::executor;
    websocket::stream<beast::tcp_stream> ws(executor);
    boost::asio::ip::tcp::endpoint const endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    co_await beast::get_lowest_layer(ws).async_connect(endpoint, boost::asio::use_awaitable);
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
        request.set(beast::http::field::sec_websocket_protocol, "zarn-token, bench-token");
    }));
    co_await ws.async_handshake(fmt::format("127.0.0.1:{}", port), "/ws", boost::asio::use_awaitable);
    ws.text(true);
    beast::flat_buffer buffer;
    co_await ws.async_write(boost::asio::buffer(message), boost::asio::use_awaitable);
    while (!*is_done) {
        buffer.clear();
        co_await ws.async_read(buffer, boost::asio::use_awaitable);
        co_await ws.async_write(buffer.data(), boost::asio::use_awaitable);
        auto const count = counter->answered.fetch_add(1) + 1;
        if (count % batch == 0)
            counter->answered.notify_all();
    }
}

void BareBeastAsyncRoundTrip(benchmark::State& state)
{
    common::async::RuntimeOptions options;
    if (state.range(0) > 0)
        options.worker_threads = static_cast<std::size_t>(state.range(0));
    common::async::Runtime runtime(options);
    auto cloud = test::FakeCloud::start();
    if (!cloud) {
        state.SkipWithError(cloud.error().c_str());
        return;
    }
    (*cloud)->set_default_script(test::FakeCloudScript { .echoes = true });
    auto counter = std::make_shared<Counter>();
    auto is_done = std::make_shared<std::atomic<bool>>(false);
    auto echo = common::async::spawn(runtime.executor(), bare_async_echo((*cloud)->port(), counter, is_done));
    for (auto _ : state) {
        std::uint64_t const target = (counter->answered.load() / batch + 1) * batch;
        for (auto seen = counter->answered.load(); seen < target; seen = counter->answered.load())
            counter->answered.wait(seen);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
    *is_done = true;
    echo.blocking_join();
    runtime.shutdown();
}

}

BENCHMARK(BareBeastAsyncRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(WsLinkRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareBeastRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();
