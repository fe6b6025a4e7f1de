// Brings a mono signal to 16 kHz, the rate every speech model here works at, with sherpa-onnx's
// linear resampler (a windowed-sinc filter): `resample_to_16k` over a whole signal at once,
// `SpeechRateResampler` piece by piece as a signal arrives, with the same samples as the result.
//
// Threads: `resample_to_16k` keeps no state; any number of threads may call it at once. A
// `SpeechRateResampler` keeps the filter's state between pieces: one thread at a time. Both are
// CPU-bound for long signals, so call them from the blocking pool.
#pragma once

#include "edge-stt/audio/speech_sample_rate.h"
#include "edge-stt/sherpa/linear_resampler.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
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
std::expected<std::vector<float>, std::string> resample_to_16k(
    std::vector<float> samples, std::uint32_t sample_rate_hz, ResampleSettings const& settings = {});

// Converts a signal to 16 kHz in consecutive pieces. The pieces together give exactly the samples
// that resample_to_16k gives for the whole signal, whatever their sizes.
class SpeechRateResampler {
public:
    // Errors: "unsupported source sample rate: {rate}", as resample_to_16k.
    static std::expected<SpeechRateResampler, std::string> create(
        std::uint32_t sample_rate_hz, ResampleSettings const& settings = {});

    // Appends to `out` the 16 kHz samples that `samples` completes; with `InputEnd::Last` (once,
    // after the last piece, which may be empty) the rest of the signal. Errors: the resampler's.
    std::expected<void, std::string> push(
        std::span<float const> samples, sherpa::InputEnd end, std::vector<float>& out);

private:
    explicit SpeechRateResampler(std::optional<sherpa::LinearResampler> resampler);

    // Empty when the signal is at 16 kHz already: the samples pass through unchanged.
    std::optional<sherpa::LinearResampler> resampler_;
};

}
