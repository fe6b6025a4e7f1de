// One NumPy ".npy" array, parsed by a small reader of our own that accepts exactly the subset the
// diarization constants use: little-endian int64, float64 or float32 elements in C order, format
// versions 1 to 3. Anything else is refused with a text that says what was wrong.
//
// Pure functions and plain values; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarn::stt {

struct NpyArray {
    // The elements in file order, by type ("<i8", "<f8", "<f4"). The shape only fixed how many
    // were read.
    std::variant<std::vector<std::int64_t>, std::vector<double>, std::vector<float>> elements {};

    std::size_t size() const;

    friend bool operator==(NpyArray const&, NpyArray const&) = default;
};

// Parses one entry's bytes. Checks, in this order: length and magic ("not an npy array"), version
// ("unsupported npy version {}"), header within the entry and UTF-8 ("truncated npy header"),
// Fortran order ("fortran-order arrays are not supported"), 'descr' ("npy header has no descr"),
// 'shape' ("npy header has no shape", "malformed npy shape", "bad npy dimension `{}`",
// "npy shape overflows"), the element type ("unsupported dtype {}"), the byte size ("npy shape
// overflows") and the data ("npy data shorter than its shape"). Bytes after the data are ignored.
std::expected<NpyArray, std::string> parse_npy(std::string_view bytes);

}
