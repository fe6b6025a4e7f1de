// The streamed chat's client side against the fake llama-server, all figures from one run:
//
// - SseParsePerChunk: the event-stream parser alone, 100k content chunks in memory;
//   "ns_per_chunk" beside "limit_ns" (2000).
// - StreamBesideBareCurl: the fake streams 100k chunks; ours reads them through llama_chat_stream
//   and queues one "inference_result" frame per chunk into a drained outbox, as a cloud request
//   does; beside it, in the same process, a bare libcurl read of the same stream that drops the
//   bytes. "ratio" is curl's time over ours (aim: 0.8 or more).
// - ChunkToOutboxLatency: 500 chunks 2 ms apart, each stamped by the fake with the monotonic clock
//   when written; "p50_us" and "p99_us" are the times from that write to the frame's push into the
//   outbox.
//
//     llama_stream_bench
#include <benchmark/benchmark.h>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/http/http_client.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "edge-core/llama/llama_chat.h"
#include "edge-core/llama/local_inference.h"
#include "edge-core/ws/outbox.h"
#include "testing/fake_llama.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <thread>

namespace {

using namespace zarn;
using common::json::Value;

constexpr std::size_t chunk_count = 100'000;
constexpr char const* content_line
    = R"(data: {"choices":[{"index":0,"delta":{"content":" token"}}],"created":1700000000,"id":"chatcmpl-1","model":"m","object":"chat.completion.chunk"})";

void SseParsePerChunk(benchmark::State& state)
{
    std::string body;
    for (std::size_t i = 0; i < chunk_count; ++i) {
        body += content_line;
        body += "\n\n";
    }
    std::size_t events = 0;
    for (auto _ : state) {
        edge::LlamaStreamParser parser([&events](edge::LlamaStreamEvent const&) { ++events; });
        for (std::size_t at = 0; at < body.size(); at += 16384)
            (void)parser.feed(std::string_view(body).substr(at, 16384));
        (void)parser.finish();
    }
    benchmark::DoNotOptimize(events);
    state.counters["ns_per_chunk"] = benchmark::Counter(static_cast<double>(state.iterations() * chunk_count),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["limit_ns"] = 2000;
}

std::int64_t monotonic_ns()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A fake server with the given scenario, launched once for the benchmark.
struct Peer {
    test::FakeLlama fake;
    test::ScopedEnvironment environment;
    edge::LlamaLaunchSettings settings;
    edge::LlamaServerSlot slot;
    std::shared_ptr<edge::LlamaServer> server;

    explicit Peer(std::string const& scenario)
    {
        fake.point_environment(environment);
        fake.write_scenario(scenario);
        auto client = common::http::HttpClient::create();
        settings
            = edge::default_llama_launch_settings(std::make_shared<common::http::HttpClient const>(std::move(*client)));
        auto launched = slot.ensure(fake.model_path().string(), {}, settings);
        if (launched)
            server = *launched;
    }

    edge::LlamaChatRequest request() const
    {
        edge::LlamaChatRequest chat;
        chat.model_path = fake.model_path().string();
        chat.messages = Value::array({ Value { { "role", "user" }, { "content", "go" } } });
        return chat;
    }
};

boost::asio::awaitable<void> drain_all(edge::OutboxReceiver& receiver, std::atomic<std::size_t>& drained)
{
    while (auto next = co_await edge::outbox_next(receiver))
        drained.fetch_add(1);
}

// Streams one chat into an outbox that another thread drains; returns the frames drained.
std::size_t stream_into_outbox(
    common::async::Runtime& runtime, Peer& peer, std::function<void(edge::LlamaStreamEvent const&)> const& observe)
{
    auto pair = edge::make_outbox();
    // The queue closes, and the drain ends, when the last sender handle is gone.
    std::optional<edge::Outbox> outbox(std::move(pair.outbox));
    std::atomic<std::size_t> drained { 0 };
    // One task drains the queue, as a connection's writer does.
    std::thread drain([&runtime, &drained, receiver = std::move(pair.receiver)]() mutable {
        (void)common::async::block_on(runtime, drain_all(receiver, drained));
    });
    {
        edge::LlamaEventSink sink = [&outbox, &observe](edge::LlamaStreamEvent const& event) {
            Value message { { "action", "inference_result" }, { "request_id", "bench" } };
            if (auto const* answer = std::get_if<edge::LlamaAnswerText>(&event))
                message["delta"] = answer->text;
            else
                message["done"] = true;
            edge::outbox_push_blocking(*outbox, edge::json_to_ws_text(message));
            if (observe)
                observe(event);
        };
        (void)edge::llama_chat_stream(peer.slot, peer.settings, peer.request(), sink);
        outbox.reset();
    }
    drain.join();
    return drained.load();
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*)
{
    return size * count;
}

double bare_curl_seconds(Peer const& peer)
{
    CURL* curl = curl_easy_init();
    std::string const url = peer.server->base_url() + "/v1/chat/completions";
    std::string const body = common::json::write(edge::llama_chat_request_body(peer.request()));
    std::string const authorization = "Authorization: Bearer " + peer.server->api_key();
    curl_slist* headers = curl_slist_append(nullptr, authorization.c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
    auto const started = std::chrono::steady_clock::now();
    curl_easy_perform(curl);
    auto const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return seconds;
}

void StreamBesideBareCurl(benchmark::State& state)
{
    Peer peer(R"({"chat": {"done": true, "repeat": 100000, "lines": [")"
        + std::string(R"(data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\" token\"}}]})") + R"("]}})");
    if (!peer.server) {
        state.SkipWithError("the fake llama-server did not start");
        return;
    }
    common::async::Runtime runtime;
    double ours_total = 0;
    double curl_total = 0;
    double unqueued_total = 0;
    std::size_t frames = 0;
    for (auto _ : state) {
        auto const started = std::chrono::steady_clock::now();
        frames = stream_into_outbox(runtime, peer, {});
        auto const ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        curl_total += bare_curl_seconds(peer);
        ours_total += ours;
        state.SetIterationTime(ours);
        // The same chat with each frame's text built but not queued: the outbox's share is the rest.
        auto const unqueued_started = std::chrono::steady_clock::now();
        std::size_t built = 0;
        edge::LlamaEventSink build_only = [&built](edge::LlamaStreamEvent const& event) {
            Value message { { "action", "inference_result" }, { "request_id", "bench" } };
            if (auto const* answer = std::get_if<edge::LlamaAnswerText>(&event))
                message["delta"] = answer->text;
            built += edge::json_to_ws_text(message).size();
        };
        (void)edge::llama_chat_stream(peer.slot, peer.settings, peer.request(), build_only);
        benchmark::DoNotOptimize(built);
        unqueued_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - unqueued_started).count();
    }
    state.counters["unqueued_chunks_per_s"] = static_cast<double>(chunk_count * state.iterations()) / unqueued_total;
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["ours_chunks_per_s"] = static_cast<double>(chunk_count * state.iterations()) / ours_total;
    state.counters["curl_chunks_per_s"] = static_cast<double>(chunk_count * state.iterations()) / curl_total;
    state.counters["ratio"] = curl_total / ours_total;
}

void ChunkToOutboxLatency(benchmark::State& state)
{
    Peer peer(R"({"chat": {"done": true, "stamp": true, "repeat": 500, "lines": [)"
              R"("data: {\"choices\":[{\"delta\":{\"content\":\"{stamp}\"}}]}", {"delay_ms": 2}]}})");
    if (!peer.server) {
        state.SkipWithError("the fake llama-server did not start");
        return;
    }
    common::async::Runtime runtime;
    std::vector<double> latencies_us;
    for (auto _ : state) {
        stream_into_outbox(runtime, peer, [&latencies_us](edge::LlamaStreamEvent const& event) {
            if (auto const* answer = std::get_if<edge::LlamaAnswerText>(&event))
                latencies_us.push_back(static_cast<double>(monotonic_ns() - std::stoll(answer->text)) / 1000.0);
        });
    }
    std::sort(latencies_us.begin(), latencies_us.end());
    if (latencies_us.empty())
        return;
    state.counters["p50_us"] = latencies_us[latencies_us.size() / 2];
    state.counters["p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
}

}

BENCHMARK(SseParsePerChunk)->Unit(benchmark::kMillisecond);
BENCHMARK(StreamBesideBareCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ChunkToOutboxLatency)->Unit(benchmark::kMillisecond)->Iterations(1);
