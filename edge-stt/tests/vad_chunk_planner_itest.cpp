#include "edge-stt/vad/chunk_planner.h"

#include "common/process/run_to_completion.h"
#include "edge-stt/audio/audio_decoder.h"
#include "edge-stt/audio/resample.h"
#include "edge-stt/recognizer/loaded_speech_models.h"
#include "edge-stt/sherpa/voice_activity_detector.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

// The real Silero model on real (synthetic) speech: espeak-ng speaks three phrases, sox joins
// them with 1.5 s of silence between. Where the speech really is comes from the file's own
// energy envelope; the detector's spans and the planner's cuts must agree with it.

namespace {

using zarn::common::process::run_to_completion;
using zarn::common::process::SpawnOptions;
using zarn::stt::AudioChunk;
using zarn::stt::detect_speech_spans;
using zarn::stt::plan_chunks;
using zarn::stt::SpeechSpan;
using zarn::stt::sherpa::SileroVadSettings;
using zarn::stt::sherpa::VoiceActivityDetector;
using zarn::test::TempFolder;

constexpr double rate_hz = 16000.0;
// Chunk boundaries and the starts of speech must be within 100 ms of the truth. The detector
// reports the end of speech later: it waits for the speech probability to fall well under the
// threshold, and decides a whole 32 ms window at a time.
constexpr double tolerance_s = 0.1;
constexpr double end_tolerance_s = 0.15;

void run_tool(std::string const& program, std::vector<std::string> arguments)
{
    auto run = run_to_completion(SpawnOptions { .program = program, .arguments = std::move(arguments) },
        { .time_limit = std::chrono::milliseconds(30'000) });
    ASSERT_TRUE(run.has_value()) << run.error();
    ASSERT_TRUE(run->status.success()) << program << ": " << run->status.text() << "\n" << run->stderr_bytes;
}

// Three spoken phrases with 1.5 s pauses, through our own decoder and resampler as in a job.
std::vector<float> three_phrases(TempFolder const& folder)
{
    char const* phrases[] = {
        "all of our meetings are recorded in the morning",
        "every answer we need is in the log",
        "only one model runs on our own machine",
    };
    // Silence before the first phrase and after the last too, as in a recording.
    std::vector<std::string> join = { "-V1", (folder / "pause.wav").string() };
    for (int i = 0; i < 3; ++i) {
        auto const path = (folder / ("phrase" + std::to_string(i) + ".wav")).string();
        run_tool("espeak-ng", { "-v", "en", "-w", path, phrases[i] });
        join.push_back(path);
        join.push_back((folder / "pause.wav").string());
    }
    // espeak-ng writes 22050 Hz mono; the pause must match it for sox to join the files.
    run_tool("sox",
        { "-D", "-n", "-r", "22050", "-c", "1", "-b", "16", (folder / "pause.wav").string(), "trim", "0.0", "1.5" });
    join.push_back((folder / "speech.wav").string());
    run_tool("sox", join);

    const std::string bytes = zarn::test::read_file(folder / "speech.wav");
    auto decoded = zarn::stt::decode_audio(std::as_bytes(std::span(bytes.data(), bytes.size())), "speech.wav");
    EXPECT_TRUE(decoded.has_value()) << decoded.error();
    if (!decoded)
        return {};
    auto resampled = zarn::stt::resample_to_16k(std::move(decoded->samples), decoded->sample_rate_hz);
    EXPECT_TRUE(resampled.has_value()) << resampled.error();
    return resampled.value_or(std::vector<float> {});
}

struct Region {
    double start_s;
    double end_s;
};

// Speech from the energy envelope: 10 ms frames whose RMS is above 1 % of the loudest frame's,
// with gaps shorter than 0.4 s (between words) closed.
std::vector<Region> speech_regions(std::vector<float> const& signal)
{
    constexpr std::size_t frame = 160;
    std::vector<double> rms;
    for (std::size_t at = 0; at + frame <= signal.size(); at += frame) {
        double sum = 0.0;
        for (std::size_t i = at; i < at + frame; ++i)
            sum += static_cast<double>(signal[i]) * signal[i];
        rms.push_back(std::sqrt(sum / frame));
    }
    double const threshold = *std::max_element(rms.begin(), rms.end()) * 0.01;
    std::vector<Region> regions;
    for (std::size_t i = 0; i < rms.size(); ++i) {
        if (rms[i] < threshold)
            continue;
        double const start = static_cast<double>(i * frame) / rate_hz;
        double const end = static_cast<double>((i + 1) * frame) / rate_hz;
        if (!regions.empty() && start - regions.back().end_s < 0.4)
            regions.back().end_s = end;
        else
            regions.push_back({ start, end });
    }
    return regions;
}

std::string describe(std::vector<Region> const& regions, std::vector<SpeechSpan> const& spans)
{
    std::string text = "speech:";
    for (Region const& r : regions)
        text += " [" + std::to_string(r.start_s) + ", " + std::to_string(r.end_s) + "]";
    text += "\ndetected:";
    for (SpeechSpan const& s : spans)
        text += " [" + std::to_string(static_cast<double>(s.start) / rate_hz) + ", "
            + std::to_string(static_cast<double>(s.end) / rate_hz) + "]";
    return text;
}

// The production detector settings with a real Silero model.
SileroVadSettings silero_settings(std::string const& model_file)
{
    // The settings the recogniser gives the library.
    return zarn::stt::silero_vad_config(std::string(ZARN_SILERO_VAD_DIR) + "/" + model_file);
}

// Both Silero exports that the npm package ships load in sherpa-onnx 1.13.8: the older one
// (inputs h and c) and v5 (one state input).
class VadChunkPlannerWithSilero : public testing::TestWithParam<char const*> {
protected:
    TempFolder folder_ { "zarn-vad-silero" };
};

TEST_P(VadChunkPlannerWithSilero, SpansAndCutsMatchTheSpeech)
{
    const std::vector<float> signal = three_phrases(folder_);
    ASSERT_FALSE(signal.empty());
    const std::vector<Region> regions = speech_regions(signal);
    ASSERT_EQ(regions.size(), 3u) << describe(regions, {});

    auto vad = VoiceActivityDetector::create(silero_settings(GetParam()));
    ASSERT_TRUE(vad.has_value()) << vad.error();
    const std::vector<SpeechSpan> spans = detect_speech_spans(signal, *vad);
    SCOPED_TRACE(describe(regions, spans));

    // Every detected span lies in one stretch of speech; the first and last span of each
    // stretch begin and end close to it.
    for (Region const& region : regions) {
        std::vector<SpeechSpan> inside;
        for (SpeechSpan const& span : spans) {
            double const start = static_cast<double>(span.start) / rate_hz;
            double const end = static_cast<double>(span.end) / rate_hz;
            if (end > region.start_s - tolerance_s && start < region.end_s + end_tolerance_s)
                inside.push_back(span);
        }
        ASSERT_FALSE(inside.empty());
        EXPECT_NEAR(static_cast<double>(inside.front().start) / rate_hz, region.start_s, tolerance_s);
        EXPECT_NEAR(static_cast<double>(inside.back().end) / rate_hz, region.end_s, end_tolerance_s);
    }
    for (SpeechSpan const& span : spans) {
        double const start = static_cast<double>(span.start) / rate_hz;
        double const end = static_cast<double>(span.end) / rate_hz;
        bool const in_speech = std::any_of(regions.begin(), regions.end(),
            [&](Region const& r) { return start >= r.start_s - tolerance_s && end <= r.end_s + end_tolerance_s; });
        EXPECT_TRUE(in_speech) << "span [" << start << ", " << end << "] is not within speech";
    }

    // A cap that the first chunk can fill only up to the first pause, and the second only up
    // to the second: each chunk then holds one phrase, cut in the middle of the pauses.
    double const middle_1 = (regions[0].end_s + regions[1].start_s) / 2.0;
    double const middle_2 = (regions[1].end_s + regions[2].start_s) / 2.0;
    auto const cap_s = static_cast<float>(std::max(regions[1].start_s, regions[2].start_s - middle_1) + 0.2);
    auto const duration_s = static_cast<float>(static_cast<double>(signal.size()) / rate_hz);
    const std::vector<AudioChunk> chunks = plan_chunks(signal, duration_s, cap_s, *vad);
    ASSERT_EQ(chunks.size(), 3u) << "cap " << cap_s;
    EXPECT_NEAR(chunks[0].end_s, middle_1, tolerance_s);
    EXPECT_NEAR(chunks[1].end_s, middle_2, tolerance_s);
    EXPECT_EQ(chunks[2].end_s, duration_s);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_LT(chunks[i].start_s, regions[i].start_s);
        EXPECT_GT(chunks[i].end_s, regions[i].end_s);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, VadChunkPlannerWithSilero,
    testing::Values("silero_vad_legacy.onnx", "silero_vad_v5.onnx"),
    [](testing::TestParamInfo<char const*> const& info) {
        return std::string(info.param).substr(11, std::string(info.param).size() - 16);
    });

}
