// Builders for the diarization constants tests: NPY entries with any header, and small ZIP
// archives written byte by byte, so that each test can hold exactly the fault it is about
// (a wrong checksum, an encryption flag, a broken local header).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::stt::test {

// An NPY file: magic, version, header length, `header` padded with spaces and a line end as NumPy
// does, then `data`.
std::string npy_with_header(std::string_view header, std::string_view data, std::uint8_t major_version = 1);

// An NPY file with the usual header for `descr` and `shape` (the text inside the parentheses).
std::string npy(std::string_view descr, std::string_view shape, std::string_view data);

// Element bytes, little-endian.
std::string int64_bytes(std::vector<std::int64_t> const& values);
std::string float64_bytes(std::vector<double> const& values);
std::string float32_bytes(std::vector<float> const& values);

// Scalars and a vector the way numpy.savez stores them.
std::string npy_int64(std::int64_t value);
std::string npy_float64(double value);
std::string npy_float32s(std::vector<float> const& values, std::string_view shape = {});

struct ZipEntry {
    std::string name;
    std::string data;
    // 0 stored, 8 deflated (the data is written as given either way).
    std::uint16_t method = 0;
    // General purpose flags; bit 0 marks the entry encrypted.
    std::uint16_t flags = 0;
    bool wrong_checksum = false;
    // The local header claims an extra field that is not there.
    bool broken_local_header = false;
};

std::string make_zip(std::vector<ZipEntry> const& entries);

// The entries of a valid constants archive (eight speakers, hidden size 4), in the order the
// constants are read; tests replace or drop some before building the archive.
std::vector<ZipEntry> valid_constant_entries();

}
