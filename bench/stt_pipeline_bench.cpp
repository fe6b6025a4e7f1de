// The whole transcription pipeline beside the bare library calls, and the memory of a maximal
// realtime session.
//
// - `PipelineOurs` runs `run_transcription_job` on a job folder holding ten minutes of audio (a
//   16 kHz WAV of tone bursts and pauses): read, decode, voice-activity chunking, recognition, words
//   and segments, job.json at every step, job events. `PipelineBare` does the same work straight
//   through the bindings on the same file: decode, the detector fed in 512-sample windows, the same
//   greedy cut at the 300 s cap, one offline stream per chunk and its JSON result. Both use the
//   speech stand-ins of edge-stt/tests/data (the Parakeet stand-in and the energy detector), so the
//   figure is the pipeline's own cost around the library. Compare real_time: the overhead of Ours
//   over Bare should stay under 5 %. rt_factor is seconds of work per second of audio.
// - `RealtimeSessionPeak` appends 128 MiB of audio to one realtime session in eight base64 pieces
//   and commits it; `audio_copies` is the resident-memory peak during that, over 128 MiB (the
//   messages themselves exist before the measurement starts). It should stay at or below 2.
#include "common/json/json_value.h"
#include "common/text/base64.h"
#include "common/time/clock_system.h"
#include "edge-stt/audio/audio_decoder.h"
#include "edge-stt/audio/resample.h"
#include "edge-stt/pipeline/file_pipeline.h"
#include "edge-stt/realtime/pcm_wav.h"
#include "edge-stt/realtime/realtime_sessions.h"
#include "edge-stt/recognizer/loaded_speech_models.h"
#include "edge-stt/recognizer/recognizer.h"
#include "edge-stt/sherpa/voice_activity_detector.h"
#include "edge-stt/tests/speech_stand_in_models.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace zarn::stt;

fs::path const stand_ins = test::speech_test_data_dir();
constexpr double audio_seconds = 600.0;
constexpr float cap_s = 300.0f;

fs::path const& work_folder()
{
    static fs::path const folder = [] {
        std::string name = (fs::temp_directory_path() / "zarn-stt-pipeline-bench-XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(work_folder(), ignored);
        });
        return fs::path(name);
    }();
    return folder;
}

// Ten minutes at 16 kHz: 2.5 s of a gliding tone, then 0.5 s of silence, over and over.
fs::path const& audio_file()
{
    static fs::path const path = [] {
        auto const count = static_cast<std::size_t>(audio_seconds * 16000.0);
        std::string pcm;
        pcm.reserve(count * 2);
        for (std::size_t i = 0; i < count; ++i) {
            double const t = static_cast<double>(i) / 16000.0;
            bool const voiced = std::fmod(t, 3.0) < 2.5;
            double const value = voiced ? 0.3 * std::sin(2 * M_PI * (180.0 + 40.0 * std::sin(t)) * t) : 0.0;
            auto const sample = static_cast<std::int16_t>(value * 32767.0);
            pcm += static_cast<char>(sample & 0xff);
            pcm += static_cast<char>((sample >> 8) & 0xff);
        }
        fs::path const folder = work_folder() / "transcribe" / "bench";
        fs::create_directories(folder);
        std::ofstream(folder / "audio.wav", std::ios::binary) << pcm16_wav(pcm, 16000);
        return folder / "audio.wav";
    }();
    return path;
}

Recognizer const& recognizer()
{
    static Recognizer const loaded = [] {
        auto made = create_recognizer(
            test::parakeet_stand_in_files(), ComputeSettings { .language = std::nullopt, .threads = 1 });
        if (!made)
            throw std::runtime_error(made.error());
        return *made;
    }();
    return loaded;
}

sherpa::VoiceActivityDetector make_detector()
{
    auto vad = sherpa::VoiceActivityDetector::create(silero_vad_config(stand_ins / "bindings" / "energy_vad.onnx"));
    if (!vad)
        throw std::runtime_error(vad.error());
    return std::move(*vad);
}

std::string read_bytes(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void set_counters(benchmark::State& state)
{
    state.counters["audio_s"] = audio_seconds;
    state.counters["rt_factor"] = benchmark::Counter(audio_seconds * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PipelineOurs(benchmark::State& state)
{
    (void)audio_file();
    auto engine = sherpa_recognition_engine(recognizer());
    auto vad = make_detector();
    zarn::common::SystemClock clock;
    auto events = zarn::common::async::make_channel<JobEvent>();
    for (auto _ : state) {
        Job job;
        job.id = "bench";
        job.audio_file = "audio.wav";
        PipelineContext context {
            .jobs_root = work_folder() / "transcribe",
            .engine = *engine,
            .kind = RecognizerKind::ParakeetTransducer,
            .recognizer_language = "auto",
            .vad = &vad,
            .diarizers = nullptr,
            .events = events.sender,
            .clock = clock,
        };
        run_transcription_job(std::move(job), context);
        while (auto event = events.receiver.try_receive()) {
            if (auto const* failed = std::get_if<JobEvent::Failed>(&event->kind))
                throw std::runtime_error(failed->error);
            benchmark::DoNotOptimize(event);
        }
    }
    set_counters(state);
}

void BM_PipelineBare(benchmark::State& state)
{
    (void)audio_file();
    auto vad = make_detector();
    auto const* offline = recognizer().handle->offline();
    for (auto _ : state) {
        auto const bytes = read_bytes(audio_file());
        auto decoded = decode_audio(std::as_bytes(std::span(bytes.data(), bytes.size())), "audio.wav");
        if (!decoded)
            throw std::runtime_error(decoded.error());
        auto samples = resample_to_16k(std::move(decoded->samples), decoded->sample_rate_hz);
        if (!samples)
            throw std::runtime_error(samples.error());
        std::span<float const> const all(*samples);

        // Speech spans, then cut points in the middle of pauses of 0.3 s or more.
        vad.reset();
        std::vector<std::pair<std::int64_t, std::int64_t>> spans;
        auto drain = [&] {
            while (!vad.is_empty()) {
                if (auto segment = vad.front())
                    spans.emplace_back(segment->start_sample,
                        segment->start_sample + static_cast<std::int64_t>(segment->samples.size()));
                vad.pop();
            }
        };
        for (std::size_t offset = 0; offset + 512 <= all.size(); offset += 512) {
            (void)vad.accept_waveform(all.subspan(offset, 512));
            drain();
        }
        vad.flush();
        drain();
        std::vector<float> cuts;
        for (std::size_t i = 1; i < spans.size(); ++i) {
            float const end = static_cast<float>(spans[i - 1].second) / 16000.0f;
            float const start = static_cast<float>(spans[i].first) / 16000.0f;
            if (start - end >= 0.3f)
                cuts.push_back((end + start) * 0.5f);
        }
        float const duration = static_cast<float>(all.size()) / 16000.0f;
        std::vector<float> edges { 0.0f };
        while (duration > edges.back() + cap_s) {
            float boundary = edges.back() + cap_s;
            for (float const cut : cuts)
                if (cut > edges.back() && cut <= edges.back() + cap_s)
                    boundary = cut;
            edges.push_back(boundary);
        }
        edges.push_back(duration);

        for (std::size_t k = 0; k + 1 < edges.size(); ++k) {
            auto const from = static_cast<std::size_t>(edges[k] * 16000.0f);
            auto const to = std::min(all.size(), static_cast<std::size_t>(edges[k + 1] * 16000.0f));
            std::vector<float> const chunk(
                all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(to));
            auto stream = offline->create_stream();
            if (!stream)
                throw std::runtime_error(stream.error());
            (void)stream->accept_waveform(16000, chunk);
            stream->decode();
            auto result = stream->result_json();
            benchmark::DoNotOptimize(result);
        }
    }
    set_counters(state);
}

// Resident memory now and at its peak since the last reset, in bytes.
std::pair<double, double> resident_bytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    double now = 0.0;
    double peak = 0.0;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:"))
            now = std::stod(line.substr(6)) * 1024.0;
        if (line.starts_with("VmHWM:"))
            peak = std::stod(line.substr(6)) * 1024.0;
    }
    return { now, peak };
}

void BM_RealtimeSessionPeak(benchmark::State& state)
{
    constexpr std::size_t total = 128u << 20;
    constexpr std::size_t pieces = 8;
    std::string piece(total / pieces, '\0');
    for (std::size_t i = 0; i < piece.size(); ++i)
        piece[i] = static_cast<char>(i * 7);
    auto const encoded = zarn::common::text::base64_encode(piece);
    piece = {};
    std::vector<zarn::common::json::Value> appends;
    for (std::size_t i = 0; i < pieces; ++i)
        appends.push_back(zarn::common::json::Value {
            { "type", "input_audio_buffer.append" }, { "request_id", "bench" }, { "audio", encoded } });
    zarn::common::json::Value const commit { { "type", "input_audio_buffer.commit" }, { "request_id", "bench" } };
    RealtimeServices const services { .clock = std::make_shared<zarn::common::SystemClock>() };
    double copies = 0.0;
    for (auto _ : state) {
        RealtimeSessionTable table;
        // Resets the peak, so that it measures this session only.
        std::ofstream("/proc/self/clear_refs") << "5";
        auto const [before, ignored] = resident_bytes();
        for (auto const& append : appends)
            handle_realtime_message(table, work_folder() / "sessions", append, services);
        handle_realtime_message(table, work_folder() / "sessions", commit, services);
        auto const [after, peak] = resident_bytes();
        copies = (peak - before) / static_cast<double>(total);
        std::error_code removed;
        fs::remove_all(work_folder() / "sessions", removed);
    }
    state.counters["audio_copies"] = copies;
}

BENCHMARK(BM_PipelineOurs)->Name("PipelineOurs")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
BENCHMARK(BM_PipelineBare)->Name("PipelineBare")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
BENCHMARK(BM_RealtimeSessionPeak)->Name("RealtimeSessionPeak")->Unit(benchmark::kMillisecond)->Iterations(1);

}
