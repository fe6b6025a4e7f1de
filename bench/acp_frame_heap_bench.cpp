// The heap one agent frame costs the connection's reader, beside the frame's own size, from one
// run: each row opens a connection over an in-process pipe pair, writes one legal 4 MiB line whose
// bulk is an array of empty objects ("[{},{},…]", the cheapest text per value there is), and
// measures the largest number of heap bytes in use above what was in use before the line, until
// the handler has it. The heap is counted by this program's own operator new and delete.
//
// - DroppedArrayLine: the line is the array itself: valid JSON that is no frame, dropped.
// - NotificationArrayParams/RequestArrayParams: a notification and a request whose params are the
//   array, to a handler that reads its params as the text they came in (and looks at their first
//   byte only), as a handler that passes them on would.
// - NotificationArrayParamsBuilt: the same notification to a handler that takes a built value (the
//   default): the reader's part is the same, and the rest is what the value type costs for it.
//
// Counters: frame_bytes (the peer), heap_peak_bytes (ours) and heap_over_frame (goal: at most 3).
//
//     acp_frame_heap_bench
#include "common/async/runtime.h"
#include "edge-core/acp/proto/acp_connection.h"
#include "testing/acp_agent/acp_pipe_pair.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>

namespace {

std::atomic<std::size_t> heap_in_use { 0 };
std::atomic<std::size_t> heap_peak { 0 };

void count_allocation(void* pointer)
{
    if (pointer == nullptr)
        return;
    auto const size = malloc_usable_size(pointer);
    auto const now = heap_in_use.fetch_add(size, std::memory_order_relaxed) + size;
    auto peak = heap_peak.load(std::memory_order_relaxed);
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) { }
}

}

// These are the allocation functions themselves: their malloc and free are the pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size)
{
    void* pointer = std::malloc(size == 0 ? 1 : size);
    if (pointer == nullptr)
        throw std::bad_alloc();
    count_allocation(pointer);
    return pointer;
}

void* operator new[](std::size_t size)
{
    return operator new(size);
}

void operator delete(void* pointer) noexcept
{
    if (pointer == nullptr)
        return;
    heap_in_use.fetch_sub(malloc_usable_size(pointer), std::memory_order_relaxed);
    std::free(pointer);
}

void operator delete[](void* pointer) noexcept
{
    operator delete(pointer);
}

void operator delete(void* pointer, std::size_t) noexcept
{
    operator delete(pointer);
}

void operator delete[](void* pointer, std::size_t) noexcept
{
    operator delete(pointer);
}

#pragma GCC diagnostic pop

namespace {

using namespace zarn;
using common::json::Value;
using common::json::ValueText;
using namespace std::chrono_literals;

constexpr std::size_t four_mib = 4 * 1024 * 1024;

// `head`, then as many "{}," as fit so that the line with `tail` is at most 4 MiB.
std::string array_line(std::string const& head, std::string const& tail)
{
    std::string line = head + "[";
    std::size_t const room = four_mib - line.size() - tail.size() - 1;
    std::size_t const count = (room + 1) / 3;
    line.reserve(four_mib + 1);
    for (std::size_t i = 0; i < count; ++i)
        line += i == 0 ? "{}" : ",{}";
    line += "]";
    line += tail;
    return line;
}

enum class Params {
    AsText,
    Built,
};

// Counts what reaches it; with Params::AsText it looks at the first byte of the params only.
class CountingHandler final : public edge::acp::AcpClientHandler {
public:
    explicit CountingHandler(Params params)
        : params_(params)
    {
    }

    std::expected<Value, edge::acp::AcpRpcError> handle_request(std::string const&, Value params) override
    {
        note(params.is_array() ? '[' : '?');
        return Value();
    }
    void handle_notification(std::string const&, Value params) override { note(params.is_array() ? '[' : '?'); }
    std::expected<Value, edge::acp::AcpRpcError> handle_request_text(
        std::string const& method, ValueText params) override
    {
        if (params_ == Params::Built)
            return AcpClientHandler::handle_request_text(method, params);
        note(params.text().empty() ? '?' : params.text().front());
        return Value();
    }
    void handle_notification_text(std::string const& method, ValueText params) override
    {
        if (params_ == Params::Built)
            return AcpClientHandler::handle_notification_text(method, params);
        note(params.text().empty() ? '?' : params.text().front());
    }
    bool log_ignored_lines() const override { return false; }

    bool wait_for(int count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return seen_ >= count; });
    }

private:
    void note(char first)
    {
        benchmark::DoNotOptimize(first);
        std::lock_guard lock(mutex_);
        ++seen_;
        changed_.notify_all();
    }

    Params const params_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int seen_ = 0;
};

// Sends `line` and then a small notification, and waits for the handler to have seen `expected`
// calls (the small one included); the heap's peak above the level before the line.
void measure(benchmark::State& state, std::string const& line, int expected, Params params)
{
    common::async::Runtime runtime;
    std::size_t peak_above = 0;
    for (auto _ : state) {
        auto pipes = test::AcpPipePair::create(runtime.executor());
        if (!pipes) {
            state.SkipWithError(pipes.error().c_str());
            return;
        }
        auto handler = std::make_shared<CountingHandler>(params);
        auto connection = edge::acp::AcpConnection::open(runtime, (*pipes)->take_child_stdin(),
            (*pipes)->take_child_stdout(), handler, edge::acp::AcpConnectionOptions {});
        std::string const done = R"({"jsonrpc":"2.0","method":"done","params":null})"
                                 "\n";
        std::string const bytes = line + "\n" + done;
        auto const before = heap_in_use.load();
        heap_peak.store(before);
        std::thread writer([&] { (void)(*pipes)->agent_write(bytes); });
        bool const is_seen = handler->wait_for(expected);
        auto const peak = heap_peak.load();
        writer.join();
        connection.reset();
        if (!is_seen) {
            state.SkipWithError("the handler never saw the frame");
            return;
        }
        peak_above = std::max(peak_above, peak - before);
    }
    state.counters["frame_bytes"] = static_cast<double>(line.size());
    state.counters["heap_peak_bytes"] = static_cast<double>(peak_above);
    state.counters["heap_over_frame"] = static_cast<double>(peak_above) / static_cast<double>(line.size());
}

void DroppedArrayLine(benchmark::State& state)
{
    measure(state, array_line("", ""), 1, Params::AsText);
}

void NotificationArrayParams(benchmark::State& state)
{
    measure(state, array_line(R"({"jsonrpc":"2.0","method":"bench","params":)", "}"), 2, Params::AsText);
}

void RequestArrayParams(benchmark::State& state)
{
    measure(state, array_line(R"({"jsonrpc":"2.0","id":1,"method":"bench","params":)", "}"), 2, Params::AsText);
}

void NotificationArrayParamsBuilt(benchmark::State& state)
{
    measure(state, array_line(R"({"jsonrpc":"2.0","method":"bench","params":)", "}"), 2, Params::Built);
}

}

BENCHMARK(DroppedArrayLine)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(NotificationArrayParams)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RequestArrayParams)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(NotificationArrayParamsBuilt)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
