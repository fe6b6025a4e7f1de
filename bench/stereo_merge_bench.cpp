// Speed of the stereo merge that finishes every recording, beside `sox -M` on the same two files.
//
// Two mono 16 kHz capture files of 10 minutes each (the system-audio one 10 % shorter, so the
// padding path runs too) are made at start-up with the recording WAV writer.
//
// - WholeProcessVsSox: `stereo_merge_worker mic.wav sys.wav ours.wav` (merge_stereo_wav in a
//   process of its own) and `sox -M mic.wav sys.wav sox.wav`, run alternately; the two outputs are
//   first checked to be byte for byte the same. The counters are each side's median CPU time, wall
//   time and peak memory over the pairs and their ratios (speed_x = sox's CPU / ours; goal 1.2).
//   ZARN_BENCH_PAIRS sets the number of pairs (default 21).
// - InProcess: merge_stereo_wav called in this process, repeated for a stable mean; audio_x is
//   seconds of audio per second of work.
//
// Needs sox.
#include "desktop/recording/stereo_merge.h"
#include "desktop/recording/wav_file.h"
#include "whole_process.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zarn::desktop::recording::WavFormat;
using zarn::desktop::recording::WavWriter;

constexpr std::uint64_t mic_samples = 16000ull * 600;
constexpr std::uint64_t sys_samples = mic_samples * 9 / 10;
constexpr double audio_seconds = static_cast<double>(mic_samples) / 16000.0;

void write_tone(fs::path const& path, std::uint64_t samples, int period)
{
    auto writer = WavWriter::create(path, WavFormat { .channels = 1, .sample_rate = 16000 });
    if (!writer || !writer->write_header())
        throw std::runtime_error("cannot write " + path.string());
    for (std::uint64_t i = 0; i < samples; ++i)
        (void)writer->write_sample(static_cast<std::int16_t>(static_cast<int>(i % period) * 200 - 10000));
    if (!writer->finalize())
        throw std::runtime_error("cannot finalize " + path.string());
}

struct Inputs {
    fs::path folder;
    fs::path mic;
    fs::path sys;

    Inputs()
    {
        char name[] = "/tmp/zarn-merge-bench-XXXXXX";
        if (mkdtemp(name) == nullptr)
            throw std::runtime_error("mkdtemp");
        folder = name;
        mic = folder / "rec.mic.wav";
        sys = folder / "rec.sys.wav";
        write_tone(mic, mic_samples, 80);
        write_tone(sys, sys_samples, 37);
    }
    ~Inputs()
    {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

Inputs& inputs()
{
    static Inputs made;
    return made;
}

void BM_StereoMerge_Ours(benchmark::State& state)
{
    Inputs& in = inputs();
    for (auto _ : state) {
        auto merged = zarn::desktop::recording::merge_stereo_wav(in.mic, in.sys, in.folder / "ours.wav");
        if (!merged) {
            state.SkipWithError(merged.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(*merged);
    }
    state.counters["audio_x"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_StereoMerge_WholeProcessVsSox(benchmark::State& state)
{
    Inputs& in = inputs();
    std::string const ours_out = (in.folder / "ours.wav").string();
    std::string const sox_out = (in.folder / "sox.wav").string();
    std::vector<std::string> const ours = { ZARN_STEREO_MERGE_WORKER, in.mic.string(), in.sys.string(), ours_out };
    std::vector<std::string> const sox = { "sox", "-M", in.mic.string(), in.sys.string(), sox_out };
    try {
        (void)zarn::bench::run_measured(ours);
        (void)zarn::bench::run_measured(sox);
        if (zarn::bench::file_bytes(ours_out) != zarn::bench::file_bytes(sox_out)) {
            state.SkipWithError("our output differs from sox's");
            return;
        }
        for (auto _ : state)
            zarn::bench::compare_processes(state, ours, sox, zarn::bench::pair_count(21));
    } catch (std::exception const& error) {
        state.SkipWithError(error.what());
    }
    state.counters["audio_s"] = audio_seconds;
}

BENCHMARK(BM_StereoMerge_WholeProcessVsSox)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StereoMerge_Ours)
    ->Name("BM_StereoMerge_InProcess")
    ->MinTime(3.0)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}
