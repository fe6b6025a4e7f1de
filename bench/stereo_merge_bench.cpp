// Speed of the stereo merge that finishes every recording, beside `sox -M` on the same two files.
//
// Two mono 16 kHz capture files of 10 minutes each (the system-audio one 10 % shorter, so the
// padding path runs too) are made at start-up with the recording WAV writer. Each row merges them
// into a stereo file in the same temporary folder: `Ours` with merge_stereo_wav, `Sox` with
// `sox -M mic.wav sys.wav out.wav` as a child process (its time includes starting the process;
// sox pads the shorter input the same way). The audio_x counter is seconds of audio per second of
// work; compare the two rows' real_time. Needs sox.
#include "common/process/run_to_completion.h"
#include "desktop/recording/stereo_merge.h"
#include "desktop/recording/wav_file.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zarn::common::process::run_to_completion;
using zarn::common::process::SpawnOptions;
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

void BM_StereoMerge_Sox(benchmark::State& state)
{
    Inputs& in = inputs();
    for (auto _ : state) {
        auto run = run_to_completion(
            SpawnOptions { .program = "sox", .arguments = { "-M", in.mic.string(), in.sys.string(), (in.folder / "sox.wav").string() } },
            { .time_limit = std::chrono::milliseconds(120'000) });
        if (!run || !run->status.success()) {
            state.SkipWithError(run ? run->stderr_bytes.c_str() : run.error().c_str());
            return;
        }
    }
    state.counters["audio_x"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_StereoMerge_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StereoMerge_Sox)->Unit(benchmark::kMillisecond)->UseRealTime();

}
