// The local MCP client's speed against its peers, from one run:
//
// 1. echo round trips per second against server-everything from npm: McpEchoRoundTrip calls the
//    tool through LocalMcpServers::call_tool_on (lookup, request, result check), SdkClientEchoRoundTrip
//    runs the official TypeScript SDK's Client over its stdio transport (bench/mcp_sdk_client.mjs)
//    against the same server with the same arguments. The argument is the number of calls in flight.
//    The server is the same, so a ratio of items_per_second below 1 means our side is the limit
//    (aim: at least 0.9).
// 2. one 32 MiB tool result line: McpThirtyTwoMibResult reads and checks it through the same call,
//    NodeJsonParseThirtyTwoMibResult has node read the same line from the same python3 fake server
//    and JSON.parse it, SdkClientThirtyTwoMibResult has the SDK client do the whole call; all
//    include the fake's own time to write the line.
//
//     mcp_bench --benchmark_min_time=2
//
// Needs scripts/setup (the servers and the SDK in .deps/mcp-servers), node and python3.
#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/json/json_reader.h"
#include "common/json/json_writer.h"
#include "common/process/spawn.h"
#include "edge-core/mcp/local_mcp_servers.h"
#include "testing/mcp/mcp_test_servers.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

namespace {

using namespace zarn;
using common::json::Value;

constexpr int calls_per_task = 200;
constexpr std::int64_t thirty_two_mib = 32 * 1024 * 1024;

std::filesystem::path const sdk_client
    = std::filesystem::path(ZARN_TESTING_SOURCE_DIR).parent_path() / "bench" / "mcp_sdk_client.mjs";

struct Started {
    std::unique_ptr<common::async::Runtime> runtime;
    std::shared_ptr<edge::mcp::LocalMcpServers> servers;
};

Started start_server(std::string command, std::vector<std::string> args)
{
    Started started { std::make_unique<common::async::Runtime>(), nullptr };
    edge::mcp::McpLaunchServices services;
    services.runtime = started.runtime.get();
    started.servers = std::make_shared<edge::mcp::LocalMcpServers>(std::move(services));
    edge::mcp::McpServerConfig config;
    config.id = "bench";
    config.name = "bench";
    config.command = std::move(command);
    config.args = std::move(args);
    config.enabled = true;
    (void)common::async::block_on(*started.runtime, started.servers->sync_servers({ config }));
    return started;
}

boost::asio::awaitable<bool> call_many(
    std::shared_ptr<edge::mcp::LocalMcpServers> servers, std::string tool, Value arguments, int count)
{
    for (int i = 0; i < count; ++i) {
        auto calling = servers->call_tool_on(std::string("bench"), tool, arguments);
        auto called = co_await std::move(calling);
        if (!called || called->is_error)
            co_return false;
    }
    co_return true;
}

void run_ours(benchmark::State& state, std::string command, std::vector<std::string> args, std::string tool,
    Value arguments, int inflight, int per_task)
{
    auto started = start_server(std::move(command), std::move(args));
    auto warm = common::async::block_on(*started.runtime, call_many(started.servers, tool, arguments, 1));
    if (!warm || !*warm) {
        state.SkipWithError("the server did not answer (run scripts/setup)");
        return;
    }
    for (auto _ : state) {
        std::vector<common::async::JoinHandle<bool>> tasks;
        for (int i = 0; i < inflight; ++i)
            tasks.push_back(common::async::spawn(
                started.runtime->executor(), call_many(started.servers, tool, arguments, per_task)));
        for (auto& task : tasks) {
            auto done = task.blocking_join();
            if (!done || !*done)
                state.SkipWithError("a call failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * inflight * per_task);
    (void)edge::mcp::block_on_mcp_shutdown(*started.servers);
}

void run_peer(benchmark::State& state, std::string mode, std::string server, std::string tool, Value arguments,
    int inflight, int calls)
{
    for (auto _ : state) {
        common::process::SpawnOptions options;
        options.program = "node";
        options.arguments = { sdk_client.string(), mode, server, zarn::test::mcp_node_modules().string(),
            std::to_string(calls), std::to_string(inflight), tool, common::json::write(arguments) };
        options.stdout_mode = common::process::Stdio::Pipe;
        auto child = common::process::spawn(options);
        if (!child) {
            state.SkipWithError(child.error().message().c_str());
            return;
        }
        auto output = child->take_stdout();
        std::string text;
        char buffer[4096];
        for (ssize_t count; (count = ::read(output.get(), buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(count));
        (void)child->wait();
        auto result = common::json::parse(text);
        if (!result || !result->contains("seconds")) {
            state.SkipWithError("the SDK client gave no result");
            return;
        }
        state.SetIterationTime((*result)["seconds"].get<double>());
    }
    state.SetItemsProcessed(state.iterations() * calls);
}

void McpEchoRoundTrip(benchmark::State& state)
{
    run_ours(state, zarn::test::mcp_everything_server().string(), {}, "echo", Value { { "message", "benchmark" } },
        static_cast<int>(state.range(0)), calls_per_task);
}

void SdkClientEchoRoundTrip(benchmark::State& state)
{
    auto const inflight = static_cast<int>(state.range(0));
    run_peer(state, "sdk", zarn::test::mcp_everything_server().string(), "echo", Value { { "message", "benchmark" } },
        inflight, inflight * calls_per_task);
}

void McpThirtyTwoMibResult(benchmark::State& state)
{
    run_ours(state, zarn::test::fake_mcp_server().string(), {}, "big", Value { { "bytes", thirty_two_mib } }, 1, 1);
    state.SetBytesProcessed(state.iterations() * thirty_two_mib);
}

void SdkClientThirtyTwoMibResult(benchmark::State& state)
{
    run_peer(state, "sdk", zarn::test::fake_mcp_server().string(), "big", Value { { "bytes", thirty_two_mib } }, 1, 4);
    state.SetBytesProcessed(state.iterations() * 4 * thirty_two_mib);
}

void NodeJsonParseThirtyTwoMibResult(benchmark::State& state)
{
    run_peer(
        state, "parse", zarn::test::fake_mcp_server().string(), "big", Value { { "bytes", thirty_two_mib } }, 1, 4);
    state.SetBytesProcessed(state.iterations() * 4 * thirty_two_mib);
}

}

BENCHMARK(McpEchoRoundTrip)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SdkClientEchoRoundTrip)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(McpThirtyTwoMibResult)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SdkClientThirtyTwoMibResult)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(NodeJsonParseThirtyTwoMibResult)->Unit(benchmark::kMillisecond)->UseManualTime();
