// The recording WAV files: a canonical 44-byte PCM header (format tag 1, 16-byte format chunk)
// followed by signed 16-bit little-endian samples, interleaved when there are several channels.
// The capture threads write mono 16 kHz files; the stereo merge reads two of them and writes a
// 2-channel file.
//
// Writer: create() makes (or truncates) the file, write_header() writes the header with both size
// fields 0 straight to the file, samples go through an 8 KiB buffer that reaches the file only when
// full, finalize() flushes and fills in the RIFF and data sizes. A writer destroyed without
// finalize() completes the header itself and ignores any error in doing so, so a capture that ends
// early still leaves a valid file.
//
// The two size fields are also kept true while the file grows: whenever a buffer reaches the file
// and the header would otherwise fall more than `header_update_interval` of audio behind, the 8
// bytes are rewritten in place (pwrite), and checkpoint() brings them up to date at once. A process
// that is killed mid-recording therefore leaves a playable WAV up to its last update; what follows
// it is still in the file, and repair_wav_sizes() sets the sizes from the file's length.
//
//     auto writer = WavWriter::create(path, WavFormat{ 1, 16000 });   // error: the OS text
//     if (!writer) ...;
//     TRY(writer->write_header());
//     writer->write_sample(1234);
//     TRY(writer->finalize());
//
// Reader: open() reads the header (any RIFF/WAVE file of 16-bit PCM; chunks other than "fmt " and
// "data" are skipped) and read_sample() gives the samples in file order, nullopt after the last one.
//
// Error texts are the operating system's ("No such file or directory (os error 2)") or the reader's
// own description of a malformed file. Neither class is thread-safe; each is used by one thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace zarn::desktop::recording {

inline constexpr std::uint32_t recording_sample_rate = 16000;
inline constexpr std::size_t wav_header_bytes = 44;
inline constexpr std::size_t wav_write_buffer_bytes = 8192;

struct WavFormat {
    std::uint16_t channels = 1;
    std::uint32_t sample_rate = recording_sample_rate;
    // Always 16 here; kept so the header's fields read as the file format names them.
    std::uint16_t bits_per_sample = 16;

    friend bool operator==(WavFormat const&, WavFormat const&) = default;
};

// The 44 header bytes for `format` with `data_bytes` of samples (RIFF size = 36 + data_bytes).
std::array<std::byte, wav_header_bytes> wav_header(WavFormat const& format, std::uint32_t data_bytes);

struct WavWriterTimings {
    // The most audio (by the file's own rate and channels) that the header's sizes may leave out
    // of what has reached the file. A larger value means fewer rewrites; milliseconds::max() never
    // rewrites before finalize() or release.
    std::chrono::milliseconds header_update_interval { 2000 };
};

class WavWriter {
public:
    // Creates the file, or truncates it when it exists. Nothing is written yet.
    static std::expected<WavWriter, std::string> create(
        std::filesystem::path const& path, WavFormat format, WavWriterTimings timings = {});

    WavWriter(WavWriter&& other) noexcept;
    WavWriter& operator=(WavWriter&& other) noexcept;
    WavWriter(WavWriter const&) = delete;
    WavWriter& operator=(WavWriter const&) = delete;
    // Completes the header of a writer that was not finalized (errors ignored) and closes the file.
    ~WavWriter();

    // Writes the header (both sizes 0) to the file; call once, right after create().
    std::expected<void, std::string> write_header();
    // Appends one sample (channels interleave in call order). Fails only when a full buffer cannot
    // be written to the file; the buffer's samples are then lost. A failed rewrite of the header's
    // sizes is no failure here: the next update or finalize() tries again, and finalize() reports.
    std::expected<void, std::string> write_sample(std::int16_t sample);
    // Appends the samples in order, exactly as that many write_sample() calls would (the same
    // buffers reach the file and the header is updated at the same points), without a call per
    // sample. On a failure the samples not yet in the failed buffer are not taken.
    std::expected<void, std::string> write_samples(std::span<const std::int16_t> samples);
    // Writes the buffer to the file and brings the header's sizes up to date (a pause in the
    // capture: what is written so far survives a crash as a valid file).
    std::expected<void, std::string> checkpoint();
    // Flushes the buffer, fills in the sizes and closes the file. Once only.
    std::expected<void, std::string> finalize();

    WavFormat const& format() const { return format_; }
    // Samples accepted so far (all channels together).
    std::uint64_t samples_written() const { return samples_; }
    // Samples that the header's sizes describe now.
    std::uint64_t samples_in_header() const { return header_samples_; }

private:
    WavWriter(int fd, WavFormat format, WavWriterTimings timings);
    std::expected<void, std::string> flush();
    // Called when the buffer is full: flushes it and updates the header when it falls behind.
    std::expected<void, std::string> flush_full_buffer();
    std::expected<void, std::string> complete_header();
    void release() noexcept;

    int fd_ = -1;
    WavFormat format_;
    std::uint64_t samples_ = 0;
    // Samples that have reached the file, and those the header's sizes count.
    std::uint64_t flushed_samples_ = 0;
    std::uint64_t header_samples_ = 0;
    // How many samples the header may lag (the interval at the file's rate and channels).
    std::uint64_t header_update_samples_ = 0;
    std::size_t used_ = 0;
    bool header_written_ = false;
    std::array<std::byte, wav_write_buffer_bytes> buffer_ {};
};

// What repair_wav_sizes found: the file's format and the sample bytes its sizes now describe.
struct WavRepair {
    WavFormat format;
    std::uint64_t data_bytes = 0;
    // Whether the sizes had to be rewritten.
    bool rewritten = false;
};

// Sets the RIFF and data sizes of a recording WAV file (the canonical 44-byte header this writer
// makes) from the file's length, in whole frames, and flushes them to the disk: the file of a
// capture that ended without finalize() becomes a complete file. Nothing else of the file changes.
// Errors: the operating system's text (opening, reading, writing), or "not a recording WAV file
// ({why})" when the first 44 bytes are not such a header; the file is then left as it was.
std::expected<WavRepair, std::string> repair_wav_sizes(std::filesystem::path const& path);

class WavReader {
public:
    static std::expected<WavReader, std::string> open(std::filesystem::path const& path);

    WavReader(WavReader&& other) noexcept;
    WavReader& operator=(WavReader&& other) noexcept;
    WavReader(WavReader const&) = delete;
    WavReader& operator=(WavReader const&) = delete;
    ~WavReader();

    WavFormat const& format() const { return format_; }
    // Samples in the data chunk (all channels together), as its size says (a trailing odd byte is
    // ignored).
    std::uint64_t sample_count() const { return total_; }

    // The next sample, nullopt after the last one; an error when the file cannot be read or ends
    // before the data chunk's size.
    std::expected<std::optional<std::int16_t>, std::string> read_sample();
    // Fills `samples` with the next samples in file order and returns how many it gave: all of
    // them unless the data chunk ends first (then what is left, 0 at the end). Errors as read_sample().
    std::expected<std::size_t, std::string> read_samples(std::span<std::int16_t> samples);

private:
    WavReader(int fd, WavFormat format, std::uint64_t total);
    // Brings at least one whole sample into the buffer (the data has some left).
    std::expected<void, std::string> refill();

    int fd_ = -1;
    WavFormat format_;
    std::uint64_t total_ = 0;
    std::uint64_t read_ = 0;
    std::size_t buffered_ = 0;
    std::size_t position_ = 0;
    std::array<std::byte, wav_write_buffer_bytes> buffer_ {};
};

}
