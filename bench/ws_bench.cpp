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
// WsLinkRoundTrip is the runtime's worker thread count (0: the default, one per hardware thread up to four):
// with one message in flight every hand-over between the reading task, the handler's task and the
// writer may wake another worker thread, and that wake-up, not the link's own work, dominates the
// default figure; with one worker the figure shows the link's own cost.
//
// Rows run one after the other see different loads on a shared machine (the same row can move by a
// factor of four between runs), so OneWorkerLinkVsBareAsync and DefaultWorkersLinkVsBareAsync
// alternate the two (on one worker each; on the default workers each), a fresh runtime and fake
// cloud per turn, and print the medians and the ratios of the pairs.
#include "bench/quiet_host.h"
#include "common/async/join_handle.h"
#include "common/async/runtime.h"
#include "common/json/json_value.h"
#include "edge-core/ws/ws_link.h"
#include "testing/fake_cloud.h"

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace zarn;
using namespace std::chrono_literals;
using bench::QuietHost;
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

common::async::RuntimeOptions runtime_options(std::int64_t workers)
{
    common::async::RuntimeOptions options;
    if (workers > 0)
        options.worker_threads = static_cast<std::size_t>(workers);
    return options;
}

// Waits until the next whole batch of answers is in.
void wait_for_batch(Counter& counter)
{
    std::uint64_t const target = (counter.answered.load() / batch + 1) * batch;
    for (auto seen = counter.answered.load(); seen < target; seen = counter.answered.load())
        counter.answered.wait(seen);
}

// A runtime and a fake cloud that echoes every message back; `error` says why a rig could not start.
struct EchoCloudRig {
    explicit EchoCloudRig(std::int64_t workers)
        : runtime(runtime_options(workers))
    {
        auto started = test::FakeCloud::start();
        if (!started) {
            error = started.error();
            return;
        }
        cloud = std::move(*started);
        cloud->set_default_script(test::FakeCloudScript { .echoes = true });
    }

    common::async::Runtime runtime;
    std::unique_ptr<test::FakeCloud> cloud;
    std::shared_ptr<Counter> counter = std::make_shared<Counter>();
    std::string error;
};

// The link connected to the echoing fake cloud, one message going round.
struct LinkRig : EchoCloudRig {
    explicit LinkRig(std::int64_t workers)
        : EchoCloudRig(workers)
    {
        if (!error.empty())
            return;
        auto handlers = std::make_shared<edge::WsHandlerTable>();
        handlers->handle_acp_list = [counter = counter](edge::WsHandlerContext, edge::Outbox outbox, Value request) {
            return answer(counter, std::move(outbox), std::move(request));
        };
        auto client = edge::WsClient::create();
        if (!client) {
            error = client.error();
            return;
        }
        auto services = std::make_shared<edge::WsLinkServices>();
        services->executor = runtime.executor();
        services->client = *client;
        services->handlers = handlers;
        auto host = std::make_shared<bench::QuietHost>();
        edge::ws_link_connect(link_state, services, edge::WsHandlerContext { .data_dir = "/tmp", .host = host },
            cloud->url(), "bench-token");
        is_connected = true;
        // The client sees the upgrade before the server has registered the session, so wait for the
        // server's side too: a message sent before that would be lost and the round stall.
        bool const is_upgraded = cloud->wait_until(
            [](auto const& connections) { return !connections.empty() && connections.back().is_upgraded; }, 10s);
        while (!host->is_open)
            std::this_thread::sleep_for(1ms);
        if (!is_upgraded || !cloud->send_text(std::string(message)))
            error = "the fake cloud has no open connection";
    }
    ~LinkRig()
    {
        if (is_connected)
            edge::ws_link_disconnect(*link_state, {});
        runtime.shutdown();
    }

    std::shared_ptr<edge::LinkState> link_state = std::make_shared<edge::LinkState>();
    bool is_connected = false;
};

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
boost::asio::awaitable<void> bare_async_echo(
    std::uint16_t port, std::shared_ptr<Counter> counter, std::shared_ptr<std::atomic<bool>> is_done)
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

// The bare asynchronous echo on its own runtime against its own fake cloud.
struct BareAsyncRig : EchoCloudRig {
    explicit BareAsyncRig(std::int64_t workers)
        : EchoCloudRig(workers)
    {
        if (!error.empty())
            return;
        echo.emplace(common::async::spawn(runtime.executor(), bare_async_echo(cloud->port(), counter, is_done)));
    }
    ~BareAsyncRig()
    {
        *is_done = true;
        if (echo)
            echo->blocking_join();
        runtime.shutdown();
    }

    std::shared_ptr<std::atomic<bool>> is_done = std::make_shared<std::atomic<bool>>(false);
    std::optional<common::async::JoinHandle<void>> echo;
};

// One row: batches through a rig on a runtime of range(0) workers.
template <typename Rig>
void RoundTrips(benchmark::State& state)
{
    Rig rig(state.range(0));
    if (!rig.error.empty()) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    for (auto _ : state)
        wait_for_batch(*rig.counter);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}

// Messages per second of a rig over `batches` batches, after one batch to warm up.
template <typename Rig>
double rig_rate(std::int64_t workers, int batches)
{
    Rig rig(workers);
    if (!rig.error.empty())
        throw std::runtime_error(rig.error);
    wait_for_batch(*rig.counter);
    auto const started = std::chrono::steady_clock::now();
    for (int i = 0; i < batches; ++i)
        wait_for_batch(*rig.counter);
    auto const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return static_cast<double>(batches * batch) / seconds;
}

// The link and the bare asynchronous echo alternately on runtimes of range(0) worker threads (0:
// the default, one per hardware thread up to four), a fresh runtime and fake cloud per turn, so that the
// machine's load falls on both alike: the medians of their rates and the lowest, median and highest
// ratio of the pairs (goal: at least 0.95 with one worker, 0.9 with the default).
void LinkVsBareAsync(benchmark::State& state)
{
    int const pairs = 11;
    int const batches = 20;
    std::vector<double> link, bare, ratios;
    try {
        for (auto _ : state) {
            for (int i = 0; i < pairs; ++i) {
                double const ours = rig_rate<LinkRig>(state.range(0), batches);
                double const peer = rig_rate<BareAsyncRig>(state.range(0), batches);
                link.push_back(ours);
                bare.push_back(peer);
                ratios.push_back(ours / peer);
            }
        }
    } catch (std::exception const& error) {
        state.SkipWithError(error.what());
        return;
    }
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    state.counters["pairs"] = pairs;
    state.counters["link_msgs_per_s"] = median(link);
    state.counters["bare_async_msgs_per_s"] = median(bare);
    state.counters["ratio"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}

}

BENCHMARK(RoundTrips<BareAsyncRig>)
    ->Name("BareBeastAsyncRoundTrip")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(RoundTrips<LinkRig>)->Name("WsLinkRoundTrip")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareBeastRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LinkVsBareAsync)
    ->Name("OneWorkerLinkVsBareAsync")
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(LinkVsBareAsync)
    ->Name("DefaultWorkersLinkVsBareAsync")
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
