#include "edge-stt/sherpa/linear_resampler.h"

#include "edge-stt/sherpa/sherpa_onnx_library.h"

#include <fmt/format.h>

#include <algorithm>

namespace zarn::stt::sherpa {

namespace {

// The library counts samples in 32 bits. A long signal (a recording of many hours at 48 kHz)
// goes in as consecutive chunks, which give the same output as one call because the
// resampler keeps its state; the chunk size only bounds each call's temporary buffer.
constexpr size_t max_chunk_samples = size_t { 1 } << 22;

}

void LinearResamplerDeleter::operator()(SherpaOnnxLinearResampler const* resampler) const
{
    library().SherpaOnnxDestroyLinearResampler(resampler);
}

std::expected<LinearResampler, std::string> LinearResampler::create(
    int32_t input_rate_hz, int32_t output_rate_hz, float filter_cutoff_hz, int32_t num_zeros)
{
    if (auto loaded = load_sherpa_onnx(); !loaded)
        return std::unexpected(fmt::format("create linear resampler: {}", loaded.error()));
    std::unique_ptr<const SherpaOnnxLinearResampler, LinearResamplerDeleter> resampler(
        library().SherpaOnnxCreateLinearResampler(input_rate_hz, output_rate_hz, filter_cutoff_hz, num_zeros));
    if (!resampler)
        return std::unexpected(
            fmt::format("create linear resampler: sherpa-onnx refused {} Hz to {} Hz (cutoff {} Hz, {} zeros)",
                input_rate_hz, output_rate_hz, filter_cutoff_hz, num_zeros));
    return LinearResampler(std::move(resampler));
}

LinearResampler::LinearResampler(std::unique_ptr<const SherpaOnnxLinearResampler, LinearResamplerDeleter> resampler)
    : resampler_(std::move(resampler))
{
}

std::expected<std::vector<float>, std::string> LinearResampler::resample(std::span<float const> samples, InputEnd end)
{
    std::vector<float> output;
    // Runs at least once so that a flush with no new samples still drains the filter.
    do {
        const size_t chunk = std::min(samples.size(), max_chunk_samples);
        bool const is_last_chunk = chunk == samples.size();
        const int32_t flush = end == InputEnd::Last && is_last_chunk ? 1 : 0;
        std::unique_ptr<const SherpaOnnxResampleOut, decltype(&SherpaOnnxLinearResamplerResampleFree)> out(
            library().SherpaOnnxLinearResamplerResample(
                resampler_.get(), samples.data(), static_cast<int32_t>(chunk), flush),
            library().SherpaOnnxLinearResamplerResampleFree);
        if (!out)
            return std::unexpected(std::string("resample: sherpa-onnx returned no output"));
        if (out->samples != nullptr && out->n > 0)
            output.insert(output.end(), out->samples, out->samples + out->n);
        samples = samples.subspan(chunk);
    } while (!samples.empty());
    return output;
}

}
