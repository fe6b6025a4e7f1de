#include "edge-stt/vad/chunk_planner.h"

#include "edge-stt/audio/speech_sample_rate.h"
#include "edge-stt/sherpa/voice_activity_detector.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

namespace zarn::stt {

namespace {

constexpr float rate_hz = static_cast<float>(speech_sample_rate_hz);

// Float seconds to a sample index by truncation: negative or not-a-number gives 0, a value
// beyond the range gives the largest index.
std::uint64_t truncate_to_index(float value)
{
    if (!(value > 0.0f))
        return 0;
    // 2^64 as a float; anything at or above it does not fit.
    if (value >= 18446744073709551616.0f)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

float to_seconds(std::uint64_t sample_index)
{
    return static_cast<float>(sample_index) / rate_hz;
}

}

std::optional<SpeechSpan> clip_speech_segment(
    std::int64_t start_sample, std::int64_t sample_count, std::uint64_t signal_samples)
{
    if (sample_count <= 0)
        return std::nullopt;
    // A segment that starts before the signal keeps its end: clipping drops the part outside,
    // it does not move the rest.
    const std::int64_t end_sample = start_sample > std::numeric_limits<std::int64_t>::max() - sample_count
        ? std::numeric_limits<std::int64_t>::max()
        : start_sample + sample_count;
    if (end_sample <= 0)
        return std::nullopt;
    const std::uint64_t start = start_sample < 0 ? 0 : static_cast<std::uint64_t>(start_sample);
    const std::uint64_t end = std::min(static_cast<std::uint64_t>(end_sample), signal_samples);
    if (start >= end)
        return std::nullopt;
    return SpeechSpan { .start = start, .end = end };
}

void vad_collect_segments(
    sherpa::VoiceActivityDetector& vad, std::uint64_t signal_samples, std::vector<SpeechSpan>& spans)
{
    while (!vad.is_empty()) {
        if (auto const segment = vad.front()) {
            if (auto const span = clip_speech_segment(
                    segment->start_sample, static_cast<std::int64_t>(segment->samples.size()), signal_samples))
                spans.push_back(*span);
        }
        vad.pop();
    }
}

std::vector<SpeechSpan> detect_speech_spans(
    std::span<float const> signal, sherpa::VoiceActivityDetector& vad, ChunkPlanLimits const& limits)
{
    // Nothing of an earlier job may remain: segments, buffered audio and the sample count.
    vad.reset();
    std::vector<SpeechSpan> spans;
    const std::size_t window = limits.window_samples;
    assert(window > 0 && "a chunk plan needs a detector window of at least one sample");
    for (std::size_t offset = 0; offset + window <= signal.size(); offset += window) {
        // A window is far below the library's 32-bit sample limit, the only refusal.
        [[maybe_unused]] auto const accepted = vad.accept_waveform(signal.subspan(offset, window));
        assert(accepted && "a single detector window was refused");
        vad_collect_segments(vad, signal.size(), spans);
    }
    vad.flush();
    vad_collect_segments(vad, signal.size(), spans);
    return spans;
}

std::optional<float> vad_gap_cut_point(
    std::uint64_t previous_end, std::uint64_t next_start, ChunkPlanLimits const& limits)
{
    // Compared in samples: in float seconds a pause of exactly the minimum would pass or fail
    // depending on where in the file it lies.
    auto const min_pause_samples
        = static_cast<std::uint64_t>(std::llround(static_cast<double>(limits.min_pause_s) * rate_hz));
    if (next_start < previous_end || next_start - previous_end < min_pause_samples)
        return std::nullopt;
    return (to_seconds(previous_end) + to_seconds(next_start)) * 0.5f;
}

std::vector<float> choose_chunk_boundaries(std::span<float const> cut_points_s, float duration_s, float cap_s)
{
    assert(cap_s > 0.0f && "a chunk cap must be positive or the plan never ends");
    std::vector<float> boundaries;
    float start = 0.0f;
    float limit = cap_s;
    while (duration_s > limit) {
        float boundary = limit;
        for (float const cut : cut_points_s) {
            if (cut <= start)
                continue;
            if (cut > limit)
                break;
            boundary = cut;
        }
        boundaries.push_back(boundary);
        start = boundary;
        limit = boundary + cap_s;
    }
    return boundaries;
}

AudioChunk slice_audio_chunk(std::span<float const> signal, std::uint64_t from, std::uint64_t to)
{
    const std::uint64_t end = std::min<std::uint64_t>(to, signal.size());
    const std::uint64_t begin = std::min(from, end);
    AudioChunk chunk;
    chunk.samples.assign(
        signal.begin() + static_cast<std::ptrdiff_t>(begin), signal.begin() + static_cast<std::ptrdiff_t>(end));
    chunk.start_s = to_seconds(from);
    chunk.end_s = to_seconds(to);
    return chunk;
}

std::vector<AudioChunk> plan_chunks(std::span<float const> signal, float duration_s, float cap_s,
    sherpa::VoiceActivityDetector& vad, ChunkPlanLimits const& limits)
{
    const std::vector<SpeechSpan> spans = detect_speech_spans(signal, vad, limits);
    std::vector<float> cut_points;
    for (std::size_t i = 1; i < spans.size(); ++i)
        if (auto const cut = vad_gap_cut_point(spans[i - 1].end, spans[i].start, limits))
            cut_points.push_back(*cut);

    const std::vector<float> boundaries = choose_chunk_boundaries(cut_points, duration_s, cap_s);
    std::vector<AudioChunk> chunks;
    chunks.reserve(boundaries.size() + 1);
    std::uint64_t from = 0;
    for (float const boundary : boundaries) {
        const std::uint64_t to = std::min<std::uint64_t>(signal.size(), truncate_to_index(rate_hz * boundary));
        chunks.push_back(slice_audio_chunk(signal, from, to));
        from = to;
    }
    // The last chunk runs to the last sample: duration × 16000 can come out a sample short
    // in float, which would drop the end of the file.
    chunks.push_back(slice_audio_chunk(signal, from, signal.size()));
    return chunks;
}

}
