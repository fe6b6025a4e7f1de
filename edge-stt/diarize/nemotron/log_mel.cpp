/*
 * Cuts the recording into blocks of frames, runs each through the preprocessor session and appends
 * the rows to one matrix. Neighbouring blocks overlap in samples but not in frames, so the rows
 * join without gaps or repeats. The session guard is held from the first line to the return, and
 * any failing block ends the call without a partial result.
 */
#include "edge-stt/diarize/nemotron/log_mel.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace zarn::stt {

namespace {

constexpr std::string_view input_name = "preemphasized";
constexpr std::string_view output_name = "log_mel";

// The pre-emphasised sample at `i` of the recording, or an added zero outside it. The zeros are
// not pre-emphasised, and a block that starts inside the recording still uses the sample before
// its first position.
float block_value(std::span<float const> x, std::int64_t i, float preemphasis)
{
    if (i < 0 || i >= static_cast<std::int64_t>(x.size()))
        return 0.0f;
    auto const at = static_cast<std::size_t>(i);
    return at == 0 ? x[0] : x[at] - preemphasis * x[at - 1];
}

}

// An empty recording still gives one frame: its window runs from -256 to 256 and holds 512 zeros.
std::expected<std::vector<float>, std::string> compute_log_mel(
    NemotronDiarizer const& diarizer, std::span<float const> samples, LogMelSettings const& settings)
{
    auto guard = diarizer.preprocessor().lock();
    if (!guard)
        return std::unexpected(std::string("preprocessor lock poisoned"));
    onnx::Session const& session = guard->session();

    auto const hop = static_cast<std::int64_t>(settings.hop_samples);
    auto const half = static_cast<std::int64_t>(settings.half_frame_samples);
    std::size_t const frames = samples.size() / settings.hop_samples + 1;
    std::size_t const bins = settings.bins;

    // Every output of the graph is asked for, so that a run failure is reported before a missing
    // "log_mel" output.
    std::vector<std::string_view> output_names;
    for (auto const& output : session.outputs())
        output_names.push_back(output.name);
    // When no output has the name, the index equals the number of names, which the bounds check
    // after the run turns into an error.
    auto const log_mel_index = static_cast<std::size_t>(
        std::find(output_names.begin(), output_names.end(), output_name) - output_names.begin());

    std::vector<float> matrix;
    matrix.reserve(frames * bins);
    std::vector<float> block;
    for (std::size_t f0 = 0; f0 < frames; f0 += settings.block_frames) {
        // The last block may be shorter: with 6001 frames the second block holds one frame and 512
        // samples.
        std::size_t const f1 = std::min(frames, f0 + settings.block_frames);
        std::size_t const block_frames = f1 - f0;
        // With the default settings the first block spans -256 to 960096 and the second starts at
        // 959744, so they share 352 samples that frames on both sides of the cut need.
        std::int64_t const a = hop * static_cast<std::int64_t>(f0) - half;
        std::int64_t const b = hop * static_cast<std::int64_t>(f1 - 1) + half;
        block.resize(static_cast<std::size_t>(b - a));
        for (std::int64_t i = a; i < b; ++i)
            block[static_cast<std::size_t>(i - a)] = block_value(samples, i, settings.preemphasis);

        std::array<std::int64_t, 2> const shape { 1, b - a };
        auto input = onnx::Tensor::create(shape, block);
        if (!input)
            return std::unexpected(fmt::format("log-mel input: {}", input.error()));
        std::array<onnx::SessionInput, 1> const inputs { onnx::SessionInput { input_name, *input } };
        auto outputs = session.run(inputs, output_names);
        if (!outputs)
            return std::unexpected(fmt::format("log-mel graph: {}", outputs.error()));
        if (log_mel_index >= outputs->size())
            return std::unexpected(std::string("log-mel graph has no `log_mel` output"));
        auto values = (*outputs)[log_mel_index].floats();
        if (!values)
            return std::unexpected(fmt::format("log-mel output: {}", values.error()));
        // Checked before the copy below, which would otherwise read past the end of the output.
        if (values->size() < block_frames * bins)
            return std::unexpected(fmt::format(
                "log-mel graph returned {} frames for a {}-frame window", values->size() / bins, block_frames));
        matrix.insert(
            matrix.end(), values->begin(), values->begin() + static_cast<std::ptrdiff_t>(block_frames * bins));
    }

    // Clears the final row of the whole recording, not of each block. There is at least one frame,
    // so the row exists even for empty input: 16000 samples give 101 rows, and row 100 is zeroed.
    std::fill(matrix.end() - static_cast<std::ptrdiff_t>(bins), matrix.end(), 0.0f);
    return matrix;
}

}
