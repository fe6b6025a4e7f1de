#include "common/files/descriptor_read.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

namespace zarn::common::files {

namespace {

// One range of the file read into its place in the buffer: how far it got, and the errno of a
// failed read (0 when none failed). A range that met the file's end stops short of its size.
struct RangeRead {
    std::size_t filled = 0;
    int error = 0;
};

RangeRead read_range(int descriptor, char* into, std::size_t offset, std::size_t size)
{
    RangeRead range;
    while (range.filled < size) {
        ssize_t const count
            = ::pread(descriptor, into + range.filled, size - range.filled, static_cast<off_t>(offset + range.filled));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            range.error = errno;
            break;
        }
        if (count == 0)
            break;
        range.filled += static_cast<std::size_t>(count);
    }
    return range;
}

// Reads the first `size` bytes of the file into `data` in ranges at once. Gives how many bytes from
// the start were read without a gap, whether the file's end was met before `size`, or the first error.
std::expected<std::pair<std::size_t, bool>, int> read_ranges(
    int descriptor, char* data, std::size_t size, std::size_t count)
{
    // Ranges of whole pages, so that no two threads fault in the same page.
    constexpr std::size_t page = 4096;
    std::size_t const step = (size / count + page - 1) / page * page;
    auto const start_of = [&](std::size_t i) { return std::min(size, i * step); };
    auto const length_of = [&](std::size_t i) { return std::min(size, start_of(i) + step) - start_of(i); };
    std::vector<RangeRead> ranges(count);
    {
        std::vector<std::jthread> threads;
        threads.reserve(count);
        for (std::size_t i = 1; i < count; ++i) {
            auto read = [&, i] { ranges[i] = read_range(descriptor, data + start_of(i), start_of(i), length_of(i)); };
            try {
                threads.emplace_back(read);
            } catch (std::system_error const&) {
                // No thread to be had: this range is read here, in turn.
                read();
            }
        }
        ranges[0] = read_range(descriptor, data, 0, length_of(0));
    }
    std::size_t filled = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (ranges[i].error != 0)
            return std::unexpected(ranges[i].error);
        filled += ranges[i].filled;
        if (ranges[i].filled < length_of(i))
            return std::pair { filled, true };
    }
    return std::pair { filled, false };
}

}

std::expected<std::string, int> read_from_start(
    int descriptor, std::size_t expected_size, std::size_t limit, DescriptorReadOptions const& options)
{
    // The buffer grows into its own storage without first being filled with zeros: one byte past the
    // size the file had, so that a file that grew since is still read whole (up to one byte past the
    // bound, which the caller refuses).
    std::size_t const cap = limit + 1;
    std::size_t capacity = std::min(cap, expected_size + 1);
    std::string bytes;
    std::size_t filled = 0;
    bool is_at_end = false;
    int error = 0;
    std::size_t const split = std::min(expected_size, cap);
    if (options.ranges > 1 && split >= options.split_from_bytes && split > 0) {
        bytes.resize_and_overwrite(capacity, [&](char* data, std::size_t) {
            auto read = read_ranges(descriptor, data, split, options.ranges);
            if (!read) {
                error = read.error();
                return std::size_t { 0 };
            }
            std::tie(filled, is_at_end) = *read;
            return filled;
        });
        if (error != 0)
            return std::unexpected(error);
    }
    for (;;) {
        // Bounded by `capacity`, not by the size the call passes in: libstdc++ 12 passes the grown
        // storage's size there, up to twice what was asked for.
        bytes.resize_and_overwrite(capacity, [&](char* data, std::size_t) {
            std::size_t const wanted = capacity - filled;
            auto const read = read_range(descriptor, data + filled, filled, wanted);
            filled += read.filled;
            error = read.error;
            is_at_end = read.filled < wanted;
            return filled;
        });
        if (error != 0)
            return std::unexpected(error);
        if (is_at_end || capacity >= cap)
            break;
        capacity = std::min(cap, capacity * 2);
    }
    return bytes;
}

}
