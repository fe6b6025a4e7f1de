/*
 * Builds NPY and ZIP files in memory as plain byte strings, with no library, so that a test can
 * hand a reader a file with one chosen fault. Element values become raw bytes, a padded NPY header
 * goes in front of them, and the results become the entries of an archive. The archive builder
 * writes local headers and data into one string and the central directory into another, and joins
 * them at the end. The functions share no state, and sizes are narrowed to the width of their
 * fields, so inputs must stay small.
 */
#include "diarize_npz_support.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace zarn::stt::test {

namespace {

// Low byte first whatever the host's byte order: 0x5c21 is written as 21 5c.
void put16(std::string& out, std::uint16_t value)
{
    out.push_back(static_cast<char>(value & 0xff));
    out.push_back(static_cast<char>(value >> 8));
}

void put32(std::string& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The reflected CRC-32 that ZIP uses, one bit at a time and without a table. Empty data gives 0.
std::uint32_t crc32(std::string_view data)
{
    std::uint32_t crc = 0xffffffffu;
    for (char c : data) {
        // Where char is signed, a byte from 0x80 up would otherwise be sign-extended and flip the
        // upper 24 bits too.
        crc ^= static_cast<unsigned char>(c);
        // `0u - (crc & 1u)` is all ones when the low bit is set and zero when not, so the
        // polynomial is mixed in without a branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Copies the elements in the host's own byte order, so the result matches the "<" type codes on a
// little-endian host.
template <typename T>
std::string raw_bytes(std::vector<T> const& values)
{
    std::string out(values.size() * sizeof(T), '\0');
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!values.empty())
        std::memcpy(out.data(), values.data(), out.size());
    return out;
}

}

std::string npy_with_header(std::string_view header, std::string_view data, std::uint8_t major_version)
{
    // Six bytes of magic, two of version, then a length of two bytes in version 1 and four
    // otherwise. With the 55-character header of an int64 scalar, 10 + 55 + 1 = 66, so 62 spaces
    // bring the start of the data to 128.
    std::size_t const prefix = major_version == 1 ? 10 : 12;
    std::string text(header);
    // NumPy pads the header with spaces and a line end so that the data starts on 64 bytes.
    while ((prefix + text.size() + 1) % 64 != 0)
        text.push_back(' ');
    text.push_back('\n');

    std::string out("\x93NUMPY", 6);
    out.push_back(static_cast<char>(major_version));
    out.push_back('\0');
    if (major_version == 1)
        put16(out, static_cast<std::uint16_t>(text.size()));
    else
        put32(out, static_cast<std::uint32_t>(text.size()));
    out += text;
    out += data;
    return out;
}

std::string npy(std::string_view descr, std::string_view shape, std::string_view data)
{
    // An empty shape gives `()`, a scalar; "4," gives `(4,)`, a vector. Doubled braces are literal
    // ones to fmt.
    return npy_with_header(
        fmt::format("{{'descr': '{}', 'fortran_order': False, 'shape': ({}), }}", descr, shape), data);
}

std::string int64_bytes(std::vector<std::int64_t> const& values)
{
    return raw_bytes(values);
}
std::string float64_bytes(std::vector<double> const& values)
{
    return raw_bytes(values);
}
std::string float32_bytes(std::vector<float> const& values)
{
    return raw_bytes(values);
}

std::string npy_int64(std::int64_t value)
{
    return npy("<i8", "", int64_bytes({ value }));
}
std::string npy_float64(double value)
{
    return npy("<f8", "", float64_bytes({ value }));
}

std::string npy_float32s(std::vector<float> const& values, std::string_view shape)
{
    // Named so that it outlives the view taken of it below. The shape is not compared with the
    // number of values, so a test can make them disagree.
    std::string const default_shape = fmt::format("{},", values.size());
    return npy("<f4", shape.empty() ? std::string_view(default_shape) : shape, float32_bytes(values));
}

std::string make_zip(std::vector<ZipEntry> const& entries)
{
    std::string out;
    std::string central;
    for (auto const& entry : entries) {
        // Taken before the local header is appended, because the central directory must point at
        // that header's first byte.
        std::uint32_t const offset = static_cast<std::uint32_t>(out.size());
        // Flipping one bit makes the checksum certain to differ from the data's. Both headers get
        // the same wrong value, so they still agree with each other.
        std::uint32_t const crc = crc32(entry.data) ^ (entry.wrong_checksum ? 0x1u : 0x0u);
        auto const size = static_cast<std::uint32_t>(entry.data.size());
        auto const name_length = static_cast<std::uint16_t>(entry.name.size());

        put32(out, 0x04034b50u);
        put16(out, 20);
        put16(out, entry.flags);
        put16(out, entry.method);
        put16(out, 0);      // time
        put16(out, 0x5c21); // date: 2026-01-01
        put32(out, crc);
        // Compressed and uncompressed size are the same number, whatever method the entry claims.
        put32(out, size);
        put32(out, size);
        put16(out, name_length);
        // A damaged extra-field length moves where the entry's data seems to start.
        put16(out, entry.broken_local_header ? 7 : 0);
        out += entry.name;
        out += entry.data;

        put32(central, 0x02014b50u);
        put16(central, 20);
        put16(central, 20);
        put16(central, entry.flags);
        put16(central, entry.method);
        put16(central, 0);
        put16(central, 0x5c21);
        put32(central, crc);
        put32(central, size);
        put32(central, size);
        put16(central, name_length);
        put16(central, 0); // extra
        put16(central, 0); // comment
        put16(central, 0); // disk
        put16(central, 0); // internal attributes
        put32(central, 0); // external attributes
        put32(central, offset);
        central += entry.name;
    }
    // With no entries both strings are empty, and the archive is just the 22-byte end record.
    std::uint32_t const central_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50u);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(entries.size()));
    put16(out, static_cast<std::uint16_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, central_offset);
    put16(out, 0);
    return out;
}

std::vector<ZipEntry> valid_constant_entries()
{
    // The values fit together: silence_embeds has the four floats that hidden_size asks for. A
    // test that changes one may have to change the other.
    return {
        { "hidden_size.npy", npy_int64(4) },
        { "num_speakers.npy", npy_int64(8) },
        { "subsampling_factor.npy", npy_int64(8) },
        { "chunk_length.npy", npy_int64(6) },
        { "chunk_right_context.npy", npy_int64(1) },
        { "fifo_length.npy", npy_int64(4) },
        { "speaker_cache_update_period.npy", npy_int64(2) },
        { "speaker_cache_length.npy", npy_int64(16) },
        { "speaker_cache_silence_frames_per_speaker.npy", npy_int64(1) },
        { "prediction_score_threshold.npy", npy_float64(0.25) },
        { "latest_frames_score_boost.npy", npy_float64(0.05) },
        { "strong_boost_rate.npy", npy_float64(0.75) },
        { "weak_boost_rate.npy", npy_float64(1.5) },
        { "min_positive_scores_rate.npy", npy_float64(0.5) },
        { "silence_embeds.npy", npy_float32s({ 0.5f, -0.25f, 0.125f, 1.0f }) },
    };
}

}
