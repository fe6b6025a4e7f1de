// The speaker cache of the streaming diarizer: when the FIFO of recent embeddings spills, the
// cache grows past its length and is compressed back to it, keeping for every speaker the frames
// that most confidently belong to it (the newest favoured) plus a few silence slots, so that a
// speaker keeps its output slot across the whole recording.
//
// Pure functions over row-major matrices; safe from any thread.
#pragma once

#include "edge-stt/diarize/nemotron/diarization_constants.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zarn::stt {

// Counts derived from the constants once per call.
struct SpeakerCacheCounts {
    std::size_t min_positive = 0;
    std::size_t strong_boost = 0;
    std::size_t weak_boost = 0;
};

SpeakerCacheCounts speaker_cache_counts(DiarizationConstants const& constants);

struct CompressedCache {
    // Rows of `hidden_size` values.
    std::vector<float> embeddings;
    // Rows of `num_speakers` values.
    std::vector<float> probabilities;
};

// The indices of `values` descending by value, equal values in input order (a stable sort whose
// only test is "greater than").
std::vector<std::size_t> top_order(std::span<float const> values);

// Compresses `rows` cache rows (embeddings `hidden` wide, probabilities `speakers` wide) to
// min(K, S·(rows + Z)) rows, speaker block by speaker block. Reads stay within the spans: rows
// beyond the embeddings are not there, and rows beyond the probabilities (a model output shorter
// than its context) count as confident for no speaker. The constants are those a load accepts
// (hidden size and speaker count above 0).
CompressedCache compress_speaker_cache(std::span<float const> embeddings, std::span<float const> probabilities,
    std::size_t rows, DiarizationConstants const& constants, SpeakerCacheCounts const& counts);

}
