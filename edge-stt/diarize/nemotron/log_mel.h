// The log-mel front end of the streaming diarizer: turns a whole 16 kHz recording into 128
// log-mel values per 10 ms with the published graph "preprocessor_core.onnx". The graph does the
// spectral work; this code prepares its input (pre-emphasis, the zeros around the recording,
// 60-second blocks), checks its output and assembles the matrix.
//
// Blocking; holds the diarizer's preprocessor lock for the whole call, so two diarizations compute
// their features one after the other.
#pragma once

#include "edge-stt/diarize/nemotron/nemotron_diarizer.h"

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace zarn::stt {

// Frames the graph sees per run (60 s): its largest input is 160 * 5999 + 512 samples.
inline constexpr std::size_t LOG_MEL_BLOCK_FRAMES = 6000;

// The front end's fixed values; every count must be above zero.
struct LogMelSettings {
    // Samples between frames (10 ms); frame k is centred on sample hop * k.
    std::size_t hop_samples = 160;
    // Half the span of a frame: frame k covers samples hop * k - 256 up to hop * k + 255.
    std::size_t half_frame_samples = 256;
    float preemphasis = 0.97f;
    // Log-mel values per frame.
    std::size_t bins = 128;
    std::size_t block_frames = LOG_MEL_BLOCK_FRAMES;
};

// Returns floor(n / hop) + 1 rows of `bins` values, row-major [frame][bin]; the last row is all
// zeros. Graph contract: input "preemphasized" float [1, Lb] with Lb = hop * (F - 1) + 2 * half
// span for F frames; output "log_mel" with at least F * bins floats, of which the first F * bins
// are taken in frame order (extra values are ignored, the output's shape is not consulted).
// Errors: "preprocessor lock poisoned", "log-mel input: {}", "log-mel graph: {}",
// "log-mel graph has no `log_mel` output", "log-mel output: {}",
// "log-mel graph returned {} frames for a {}-frame window".
std::expected<std::vector<float>, std::string> compute_log_mel(
    NemotronDiarizer const& diarizer, std::span<float const> samples, LogMelSettings const& settings = {});

}
