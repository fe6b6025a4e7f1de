/*
 * Turns the bytes of a NumPy array into a typed vector, or into a text that names the first check
 * that failed. parse_npy walks the input front to back: the fixed prefix, the header text, then
 * the data. The header is searched for literal keys and not parsed as a dictionary, so the quotes
 * and the colon are part of each key. The shape gives an element count and the dtype an element
 * size; their product is checked against the bytes left before copy_elements allocates anything.
 */
#include "edge-stt/diarize/nemotron/npy_array.h"

#include "common/text/ascii.h"

#include "common/text/utf8.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <limits>
#include <optional>

namespace zarn::stt {

namespace {

static_assert(std::endian::native == std::endian::little, "the NPY reader copies little-endian data as it is");

// Six bytes, which puts the version byte at index 6 and the header length at index 8.
constexpr std::string_view magic = "\x93NUMPY";
// The magic, two version bytes and the two length bytes of version 1. Every fixed read below
// except the four-byte length is covered by this one check.
constexpr std::size_t min_length = 10;

std::unexpected<std::string> failure(std::string text)
{
    return std::unexpected(std::move(text));
}

// Strips any mix of blanks and single quotes from both ends, so that " '<f4'" becomes "<f4".
std::string_view trim_blanks_and_quotes(std::string_view text)
{
    auto drop = [](char c) { return common::text::is_ascii_whitespace(c) || c == '\''; };
    while (!text.empty() && drop(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && drop(text.back()))
        text.remove_suffix(1);
    return text;
}

// The caller has checked that the bytes are there, and width is at most 4 to fit the result. The
// bytes 0x76 0x00 give 118. Each one passes through unsigned char, since a negative char would
// spread its sign bits over the higher bytes.
std::uint32_t read_le(std::string_view bytes, std::size_t offset, std::size_t width)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    return value;
}

enum class DimensionError { NotANumber, Overflow };

// A decimal unsigned integer with an optional leading "+".
std::expected<std::uint64_t, DimensionError> parse_dimension(std::string_view piece)
{
    // "+3" reads as 3, while a lone "+" is left empty and is refused as not a number.
    if (!piece.empty() && piece.front() == '+')
        piece.remove_prefix(1);
    if (piece.empty())
        return std::unexpected(DimensionError::NotANumber);
    std::uint64_t value = 0;
    // Overflow is only remembered, so that a bad character further on still gives NotANumber,
    // whatever the size of the digits before it.
    bool overflow = false;
    for (char c : piece) {
        if (c < '0' || c > '9')
            return std::unexpected(DimensionError::NotANumber);
        auto const digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because unsigned arithmetic would wrap silently.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            overflow = true;
        else
            value = value * 10 + digit;
    }
    if (overflow)
        return std::unexpected(DimensionError::Overflow);
    return value;
}

template <typename T>
std::vector<T> copy_elements(std::string_view data, std::size_t count)
{
    // The caller guarantees count * sizeof(T) bytes in data. They are copied with memcpy because
    // their position in the input need not be aligned for T.
    std::vector<T> elements(count);
    // An empty vector may give a null pointer, which memcpy does not accept even for zero bytes.
    if (count != 0)
        std::memcpy(elements.data(), data.data(), count * sizeof(T));
    return elements;
}

}

std::size_t NpyArray::size() const
{
    return std::visit([](auto const& values) { return values.size(); }, elements);
}

std::expected<NpyArray, std::string> parse_npy(std::string_view bytes)
{
    if (bytes.size() < min_length || bytes.substr(0, magic.size()) != magic)
        return failure("not an npy array");

    auto const version = static_cast<unsigned char>(bytes[6]);
    std::size_t header_start = 0;
    std::size_t header_length = 0;
    // Version 1 has a two-byte length and its header starts at 10; versions 2 and 3 have a
    // four-byte length and start at 12. An input of versions 2 or 3 too short for that length
    // takes the last branch.
    if (version == 1) {
        header_start = 10;
        header_length = read_le(bytes, 8, 2);
    } else if ((version == 2 || version == 3) && bytes.size() >= 12) {
        header_start = 12;
        header_length = read_le(bytes, 8, 4);
    } else {
        return failure(fmt::format("unsupported npy version {}", version));
    }

    // Both branches above ensure that header_start is within the input, so the subtraction cannot
    // wrap.
    if (header_length > bytes.size() - header_start)
        return failure("truncated npy header");
    std::string_view const header = bytes.substr(header_start, header_length);
    if (!common::text::is_valid_utf8(header))
        return failure("truncated npy header");

    if (header.find("'fortran_order': True") != std::string_view::npos)
        return failure("fortran-order arrays are not supported");

    constexpr std::string_view descr_key = "'descr':";
    auto const descr_at = header.find(descr_key);
    if (descr_at == std::string_view::npos)
        return failure("npy header has no descr");
    std::string_view descr = header.substr(descr_at + descr_key.size());
    // The value runs to the first comma, or to the end of the header if there is none.
    descr = trim_blanks_and_quotes(descr.substr(0, descr.find(',')));

    constexpr std::string_view shape_key = "'shape':";
    auto const shape_at = header.find(shape_key);
    if (shape_at == std::string_view::npos)
        return failure("npy header has no shape");
    std::string_view shape = header.substr(shape_at + shape_key.size());
    while (!shape.empty() && common::text::is_ascii_whitespace(shape.front()))
        shape.remove_prefix(1);
    // The opening bracket is required at the front, so a bracket that closes is at index 1 or
    // later and close - 1 below cannot wrap.
    auto const close = shape.find(')');
    if (shape.empty() || shape.front() != '(' || close == std::string_view::npos)
        return failure("malformed npy shape");
    std::string_view dimensions = shape.substr(1, close - 1);

    // Starting at 1 makes the empty shape "()" a single element. Blank pieces are skipped, so
    // "(3,)" gives 3 and "(2, 3)" gives 6.
    std::uint64_t count = 1;
    while (true) {
        auto const comma = dimensions.find(',');
        std::string_view const piece = common::text::trim_ascii_whitespace(dimensions.substr(0, comma));
        if (!piece.empty()) {
            auto dimension = parse_dimension(piece);
            if (!dimension && dimension.error() == DimensionError::NotANumber)
                return failure(fmt::format("bad npy dimension `{}`", piece));
            // A zero dimension is kept out of the division; it makes the count 0, which no later
            // dimension can overflow.
            if (!dimension || (*dimension != 0 && count > std::numeric_limits<std::uint64_t>::max() / *dimension))
                return failure("npy shape overflows");
            count *= *dimension;
        }
        if (comma == std::string_view::npos)
            break;
        dimensions.remove_prefix(comma + 1);
    }

    std::size_t element_size = 0;
    if (descr == "<i8" || descr == "<f8")
        element_size = 8;
    else if (descr == "<f4")
        element_size = 4;
    else
        return failure(fmt::format("unsupported dtype {}", descr));

    if (count > std::numeric_limits<std::uint64_t>::max() / element_size)
        return failure("npy shape overflows");
    std::uint64_t const byte_size = count * element_size;
    std::string_view const data = bytes.substr(header_start + header_length);
    if (data.size() < byte_size)
        return failure("npy data shorter than its shape");

    // The count fits, since count times the element size is no more than the size of data.
    auto const elements = static_cast<std::size_t>(count);
    NpyArray array;
    if (descr == "<i8")
        array.elements = copy_elements<std::int64_t>(data, elements);
    else if (descr == "<f8")
        array.elements = copy_elements<double>(data, elements);
    else
        array.elements = copy_elements<float>(data, elements);
    return array;
}

}
