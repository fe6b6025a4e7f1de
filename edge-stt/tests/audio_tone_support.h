// Measurements of a test tone, shared by the audio tests: its level and its frequency over the
// middle half of the signal, away from encoder ramps and filter edges at both ends.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace zarn::stt::test_support {

// Root mean square over the middle half.
inline double middle_rms(std::vector<float> const& samples)
{
    const std::size_t from = samples.size() / 4;
    const std::size_t to = samples.size() * 3 / 4;
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i)
        sum += static_cast<double>(samples[i]) * samples[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

// The tone's frequency from the sign changes over the middle half.
inline double middle_frequency_hz(std::vector<float> const& samples, double rate_hz)
{
    const std::size_t from = samples.size() / 4;
    const std::size_t to = samples.size() * 3 / 4;
    std::size_t crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i)
        if ((samples[i - 1] < 0.0f) != (samples[i] < 0.0f))
            ++crossings;
    return static_cast<double>(crossings) / 2.0 / (static_cast<double>(to - from) / rate_hz);
}

}
