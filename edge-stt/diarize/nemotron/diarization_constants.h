// The configuration of the streaming speaker-cache diarizer, read from the "constants.npz" file
// of the "nemotron-diarization" model folder: a ZIP archive of NumPy arrays, as NumPy's
// uncompressed archive writer produces it. It is read once, when the models are loaded.
//
// Blocking (reads a small file); plain values otherwise; safe from any thread.
#pragma once

#include "edge-stt/diarize/nemotron/npy_array.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::stt {

inline constexpr std::string_view diarization_constants_file_name = "constants.npz";

struct DiarizationConstants {
    std::uint64_t hidden_size = 0;                              // embedding width H
    std::uint64_t num_speakers = 0;                             // speaker slots S
    std::uint64_t subsampling_factor = 0;                       // mel frames per diarization frame U
    std::uint64_t chunk_length = 0;                             // diarization frames per chunk L
    std::uint64_t chunk_right_context = 0;                      // right-context frames per chunk
    std::uint64_t fifo_length = 0;                              // FIFO capacity before it spills into the cache
    std::uint64_t speaker_cache_update_period = 0;              // least frames moved from the FIFO to the cache
    std::uint64_t speaker_cache_length = 0;                     // cache rows K after a compression
    std::uint64_t speaker_cache_silence_frames_per_speaker = 0; // silence slots per speaker Z
    double prediction_score_threshold = 0.0;                    // lower clamp of the cache-score probabilities
    double latest_frames_score_boost = 0.0;                     // score bonus of the newest frames
    double strong_boost_rate = 0.0;                             // share of each speaker's frames boosted by 2 ln 2
    double weak_boost_rate = 0.0;                               // share boosted by ln 2
    double min_positive_scores_rate = 0.0;                      // share that turns on disabling weak frames
    std::vector<float> silence_embeds {};                       // exactly hidden_size values

    friend bool operator==(DiarizationConstants const&, DiarizationConstants const&) = default;
};

// Every entry of an npz archive, by key (the entry name without a trailing ".npy"; a later entry
// with the same key wins). Entries must be stored without compression and unencrypted, and match
// their CRC-32. Errors (without the file prefix that read_diarization_constants adds):
// "not an npz archive: {}", "npz entry {index}: {}" (encrypted, compressed or bad local header),
// "npz entry {key}: {}" (read failure, "Invalid checksum"), "{key}: {parse_npy error}".
std::expected<std::map<std::string, NpyArray, std::less<>>, std::string> parse_npz(std::string_view archive_bytes);

// Reads "constants.npz" of `model_folder`, takes the fourteen numeric constants and the silence
// embedding, and validates them. Errors: "read {path}: {system error}"; every other text is
// prefixed with the file's path and ": " (see parse_npz, and "`{key}` missing",
// "`{key}` is not a non-negative integer scalar", "`{key}` is not a float scalar",
// "`silence_embeds` is not float32", and the texts of validate_diarization_constants).
std::expected<DiarizationConstants, std::string> read_diarization_constants(std::filesystem::path const& model_folder);

// In this order: "silence_embeds has {} values for hidden_size {}"; "a size constant is zero"
// (hidden_size, num_speakers, subsampling_factor, chunk_length or speaker_cache_length);
// "speaker cache smaller than its silence frames" (cache rows per speaker below the silence slots).
std::expected<void, std::string> validate_diarization_constants(DiarizationConstants const& constants);

}
