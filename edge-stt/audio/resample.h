// Brings a mono signal to 16 kHz, the rate every speech model here works at, with sherpa-onnx's
// linear resampler (a windowed-sinc filter) run once over the whole signal.
//
// Threads: `resample_to_16k` keeps no state; any number of threads may call it at once. It is
// CPU-bound for long signals, so call it from the blocking pool.
#pragma once

#include "edge-stt/audio/speech_sample_rate.h"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace zarn::stt {

struct ResampleSettings {
    // The filter's cutoff is this fraction of the lower of the two rates, just under half of
    // it so that nothing folds back across the new Nyquist frequency.
    float cutoff_fraction = 0.495f;
    // Zero crossings of the windowed sinc on each side: the filter's length and sharpness.
    std::int32_t num_zeros = 6;
};

// A signal already at 16 kHz comes back unchanged (moved, not copied). Otherwise the result
// holds every converted sample, ceil(n × 16000 / rate) of them.
// Errors: "unsupported source sample rate: {rate}" when the resampler refuses the rate; the
// resampler's own text when converting fails.
std::expected<std::vector<float>, std::string> resample_to_16k(std::vector<float> samples,
                                                               std::uint32_t sample_rate_hz,
                                                               const ResampleSettings& settings = {});

}
