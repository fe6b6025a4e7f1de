#include "edge-stt/audio/resample.h"

#include "edge-stt/sherpa/linear_resampler.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace zarn::stt {

std::expected<std::vector<float>, std::string> resample_to_16k(std::vector<float> samples,
                                                               std::uint32_t sample_rate_hz,
                                                               const ResampleSettings& settings)
{
    if (sample_rate_hz == speech_sample_rate_hz)
        return samples;
    // The library takes rates as signed 32-bit values; a larger rate is one it cannot take.
    if (sample_rate_hz > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
        return std::unexpected(fmt::format("unsupported source sample rate: {}", sample_rate_hz));
    const float cutoff_hz =
        static_cast<float>(std::min(sample_rate_hz, speech_sample_rate_hz)) * settings.cutoff_fraction;
    auto resampler = sherpa::LinearResampler::create(static_cast<std::int32_t>(sample_rate_hz),
                                                     static_cast<std::int32_t>(speech_sample_rate_hz),
                                                     cutoff_hz, settings.num_zeros);
    if (!resampler)
        return std::unexpected(fmt::format("unsupported source sample rate: {}", sample_rate_hz));
    return resampler->resample(samples, sherpa::InputEnd::Last);
}

}
