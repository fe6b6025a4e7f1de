// RateConverter: brings a mono 16-bit stream of any rate to the recordings' 16,000 Hz, one input
// sample at a time, keeping its state from one buffer to the next for a whole stream.
//
// - input rate 16000: pass-through;
// - faster input (step = rate / 16000 > 1): box averaging: each output sample is the mean of the
//   input samples of one box, rounded half away from zero (in integers); boxes close at the input counts where
//   the running sum of `step` is reached (48 kHz: boxes of 3; 44.1 kHz: 3 or 2);
// - slower input (step <= 1): linear interpolation between the previous and the current input;
//   the first input of the stream writes nothing.
//
//     RateConverter converter(48000);
//     converter.push(sample, [&](std::int16_t out) { writer.write_sample(out); });
//     converter.push_block(samples, converted);   // a whole packet at once
//
// Header-only on purpose: it runs in the capture callbacks for every sample. Not thread-safe; the
// owner serialises pushes (the microphone sink's lock, the system-audio thread).
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace zarn::desktop::recording {

class RateConverter {
public:
    enum class Mode { PassThrough, ConvertingEmpty, ConvertingPrimed };

    explicit RateConverter(std::uint32_t input_rate)
        : mode_(input_rate == 16000 ? Mode::PassThrough : Mode::ConvertingEmpty)
        , step_(static_cast<double>(input_rate) / 16000.0)
        , box_end_(step_)
    {
    }

    Mode mode() const { return mode_; }
    double step() const { return step_; }

    // Feeds one input sample; calls write(std::int16_t) for each output sample it completes.
    template <typename Write>
    void push(std::int16_t value, Write&& write)
    {
        if (mode_ == Mode::PassThrough) {
            write(value);
            return;
        }
        const std::int64_t index = last_index_ + 1;
        last_index_ = index;
        if (step_ > 1.0) {
            box_sum_ += value;
            box_count_ += 1;
            if (static_cast<double>(index + 1) >= box_end_) {
                write(box_mean(box_sum_, box_count_));
                box_end_ += step_;
                box_sum_ = 0;
                box_count_ = 0;
            }
            return;
        }
        float const current = static_cast<float>(value);
        if (mode_ == Mode::ConvertingPrimed) {
            while (next_position_ < static_cast<double>(index)) {
                float const fraction = static_cast<float>(next_position_ - static_cast<double>(index - 1));
                float const interpolated = fraction * (current - previous_) + previous_;
                write(clamp_round(static_cast<double>(std::round(interpolated))));
                next_position_ += step_;
            }
        }
        previous_ = current;
        mode_ = Mode::ConvertingPrimed;
    }

    // Feeds a block of input samples and appends the output samples it completes to `out`: the
    // same samples as push() one at a time, without a call per sample (the capture paths convert
    // whole packets).
    void push_block(std::span<const std::int16_t> in, std::vector<std::int16_t>& out)
    {
        if (mode_ == Mode::PassThrough) {
            out.insert(out.end(), in.begin(), in.end());
            return;
        }
        if (step_ <= 1.0) {
            for (std::int16_t value : in)
                push(value, [&](std::int16_t sample) { out.push_back(sample); });
            return;
        }
        // Boxes of more than one input: n inputs cross at most n / step + 1 box ends.
        std::size_t const start = out.size();
        out.resize(start + static_cast<std::size_t>(static_cast<double>(in.size()) / step_) + 2);
        std::int16_t* at = out.data() + start;
        std::int64_t index = last_index_;
        std::int64_t sum = box_sum_;
        std::uint32_t count = box_count_;
        double end = box_end_;
        for (std::int16_t value : in) {
            ++index;
            sum += value;
            ++count;
            if (static_cast<double>(index + 1) >= end) {
                *at++ = box_mean(sum, count);
                end += step_;
                sum = 0;
                count = 0;
            }
        }
        last_index_ = index;
        box_sum_ = sum;
        box_count_ = count;
        box_end_ = end;
        out.resize(static_cast<std::size_t>(at - out.data()));
    }

private:
    // The box's mean rounded half away from zero, in integers: round(|sum| / count) is
    // floor((2 |sum| + count) / (2 count)). It equals rounding the quotient in double precision (a
    // mean of a few integers is a half exactly or at least 1/(2 count) away from one, far beyond
    // the quotient's rounding error), without a division and a libm call per output sample. A mean
    // of 16-bit values needs no clamp. Boxes of 3 (48 kHz) and 2 divide by constants.
    static std::int16_t box_mean(std::int64_t sum, std::uint32_t count)
    {
        std::uint64_t const twice = 2 * static_cast<std::uint64_t>(sum < 0 ? -sum : sum);
        std::uint64_t magnitude;
        switch (count) {
        case 3:
            magnitude = (twice + 3) / 6;
            break;
        case 2:
            magnitude = (twice + 2) / 4;
            break;
        default:
            magnitude = (twice + count) / (2 * std::uint64_t { count });
            break;
        }
        auto const mean = static_cast<std::int64_t>(magnitude);
        return static_cast<std::int16_t>(sum < 0 ? -mean : mean);
    }

    static std::int16_t clamp_round(double value)
    {
        double rounded = std::round(value); // halves away from zero
        if (rounded < -32768.0)
            rounded = -32768.0;
        if (rounded > 32767.0)
            rounded = 32767.0;
        return static_cast<std::int16_t>(rounded);
    }

    Mode mode_;
    double step_;
    double next_position_ = 0.0;
    std::int64_t last_index_ = -1;
    std::int64_t box_sum_ = 0;
    std::uint32_t box_count_ = 0;
    double box_end_;
    float previous_ = 0.0f;
};

}
