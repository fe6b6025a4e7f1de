#include "desktop/recording/stereo_merge.h"

#include <algorithm>
#include <system_error>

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
        return std::unexpected(fmt::format("create {}: stereo data of {} frames exceeds the 4 GiB WAV size limit",
            path_text(final_path), frames));

    auto writer = WavWriter::create(final_path, WavFormat { .channels = 2, .sample_rate = rate, .bits_per_sample = 16 });
    if (!writer)
        return std::unexpected(fmt::format("create {}: {}", path_text(final_path), writer.error()));
    if (auto header = writer->write_header(); !header)
        return std::unexpected(fmt::format("create {}: {}", path_text(final_path), header.error()));

    bool left_done = false;
    bool right_done = false;
    for (;;) {
        std::int16_t left_sample = 0;
        std::int16_t right_sample = 0;
        if (!left_done) {
            auto sample = left->read_sample();
            if (!sample)
                return std::unexpected(fmt::format("read left: {}", sample.error()));
            if (*sample)
                left_sample = **sample;
            else
                left_done = true;
        }
        if (!right_done) {
            auto sample = right->read_sample();
            if (!sample)
                return std::unexpected(fmt::format("read right: {}", sample.error()));
            if (*sample)
                right_sample = **sample;
            else
                right_done = true;
        }
        if (left_done && right_done)
            break;
        if (auto written = writer->write_sample(left_sample); !written)
            return std::unexpected(fmt::format("write left: {}", written.error()));
        if (auto written = writer->write_sample(right_sample); !written)
            return std::unexpected(fmt::format("write right: {}", written.error()));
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
