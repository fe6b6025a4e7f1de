// The streaming speaker-cache diarization of a whole recording: the log-mel matrix is fed to the
// model chunk by chunk, each chunk with the speaker cache and the FIFO of recent embeddings as its
// context, so that a speaker keeps the same output slot across the whole file. The result is one
// row of speaker probabilities per 10 ms.
//
// Errors: the log-mel texts (log_mel.h); "model lock poisoned"; "diarization step {input}: {}",
// "diarization step run: {}", "diarization step has no `{logits|embeds}` output",
// "diarization step {logits|embeds}: {}".
//
// Threads: blocking; any thread. The model lock is taken per chunk, so calls interleave.
#pragma once

#include "edge-stt/diarize/nemotron/nemotron_diarizer.h"

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace zarn::stt {

struct SpeakerProbabilities {
    // Row-major [mel frame][slot], each in [0, 1].
    std::vector<float> values;
    std::size_t slots = 0;
};

// The logistic function, computed without overflow for large |x|.
float logistic(float x);

std::expected<SpeakerProbabilities, std::string> nemotron_diarize(
    NemotronDiarizer const& diarizer, std::span<float const> samples);

}
