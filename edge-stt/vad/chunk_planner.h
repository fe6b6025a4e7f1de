// Splits a long 16 kHz signal into chunks no longer than a recognizer's cap, cutting in the
// middle of pauses in speech where it can so that no word is cut in two. The voice activity
// detector finds the speech; every pause of at least `min_pause_s` between two stretches of
// speech is a cut point; each chunk then ends at the latest cut point that keeps it within the
// cap, or at the cap itself (a hard cut) when there is none.
//
// Ownership: the caller owns the signal and the detector; each chunk owns a copy of its samples.
//
// Threads: the detector keeps state between calls and is shared by all transcription jobs;
// `plan_chunks` and `detect_speech_spans` reset it first and must not run on two threads at once
// with the same detector (the worker runs one job at a time). The other functions are pure.
#pragma once

#include "edge-stt/vad/audio_chunk.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zarn::stt {

namespace sherpa {
class VoiceActivityDetector;
}

struct ChunkPlanLimits {
    // Samples per call into the detector: one model window (32 ms at 16 kHz). Larger calls
    // make the detector merge or lose segments.
    std::size_t window_samples = 512;
    // The shortest pause between two stretches of speech that a chunk may end in.
    float min_pause_s = 0.3f;
};

// One stretch of detected speech, in sample indices of the signal; `end` is exclusive and
// 0 <= start < end <= the signal's length.
struct SpeechSpan {
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    bool operator==(SpeechSpan const&) const = default;
};

// Runs the detector over the whole signal from a fresh state: whole windows only (a last part
// shorter than a window is not fed), the queue drained after each, then a flush. Returns the
// speech spans in time order.
std::vector<SpeechSpan> detect_speech_spans(
    std::span<float const> signal, sherpa::VoiceActivityDetector& vad, ChunkPlanLimits const& limits = {});

// Moves every finished segment from the detector's queue to `spans`, clipped to a signal of
// `signal_samples` samples; a segment that is empty after clipping is dropped.
void vad_collect_segments(
    sherpa::VoiceActivityDetector& vad, std::uint64_t signal_samples, std::vector<SpeechSpan>& spans);

// The part of a detector segment (first sample index, sample count) that lies inside a signal
// of `signal_samples` samples; nothing when no sample does.
std::optional<SpeechSpan> clip_speech_segment(
    std::int64_t start_sample, std::int64_t sample_count, std::uint64_t signal_samples);

// Whether the pause from the end of one span to the start of the next is long enough to cut
// at, and if so the cut point: the pause's middle, in seconds.
std::optional<float> vad_gap_cut_point(
    std::uint64_t previous_end, std::uint64_t next_start, ChunkPlanLimits const& limits = {});

// Where chunks end, greedily from the start: each boundary is the latest cut point (ascending,
// in seconds) at most `cap_s` after the previous boundary, else exactly `cap_s` after it; until
// the rest of the signal fits within the cap. `cap_s` must be positive.
std::vector<float> choose_chunk_boundaries(std::span<float const> cut_points_s, float duration_s, float cap_s);

// Copies samples [from, to) into a chunk (indices clamped to the signal).
AudioChunk slice_audio_chunk(std::span<float const> signal, std::uint64_t from, std::uint64_t to);

// The whole plan: detect speech, find the cut points, choose boundaries and copy out the
// chunks. `duration_s` is the signal's length / 16000; `cap_s` must be positive. The chunks
// cover the signal without gaps or overlap, the last one up to its final sample, including
// samples the detector never saw.
std::vector<AudioChunk> plan_chunks(std::span<float const> signal, float duration_s, float cap_s,
    sherpa::VoiceActivityDetector& vad, ChunkPlanLimits const& limits = {});

}
