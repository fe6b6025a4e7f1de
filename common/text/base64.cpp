/*
 * Moves bytes and text through a 24-bit group that holds either three bytes or four 6-bit symbols.
 * The encoder indexes the alphabet, and the decoder uses an inverse table built from that same
 * alphabet at compile time, so the two cannot drift apart. Both run full groups in a loop and
 * finish a shorter tail separately. The decoder settles length and padding first, so its loop
 * stops short of the padding.
 */
#include "common/text/base64.h"

#include <array>
#include <cstdint>

namespace zarn::common::text {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t invalid = 0xff;

constexpr std::array<std::uint8_t, 256> make_decode_table()
{
    std::array<std::uint8_t, 256> table {};
    // Zero is the value of "A", so bytes outside the alphabet need a mark beyond 0 to 63.
    table.fill(invalid);
    for (std::uint8_t i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
}

constexpr auto decode_table = make_decode_table();

std::string hex_byte(unsigned char byte)
{
    constexpr char digits[] = "0123456789abcdef";
    return { digits[byte >> 4], digits[byte & 0xf] };
}

}

std::string base64_encode(std::string_view bytes)
{
    std::string out;
    // Four symbols for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Goes through unsigned char because a negative char would sign-extend over the other bytes of
    // the group.
    auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t const group = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += alphabet[(group >> 18) & 0x3f];
        out += alphabet[(group >> 12) & 0x3f];
        out += alphabet[(group >> 6) & 0x3f];
        out += alphabet[group & 0x3f];
    }
    std::size_t const rest = bytes.size() - i;
    if (rest == 1) {
        // The missing low bits are zero: "M" (0x4D) gives symbols 19 and 16, so "TQ==".
        std::uint32_t const group = byte(i) << 16;
        out += alphabet[(group >> 18) & 0x3f];
        out += alphabet[(group >> 12) & 0x3f];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t const group = (byte(i) << 16) | (byte(i + 1) << 8);
        out += alphabet[(group >> 18) & 0x3f];
        out += alphabet[(group >> 12) & 0x3f];
        out += alphabet[(group >> 6) & 0x3f];
        out += '=';
    }
    return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::unexpected("invalid length " + std::to_string(text.size()));
    std::size_t padding = 0;
    // A non-empty text has at least four characters here, so looking back is in range.
    if (!text.empty() && text.back() == '=') {
        padding = 1;
        if (text[text.size() - 2] == '=')
            padding = 2;
        if (text.size() >= 3 && text[text.size() - 3] == '=')
            return std::unexpected(std::string("invalid padding"));
    }
    // The last group keeps 0, 2 or 3 symbols, never 1, as padding is at most 2.
    std::size_t const data_symbols = text.size() - padding;

    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    int symbols_in_group = 0;
    for (std::size_t i = 0; i < data_symbols; ++i) {
        auto const symbol = static_cast<unsigned char>(text[i]);
        std::uint8_t const value = decode_table[symbol];
        if (value == invalid)
            return std::unexpected("invalid symbol 0x" + hex_byte(symbol) + " at offset " + std::to_string(i));
        group = (group << 6) | value;
        if (++symbols_in_group == 4) {
            out += static_cast<char>((group >> 16) & 0xff);
            out += static_cast<char>((group >> 8) & 0xff);
            out += static_cast<char>(group & 0xff);
            group = 0;
            symbols_in_group = 0;
        }
    }
    // The final group before the padding: two symbols carry one byte (4 spare bits), three
    // carry two bytes (2 spare bits). Spare bits must be zero, or two texts would decode alike.
    if (symbols_in_group == 2) {
        // For "TQ==" the group is 19 * 64 + 16 = 0x4D0: the low four bits are zero and the rest is
        // 0x4D. "TR==" leaves a 1 there and is refused.
        if ((group & 0x0f) != 0)
            return std::unexpected("invalid last symbol at offset " + std::to_string(data_symbols - 1));
        out += static_cast<char>((group >> 4) & 0xff);
    } else if (symbols_in_group == 3) {
        if ((group & 0x03) != 0)
            return std::unexpected("invalid last symbol at offset " + std::to_string(data_symbols - 1));
        out += static_cast<char>((group >> 10) & 0xff);
        out += static_cast<char>((group >> 2) & 0xff);
    }
    return out;
}

}
