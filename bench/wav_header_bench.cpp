// The cost of keeping a recording's WAV header true while it grows (its two size fields rewritten
// in place at least every 2 s of audio, so that a killed capture leaves a playable file), beside
// a writer that never rewrites them before the end. Both write the same recorded hour of mono
// 16 kHz samples one at a time, as the captures do, into a file in a temporary folder, and finalize
// it.
//
// Rows: `KeptTrue` and `NeverRewritten` each time one recorded hour in process CPU time (user and
// system: the page-cache writes count); `SideBySide` writes the hour with both writers in turn
// within each iteration and reports the CPU seconds per recorded hour of each and their ratio
// (kept / never), which should stay within the noise of 1.0.
#include "desktop/recording/wav_file.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;
using zarn::desktop::recording::WavFormat;
using zarn::desktop::recording::WavWriter;
using zarn::desktop::recording::WavWriterTimings;

constexpr std::uint64_t samples_per_hour = 16000ull * 3600;

struct Folder {
    fs::path path;

    Folder()
    {
        char name[] = "/tmp/zarn-wav-header-bench-XXXXXX";
        if (mkdtemp(name) == nullptr)
            throw std::runtime_error("mkdtemp");
        path = name;
    }
    ~Folder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

Folder& folder()
{
    static Folder made;
    return made;
}

double process_cpu_seconds()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

WavWriterTimings kept_true()
{
    return WavWriterTimings {};
}
WavWriterTimings never_rewritten()
{
    return WavWriterTimings { std::chrono::milliseconds::max() };
}

// One recorded hour through a writer with `timings`; false (and a skip message) on a failure.
bool record_hour(benchmark::State& state, WavWriterTimings timings)
{
    fs::path const path = folder().path / "hour.wav";
    auto writer = WavWriter::create(path, WavFormat { .channels = 1, .sample_rate = 16000 }, timings);
    if (!writer || !writer->write_header()) {
        state.SkipWithError("cannot create the file");
        return false;
    }
    for (std::uint64_t i = 0; i < samples_per_hour; ++i)
        (void)writer->write_sample(static_cast<std::int16_t>(static_cast<int>(i % 97) * 300 - 14000));
    if (!writer->finalize()) {
        state.SkipWithError("cannot finalize the file");
        return false;
    }
    std::error_code ignored;
    fs::remove(path, ignored);
    return true;
}

void BM_RecordedHour_KeptTrue(benchmark::State& state)
{
    for (auto _ : state) {
        if (!record_hour(state, kept_true()))
            return;
    }
}

void BM_RecordedHour_NeverRewritten(benchmark::State& state)
{
    for (auto _ : state) {
        if (!record_hour(state, never_rewritten()))
            return;
    }
}

void BM_RecordedHour_SideBySide(benchmark::State& state)
{
    double kept = 0;
    double never = 0;
    for (auto _ : state) {
        // Alternating the order keeps a warm-up or a drift from favouring one side.
        bool const kept_first = state.iterations() % 2 == 0;
        for (int turn = 0; turn < 2; ++turn) {
            bool const keep = (turn == 0) == kept_first;
            double const before = process_cpu_seconds();
            if (!record_hour(state, keep ? kept_true() : never_rewritten()))
                return;
            (keep ? kept : never) += process_cpu_seconds() - before;
        }
    }
    double const hours = static_cast<double>(state.iterations());
    state.counters["kept_true_cpu_s_per_h"] = kept / hours;
    state.counters["never_rewritten_cpu_s_per_h"] = never / hours;
    state.counters["ratio"] = never > 0 ? kept / never : 0.0;
}

BENCHMARK(BM_RecordedHour_KeptTrue)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(3);
BENCHMARK(BM_RecordedHour_NeverRewritten)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(3);
BENCHMARK(BM_RecordedHour_SideBySide)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(4);

}
