/*
 * Runs speaker diarization on synthetic 16 kHz audio and compares the returned segments with the
 * schedule of tones that produced it. Each test creates its own diarizer from the shared settings,
 * and may change its clustering before the next `process` call. Segments are matched to turns by
 * position, so they must come back in time order. `create` and `process` return either a value or
 * an error, so the tests assert which one they got before reading it.
 */
#include "edge-stt/sherpa/offline_speaker_diarization.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

// Runs the diarization end to end with two stand-in models (tests/data/bindings/
// make_fixtures.py): the segmentation model marks loud frames as speech, and the embedding
// model tells amplitude-modulated tones of different pitch apart, so a recording of two
// alternating tones has two predictable "speakers".

namespace {

using namespace zarn::stt::sherpa;

constexpr int32_t rate_hz = 16000;

SpeakerDiarizationSettings settings()
{
    SpeakerDiarizationSettings settings;
    settings.segmentation.model_path = ZARN_TEST_DATA_DIR "/bindings/energy_segmentation.onnx";
    settings.embedding.model_path = ZARN_TEST_DATA_DIR "/bindings/modulation_embedding.onnx";
    settings.clustering = { .num_clusters = 2, .threshold = 0.5f, .compute_confidence = false };
    return settings;
}

struct Turn {
    double start_s;
    double end_s;
    double pitch_hz;
};

// 12 s of silence with 4 Hz amplitude-modulated tones at the given times.
std::vector<float> modulated_tones(std::vector<Turn> const& turns)
{
    // 192000 samples. The loop below does no bounds check, so each turn must end by 12 s.
    std::vector<float> samples(12 * rate_hz, 0.0f);
    for (Turn const& turn : turns) {
        // The end is exclusive: a turn from 1.0 to 3.0 s fills samples 16000 to 47999.
        for (auto i = static_cast<size_t>(turn.start_s * rate_hz); i < static_cast<size_t>(turn.end_s * rate_hz); ++i) {
            double const t = static_cast<double>(i) / rate_hz;
            // The envelope keeps the peak amplitude between 0.1 and 0.5, so a tone never fades to
            // silence inside its turn.
            samples[i] = static_cast<float>(0.5 * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 4 * t))
                * std::sin(2 * std::numbers::pi * turn.pitch_hz * t));
        }
    }
    return samples;
}

// The one-second gaps keep turns apart, and turns 0 and 2 share one pitch, 1 and 3 the other.
const std::vector<Turn> alternating { { 1.0, 3.0, 440.0 }, { 4.0, 6.0, 1500.0 }, { 7.0, 9.0, 440.0 },
    { 10.0, 11.0, 1500.0 } };

void expect_turn_times(std::vector<SpeakerSegment> const& segments)
{
    // A failed ASSERT returns only from this helper; the calling test carries on.
    ASSERT_EQ(segments.size(), alternating.size());
    for (size_t i = 0; i < segments.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(segments[i].start_s, alternating[i].start_s, 0.05);
        EXPECT_NEAR(segments[i].end_s, alternating[i].end_s, 0.05);
    }
}

TEST(SherpaOfflineSpeakerDiarization, TellsTwoSpeakersApartInTimeOrder)
{
    auto diarization = OfflineSpeakerDiarization::create(settings());
    ASSERT_TRUE(diarization.has_value()) << diarization.error();
    EXPECT_EQ(diarization->sample_rate_hz(), rate_hz);

    auto segments = diarization->process(modulated_tones(alternating));
    ASSERT_TRUE(segments.has_value()) << segments.error();
    expect_turn_times(*segments);
    // Repeated here because the helper's check does not stop this test, and s[3] must exist.
    ASSERT_EQ(segments->size(), 4u);
    auto const& s = *segments;
    // Which speaker gets which number is left open; only equal and different labels matter.
    EXPECT_NE(s[0].speaker, s[1].speaker);
    EXPECT_EQ(s[0].speaker, s[2].speaker);
    EXPECT_EQ(s[1].speaker, s[3].speaker);
    for (auto const& segment : s) {
        EXPECT_GE(segment.speaker, 0);
        EXPECT_LE(segment.speaker, 1);
    }
}

TEST(SherpaOfflineSpeakerDiarization, ClusteringCanBeChangedBetweenRuns)
{
    auto diarization = OfflineSpeakerDiarization::create(settings());
    ASSERT_TRUE(diarization.has_value()) << diarization.error();
    const std::vector<float> samples = modulated_tones(alternating);

    // With one cluster both pitches must share a label, while the four turns keep their times and
    // are not merged.
    diarization->set_clustering({ .num_clusters = 1, .threshold = 0.5f, .compute_confidence = false });
    auto one_speaker = diarization->process(samples);
    ASSERT_TRUE(one_speaker.has_value()) << one_speaker.error();
    expect_turn_times(*one_speaker);
    for (auto const& segment : *one_speaker)
        EXPECT_EQ(segment.speaker, (*one_speaker)[0].speaker);

    // The same diarizer goes back to two clusters, now with confidences, which must lie above 0
    // and at most 1.
    diarization->set_clustering({ .num_clusters = 2, .threshold = 0.5f, .compute_confidence = true });
    auto with_confidence = diarization->process(samples);
    ASSERT_TRUE(with_confidence.has_value()) << with_confidence.error();
    expect_turn_times(*with_confidence);
    for (auto const& segment : *with_confidence) {
        EXPECT_GT(segment.confidence, 0.0f);
        EXPECT_LE(segment.confidence, 1.0f);
    }
}

TEST(SherpaOfflineSpeakerDiarization, SilenceAndNoAudioGiveNoSegments)
{
    auto diarization = OfflineSpeakerDiarization::create(settings());
    ASSERT_TRUE(diarization.has_value()) << diarization.error();

    auto silence = diarization->process(std::vector<float>(3 * rate_hz, 0.0f));
    ASSERT_TRUE(silence.has_value()) << silence.error();
    EXPECT_TRUE(silence->empty());

    // Empty input is a success with no segments, not an error.
    auto nothing = diarization->process({});
    ASSERT_TRUE(nothing.has_value()) << nothing.error();
    EXPECT_TRUE(nothing->empty());
}

TEST(SherpaOfflineSpeakerDiarization, MissingModelIsAnError)
{
    auto config = settings();
    // The embedding path stays valid, so only the segmentation model can make creation fail.
    config.segmentation.model_path = "/nonexistent/segmentation.onnx";
    auto diarization = OfflineSpeakerDiarization::create(config);
    ASSERT_FALSE(diarization.has_value());
    EXPECT_TRUE(diarization.error().starts_with("create speaker diarization: ")) << diarization.error();
}

}
