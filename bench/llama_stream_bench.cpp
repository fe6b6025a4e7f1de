// The streamed chat's client side against the fake llama-server, all figures from one run:
//
// - SseParsePerChunk: the event-stream parser alone, 100k content chunks in memory;
//   "ns_per_chunk" beside "limit_ns" (2000).
// - StreamIntoOutboxVsPeer: the fake streams 100k chunks as llama-server writes them; ours reads
//   them as a cloud inference request does (stream_chat_to_outbox: one "inference_result" message
//   per chunk into an outbox that a task of the runtime drains, as the connection's writer does);
//   the peer does the same work the plain way: a libcurl read, each chunk parsed into a JSON
//   document, the same message text written from a JSON object, and each message handed to
//   another thread through a queue under a mutex and a condition variable. The two alternate,
//   "pairs" times; "ratio_*" is ours chunks/s over the peer's (lowest, median, highest pair).
// - StreamBesideBareCurl: ours as above beside a bare libcurl read of the same stream that drops
//   the bytes ("ratio": curl's time over ours); "unqueued_chunks_per_s" is the same chat with each
//   message built but not queued.
// - ChunkToOutboxLatency: 500 chunks 2 ms apart, each stamped by the fake with the monotonic clock
//   when written; "p50_us" and "p99_us" are the times from that write to the message's arrival at
//   the outbox's writer.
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
#include "edge-core/ws/inference.h"
#include "edge-core/ws/outbox.h"
#include "testing/fake_llama.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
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

// One task drains the outbox, as a connection's writer does; `on_message` sees each message.
boost::asio::awaitable<void> drain_all(edge::OutboxReceiver& receiver, std::atomic<std::size_t>& drained,
    std::function<void(std::string const&)> const& on_message)
{
    while (auto next = co_await edge::outbox_next(receiver)) {
        if (on_message)
            on_message(*next);
        drained.fetch_add(1);
    }
}

// Streams one chat into an outbox that a task of the runtime drains, as a cloud inference request
// does; returns the messages drained.
std::size_t stream_into_outbox(
    common::async::Runtime& runtime, Peer& peer, std::function<void(std::string const&)> const& on_message = {})
{
    auto pair = edge::make_outbox();
    // The queue closes, and the drain ends, when the last sender handle is gone.
    std::optional<edge::Outbox> outbox(std::move(pair.outbox));
    std::atomic<std::size_t> drained { 0 };
    std::thread drain([&runtime, &drained, &on_message, receiver = std::move(pair.receiver)]() mutable {
        (void)common::async::block_on(runtime, drain_all(receiver, drained, on_message));
    });
    (void)edge::stream_chat_to_outbox(peer.slot, peer.settings, peer.request(), *outbox, "bench");
    outbox.reset();
    drain.join();
    return drained.load();
}

// The peer's hand-off: a queue under a mutex, a condition variable to wake the taker.
struct PeerQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> messages;
    bool is_closed = false;

    void push(std::string message)
    {
        {
            std::lock_guard lock(mutex);
            messages.push_back(std::move(message));
        }
        ready.notify_one();
    }
    void close()
    {
        {
            std::lock_guard lock(mutex);
            is_closed = true;
        }
        ready.notify_one();
    }
    // The taker's loop; returns the messages taken.
    std::size_t drain()
    {
        std::size_t taken = 0;
        std::unique_lock lock(mutex);
        for (;;) {
            ready.wait(lock, [this] { return !messages.empty() || is_closed; });
            if (messages.empty())
                return taken;
            std::string message = std::move(messages.front());
            messages.pop_front();
            lock.unlock();
            benchmark::DoNotOptimize(message.data());
            ++taken;
            lock.lock();
        }
    }
};

// The peer's reader: splits the body into lines, parses each "data: " line as a JSON document and
// queues the message of its content.
struct PeerReader {
    PeerQueue* queue;
    std::string partial;

    void line(std::string_view text)
    {
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        if (!text.starts_with("data: "))
            return;
        text.remove_prefix(6);
        if (text == "[DONE]") {
            queue->push(nlohmann::ordered_json { { "action", "inference_result" }, { "request_id", "bench" },
                { "done",
                    true } }.dump());
            return;
        }
        auto const chunk = nlohmann::json::parse(text, nullptr, false);
        if (chunk.is_discarded() || !chunk.is_object())
            return;
        auto const choices = chunk.find("choices");
        if (choices == chunk.end() || !choices->is_array() || choices->empty())
            return;
        auto const& first = choices->front();
        auto const delta = first.find("delta");
        if (delta == first.end() || !delta->is_object())
            return;
        auto const content = delta->find("content");
        if (content == delta->end() || !content->is_string() || content->get_ref<std::string const&>().empty())
            return;
        queue->push(nlohmann::ordered_json {
            { "action", "inference_result" }, { "request_id", "bench" }, { "delta", *content } }
                        .dump());
    }
};

std::size_t peer_write(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& reader = *static_cast<PeerReader*>(user);
    std::string_view bytes(data, size * count);
    while (!bytes.empty()) {
        auto const newline = bytes.find('\n');
        if (newline == std::string_view::npos) {
            reader.partial.append(bytes);
            break;
        }
        if (reader.partial.empty()) {
            reader.line(bytes.substr(0, newline));
        } else {
            reader.partial.append(bytes.substr(0, newline));
            reader.line(reader.partial);
            reader.partial.clear();
        }
        bytes.remove_prefix(newline + 1);
    }
    return size * count;
}

// The libcurl handle of one chat request to the fake, with `write` and `user` as its body's sink.
struct CurlChat {
    CurlChat(Peer const& peer, curl_write_callback write, void* user)
        : curl(curl_easy_init())
        , url(peer.server->base_url() + "/v1/chat/completions")
        , body(common::json::write(edge::llama_chat_request_body(peer.request())))
        , authorization("Authorization: Bearer " + peer.server->api_key())
    {
        headers = curl_slist_append(nullptr, authorization.c_str());
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, user);
    }
    ~CurlChat()
    {
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    }
    CurlChat(CurlChat const&) = delete;
    CurlChat& operator=(CurlChat const&) = delete;

    CURL* curl;
    std::string url;
    std::string body;
    std::string authorization;
    curl_slist* headers = nullptr;
};

// The peer's chat: returns the messages its taker thread took.
std::size_t peer_stream(Peer const& peer)
{
    PeerQueue queue;
    std::size_t taken = 0;
    std::thread taker([&queue, &taken] { taken = queue.drain(); });
    PeerReader reader { .queue = &queue, .partial = {} };
    {
        CurlChat chat(peer, &peer_write, &reader);
        curl_easy_perform(chat.curl);
    }
    queue.close();
    taker.join();
    return taken;
}

double seconds_since(std::chrono::steady_clock::time_point started)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

template <typename Values>
double median_of(Values values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void StreamIntoOutboxVsPeer(benchmark::State& state)
{
    std::string line = content_line;
    std::string escaped;
    for (char c : line) {
        if (c == '"')
            escaped += '\\';
        escaped += c;
    }
    Peer peer(R"({"chat": {"done": true, "repeat": 100000, "lines": [")" + escaped + R"("]}})");
    if (!peer.server) {
        state.SkipWithError("the fake llama-server did not start");
        return;
    }
    common::async::Runtime runtime;
    int const pairs = 7;
    std::vector<double> ours_rates, peer_rates, ratios;
    std::size_t ours_messages = 0, peer_messages = 0;
    for (auto _ : state) {
        for (int pair = 0; pair < pairs; ++pair) {
            auto started = std::chrono::steady_clock::now();
            ours_messages = stream_into_outbox(runtime, peer);
            double const ours = static_cast<double>(chunk_count) / seconds_since(started);
            started = std::chrono::steady_clock::now();
            peer_messages = peer_stream(peer);
            double const theirs = static_cast<double>(chunk_count) / seconds_since(started);
            ours_rates.push_back(ours);
            peer_rates.push_back(theirs);
            ratios.push_back(ours / theirs);
        }
    }
    if (ours_messages != chunk_count + 1 || peer_messages != chunk_count + 1) {
        state.SkipWithError("a side did not deliver every message");
        return;
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["pairs"] = pairs;
    state.counters["ours_chunks_per_s"] = median_of(ours_rates);
    state.counters["peer_chunks_per_s"] = median_of(peer_rates);
    state.counters["ratio_min"] = ratios.front();
    state.counters["ratio_median"] = median_of(ratios);
    state.counters["ratio_max"] = ratios.back();
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*)
{
    return size * count;
}

double bare_curl_seconds(Peer const& peer)
{
    CurlChat chat(peer, &discard, nullptr);
    auto const started = std::chrono::steady_clock::now();
    curl_easy_perform(chat.curl);
    return seconds_since(started);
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
            std::string message = R"({"action":"inference_result","request_id":"bench")";
            if (auto const* answer = std::get_if<edge::LlamaAnswerText>(&event)) {
                message += R"(,"delta":)";
                common::json::append_string(message, answer->text);
            }
            built += message.size();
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
        stream_into_outbox(runtime, peer, [&latencies_us](std::string const& message) {
            constexpr std::string_view delta = R"("delta":")";
            auto const at = message.find(delta);
            if (at != std::string::npos)
                latencies_us.push_back(
                    static_cast<double>(monotonic_ns() - std::stoll(message.substr(at + delta.size()))) / 1000.0);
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
BENCHMARK(StreamIntoOutboxVsPeer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(StreamBesideBareCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ChunkToOutboxLatency)->Unit(benchmark::kMillisecond)->Iterations(1);
