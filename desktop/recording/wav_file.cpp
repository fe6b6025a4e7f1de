/*
 * Writes, repairs and reads 16-bit PCM WAV files through raw file descriptors and fixed buffers.
 * On the writing side a sample goes into the buffer, the buffer goes to the file at the running
 * offset, and the two header sizes are patched by positioned writes that leave this offset at the
 * end of the data. The repair works on a closed recording by path and takes the sizes from the
 * file's length. The reader walks the chunks to the start of the data and then refills its buffer
 * as samples are asked for. Both classes own one descriptor, with -1 meaning closed or moved from,
 * and report failures as text.
 */
#include "desktop/recording/wav_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "common/error/system_error_text.h"

namespace zarn::desktop::recording {

namespace {

// The bytes are placed by shifting, so the file is little-endian on a machine of either byte
// order: 0x1234 is stored as 34 12.
void put_u16(std::byte* at, std::uint16_t value)
{
    at[0] = static_cast<std::byte>(value & 0xff);
    at[1] = static_cast<std::byte>(value >> 8);
}

void put_u32(std::byte* at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::byte>((value >> (8 * i)) & 0xff);
}

std::uint16_t get_u16(std::byte const* at)
{
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(at[0]) | (std::to_integer<unsigned>(at[1]) << 8));
}

// Starts from the highest byte and shifts it up as lower ones join: 80 3E 00 00 gives 0, 0, 0x3E
// and then 0x3E80, which is 16000.
std::uint32_t get_u32(std::byte const* at)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | std::to_integer<std::uint32_t>(at[i]);
    return value;
}

// Must be called directly after the failed system call, before another call such as close() can
// replace the error.
std::string last_error_text()
{
    return common::system_error_text(common::SystemError::last());
}

// Writes all of `bytes`, at the current offset or, given one, at `offset` (pwrite, which leaves
// the file offset alone), retrying short writes and interruptions.
std::expected<void, std::string> write_all(
    int fd, std::byte const* bytes, std::size_t size, std::optional<off_t> offset = std::nullopt)
{
    while (size > 0) {
        ssize_t written = offset ? ::pwrite(fd, bytes, size, *offset) : ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_error_text());
        }
        // A short write moves the pointer, the remaining size and the explicit offset together, so
        // the next turn continues at the first unwritten byte.
        bytes += written;
        size -= static_cast<std::size_t>(written);
        if (offset)
            *offset += written;
    }
    return {};
}

// Reads exactly `size` bytes; false at a clean or early end of file (nothing/part read).
std::expected<bool, std::string> read_exact(int fd, std::byte* bytes, std::size_t size)
{
    while (size > 0) {
        ssize_t got = ::read(fd, bytes, size);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_error_text());
        }
        // Zero bytes means the file has ended. The caller gets false without the number of bytes
        // read, so the contents of its array must not be used then.
        if (got == 0)
            return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

}

std::array<std::byte, wav_header_bytes> wav_header(WavFormat const& format, std::uint32_t data_bytes)
{
    std::array<std::byte, wav_header_bytes> header {};
    std::byte* h = header.data();
    // Bytes per frame, from which the byte rate follows: 16-bit mono at 16000 Hz gives 2 and
    // 32000, stereo gives 4 and 64000.
    const std::uint16_t block_align = static_cast<std::uint16_t>(format.channels * (format.bits_per_sample / 8));
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out the first 8 bytes of the file, so a 44-byte header without samples
    // gives 36. The caller must keep data_bytes at or below 0xffffffff - 36, or the sum wraps.
    put_u32(h + 4, 36 + data_bytes);
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    put_u32(h + 16, 16);
    put_u16(h + 20, 1);
    put_u16(h + 22, format.channels);
    put_u32(h + 24, format.sample_rate);
    put_u32(h + 28, format.sample_rate * block_align);
    put_u16(h + 32, block_align);
    put_u16(h + 34, format.bits_per_sample);
    std::memcpy(h + 36, "data", 4);
    put_u32(h + 40, data_bytes);
    return header;
}

std::expected<WavWriter, std::string> WavWriter::create(
    std::filesystem::path const& path, WavFormat format, WavWriterTimings timings)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return std::unexpected(last_error_text());
    return WavWriter(fd, format, timings);
}

namespace {

// The interval as a number of samples (all channels together), saturated.
std::uint64_t samples_per_interval(WavFormat const& format, std::chrono::milliseconds interval)
{
    // A limit of 0 makes the header be rewritten after every full buffer, because the next buffer
    // would already exceed it.
    if (interval.count() <= 0)
        return 0;
    // Floating point keeps a huge interval from overflowing on the way. With the default 2000 ms,
    // 16000 Hz mono gives 32000 samples and stereo gives 64000.
    long double const samples = static_cast<long double>(interval.count()) / 1000.0L
        * static_cast<long double>(format.sample_rate) * static_cast<long double>(format.channels);
    if (samples >= static_cast<long double>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(samples);
}

}

WavWriter::WavWriter(int fd, WavFormat format, WavWriterTimings timings)
    : fd_(fd)
    , format_(format)
    , header_update_samples_(samples_per_interval(format, timings.header_update_interval))
{
}

// A new writer holds no file, so taking over `other` is the assignment's work.
WavWriter::WavWriter(WavWriter&& other) noexcept
{
    *this = std::move(other);
}

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept
{
    if (this != &other) {
        // The file held so far is completed and closed first; otherwise its descriptor would leak
        // and its header would keep old sizes. In the move constructor fd_ is still -1, so this
        // does nothing.
        release();
        // Taking the descriptor away from the source leaves one owner, so the source's destructor
        // neither patches nor closes this file.
        fd_ = std::exchange(other.fd_, -1);
        format_ = other.format_;
        samples_ = other.samples_;
        flushed_samples_ = other.flushed_samples_;
        header_samples_ = other.header_samples_;
        header_update_samples_ = other.header_update_samples_;
        used_ = other.used_;
        header_written_ = other.header_written_;
        buffer_ = other.buffer_;
    }
    return *this;
}

WavWriter::~WavWriter()
{
    release();
}

void WavWriter::release() noexcept
{
    if (fd_ < 0)
        return;
    // Without a written header there is nothing to patch: the sizes at offsets 4 and 40 would
    // overwrite other bytes or extend an empty file.
    if (header_written_) {
        (void)flush();
        (void)complete_header();
    }
    ::close(fd_);
    fd_ = -1;
}

std::expected<void, std::string> WavWriter::write_header()
{
    if (fd_ < 0)
        return std::unexpected(std::string("wav writer is closed"));
    // Straight to the file, so that from now on the file is a valid (empty) WAV whatever happens.
    auto flushed = flush();
    if (!flushed)
        return flushed;
    auto header = wav_header(format_, 0);
    auto written = write_all(fd_, header.data(), header.size());
    if (!written)
        return written;
    header_written_ = true;
    return {};
}

std::expected<void, std::string> WavWriter::flush_full_buffer()
{
    // Flushing comes first because the header may count only samples already in the file, and the
    // lag below is measured from the new count.
    auto flushed = flush();
    if (!flushed)
        return flushed;
    // Rewritten now when the next buffer would leave the header more than the interval
    // behind; a failure here shows again at finalize().
    const std::uint64_t behind = flushed_samples_ - header_samples_;
    // The saturated limit stands for no rewriting while samples are being added.
    bool const never = header_update_samples_ == std::numeric_limits<std::uint64_t>::max();
    // A buffer holds 4096 samples. With a limit of 32000, six buffers give 24576 + 4096 = 28672
    // and no rewrite, while seven give 28672 + 4096 = 32768, so the header is rewritten after the
    // seventh. If that fails, header_samples_ stays behind and the next full buffer tries again.
    if (header_written_ && !never && behind + buffer_.size() / 2 > header_update_samples_)
        (void)complete_header();
    return {};
}

std::expected<void, std::string> WavWriter::write_sample(std::int16_t sample)
{
    if (fd_ < 0)
        return std::unexpected(std::string("wav writer is closed"));
    // The check comes before storing, so a buffer that has just become full waits for the next
    // sample, checkpoint() or finalize(). When the flush fails, the new sample is neither stored
    // nor counted, but the buffer is empty again and a later call can go on.
    if (used_ + 2 > buffer_.size()) {
        auto flushed = flush_full_buffer();
        if (!flushed)
            return flushed;
    }
    auto const bits = static_cast<std::uint16_t>(sample);
    put_u16(buffer_.data() + used_, bits);
    used_ += 2;
    ++samples_;
    return {};
}

std::expected<void, std::string> WavWriter::write_samples(std::span<const std::int16_t> samples)
{
    if (fd_ < 0)
        return std::unexpected(std::string("wav writer is closed"));
    while (!samples.empty()) {
        if (used_ + 2 > buffer_.size()) {
            auto flushed = flush_full_buffer();
            if (!flushed)
                return flushed;
        }
        // Takes what fits and leaves the rest for the next turn: 5000 samples into an empty buffer
        // are 4096, then a flush, then 904. The flush above guarantees room for at least one
        // sample, so each turn makes progress.
        const std::size_t count = std::min(samples.size(), (buffer_.size() - used_) / 2);
        std::byte* at = buffer_.data() + used_;
        for (std::size_t i = 0; i < count; ++i)
            put_u16(at + 2 * i, static_cast<std::uint16_t>(samples[i]));
        used_ += 2 * count;
        samples_ += count;
        samples = samples.subspan(count);
    }
    return {};
}

std::expected<void, std::string> WavWriter::checkpoint()
{
    if (fd_ < 0)
        return std::unexpected(std::string("wav writer is closed"));
    // Patching sizes into a file without a header would damage it, so this is refused before the
    // buffer is touched.
    if (!header_written_)
        return std::unexpected(std::string("wav header not written"));
    auto flushed = flush();
    if (!flushed)
        return flushed;
    return complete_header();
}

std::expected<void, std::string> WavWriter::flush()
{
    if (used_ == 0)
        return {};
    auto written = write_all(fd_, buffer_.data(), used_);
    // A failed buffer is dropped: its samples are lost, later ones still get their chance.
    if (written)
        flushed_samples_ += used_ / 2;
    // Emptied after a failure too, which keeps used_ within the buffer for the following writes.
    // samples_ still counts the dropped samples and flushed_samples_ does not, so the two can
    // differ for good.
    used_ = 0;
    return written;
}

std::expected<void, std::string> WavWriter::complete_header()
{
    // The sizes count what has reached the file, never samples of a buffer that was lost.
    const std::uint64_t samples = flushed_samples_;
    const std::uint64_t data_bytes = samples * 2;
    // The cap is 36 below the 32-bit maximum so that the RIFF size, 36 + size, cannot wrap. For 16
    // kHz mono it is reached after about 37 hours; later samples still go to the file but are not
    // described by the header.
    auto const size = static_cast<std::uint32_t>(data_bytes > 0xffffffffull - 36 ? 0xffffffffull - 36 : data_bytes);
    std::byte field[4];
    put_u32(field, 36 + size);
    auto riff = write_all(fd_, field, 4, 4);
    if (!riff)
        return riff;
    put_u32(field, size);
    auto data = write_all(fd_, field, 4, 40);
    // Moved forward only when both fields were written, so a failure in either one leaves the lag
    // visible to the next update.
    if (data)
        header_samples_ = samples;
    return data;
}

std::expected<void, std::string> WavWriter::finalize()
{
    if (fd_ < 0)
        return std::unexpected(std::string("wav writer is closed"));
    if (!header_written_) {
        auto header = write_header();
        if (!header)
            return header;
    }
    auto flushed = flush();
    // A failed flush is the error reported, and the sizes are then not patched. The file is closed
    // in either case.
    std::expected<void, std::string> outcome = flushed ? complete_header() : flushed;
    // Cleared before closing, so the destructor cannot close the same descriptor number a second
    // time.
    int fd = std::exchange(fd_, -1);
    // An earlier error takes precedence over one from close(). An interrupted close is not counted
    // as a failure and is not retried, since the descriptor may already be released and reused.
    if (::close(fd) != 0 && outcome && errno != EINTR)
        outcome = std::unexpected(last_error_text());
    return outcome;
}

std::expected<WavRepair, std::string> repair_wav_sizes(std::filesystem::path const& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(last_error_text());
    // Closes the descriptor on every return below, whether error or success.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer { fd };
    auto not_ours
        = [](std::string_view why) { return std::unexpected(fmt::format("not a recording WAV file ({})", why)); };

    std::byte header[wav_header_bytes];
    auto got = read_exact(fd, header, sizeof header);
    if (!got)
        return std::unexpected(got.error());
    if (!*got)
        return not_ours("shorter than its header");
    // The layout must match exactly because the sizes are later written at fixed offsets 4 and 40.
    // A 16-byte format chunk is what puts the data chunk's name at 36; WavReader::open() accepts
    // other layouts because it walks the chunks.
    if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0
        || std::memcmp(header + 12, "fmt ", 4) != 0 || get_u32(header + 16) != 16
        || std::memcmp(header + 36, "data", 4) != 0)
        return not_ours("no canonical RIFF/WAVE header");
    const WavFormat format { get_u16(header + 22), get_u32(header + 24), get_u16(header + 34) };
    // Refusing zero channels also keeps frame_bytes above 0 for the remainder taken below.
    if (get_u16(header + 20) != 1 || format.bits_per_sample != 16 || format.channels == 0)
        return not_ours("not 16-bit PCM");

    struct stat info { };
    if (::fstat(fd, &info) != 0)
        return std::unexpected(last_error_text());
    const std::uint64_t frame_bytes = static_cast<std::uint64_t>(format.channels) * 2;
    // Cannot go below zero, because the full header has just been read from this file.
    std::uint64_t data_bytes = static_cast<std::uint64_t>(info.st_size) - wav_header_bytes;
    data_bytes = std::min<std::uint64_t>(data_bytes, 0xffffffffull - 36);
    // Drops a frame cut off at the end: a stereo file of 1047 bytes has 1003 after the header,
    // 1003 % 4 is 3, so the size becomes 1000. The 3 bytes stay in the file, outside the described
    // data. Rounding follows the cap so that a capped size is whole frames too.
    data_bytes -= data_bytes % frame_bytes;

    WavRepair repair { format, data_bytes, false };
    auto const size = static_cast<std::uint32_t>(data_bytes);
    // Sizes that already agree end the work without a write, so repairing a file twice is
    // harmless.
    if (get_u32(header + 4) == 36 + size && get_u32(header + 40) == size)
        return repair;
    std::byte field[4];
    put_u32(field, 36 + size);
    if (auto riff = write_all(fd, field, 4, 4); !riff)
        return std::unexpected(riff.error());
    put_u32(field, size);
    if (auto data = write_all(fd, field, 4, 40); !data)
        return std::unexpected(data.error());
    if (::fdatasync(fd) != 0)
        return std::unexpected(last_error_text());
    repair.rewritten = true;
    return repair;
}

std::expected<WavReader, std::string> WavReader::open(std::filesystem::path const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(last_error_text());
    // No WavReader owns the descriptor yet, so each failure has to close it here. The error text
    // is built before the call and is therefore not affected by the close.
    auto fail = [fd](std::string text) -> std::expected<WavReader, std::string> {
        ::close(fd);
        return std::unexpected(std::move(text));
    };
    std::byte riff[12];
    auto got = read_exact(fd, riff, sizeof riff);
    if (!got)
        return fail(got.error());
    if (!*got || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
        return fail("not a RIFF/WAVE file");

    std::optional<WavFormat> format;
    // Each turn starts at a chunk's 8-byte head, a name and a size. The loop ends at the data
    // chunk or with an error, and the end of the file counts as an error.
    while (true) {
        std::byte chunk[8];
        got = read_exact(fd, chunk, sizeof chunk);
        if (!got)
            return fail(got.error());
        if (!*got)
            return fail(format ? "no data chunk" : "no fmt chunk");
        const std::uint32_t size = get_u32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16)
                return fail("fmt chunk too short");
            std::byte fmt[16];
            got = read_exact(fd, fmt, sizeof fmt);
            if (!got)
                return fail(got.error());
            if (!*got)
                return fail("file ends inside the fmt chunk");
            const std::uint16_t tag = get_u16(fmt);
            WavFormat read_format { get_u16(fmt + 2), get_u32(fmt + 4), get_u16(fmt + 14) };
            bool const extensible = tag == 0xFFFE;
            if ((tag != 1 && !extensible) || read_format.bits_per_sample != 16 || read_format.channels == 0)
                return fail("unsupported WAV format (16-bit PCM expected)");
            format = read_format;
            // Skips what the format chunk holds beyond the 16 bytes read, plus the pad byte that
            // follows an odd-sized chunk: a size of 16 skips nothing, 18 skips 2 and 17 skips 2.
            const off_t rest = static_cast<off_t>(size - 16 + (size & 1));
            if (rest > 0 && ::lseek(fd, rest, SEEK_CUR) < 0)
                return fail(last_error_text());
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!format)
                return fail("data chunk before the fmt chunk");
            // The file offset is now at the first sample, where refill() continues. The count
            // comes from the chunk's size alone, 7 bytes giving 3 samples; a file that is shorter
            // shows up only when reading gets there.
            return WavReader(fd, *format, size / 2);
        } else if (::lseek(fd, static_cast<off_t>(size + (size & 1)), SEEK_CUR) < 0) {
            return fail(last_error_text());
        }
    }
}

WavReader::WavReader(int fd, WavFormat format, std::uint64_t total)
    : fd_(fd)
    , format_(format)
    , total_(total)
{
}

WavReader::WavReader(WavReader&& other) noexcept
{
    *this = std::move(other);
}

WavReader& WavReader::operator=(WavReader&& other) noexcept
{
    if (this != &other) {
        // The old file must be closed before its descriptor is overwritten, or it would stay open.
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        format_ = other.format_;
        total_ = other.total_;
        read_ = other.read_;
        buffered_ = other.buffered_;
        position_ = other.position_;
        buffer_ = other.buffer_;
    }
    return *this;
}

WavReader::~WavReader()
{
    if (fd_ >= 0)
        ::close(fd_);
}

std::expected<void, std::string> WavReader::refill()
{
    // Keep a stray odd byte (a read that ended mid-sample) in front of the refill.
    const std::size_t left = buffered_ - position_;
    if (left > 0)
        std::memmove(buffer_.data(), buffer_.data() + position_, left);
    buffered_ = left;
    position_ = 0;
    const std::uint64_t wanted_bytes = (total_ - read_) * 2;
    const std::size_t room = buffer_.size() - buffered_;
    // Limits reading to the data chunk, so that bytes of a following chunk are never taken for
    // samples. With 3 samples to go and 1 byte kept, 6 - 1 = 5 bytes are wanted.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, wanted_bytes - left));
    // A read may return a single byte, so it repeats until a whole sample is there. Callers come
    // here only with samples left, which keeps the requested length above 0; a request for 0 bytes
    // would look like the end of the file.
    while (buffered_ < 2) {
        ssize_t got = ::read(fd_, buffer_.data() + buffered_, want - (buffered_ - left));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_error_text());
        }
        if (got == 0)
            return std::unexpected(std::string("unexpected end of file in the data chunk"));
        buffered_ += static_cast<std::size_t>(got);
    }
    return {};
}

std::expected<std::optional<std::int16_t>, std::string> WavReader::read_sample()
{
    // The end is checked before the descriptor, so a reader with nothing left gives nullopt even
    // when it is closed.
    if (read_ >= total_)
        return std::optional<std::int16_t>();
    if (fd_ < 0)
        return std::unexpected(std::string("wav reader is closed"));
    if (buffered_ - position_ < 2) {
        auto filled = refill();
        if (!filled)
            return std::unexpected(std::move(filled.error()));
    }
    auto const value = static_cast<std::int16_t>(get_u16(buffer_.data() + position_));
    position_ += 2;
    ++read_;
    return std::optional<std::int16_t>(value);
}

std::expected<std::size_t, std::string> WavReader::read_samples(std::span<std::int16_t> samples)
{
    // read_ never passes total_, so the difference cannot wrap. A request for 10 samples with 4
    // left becomes 4, and at the end it becomes 0 and the loop is skipped.
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(samples.size(), total_ - read_));
    if (wanted > 0 && fd_ < 0)
        return std::unexpected(std::string("wav reader is closed"));
    std::size_t given = 0;
    while (given < wanted) {
        if (buffered_ - position_ < 2) {
            auto filled = refill();
            if (!filled)
                return std::unexpected(std::move(filled.error()));
        }
        // Counts whole samples only; an odd last byte stays in the buffer for refill() to move to
        // the front. After a refill this is at least 1, so the loop advances.
        const std::size_t count = std::min(wanted - given, (buffered_ - position_) / 2);
        std::byte const* at = buffer_.data() + position_;
        for (std::size_t i = 0; i < count; ++i)
            samples[given + i] = static_cast<std::int16_t>(get_u16(at + 2 * i));
        position_ += 2 * count;
        // Updated with each batch because refill() works out the remaining bytes from it. If a
        // later refill fails, the samples already copied remain counted as read.
        read_ += count;
        given += count;
    }
    return given;
}

}
