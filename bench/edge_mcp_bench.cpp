// Echo round trips of the edge tool server against its floor, from one run: the fake cloud sends
// "tools/call" of server-everything's echo as "mcp" messages, and each goes through the link's
// reading task, the router, a request task, the dispatcher, the output gate and the local
// operation permits, the local server and back out through the outbox (EdgeMcpEchoThroughLink);
// DirectEchoCallToolOn makes the same calls of the same server straight through
// LocalMcpServers::call_tool_on. PingThroughLink sends "ping", which the dispatcher answers
// itself: the road's floor without a local server (the fake cloud's side, the socket both ways,
// the link's reading, routing and writing). The argument is the number of calls in flight.
//
// EdgeMcpVsDirect alternates the two (a batch each, same server) and reports ratio = the direct
// calls' time over the link's for the same number of calls: 1 means the edge tool server adds
// nothing; the aim is at least 0.7. Its second argument is the runtime's worker thread count (0:
// the default): the link's road hands each call from thread to thread several times more than a
// direct call does, and on a busy machine those wake-ups, not the work, decide the default figure;
// with one worker the ratio shows the road's own cost.
//
//     edge_mcp_bench --benchmark_min_time=2
//
// Needs scripts/setup (server-everything in .deps/mcp-servers) and node.
#include "bench/quiet_host.h"
#include "common/async/block_on.h"
#include "common/async/join_handle.h"
#include "common/async/runtime.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "common/process/spawn.h"
#include "edge-core/mcp/local_mcp_servers.h"
#include "edge-core/ws/edge_mcp_dispatcher.h"
#include "edge-core/ws/edge_tool_services.h"
#include "edge-core/ws/ws_link.h"
#include "testing/fake_cloud.h"
#include "testing/mcp/mcp_test_servers.h"
#include "testing/temp_folder.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace zarn;
using namespace std::chrono_literals;
using bench::QuietHost;
using common::json::Value;

constexpr int calls_per_batch = 200;

Value echo_arguments()
{
    return Value { { "message", "0123456789abcdef" } };
}

common::async::RuntimeOptions runtime_options(std::int64_t workers)
{
    common::async::RuntimeOptions options;
    if (workers > 0)
        options.worker_threads = static_cast<std::size_t>(workers);
    return options;
}

// server-everything as a local server, the edge tool server over it, and the link connected to a
// fake cloud that does not echo; `error` says why the rig could not start.
struct Rig {
    explicit Rig(std::int64_t workers = 0)
        : runtime(runtime_options(workers))
    {
        common::process::ignore_sigpipe_process_wide();
        edge::mcp::McpLaunchServices launch;
        launch.runtime = &runtime;
        launch.temporary_folder = folder.path();
        servers = std::make_shared<edge::mcp::LocalMcpServers>(std::move(launch));
        edge::mcp::McpServerConfig config;
        config.id = "everything";
        config.name = "everything";
        config.command = test::mcp_everything_server().string();
        config.enabled = true;
        (void)common::async::block_on(runtime, servers->sync_servers({ config }));
        auto cloud_started = test::FakeCloud::start();
        auto client = edge::WsClient::create();
        if (!cloud_started || !client) {
            error = "the fake cloud or the client did not start";
            return;
        }
        cloud = std::move(*cloud_started);
        auto handlers = std::make_shared<edge::WsHandlerTable>();
        handlers->dispatch_edge_mcp_request
            = edge::edge_mcp_request_handler(std::make_shared<edge::EdgeToolServices>(servers));
        auto services = std::make_shared<edge::WsLinkServices>();
        services->executor = runtime.executor();
        services->client = *client;
        services->handlers = handlers;
        edge::ws_link_connect(link_state, services, edge::WsHandlerContext { .data_dir = folder.path(), .host = host },
            cloud->url(), "bench-token");
        is_connected = true;
        bool const is_upgraded = cloud->wait_until(
            [](auto const& connections) { return !connections.empty() && connections.back().is_upgraded; }, 10s);
        while (is_upgraded && !host->is_open)
            std::this_thread::sleep_for(1ms);
        if (!is_upgraded)
            error = "the link did not connect";
        else if (!link_round(1))
            error = "no echo came back (run scripts/setup)";
    }

    ~Rig()
    {
        if (is_connected)
            edge::ws_link_disconnect(*link_state, {});
        (void)edge::mcp::block_on_mcp_shutdown(*servers);
        runtime.shutdown();
    }

    // `count` calls through the link, `inflight` at a time (echo calls, or pings answered by the
    // dispatcher itself); false when one failed or stalled.
    bool link_round(int count, int inflight = 1, bool is_ping = false)
    {
        int sent = 0;
        while (sent < count) {
            int const window = std::min(inflight, count - sent);
            for (int i = 0; i < window; ++i) {
                Value message { { "type", "mcp" },
                    { "payload",
                        { { "jsonrpc", "2.0" }, { "id", next_id++ }, { "method", "tools/call" },
                            { "params", { { "name", "echo" }, { "arguments", echo_arguments() } } } } } };
                if (is_ping)
                    message["payload"] = Value { { "jsonrpc", "2.0" }, { "id", next_id++ }, { "method", "ping" } };
                if (!cloud->send_text(common::json::write(message)))
                    return false;
            }
            sent += window;
            expected_answers += static_cast<std::size_t>(window);
            bool const is_answered = cloud->wait_until(
                [this, is_ping](auto const& connections) {
                    auto const& received = connections.back().received;
                    for (; scanned < received.size(); ++scanned) {
                        if (received[scanned].starts_with(R"({"action":"mcp")")) {
                            ++answers;
                            std::string_view const success = is_ping ? R"("result":{})" : R"("isError":false)";
                            if (received[scanned].find(success) == std::string::npos)
                                has_failed = true;
                        }
                    }
                    return answers >= expected_answers;
                },
                30s);
            if (!is_answered || has_failed)
                return false;
        }
        return true;
    }

    bool direct_round(int count, int inflight = 1)
    {
        auto calling
            = [](std::shared_ptr<edge::mcp::LocalMcpServers> owner, int calls) -> boost::asio::awaitable<bool> {
            for (int i = 0; i < calls; ++i) {
                auto call = owner->call_tool_on(std::string("everything"), std::string("echo"), echo_arguments());
                auto called = co_await std::move(call);
                if (!called || called->is_error)
                    co_return false;
            }
            co_return true;
        };
        std::vector<common::async::JoinHandle<bool>> tasks;
        for (int i = 0; i < inflight; ++i)
            tasks.push_back(common::async::spawn(runtime.executor(), calling(servers, count / inflight)));
        bool is_ok = true;
        for (auto& task : tasks) {
            auto joined = task.blocking_join();
            is_ok = is_ok && joined && *joined;
        }
        return is_ok;
    }

    common::async::Runtime runtime;
    test::TempFolder folder { "zarn-edge-mcp-bench" };
    std::shared_ptr<edge::mcp::LocalMcpServers> servers;
    std::unique_ptr<test::FakeCloud> cloud;
    std::shared_ptr<QuietHost> host = std::make_shared<QuietHost>();
    std::shared_ptr<edge::LinkState> link_state = std::make_shared<edge::LinkState>();
    bool is_connected = false;
    std::string error;
    // Read and written only inside wait_until's condition, under the fake cloud's lock.
    std::size_t scanned = 0;
    std::size_t answers = 0;
    std::size_t expected_answers = 0;
    bool has_failed = false;
    int next_id = 1;
};

enum class Road { Link, Direct, LinkPing };

// One batch of calls per iteration, through the link or straight to the server.
void run_batches(benchmark::State& state, Road road)
{
    Rig rig;
    if (!rig.error.empty()) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    int const inflight = static_cast<int>(state.range(0));
    for (auto _ : state) {
        bool const is_ok = road == Road::Direct ? rig.direct_round(calls_per_batch, inflight)
                                                : rig.link_round(calls_per_batch, inflight, road == Road::LinkPing);
        if (!is_ok) {
            state.SkipWithError("a call failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * calls_per_batch);
}

void EdgeMcpEchoThroughLink(benchmark::State& state)
{
    run_batches(state, Road::Link);
}
BENCHMARK(EdgeMcpEchoThroughLink)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void DirectEchoCallToolOn(benchmark::State& state)
{
    run_batches(state, Road::Direct);
}
BENCHMARK(DirectEchoCallToolOn)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void PingThroughLink(benchmark::State& state)
{
    run_batches(state, Road::LinkPing);
}
BENCHMARK(PingThroughLink)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// A batch each way per iteration, so that both see the same load of a shared machine.
void EdgeMcpVsDirect(benchmark::State& state)
{
    Rig rig(state.range(1));
    if (!rig.error.empty()) {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    int const inflight = static_cast<int>(state.range(0));
    std::chrono::steady_clock::duration link_time {};
    std::chrono::steady_clock::duration direct_time {};
    for (auto _ : state) {
        auto const started = std::chrono::steady_clock::now();
        bool const is_linked = rig.link_round(calls_per_batch, inflight);
        auto const between = std::chrono::steady_clock::now();
        bool const is_direct = rig.direct_round(calls_per_batch, inflight);
        link_time += between - started;
        direct_time += std::chrono::steady_clock::now() - between;
        if (!is_linked || !is_direct) {
            state.SkipWithError("a call failed");
            return;
        }
    }
    state.counters["ratio"]
        = std::chrono::duration<double>(direct_time).count() / std::chrono::duration<double>(link_time).count();
    state.SetItemsProcessed(state.iterations() * calls_per_batch * 2);
}
BENCHMARK(EdgeMcpVsDirect)
    ->Args({ 1, 0 })
    ->Args({ 8, 0 })
    ->Args({ 32, 0 })
    ->Args({ 1, 1 })
    ->Args({ 8, 1 })
    ->Args({ 32, 1 })
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}
