/*
 * Converts mono samples to 16 kHz, either a whole signal in one call or piece by piece through an
 * object that holds the filter between calls. Both ways build the filter with the same helper, so
 * equal rates and settings give equal filters, and both do without one when the signal is already
 * at 16 kHz.
 */
#include "edge-stt/audio/resample.h"

#include "edge-stt/sherpa/linear_resampler.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace zarn::stt {

namespace {

std::expected<sherpa::LinearResampler, std::string> make_linear_resampler(
    std::uint32_t sample_rate_hz, ResampleSettings const& settings)
{
    // The library takes rates as signed 32-bit values; a larger rate is one it cannot take.
    if (sample_rate_hz > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
        return std::unexpected(fmt::format("unsupported source sample rate: {}", sample_rate_hz));
    // The lower rate sets the limit in both directions: with the default fraction, 48000 Hz input
    // gives 16000 × 0.495 = 7920 Hz and 8000 Hz input gives 3960 Hz.
    float const cutoff_hz
        = static_cast<float>(std::min(sample_rate_hz, speech_sample_rate_hz)) * settings.cutoff_fraction;
    auto resampler = sherpa::LinearResampler::create(static_cast<std::int32_t>(sample_rate_hz),
        static_cast<std::int32_t>(speech_sample_rate_hz), cutoff_hz, settings.num_zeros);
    if (!resampler)
        return std::unexpected(fmt::format("unsupported source sample rate: {}", sample_rate_hz));
    return std::move(*resampler);
}

}

std::expected<std::vector<float>, std::string> resample_to_16k(
    std::vector<float> samples, std::uint32_t sample_rate_hz, ResampleSettings const& settings)
{
    if (sample_rate_hz == speech_sample_rate_hz)
        return samples;
    auto resampler = make_linear_resampler(sample_rate_hz, settings);
    if (!resampler)
        return std::unexpected(std::move(resampler.error()));
    // The whole signal is a single piece, so it is also the last one, and the filter hands out its
    // tail at once.
    return resampler->resample(samples, sherpa::InputEnd::Last);
}

std::expected<SpeechRateResampler, std::string> SpeechRateResampler::create(
    std::uint32_t sample_rate_hz, ResampleSettings const& settings)
{
    if (sample_rate_hz == speech_sample_rate_hz)
        return SpeechRateResampler(std::nullopt);
    auto resampler = make_linear_resampler(sample_rate_hz, settings);
    if (!resampler)
        return std::unexpected(std::move(resampler.error()));
    return SpeechRateResampler(std::move(*resampler));
}

SpeechRateResampler::SpeechRateResampler(std::optional<sherpa::LinearResampler> resampler)
    : resampler_(std::move(resampler))
{
}

std::expected<void, std::string> SpeechRateResampler::push(
    std::span<float const> samples, sherpa::InputEnd end, std::vector<float>& out)
{
    // Nothing is held back without a filter, so `end` makes no difference here.
    if (!resampler_) {
        out.insert(out.end(), samples.begin(), samples.end());
        return {};
    }
    auto converted = resampler_->resample(samples, end);
    // On failure `out` keeps what earlier pieces appended and gains nothing from this one.
    if (!converted)
        return std::unexpected(std::move(converted.error()));
    out.insert(out.end(), converted->begin(), converted->end());
    return {};
}

}
