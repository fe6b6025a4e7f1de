// Speed of the first steps of a transcription, each beside a reference on the same audio:
//
// - Voice activity: `plan_chunks` (our whole chunking path over the real Silero v5 model) beside
//   the same detector driven directly through the sherpa-onnx bindings (reset, 512-sample
//   windows, queue drained after each, flush). Compare real_time of the Ours and Direct rows:
//   the planner should add under 5 %. The rt_factor counter is seconds of work per second of
//   audio.
// - Decoding, whole process against whole process: `stt_decode_worker IN OUT` (our decoder and
//   16 kHz resampler, writing raw 32-bit floats) beside `ffmpeg -i IN -ar 16000 -ac 1 -f f32le OUT`
//   on the same long file (20 minutes, so neither side's start-up matters), run alternately; the
//   counters are the medians of each side's CPU time, wall time and peak memory over the pairs, and
//   their ratios (speed_x = ffmpeg's CPU / ours). Before timing, both outputs are checked to be the
//   same signal: the same length within 1 ms and a correlation of at least 0.999 (the two
//   resamplers' filters and the mix's gain differ, so the samples are not bit-equal).
//   ours_peak_over_output is our peak memory over the size of the 16 kHz output.
//
// The audio is made at start-up: espeak-ng speech for the detector, an ffmpeg tone with noise for
// the decoder. Needs espeak-ng, sox, ffmpeg and the Silero models that scripts/setup unpacks
// (ZARN_SILERO_VAD_DIR, or .deps/silero-vad/models under the working folder).
// ZARN_BENCH_PAIRS sets the number of decode pairs (default 5).
#include "common/process/run_to_completion.h"
#include "edge-stt/audio/audio_decoder.h"
#include "edge-stt/audio/resample.h"
#include "edge-stt/recognizer/loaded_speech_models.h"
#include "edge-stt/sherpa/voice_activity_detector.h"
#include "edge-stt/vad/chunk_planner.h"
#include "whole_process.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zarn::common::process::run_to_completion;
using zarn::common::process::SpawnOptions;

constexpr double speech_rate_hz = 16000.0;

void run_tool(std::string const& program, std::vector<std::string> arguments)
{
    auto run = run_to_completion(SpawnOptions { .program = program, .arguments = std::move(arguments) },
        { .time_limit = std::chrono::milliseconds(120'000) });
    if (!run)
        throw std::runtime_error(run.error());
    if (!run->status.success())
        throw std::runtime_error(program + ": " + run->status.text() + "\n" + run->stderr_bytes);
}

std::string read_bytes(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::span<const std::byte> as_bytes(std::string const& bytes)
{
    return std::as_bytes(std::span(bytes.data(), bytes.size()));
}

// A private folder for the generated audio (a few hundred MiB), removed at exit by the owner's
// destructor, which runs while the path is still there to remove.
class WorkFolder {
public:
    WorkFolder()
    {
        std::string name = (fs::temp_directory_path() / "zarn-stt-audio-bench-XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = name;
    }
    ~WorkFolder()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    WorkFolder(WorkFolder const&) = delete;
    WorkFolder& operator=(WorkFolder const&) = delete;

    fs::path const& path() const { return path_; }

private:
    fs::path path_;
};

fs::path const& work_folder()
{
    static const WorkFolder folder;
    return folder.path();
}

fs::path silero_model()
{
#ifdef ZARN_SILERO_VAD_DIR
    const fs::path folder = ZARN_SILERO_VAD_DIR;
#else
    const fs::path folder = fs::current_path() / ".deps/silero-vad/models";
#endif
    return folder / "silero_vad_v5.onnx";
}

// About two minutes of speech with the pauses between sentences that espeak-ng makes, at 16 kHz.
std::vector<float> const& speech_signal()
{
    static const std::vector<float> signal = [] {
        const std::string text = "Good morning everyone. Let us go through the plan for this week. "
                                 "The first item is the release of the desktop application, which is almost ready. "
                                 "We still need to check the recorder on a few machines. "
                                 "The second item is the transcription service, which now runs on the device. "
                                 "Long recordings are split at pauses, so that no word is cut in two. "
                                 "Finally, please send your notes before Friday, and thank you all for coming.";
        const fs::path one = work_folder() / "speech_once.wav";
        const fs::path all = work_folder() / "speech.wav";
        run_tool("espeak-ng", { "-v", "en", "-w", one.string(), text });
        run_tool("sox", { "-V1", one.string(), one.string(), one.string(), one.string(), all.string() });
        const std::string bytes = read_bytes(all);
        auto decoded = zarn::stt::decode_audio(as_bytes(bytes), "speech.wav");
        if (!decoded)
            throw std::runtime_error(decoded.error());
        auto resampled = zarn::stt::resample_to_16k(std::move(decoded->samples), decoded->sample_rate_hz);
        if (!resampled)
            throw std::runtime_error(resampled.error());
        return std::move(*resampled);
    }();
    return signal;
}

zarn::stt::sherpa::VoiceActivityDetector make_detector()
{
    auto vad = zarn::stt::sherpa::VoiceActivityDetector::create(zarn::stt::silero_vad_config(silero_model()));
    if (!vad)
        throw std::runtime_error(vad.error());
    return std::move(*vad);
}

void set_vad_counters(benchmark::State& state, std::size_t samples)
{
    double const audio_s = static_cast<double>(samples) / speech_rate_hz;
    state.counters["audio_s"] = audio_s;
    // Seconds of work per second of audio.
    state.counters["rt_factor"] = benchmark::Counter(
        audio_s * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_VadOurs_body(benchmark::State& state)
{
    auto const& signal = speech_signal();
    auto vad = make_detector();
    // A 30 s cap, as for the models with the shorter input limit.
    auto const duration_s = static_cast<float>(static_cast<double>(signal.size()) / speech_rate_hz);
    for (auto _ : state) {
        auto chunks = zarn::stt::plan_chunks(signal, duration_s, 30.0f, vad);
        benchmark::DoNotOptimize(chunks.data());
    }
    set_vad_counters(state, signal.size());
}

void BM_VadDirect_body(benchmark::State& state)
{
    auto const& signal = speech_signal();
    auto vad = make_detector();
    const std::span<float const> all(signal);
    for (auto _ : state) {
        vad.reset();
        std::size_t segments = 0;
        for (std::size_t offset = 0; offset + 512 <= all.size(); offset += 512) {
            (void)vad.accept_waveform(all.subspan(offset, 512));
            while (!vad.is_empty()) {
                auto segment = vad.front();
                benchmark::DoNotOptimize(segment);
                ++segments;
                vad.pop();
            }
        }
        vad.flush();
        while (!vad.is_empty()) {
            auto segment = vad.front();
            benchmark::DoNotOptimize(segment);
            ++segments;
            vad.pop();
        }
        benchmark::DoNotOptimize(segments);
    }
    set_vad_counters(state, signal.size());
}

struct EncodedFile {
    char const* name;
    std::vector<std::string> codec_arguments;
};

// Twenty minutes each: the recordings worth timing are long, and the peer's start-up (about a
// tenth of a second) then weighs nothing.
const EncodedFile encoded_files[] = {
    { "wav_s16_44k_stereo.wav", { "-c:a", "pcm_s16le" } },
    { "mp3_44k_stereo.mp3", { "-c:a", "libmp3lame", "-b:a", "128k" } },
};
constexpr double encoded_seconds = 1200.0;

// A tone under noise, encoded once per format.
fs::path const& encoded_file(std::size_t index)
{
    static std::map<std::size_t, fs::path> made;
    auto found = made.find(index);
    if (found != made.end())
        return found->second;
    EncodedFile const& file = encoded_files[index];
    const fs::path path = work_folder() / file.name;
    std::vector<std::string> arguments = { "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
        "aevalsrc=0.4*sin(2*PI*440*t)+0.05*random(0)|0.4*sin(2*PI*660*t)+0.05*random(1):s=44100:d="
            + std::to_string(encoded_seconds) };
    arguments.insert(arguments.end(), file.codec_arguments.begin(), file.codec_arguments.end());
    arguments.push_back(path.string());
    run_tool("ffmpeg", arguments);
    return made.emplace(index, path).first->second;
}

std::vector<float> read_floats(fs::path const& path)
{
    const std::string bytes = read_bytes(path);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

// Both sides wrote the same signal: lengths within 1 ms at 16 kHz, and the samples' correlation
// (gain aside: ffmpeg's -ac 1 mixes stereo as (L + R) / sqrt(2), ours as (L + R) / 2) at least
// 0.999, which leaves the difference below -27 dB of the signal.
void check_same_signal(fs::path const& ours_path, fs::path const& peer_path)
{
    const std::vector<float> ours = read_floats(ours_path);
    const std::vector<float> peer = read_floats(peer_path);
    auto const longer = std::max(ours.size(), peer.size());
    auto const shorter = std::min(ours.size(), peer.size());
    if (shorter == 0 || longer - shorter > 16)
        throw std::runtime_error("outputs differ in length: ours " + std::to_string(ours.size()) + " samples, ffmpeg "
            + std::to_string(peer.size()));
    double ours_energy = 0;
    double peer_energy = 0;
    double product = 0;
    for (std::size_t i = 0; i < shorter; ++i) {
        ours_energy += static_cast<double>(ours[i]) * ours[i];
        peer_energy += static_cast<double>(peer[i]) * peer[i];
        product += static_cast<double>(ours[i]) * peer[i];
    }
    double const correlation = product / std::sqrt(ours_energy * peer_energy);
    if (!(correlation >= 0.999))
        throw std::runtime_error("outputs are different signals (correlation " + std::to_string(correlation) + ")");
}

void BM_DecodeWholeProcess_body(benchmark::State& state)
{
    auto const index = static_cast<std::size_t>(state.range(0));
    const fs::path input = encoded_file(index);
    state.SetLabel(encoded_files[index].name);
    const fs::path ours_out = work_folder() / "ours.f32";
    const fs::path peer_out = work_folder() / "ffmpeg.f32";
    const std::vector<std::string> ours = { ZARN_STT_DECODE_WORKER, input.string(), ours_out.string() };
    const std::vector<std::string> peer = { "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i",
        input.string(), "-ar", "16000", "-ac", "1", "-f", "f32le", peer_out.string() };
    (void)zarn::bench::run_measured(ours);
    (void)zarn::bench::run_measured(peer);
    check_same_signal(ours_out, peer_out);
    for (auto _ : state)
        zarn::bench::compare_processes(state, ours, peer, zarn::bench::pair_count(5));
    double const output_mib = static_cast<double>(fs::file_size(ours_out)) / (1024.0 * 1024.0);
    state.counters["output_mib"] = output_mib;
    state.counters["ours_peak_over_output"] = state.counters["ours_peak_mib"].value / output_mib;
    state.counters["audio_s"] = encoded_seconds;
}

// The set-up throws when a tool or model is missing; that skips the benchmark with the reason.
template <void (*Body)(benchmark::State&)>
void guarded(benchmark::State& state)
{
    try {
        Body(state);
    } catch (std::exception const& error) {
        state.SkipWithError(error.what());
    }
}

BENCHMARK(guarded<BM_VadOurs_body>)->Name("Vad/Ours")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(guarded<BM_VadDirect_body>)->Name("Vad/Direct")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(guarded<BM_DecodeWholeProcess_body>)
    ->Name("Decode/WholeProcessVsFfmpeg")
    ->DenseRange(0, std::size(encoded_files) - 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}
