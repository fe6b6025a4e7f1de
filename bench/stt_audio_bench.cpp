// Speed of the first steps of a transcription, each beside a reference on the same audio:
//
// - Voice activity: `plan_chunks` (our whole chunking path over the real Silero v5 model) beside
//   the same detector driven directly through the sherpa-onnx bindings (reset, 512-sample
//   windows, queue drained after each, flush). Compare real_time of the Ours and Direct rows:
//   the planner should add under 5 %. The rt_factor counter is seconds of work per second of
//   audio.
// - Decoding: `decode_audio` + `resample_to_16k` beside `ffmpeg -i X -ar 16000 -ac 1 -f s16le -`
//   run as a child process on the same file (its time includes starting the process). The
//   audio_x counter is seconds of audio per second of work.
//
// The audio is made at start-up: espeak-ng speech for the detector, an ffmpeg tone with noise in
// several formats for the decoder. Needs espeak-ng, sox, ffmpeg and the Silero models that
// scripts/setup unpacks (ZARN_SILERO_VAD_DIR, or .deps/silero-vad/models under the working
// folder).
#include "common/process/run_to_completion.h"
#include "edge-stt/audio/audio_decoder.h"
#include "edge-stt/audio/resample.h"
#include "edge-stt/sherpa/voice_activity_detector.h"
#include "edge-stt/vad/chunk_planner.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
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

void run_tool(const std::string& program, std::vector<std::string> arguments)
{
    auto run = run_to_completion(SpawnOptions{.program = program, .arguments = std::move(arguments)},
                                 {.time_limit = std::chrono::milliseconds(120'000)});
    if (!run)
        throw std::runtime_error(run.error());
    if (!run->status.success())
        throw std::runtime_error(program + ": " + run->status.text() + "\n" + run->stderr_bytes);
}

std::string read_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::span<const std::byte> as_bytes(const std::string& bytes)
{
    return std::as_bytes(std::span(bytes.data(), bytes.size()));
}

// A private folder for the generated audio, removed at exit.
const fs::path& work_folder()
{
    static const fs::path folder = [] {
        std::string name = (fs::temp_directory_path() / "zarn-stt-audio-bench-XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        std::atexit([] { std::error_code ignored; fs::remove_all(work_folder(), ignored); });
        return fs::path(name);
    }();
    return folder;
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
const std::vector<float>& speech_signal()
{
    static const std::vector<float> signal = [] {
        const std::string text =
            "Good morning everyone. Let us go through the plan for this week. "
            "The first item is the release of the desktop application, which is almost ready. "
            "We still need to check the recorder on a few machines. "
            "The second item is the transcription service, which now runs on the device. "
            "Long recordings are split at pauses, so that no word is cut in two. "
            "Finally, please send your notes before Friday, and thank you all for coming.";
        const fs::path one = work_folder() / "speech_once.wav";
        const fs::path all = work_folder() / "speech.wav";
        run_tool("espeak-ng", {"-v", "en", "-w", one.string(), text});
        run_tool("sox", {"-V1", one.string(), one.string(), one.string(), one.string(), all.string()});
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
    auto vad = zarn::stt::sherpa::VoiceActivityDetector::create({
        .model_path = silero_model().string(),
        .threshold = 0.5f,
        .min_silence_duration_s = 0.1f,
        .min_speech_duration_s = 0.25f,
        .window_size = 512,
        .max_speech_duration_s = 30.0f,
        .sample_rate_hz = 16000,
        .num_threads = 1,
        .provider = {},
        .buffer_size_s = 60.0f,
        .debug = false,
    });
    if (!vad)
        throw std::runtime_error(vad.error());
    return std::move(*vad);
}

void set_vad_counters(benchmark::State& state, std::size_t samples)
{
    const double audio_s = static_cast<double>(samples) / speech_rate_hz;
    state.counters["audio_s"] = audio_s;
    // Seconds of work per second of audio.
    state.counters["rt_factor"] = benchmark::Counter(
        audio_s * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_VadOurs_body(benchmark::State& state)
{
    const auto& signal = speech_signal();
    auto vad = make_detector();
    // A 30 s cap, as for the models with the shorter input limit.
    const auto duration_s = static_cast<float>(static_cast<double>(signal.size()) / speech_rate_hz);
    for (auto _ : state) {
        auto chunks = zarn::stt::plan_chunks(signal, duration_s, 30.0f, vad);
        benchmark::DoNotOptimize(chunks.data());
    }
    set_vad_counters(state, signal.size());
}

void BM_VadDirect_body(benchmark::State& state)
{
    const auto& signal = speech_signal();
    auto vad = make_detector();
    const std::span<const float> all(signal);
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
    const char* name;
    std::vector<std::string> codec_arguments;
};

const EncodedFile encoded_files[] = {
    {"wav_s16_44k_stereo.wav", {"-c:a", "pcm_s16le"}},
    {"mp3_44k_stereo.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}},
    {"flac_44k_stereo.flac", {"-c:a", "flac"}},
    {"aac_44k_stereo.m4a", {"-c:a", "aac", "-b:a", "128k"}},
    {"vorbis_44k_stereo.ogg", {"-c:a", "libvorbis"}},
    {"wav_s16_16k_mono.wav", {"-c:a", "pcm_s16le", "-ar", "16000", "-ac", "1"}},
};
constexpr double encoded_seconds = 120.0;

// Two minutes of a tone under noise, encoded once per format.
const fs::path& encoded_file(std::size_t index)
{
    static std::map<std::size_t, fs::path> made;
    auto found = made.find(index);
    if (found != made.end())
        return found->second;
    const EncodedFile& file = encoded_files[index];
    const fs::path path = work_folder() / file.name;
    std::vector<std::string> arguments = {
        "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
        "-f", "lavfi", "-i",
        "aevalsrc=0.4*sin(2*PI*440*t)+0.05*random(0)|0.4*sin(2*PI*660*t)+0.05*random(1):s=44100:d=" +
            std::to_string(encoded_seconds)};
    arguments.insert(arguments.end(), file.codec_arguments.begin(), file.codec_arguments.end());
    arguments.push_back(path.string());
    run_tool("ffmpeg", arguments);
    return made.emplace(index, path).first->second;
}

void set_decode_counters(benchmark::State& state, std::size_t file_bytes)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(file_bytes) * state.iterations());
    // Seconds of audio per second of work.
    state.counters["audio_x"] = benchmark::Counter(
        encoded_seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DecodeOurs_body(benchmark::State& state)
{
    const auto index = static_cast<std::size_t>(state.range(0));
    const std::string bytes = read_bytes(encoded_file(index));
    state.SetLabel(encoded_files[index].name);
    for (auto _ : state) {
        auto decoded = zarn::stt::decode_audio(as_bytes(bytes), encoded_files[index].name);
        if (!decoded) {
            state.SkipWithError(decoded.error().c_str());
            return;
        }
        auto resampled = zarn::stt::resample_to_16k(std::move(decoded->samples), decoded->sample_rate_hz);
        if (!resampled) {
            state.SkipWithError(resampled.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(resampled->data());
    }
    set_decode_counters(state, bytes.size());
}

void BM_DecodeFfmpegCli_body(benchmark::State& state)
{
    const auto index = static_cast<std::size_t>(state.range(0));
    const fs::path path = encoded_file(index);
    state.SetLabel(encoded_files[index].name);
    const SpawnOptions options{
        .program = "ffmpeg",
        .arguments = {"-nostdin", "-hide_banner", "-loglevel", "error", "-i", path.string(), "-ar",
                      "16000", "-ac", "1", "-f", "s16le", "-"},
    };
    for (auto _ : state) {
        auto run = run_to_completion(options, {.time_limit = std::chrono::milliseconds(120'000),
                                               .stdout_limit_bytes = 64 * 1024 * 1024,
                                               .stderr_limit_bytes = 64 * 1024});
        if (!run || !run->status.success() || run->stdout_truncated) {
            state.SkipWithError(run ? run->stderr_bytes.c_str() : run.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(run->stdout_bytes.data());
    }
    set_decode_counters(state, fs::file_size(path));
}

// The set-up throws when a tool or model is missing; that skips the benchmark with the reason.
template <void (*Body)(benchmark::State&)>
void guarded(benchmark::State& state)
{
    try {
        Body(state);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

BENCHMARK(guarded<BM_VadOurs_body>)
    ->Name("Vad/Ours")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK(guarded<BM_VadDirect_body>)
    ->Name("Vad/Direct")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK(guarded<BM_DecodeOurs_body>)
    ->Name("Decode/Ours")
    ->DenseRange(0, std::size(encoded_files) - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(guarded<BM_DecodeFfmpegCli_body>)
    ->Name("Decode/FfmpegCli")
    ->DenseRange(0, std::size(encoded_files) - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}
