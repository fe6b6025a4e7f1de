// The agent service's hot path: session updates of a running turn through the turn's event sink
// (numbered and kept for replay in the turn journal, written once as compact JSON), the outbox and
// the link's socket to the loopback fake cloud.
//
// SinkRetainedVsEmptyVsBareBeast alternates three rigs on one worker each, a fresh runtime, link
// and fake cloud per turn, so that the machine's load falls on all alike:
//   - the sink with 1,000 retained turns (each with kept frames) in its journal,
//   - the sink with an empty journal,
//   - bare Beast writing frames of the same size to the same kind of fake cloud, as one task on
//     the runtime (ws_bench's bare asynchronous echo without the echo).
// Each turn sends batches of updates (within the outbox's 64 slots) and waits until the cloud has
// read each batch. It prints the
// medians of the three rates and the ratios retained/empty (goal: at least 0.9, showing that the
// journal-wide bound does not walk the retained turns) and sink/bare.
#include "bench/bench_quiet_host.h"
#include "common/async/join_handle.h"
#include "common/async/runtime.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "common/time/clock_system.h"
#include "edge-core/acp/record/turn_admission.h"
#include "edge-core/acp/record/turn_journal.h"
#include "edge-core/acp/record/turn_replay.h"
#include "edge-core/ws/acp/acp_turn_events.h"
#include "edge-core/ws/ws_client.h"
#include "edge-core/ws/ws_link.h"
#include "testing/fake_cloud.h"
#include "testing/temp_folder.h"

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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
using common::json::Value;

// Within the outbox's 64 slots, so that no batch overflows it.
constexpr std::size_t batch = 32;
constexpr int batches = 100;
constexpr std::size_t retained_turns = 1000;

common::json::Value const update = Value { { "sessionUpdate", "agent_message_chunk" },
    { "content", { { "type", "text" }, { "text", std::string(200, 'x') } } } };

common::async::RuntimeOptions one_worker()
{
    common::async::RuntimeOptions options;
    options.worker_threads = 1;
    return options;
}

// Texts the newest connection of `cloud` has read.
std::size_t received(test::FakeCloud const& cloud)
{
    std::size_t count = 0;
    cloud.wait_until(
        [&](auto const& connections) {
            count = connections.empty() ? 0 : connections.back().received.size();
            return true;
        },
        0ms);
    return count;
}

bool wait_received(test::FakeCloud const& cloud, std::size_t count)
{
    return cloud.wait_until(
        [count](
            auto const& connections) { return !connections.empty() && connections.back().received.size() >= count; },
        30s);
}

// A journal whose turns the sink rigs share: seeded once, each rig admitting one more turn.
struct SeededJournal {
    explicit SeededJournal(std::size_t turns)
    {
        edge::acp::JournalOptions options { .clock = std::make_shared<common::SystemClock>() };
        options.limits.max_unreleased_entries = retained_turns + 64;
        options.limits.max_entries = retained_turns + 64;
        registry = std::make_shared<edge::acp::JournalRegistry>(std::move(options));
        auto opened = registry->open(folder / "acp-turns");
        if (!opened)
            throw std::runtime_error(opened.error());
        journal = *opened;
        for (std::size_t i = 0; i < turns; ++i) {
            std::string const turn = fmt::format("retained-{}", i);
            auto recorder = admit(turn);
            for (int frame = 0; frame < 2; ++frame)
                (void)edge::acp::record_turn_frame(*journal, "agent", "conv", turn, Value { { "update", update } });
            (void)edge::acp::record_turn_outcome(
                recorder, edge::acp::TurnCompleted { .session_id = "s", .stop_reason = "end_turn" });
        }
    }

    edge::acp::TurnRecorder admit(std::string const& turn)
    {
        auto admitted = edge::acp::admit_turn(journal,
            edge::acp::TurnAdmission {
                .agent = "agent", .conversation = "conv", .turn = turn, .prompt = "p", .generation = 1 });
        if (!admitted || !std::holds_alternative<edge::acp::TurnRecorder>(*admitted))
            throw std::runtime_error("admission: " + (admitted ? std::string("existing") : admitted.error()));
        return std::move(std::get<edge::acp::TurnRecorder>(*admitted));
    }

    test::TempFolder folder { "zarn-acp-sink-bench" };
    std::shared_ptr<edge::acp::JournalRegistry> registry;
    std::shared_ptr<edge::acp::TurnJournal> journal;
    std::size_t rounds = 0;
};

struct CloudRig {
    CloudRig()
        : runtime(one_worker())
    {
        auto started = test::FakeCloud::start();
        if (!started)
            throw std::runtime_error(started.error());
        cloud = std::move(*started);
    }

    common::async::Runtime runtime;
    std::unique_ptr<test::FakeCloud> cloud;
};

// The link connected to the fake cloud and a running turn's sink over the seeded journal.
struct SinkRig : CloudRig {
    explicit SinkRig(SeededJournal& seeded)
    {
        auto client = edge::WsClient::create();
        if (!client)
            throw std::runtime_error(client.error());
        auto services = std::make_shared<edge::WsLinkServices>();
        services->executor = runtime.executor();
        services->client = *client;
        services->handlers = std::make_shared<edge::WsHandlerTable>();
        auto host = std::make_shared<bench::QuietHost>();
        edge::ws_link_connect(link_state, services, edge::WsHandlerContext { .data_dir = "/tmp", .host = host },
            cloud->url(), "bench-token");
        is_connected = true;
        bool const is_upgraded = cloud->wait_until(
            [](auto const& connections) { return !connections.empty() && connections.back().is_upgraded; }, 10s);
        while (!host->is_open)
            std::this_thread::sleep_for(1ms);
        if (!is_upgraded)
            throw std::runtime_error("the fake cloud has no open connection");
        std::string const turn = fmt::format("active-{}", seeded.rounds++);
        recorder.emplace(seeded.admit(turn));
        state = std::make_shared<edge::acp::TurnRequestState>(link_state, turn, "agent", "conv", seeded.journal);
        sink = edge::acp::make_turn_event_sink(state);
    }
    ~SinkRig()
    {
        if (recorder)
            (void)edge::acp::record_turn_outcome(*recorder, edge::acp::TurnFailure { "bench over" });
        if (is_connected)
            edge::ws_link_disconnect(*link_state, {});
        runtime.shutdown();
    }

    void send_batch()
    {
        for (std::size_t i = 0; i < batch; ++i)
            sink.deliver(edge::acp::SessionUpdateEvent { update });
    }

    std::shared_ptr<edge::LinkState> link_state = std::make_shared<edge::LinkState>();
    bool is_connected = false;
    std::optional<edge::acp::TurnRecorder> recorder;
    std::shared_ptr<edge::acp::TurnRequestState> state;
    edge::acp::TurnEventSink sink;
};

// Writes `count` copies of `frame` with Beast's asynchronous interface, one task on the runtime.
boost::asio::awaitable<void> bare_writes(std::uint16_t port, std::string frame,
    std::shared_ptr<std::atomic<std::size_t>> wanted, std::shared_ptr<std::atomic<bool>> is_done)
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
    std::size_t written = 0;
    while (!*is_done) {
        if (written >= wanted->load()) {
            boost::asio::steady_timer pause(executor, 100us);
            co_await pause.async_wait(boost::asio::use_awaitable);
            continue;
        }
        co_await ws.async_write(boost::asio::buffer(frame), boost::asio::use_awaitable);
        ++written;
    }
}

struct BareRig : CloudRig {
    explicit BareRig(std::string frame)
    {
        writer.emplace(
            common::async::spawn(runtime.executor(), bare_writes(cloud->port(), std::move(frame), wanted, is_done)));
        if (!cloud->wait_until(
                [](auto const& connections) { return !connections.empty() && connections.back().is_upgraded; }, 10s))
            throw std::runtime_error("the bare writer did not connect");
    }
    ~BareRig()
    {
        *is_done = true;
        if (writer)
            writer->blocking_join();
        runtime.shutdown();
    }

    void send_batch() { wanted->fetch_add(batch); }

    std::shared_ptr<std::atomic<std::size_t>> wanted = std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<std::atomic<bool>> is_done = std::make_shared<std::atomic<bool>>(false);
    std::optional<common::async::JoinHandle<void>> writer;
};

// Updates per second of a rig over `batches` batches, after one batch to warm up.
template <typename Rig>
double rig_rate(Rig& rig)
{
    std::size_t sent = received(*rig.cloud);
    auto run_batch = [&] {
        rig.send_batch();
        sent += batch;
        if (!wait_received(*rig.cloud, sent))
            throw std::runtime_error("the fake cloud did not read a batch within 30 s");
    };
    run_batch();
    auto const started = std::chrono::steady_clock::now();
    for (int i = 0; i < batches; ++i)
        run_batch();
    auto const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return static_cast<double>(batches * batch) / seconds;
}

// The size of one of the sink's frames, for the bare writer's frames.
std::string sink_sized_frame()
{
    Value frame = Value { { "action", "acp_result" }, { "request_id", "active-0" }, { "session_update", update },
        { "sequence", 1000 }, { "replay_protocol", 1 }, { "result_id", std::string(32, '0') }, { "generation", 1 },
        { "turn_id", "active-0" } };
    return common::json::write(frame);
}

void SinkRetainedVsEmptyVsBareBeast(benchmark::State& state)
{
    int const rounds = 9;
    std::vector<double> retained, empty, bare, retained_ratio, bare_ratio;
    try {
        SeededJournal seeded_full(retained_turns);
        SeededJournal seeded_empty(0);
        std::string const frame = sink_sized_frame();
        for (auto _ : state) {
            for (int i = 0; i < rounds; ++i) {
                double full_rate = 0, empty_rate = 0, bare_rate = 0;
                {
                    SinkRig rig(seeded_full);
                    full_rate = rig_rate(rig);
                }
                {
                    SinkRig rig(seeded_empty);
                    empty_rate = rig_rate(rig);
                }
                {
                    BareRig rig(frame);
                    bare_rate = rig_rate(rig);
                }
                retained.push_back(full_rate);
                empty.push_back(empty_rate);
                bare.push_back(bare_rate);
                retained_ratio.push_back(full_rate / empty_rate);
                bare_ratio.push_back(empty_rate / bare_rate);
            }
        }
        state.counters["retained_event_bytes"] = static_cast<double>(seeded_full.journal->retained_event_bytes());
    } catch (std::exception const& error) {
        state.SkipWithError(error.what());
        return;
    }
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    state.counters["rounds"] = rounds;
    state.counters["retained_updates_per_s"] = median(retained);
    state.counters["empty_updates_per_s"] = median(empty);
    state.counters["bare_beast_frames_per_s"] = median(bare);
    state.counters["retained_vs_empty"] = median(retained_ratio);
    state.counters["retained_vs_empty_min"] = *std::min_element(retained_ratio.begin(), retained_ratio.end());
    state.counters["sink_vs_bare"] = median(bare_ratio);
}

}

BENCHMARK(SinkRetainedVsEmptyVsBareBeast)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
