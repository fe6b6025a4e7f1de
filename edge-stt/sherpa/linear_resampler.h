// Sample-rate conversion with sherpa-onnx's linear resampler (a windowed-sinc filter), which
// keeps its state between calls so a signal can be converted chunk by chunk.
//
// With the last chunk passed as `InputEnd::Last`, the total output length is
// ceil(input length × output rate / input rate).
//
// Ownership: `LinearResampler` is a move-only owner of the library's resampler; a moved-from
// object may only be destroyed or assigned to.
//
// Threads: it keeps state between calls and has no lock: one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct SherpaOnnxLinearResampler;

namespace zarn::stt::sherpa {

// Whether more input follows: the last chunk flushes the filter so that every sample comes out.
enum class InputEnd { More, Last };

struct LinearResamplerDeleter {
    void operator()(SherpaOnnxLinearResampler const* resampler) const;
};

class LinearResampler {
public:
    // filter_cutoff_hz 0 gives 0.99 × half the lower rate; num_zeros 0 gives 6. Fails when a
    // rate is not positive or num_zeros is negative, and when sherpa-onnx cannot be loaded
    // ("create linear resampler: load sherpa-onnx: …").
    static std::expected<LinearResampler, std::string> create(
        int32_t input_rate_hz, int32_t output_rate_hz, float filter_cutoff_hz, int32_t num_zeros);

    LinearResampler(LinearResampler&&) noexcept = default;
    LinearResampler& operator=(LinearResampler&&) noexcept = default;
    LinearResampler(LinearResampler const&) = delete;
    LinearResampler& operator=(LinearResampler const&) = delete;

    // Converts the next chunk of the signal and returns the samples it completes.
    std::expected<std::vector<float>, std::string> resample(std::span<float const> samples, InputEnd end);

private:
    explicit LinearResampler(std::unique_ptr<const SherpaOnnxLinearResampler, LinearResamplerDeleter> resampler);

    std::unique_ptr<const SherpaOnnxLinearResampler, LinearResamplerDeleter> resampler_;
};

}
