// The native usage scan on the largest session log it accepts (32 MiB), against python3 reading
// the same file line by line with json.loads:
//
//   ScanOf32MibClaudeLog: scan_native_usage_files on a Claude log of just under 32 MiB, of which all
//   but the last turn lie before the turn's window (every line is still parsed and checked, as the
//   accounting must). The turn driver waits at most 1 s for a scan; run the binary under
//   `taskset -c 0,1` to see the figure on two cores.
//   PythonJsonLoadsOfSameLog: python3 -c 'for line in open(f): json.loads(line)' on the same file,
//   interpreter start included (about 20 ms of it). Aim: at least twice as fast as Python.
//
// One run under `taskset -c 0,1` on the shared 8-core build machine (load about 14): the scan
// 162 ms, python3 388 ms (ratio 2.4), well inside the 1 s the turn driver waits.
//
// The log lies under ZARN_BENCH_DIR (default: the current folder).
#include "common/process/run_to_completion.h"
#include "edge-core/acp/usage/native_usage_scan.h"

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace {

using namespace zarn::edge::acp;

constexpr std::uint64_t window_start_ms = 1'767'225'600'000; // 2026-01-01T00:00:00Z

std::string stamp(std::uint64_t instant_ms)
{
    std::time_t const seconds = static_cast<std::time_t>(instant_ms / 1000);
    std::tm parts {};
    ::gmtime_r(&seconds, &parts);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", parts.tm_year + 1900, parts.tm_mon + 1,
        parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, instant_ms % 1000);
}

std::string assistant_line(std::string const& cwd, std::uint64_t instant_ms, std::size_t number)
{
    return fmt::format(R"({{"parentUuid":"p{}","type":"assistant","sessionId":"s1","cwd":"{}","timestamp":"{}",)"
                       R"("message":{{"id":"msg_{}","role":"assistant","model":"claude","content":[{{"type":"text",)"
                       R"("text":"{}"}}],"usage":{{"input_tokens":{},"output_tokens":{},"cache_read_input_tokens":{},)"
                       R"("cache_creation_input_tokens":{}}}}}}})"
                       "\n",
        number, cwd, stamp(instant_ms), number, std::string(600, 'x'), number % 97, number % 31, number % 1000, 5);
}

struct LogFixture {
    std::filesystem::path home;
    std::filesystem::path cwd;
    std::filesystem::path log;

    LogFixture()
    {
        char const* base = std::getenv("ZARN_BENCH_DIR");
        home = std::filesystem::path(base ? base : ".") / "usage-scan-bench";
        cwd = home / "work";
        log = home / "projects" / "p" / "s1.jsonl";
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(log.parent_path());
        std::filesystem::create_directories(cwd);
        std::ofstream out(log, std::ios::binary);
        std::size_t written = 0;
        std::size_t number = 0;
        std::size_t const limit = UsageScanLimits {}.log_file_bytes - 4096;
        auto const cwd_text = cwd.string();
        for (;;) {
            auto line = assistant_line(cwd_text, window_start_ms - 3'600'000 + number, number);
            if (written + line.size() > limit)
                break;
            out << line;
            written += line.size();
            ++number;
        }
        out << assistant_line(cwd_text, window_start_ms + 1000, number + 1);
        out << fmt::format(
            R"({{"type":"system","subtype":"turn_duration","sessionId":"s1","cwd":"{}","timestamp":"{}",)"
            R"("durationMs":900}})"
            "\n",
            cwd_text, stamp(window_start_ms + 2000));
    }
};

LogFixture const& fixture()
{
    static LogFixture const built;
    return built;
}

void ScanOf32MibClaudeLog(benchmark::State& state)
{
    auto const& log = fixture();
    NativeUsageScanRequest const request { .provider = AuthProvider::Claude,
        .folder = log.home,
        .session_id = "s1",
        .cwd = log.cwd,
        .window_start_ms = window_start_ms,
        .window_end_ms = window_start_ms + 5000 };
    UsageScanLimits limits;
    limits.attempts = 1;
    for (auto _ : state) {
        auto usage = scan_native_usage_files(request, limits);
        if (!usage)
            state.SkipWithError("the scan found no usage");
        benchmark::DoNotOptimize(usage);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(log.log)));
}
BENCHMARK(ScanOf32MibClaudeLog)->Unit(benchmark::kMillisecond)->UseRealTime();

void PythonJsonLoadsOfSameLog(benchmark::State& state)
{
    auto const& log = fixture();
    zarn::common::process::SpawnOptions options;
    options.program = "python3";
    options.arguments = { "-c",
        "import json, sys\n"
        "with open(sys.argv[1], encoding='utf-8') as f:\n"
        "    for line in f:\n"
        "        if line.strip(): json.loads(line)\n",
        log.log.string() };
    options.stdout_mode = zarn::common::process::Stdio::Null;
    for (auto _ : state) {
        auto ran = zarn::common::process::run_to_completion(options);
        if (!ran)
            state.SkipWithError("python3 did not run");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(log.log)));
}
BENCHMARK(PythonJsonLoadsOfSameLog)->Unit(benchmark::kMillisecond)->UseRealTime();

}
