#include "desktop/recording/stereo_merge.h"

#include <algorithm>
#include <span>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "common/error/system_error_text.h"
#include "common/files/path_text.h"
#include "desktop/recording/wav_file.h"

namespace zarn::desktop::recording {

std::expected<std::uint64_t, std::string> merge_stereo_wav(std::filesystem::path const& mic_path,
    std::filesystem::path const& system_path, std::filesystem::path const& final_path)
{
    using common::files::path_text;

    auto left = WavReader::open(mic_path);
    if (!left)
        return std::unexpected(fmt::format("open {}: {}", path_text(mic_path), left.error()));
    auto right = WavReader::open(system_path);
    if (!right)
        return std::unexpected(fmt::format("open {}: {}", path_text(system_path), right.error()));

    std::uint32_t const rate = left->format().sample_rate;
    if (rate != right->format().sample_rate)
        return std::unexpected(fmt::format("sample-rate mismatch: {} = {} Hz, {} = {} Hz", path_text(mic_path), rate,
            path_text(system_path), right->format().sample_rate));

    // A header whose sizes wrapped past 4 GiB would describe a short file and lose the rest, so an
    // output that large is refused before anything is written; the capture files stay for a retry.
    std::uint64_t const frames = std::max(left->sample_count(), right->sample_count());
    if (frames > wav_max_data_bytes / 4)
        return std::unexpected(fmt::format(
            "create {}: stereo data of {} frames exceeds the 4 GiB WAV size limit", path_text(final_path), frames));

    auto writer
        = WavWriter::create(final_path, WavFormat { .channels = 2, .sample_rate = rate, .bits_per_sample = 16 });
    if (!writer)
        return std::unexpected(fmt::format("create {}: {}", path_text(final_path), writer.error()));
    if (auto header = writer->write_header(); !header)
        return std::unexpected(fmt::format("create {}: {}", path_text(final_path), header.error()));

    // Thousands of frames per step: each input is read into a block, the blocks are interleaved
    // and the frames written in one call, so no per-sample call or error check remains.
    constexpr std::size_t block_frames = 4096;
    std::vector<std::int16_t> left_block(block_frames);
    std::vector<std::int16_t> right_block(block_frames);
    std::vector<std::int16_t> stereo_block(2 * block_frames);
    for (std::uint64_t done = 0; done < frames;) {
        std::size_t const count = static_cast<std::size_t>(std::min<std::uint64_t>(block_frames, frames - done));
        auto left_count = left->read_samples(std::span(left_block.data(), count));
        if (!left_count)
            return std::unexpected(fmt::format("read left: {}", left_count.error()));
        auto right_count = right->read_samples(std::span(right_block.data(), count));
        if (!right_count)
            return std::unexpected(fmt::format("read right: {}", right_count.error()));
        // The shorter input goes on as silence.
        std::fill(left_block.begin() + static_cast<std::ptrdiff_t>(*left_count),
            left_block.begin() + static_cast<std::ptrdiff_t>(count), std::int16_t { 0 });
        std::fill(right_block.begin() + static_cast<std::ptrdiff_t>(*right_count),
            right_block.begin() + static_cast<std::ptrdiff_t>(count), std::int16_t { 0 });
        for (std::size_t i = 0; i < count; ++i) {
            stereo_block[2 * i] = left_block[i];
            stereo_block[2 * i + 1] = right_block[i];
        }
        // The writer's buffer holds a whole number of frames, so a buffer that fails to reach the
        // file always starts with a left sample: the text is the one a sample-wise write gave.
        if (auto written = writer->write_samples(std::span<std::int16_t const>(stereo_block.data(), 2 * count));
            !written)
            return std::unexpected(fmt::format("write left: {}", written.error()));
        done += count;
    }

    if (auto finished = writer->finalize(); !finished)
        return std::unexpected(fmt::format("finalize: {}", finished.error()));

    std::error_code failure;
    std::uintmax_t const size = std::filesystem::file_size(final_path, failure);
    if (failure)
        return std::unexpected(fmt::format("stat output: {}", common::system_error_text(failure.value())));
    return static_cast<std::uint64_t>(size);
}

}
