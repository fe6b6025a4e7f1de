// The agent protocol's speed against its peers, from one run:
//
// 1. session/prompt round trips per second against the example agent on the ACP SDK (each prompt:
//    one session/update, one session/request_permission answered by the handler, the reply):
//    AcpPromptRoundTrip drives it through the system's AcpConnection; SdkClientPromptRoundTrip
//    runs the SDK's own Node client (bench/acp_sdk_client.mjs) against the same agent with the same
//    prompts. The argument is the number of prompts in flight (one per session). Compare
//    items_per_second at the same argument; the agent is the same, so a ratio below 1 means our
//    side is the limit.
// 2. 4 MiB frames per second from a child into frames at the handler: FourMibFramesAgainstBareRead
//    alternates, child by child, the connection's reader (line splitting, the check of the line and
//    its classification, up to the handler) with a plain read() loop draining the same bytes from
//    the same child, ours first in every other pair, and reports both rates and the ratio (median,
//    lowest and highest over the pairs; ZARN_BENCH_PAIRS, default 10). Its argument is the handler:
//    0 reads the params as the text they came in (and builds nothing), 1 takes them built (the
//    default of AcpClientHandler: one 4 MiB string per frame). Beside the ratio it reports our
//    side's minor page faults and CPU milliseconds per frame (this process, every thread, not the
//    child). AcpFourMibFrames and BareReadFourMibFrames are the two sides as rows of their own,
//    JsonParseFourMibFrame the check and classification of one such line alone, in memory, and
//    JsonBuildFourMibParams the same followed by the build of its params. FramingReadAgainstBareRead
//    alternates the bare loop with a blocking loop on the benchmark's thread that frames the same
//    lines, checks them and builds their params as the connection does, without a runtime: how
//    near the bare loop any reader that delivers whole frames gets on this machine at this hour.
//
//     acp_bench --benchmark_min_time=2
//
// Needs scripts/setup (the SDK in .deps/acp-agent), node and python3.
#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/timeout.h"
#include "common/json/json_reader.h"
#include "common/process/child_async.h"
#include "common/process/spawn.h"
#include "edge-core/acp/proto/acp_call.h"
#include "edge-core/acp/proto/acp_connection.h"
#include "edge-core/acp/proto/acp_rpc.h"
#include "testing/acp_agent/acp_agent_launcher.h"
#include "testing/acp_agent/acp_agent_paths.h"
#include "whole_process.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/resource.h>
#include <unistd.h>
#include <variant>

namespace {

using namespace zarn;
using namespace std::chrono_literals;
using common::json::Value;

constexpr std::size_t four_mib = 4 * 1024 * 1024;
constexpr int frames_per_child = 16;

std::filesystem::path const example_agent
    = std::filesystem::path(ZARN_TESTING_SOURCE_DIR) / "acp_agent" / "example_agent.mjs";
std::filesystem::path const sdk_modules = std::filesystem::path(ZARN_DEPS_DIR) / "acp-agent" / "node_modules";

enum class FrameParams {
    // The handler reads the params as the text they came in (here: not at all).
    AsText,
    // The handler takes them built, as AcpClientHandler's default does.
    Built,
};

class AllowingHandler final : public edge::acp::AcpClientHandler {
public:
    explicit AllowingHandler(FrameParams params = FrameParams::Built)
        : params_(params)
    {
    }

    std::expected<Value, edge::acp::AcpRpcError> handle_request(std::string const&, Value) override { return allow; }
    void handle_notification(std::string const&, Value params) override
    {
        benchmark::DoNotOptimize(params);
        count_notification();
    }
    void handle_notification_text(std::string const& method, common::json::ValueText params) override
    {
        if (params_ == FrameParams::Built)
            return AcpClientHandler::handle_notification_text(method, params);
        count_notification();
    }
    bool log_ignored_lines() const override { return false; }

    Value const allow = common::json::parse(R"({"outcome":{"outcome":"selected","optionId":"allow"}})").value();
    std::atomic<int> notifications { 0 };
    std::atomic<int> wanted { 1 << 30 };
    std::mutex mutex;
    std::condition_variable changed;

private:
    void count_notification()
    {
        if (notifications.fetch_add(1) + 1 >= wanted.load()) {
            std::lock_guard lock(mutex);
            changed.notify_all();
        }
    }

    FrameParams const params_;
};

boost::asio::awaitable<void> prompt_many(edge::acp::AcpConnection& connection, std::string session_id, int count)
{
    for (int i = 0; i < count; ++i) {
        Value params = Value::object();
        params["sessionId"] = session_id;
        params["prompt"] = common::json::parse(R"([{"type":"text","text":"benchmark prompt"}])").value();
        auto reply = co_await edge::acp::acp_call(connection, "session/prompt", std::move(params));
        if (!reply)
            throw std::runtime_error(reply.error());
    }
}

void AcpPromptRoundTrip(benchmark::State& state)
{
    auto const inflight = static_cast<int>(state.range(0));
    common::async::Runtime runtime;
    edge::acp::AgentServices services;
    auto handler = std::make_shared<AllowingHandler>();
    zarn::test::AcpAgentLaunchOptions options;
    options.agent_id = "bench";
    options.launch = zarn::test::example_agent_launch("/tmp");
    options.handler = handler;
    auto launched = common::async::block_on(runtime, zarn::test::launch_acp_agent(runtime, services, options));
    if (!launched || !*launched) {
        state.SkipWithError("the example agent did not start (run scripts/setup)");
        return;
    }
    auto agent = **launched;
    std::vector<std::string> sessions;
    for (int i = 0; i < inflight; ++i) {
        auto session = common::async::block_on(runtime,
            edge::acp::acp_call(
                *agent->connection, "session/new", common::json::parse(R"({"cwd":"/tmp","mcpServers":[]})").value()));
        sessions.push_back((**session)["sessionId"].get<std::string>());
    }
    int const per_session = 20;
    for (auto _ : state) {
        std::vector<common::async::JoinHandle<void>> tasks;
        for (auto const& session : sessions)
            tasks.push_back(
                common::async::spawn(runtime.executor(), prompt_many(*agent->connection, session, per_session)));
        for (auto& task : tasks) {
            if (!task.blocking_join())
                state.SkipWithError("a prompt failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * inflight * per_session);
}

void SdkClientPromptRoundTrip(benchmark::State& state)
{
    auto const inflight = state.range(0);
    int const prompts = static_cast<int>(inflight) * 20;
    for (auto _ : state) {
        common::process::SpawnOptions options;
        options.program = "node";
        options.arguments = {
            (std::filesystem::path(ZARN_TESTING_SOURCE_DIR).parent_path() / "bench" / "acp_sdk_client.mjs").string(),
            example_agent.string(), sdk_modules.string(), std::to_string(prompts), std::to_string(inflight)
        };
        options.stdout_mode = common::process::Stdio::Pipe;
        auto child = common::process::spawn(options);
        if (!child) {
            state.SkipWithError(child.error().message().c_str());
            return;
        }
        auto output = child->take_stdout();
        std::string text;
        char buffer[4096];
        for (ssize_t count; (count = read(output.get(), buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(count));
        child->wait();
        auto result = common::json::parse(text);
        if (!result || !result->contains("seconds")) {
            state.SkipWithError("the SDK client gave no result");
            return;
        }
        state.SetIterationTime((*result)["seconds"].get<double>());
    }
    state.SetItemsProcessed(state.iterations() * prompts);
}

common::process::SpawnOptions frame_child()
{
    common::process::SpawnOptions options;
    options.program = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    options.arguments
        = { zarn::test::scripted_acp_agent_path().string(), "emit-frames", std::to_string(frames_per_child) };
    options.stdin_mode = common::process::Stdio::Pipe;
    options.stdout_mode = common::process::Stdio::Pipe;
    return options;
}

// One child's 16 frames through an AcpConnection to the handler.
void read_frames_through_connection(common::async::Runtime& runtime, FrameParams params)
{
    auto child = common::process::spawn(frame_child());
    auto handler = std::make_shared<AllowingHandler>(params);
    handler->wanted = frames_per_child;
    auto child_stdin = common::process::take_stdin_stream(*child, runtime.executor());
    auto child_stdout = common::process::take_stdout_stream(*child, runtime.executor());
    auto connection = edge::acp::AcpConnection::open(
        runtime, std::move(*child_stdin), std::move(*child_stdout), handler, edge::acp::AcpConnectionOptions {});
    std::unique_lock lock(handler->mutex);
    handler->changed.wait(lock, [&] { return handler->notifications.load() >= frames_per_child; });
    lock.unlock();
    connection.reset();
    child->kill_and_reap();
}

// The same child's bytes drained by a bare read() loop of the same buffer size, from a pipe of the
// same size as the connection asks for (a smaller pipe would wake both ends more often).
void read_frames_bare(std::vector<char>& buffer)
{
    auto child = common::process::spawn(frame_child());
    auto output = child->take_stdout();
    ::fcntl(output.get(), F_SETPIPE_SZ, 1 << 20);
    std::size_t total = 0;
    for (ssize_t count; (count = read(output.get(), buffer.data(), buffer.size())) > 0;)
        total += static_cast<std::size_t>(count);
    benchmark::DoNotOptimize(total);
    child->kill_and_reap();
}

template <typename Run>
double seconds_of(Run&& run)
{
    auto const started = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// What both frame rows report of their pairs: each side's median rate (`side` and the bare loop),
// and the ratio's median, lowest and highest.
void report_frame_pairs(benchmark::State& state, std::string const& side, std::vector<double> const& side_rates,
    std::vector<double> const& bare_rates, std::vector<double> const& ratios)
{
    auto const [lowest, highest] = std::minmax_element(ratios.begin(), ratios.end());
    state.counters["pairs"] = static_cast<double>(ratios.size());
    state.counters[side + "_frames_per_s"] = bench::median(side_rates);
    state.counters["bare_frames_per_s"] = bench::median(bare_rates);
    state.counters["ratio"] = bench::median(ratios);
    state.counters["ratio_lowest"] = *lowest;
    state.counters["ratio_highest"] = *highest;
}

// The same child's lines framed by a blocking loop on this thread, each checked and its params built
// as the connection does for the default handler, with no runtime around it: what any reader that
// hands whole frames to a handler must do beyond the bare loop. The line's storage is kept from
// frame to frame, as the connection's is.
void read_frames_framing(std::vector<char>& storage)
{
    auto child = common::process::spawn(frame_child());
    auto output = child->take_stdout();
    ::fcntl(output.get(), F_SETPIPE_SZ, 1 << 20);
    std::size_t constexpr read_bytes = 8192;
    storage.resize(four_mib + 2 * read_bytes);
    std::size_t held = 0;
    std::size_t searched = 0;
    int frames = 0;
    for (ssize_t count; (count = read(output.get(), storage.data() + held, read_bytes)) > 0;) {
        held += static_cast<std::size_t>(count);
        while (auto const* feed
            = static_cast<char const*>(std::memchr(storage.data() + searched, '\n', held - searched))) {
            auto const end = static_cast<std::size_t>(feed - storage.data());
            auto incoming = edge::acp::acp_classify_line(std::string_view(storage.data(), end));
            if (auto const* notification = std::get_if<edge::acp::AcpIncomingNotification>(&incoming)) {
                auto params = notification->params.build();
                benchmark::DoNotOptimize(params);
                ++frames;
            }
            std::memmove(storage.data(), storage.data() + end + 1, held - end - 1);
            held -= end + 1;
            searched = 0;
        }
        searched = held;
        if (held + read_bytes > storage.size())
            break;
    }
    if (frames != frames_per_child)
        throw std::runtime_error("the framing reader lost frames");
    child->kill_and_reap();
}

// The framing loop above against the bare loop, alternated child by child like
// FourMibFramesAgainstBareRead: the ceiling a reader that frames and builds reaches on this machine
// at this hour, beside which the connection's own ratio can be read.
void FramingReadAgainstBareRead(benchmark::State& state)
{
    std::vector<char> buffer(8192);
    std::vector<char> storage;
    int const pairs = bench::pair_count(10);
    std::vector<double> framing, bare, ratios;
    for (auto _ : state) {
        for (int i = 0; i < pairs; ++i) {
            double framing_s = 0;
            double bare_s = 0;
            bench::run_pair(
                i, [&] { framing_s = seconds_of([&] { read_frames_framing(storage); }); },
                [&] { bare_s = seconds_of([&] { read_frames_bare(buffer); }); });
            framing.push_back(frames_per_child / framing_s);
            bare.push_back(frames_per_child / bare_s);
            ratios.push_back(bare_s / framing_s);
        }
    }
    report_frame_pairs(state, "framing", framing, bare, ratios);
}

void AcpFourMibFrames(benchmark::State& state)
{
    common::async::Runtime runtime;
    for (auto _ : state)
        read_frames_through_connection(runtime, FrameParams::Built);
    state.SetItemsProcessed(state.iterations() * frames_per_child);
    state.SetBytesProcessed(state.iterations() * frames_per_child * static_cast<std::int64_t>(four_mib));
}

void BareReadFourMibFrames(benchmark::State& state)
{
    std::vector<char> buffer(8192);
    for (auto _ : state)
        read_frames_bare(buffer);
    state.SetItemsProcessed(state.iterations() * frames_per_child);
    state.SetBytesProcessed(state.iterations() * frames_per_child * static_cast<std::int64_t>(four_mib));
}

void FourMibFramesAgainstBareRead(benchmark::State& state)
{
    auto const params = state.range(0) == 0 ? FrameParams::AsText : FrameParams::Built;
    common::async::Runtime runtime;
    std::vector<char> buffer(8192);
    int const pairs = bench::pair_count(10);
    // This process's minor page faults and CPU seconds (every thread; the children are not counted).
    struct Usage {
        double page_faults = 0;
        double cpu_s = 0;
    };
    auto usage_now = [] {
        rusage usage {};
        getrusage(RUSAGE_SELF, &usage);
        auto const seconds = [](timeval const& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
        return Usage { static_cast<double>(usage.ru_minflt), seconds(usage.ru_utime) + seconds(usage.ru_stime) };
    };
    std::vector<double> ours, bare, ratios, faults, cpu;
    for (auto _ : state) {
        for (int i = 0; i < pairs; ++i) {
            double ours_s = 0;
            double bare_s = 0;
            Usage ours_usage;
            bench::run_pair(
                i,
                [&] {
                    auto const before = usage_now();
                    ours_s = seconds_of([&] { read_frames_through_connection(runtime, params); });
                    auto const after = usage_now();
                    ours_usage = { after.page_faults - before.page_faults, after.cpu_s - before.cpu_s };
                },
                [&] { bare_s = seconds_of([&] { read_frames_bare(buffer); }); });
            faults.push_back(ours_usage.page_faults / frames_per_child);
            cpu.push_back(ours_usage.cpu_s * 1000 / frames_per_child);
            ours.push_back(frames_per_child / ours_s);
            bare.push_back(frames_per_child / bare_s);
            ratios.push_back(bare_s / ours_s);
        }
    }
    report_frame_pairs(state, "ours", ours, bare, ratios);
    state.counters["ours_page_faults_per_frame"] = bench::median(faults);
    state.counters["ours_cpu_ms_per_frame"] = bench::median(cpu);
}

void JsonParseFourMibFrame(benchmark::State& state)
{
    std::string const head = R"({"jsonrpc":"2.0","method":"bench","params":")";
    std::string const line = head + std::string(four_mib - head.size() - 2, 'x') + "\"}";
    for (auto _ : state)
        benchmark::DoNotOptimize(edge::acp::acp_classify_line(line));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(four_mib));
}

// The same line's check and classification, then its params built as the default handler builds
// them; page_faults counts this thread's minor faults per line (fresh memory for the built string).
void JsonBuildFourMibParams(benchmark::State& state)
{
    std::string const head = R"({"jsonrpc":"2.0","method":"bench","params":")";
    std::string const line = head + std::string(four_mib - head.size() - 2, 'x') + "\"}";
    auto faults = [] {
        rusage usage {};
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_minflt;
    };
    auto const faults_before = faults();
    for (auto _ : state) {
        auto incoming = edge::acp::acp_classify_line(line);
        auto const& notification = std::get<edge::acp::AcpIncomingNotification>(incoming);
        auto params = notification.params.build();
        benchmark::DoNotOptimize(params);
    }
    state.counters["page_faults"]
        = static_cast<double>(faults() - faults_before) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(four_mib));
}

}

BENCHMARK(AcpPromptRoundTrip)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SdkClientPromptRoundTrip)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(FourMibFramesAgainstBareRead)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FramingReadAgainstBareRead)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(AcpFourMibFrames)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareReadFourMibFrames)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(JsonParseFourMibFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(JsonBuildFourMibParams)->Unit(benchmark::kMillisecond)->UseRealTime();
