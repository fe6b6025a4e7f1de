/*
 * Turns the host text of a URL into a kind and a canonical spelling, or an error text. parse_host
 * picks the branch: a leading "[" means IPv6, an opaque host is checked and escaped as it stands,
 * and other text is percent-decoded, mapped to ASCII and then tested for being an IPv4 address.
 * The address branches parse to numbers and print those again, so different spellings of one
 * address end up as the same string. The functions share no state; each gets its input by value or
 * const reference.
 */
#include "common/url/host.h"

#include "common/crypto/hex.h"
#include "common/url/idna.h"
#include "common/url/percent_encoding.h"

#include <algorithm>
#include <vector>

namespace zarn::common::url {

namespace {

bool is_forbidden_host_code_point(char32_t c)
{
    switch (c) {
    case 0x00:
    case 0x09:
    case 0x0a:
    case 0x0d:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

// Stricter than the host set because a domain has already been percent-decoded: a "%" still
// present here is a literal one. Opaque hosts use the smaller set, so their "%XX" escapes pass
// through.
bool is_forbidden_domain_code_point(char32_t c)
{
    return is_forbidden_host_code_point(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// The loop runs one step past the end so that the last part is pushed too. The result therefore
// has at least one element, which lets callers use back() unchecked: "" gives one empty part and
// "a." gives "a" and "". The views point into `text`.
std::vector<std::u32string_view> split_on_dots(std::u32string_view text)
{
    std::vector<std::u32string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Values beyond 2^32 are only ever compared against limits, so they saturate here.
constexpr std::uint64_t ipv4_number_cap = std::uint64_t { 1 } << 40;

// The IPv4 number parser: decimal, "0x" hex or "0" octal; an empty part after the prefix is 0.
std::optional<std::uint64_t> parse_ipv4_number(std::u32string_view input)
{
    if (input.empty())
        return std::nullopt;
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char32_t c : input) {
        // The range test comes before the cast because narrowing to char drops the high bits:
        // U+0131 would otherwise turn into 0x31, the digit "1".
        int const digit = c < 0x80 ? crypto::hex_digit_value(static_cast<char>(c)) : -1;
        if (digit < 0 || static_cast<unsigned>(digit) >= radix)
            return std::nullopt;
        // Clamping at each digit keeps the product far inside 64 bits however long the input is,
        // and the cap of 2^40 still fails the largest limit in parse_ipv4, 2^32.
        value = std::min(value * radix + static_cast<unsigned>(digit), ipv4_number_cap);
    }
    return value;
}

// Whether the last label (ignoring one empty label after a final dot) is a number, which makes the
// whole host an IPv4 address or a failure.
bool ends_in_a_number(std::u32string_view text)
{
    auto parts = split_on_dots(text);
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    auto const last = parts.back();
    // Tested apart from the number parser so that "09", which fails as octal, still counts as a
    // number. The host is then refused by parse_ipv4 and not taken for a domain.
    if (!last.empty() && std::ranges::all_of(last, is_ascii_digit))
        return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::u32string_view text)
{
    auto parts = split_on_dots(text);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto const number = parse_ipv4_number(part);
        if (!number)
            return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255)
            return std::nullopt;
    }
    // The limit is 256 to the power of the bytes left: 2^8 with four parts, 2^16 with three and
    // 2^32 with one. The check must precede the sum, or a large last part would spill into the
    // bytes of the others.
    if (numbers.back() >= (std::uint64_t { 1 } << (8 * (5 - numbers.size()))))
        return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::expected<Host, std::string_view> parse_opaque_host(std::u32string_view input)
{
    if (std::ranges::any_of(input, is_forbidden_host_code_point))
        return std::unexpected(error_invalid_domain_character);
    Host host { input.empty() ? HostKind::Empty : HostKind::Opaque, {} };
    append_percent_encoded(host.serialised, input, EncodeSet::C0Control);
    return host;
}

}

// Reads groups from left to right into `address`, remembering in `compress` the index just after
// the "::" piece. Groups behind it are moved to the end once their number is known. Without "::"
// exactly eight pieces are needed.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6_pieces(std::u32string_view input)
{
    std::array<std::uint16_t, 8> address {};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    // Reading past the end gives a value above U+10FFFF, so lookahead needs no bounds checks and
    // the end matches no digit or separator.
    auto at = [&](std::size_t i) -> char32_t { return i < input.size() ? input[i] : char32_t { 0xffffffff }; };
    constexpr char32_t eof = 0xffffffff;

    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':')
            return std::nullopt;
        pointer += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(pointer) != eof) {
        // Keeps the writes to address[piece_index] in range, since a ninth piece is refused before
        // it is read.
        if (piece_index == 8)
            return std::nullopt;
        if (at(pointer) == ':') {
            if (compress)
                return std::nullopt;
            ++pointer;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_ascii_hex_digit(at(pointer))) {
            value = value * 0x10 + static_cast<unsigned>(crypto::hex_digit_value(static_cast<char>(at(pointer))));
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            if (length == 0)
                return std::nullopt;
            // The digits just read as hex were the first decimal number of an IPv4 tail, so the
            // pointer goes back to read them again in base 10.
            pointer -= length;
            // The tail fills two pieces, so it can start at piece 6 at the latest.
            if (piece_index > 6)
                return std::nullopt;
            int numbers_seen = 0;
            while (at(pointer) != eof) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(pointer) == '.' && numbers_seen < 4)
                        ++pointer;
                    else
                        return std::nullopt;
                }
                if (!is_ascii_digit(at(pointer)))
                    return std::nullopt;
                while (is_ascii_digit(at(pointer))) {
                    auto const number = static_cast<unsigned>(at(pointer) - '0');
                    if (!ipv4_piece)
                        ipv4_piece = number;
                    else if (*ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255)
                        return std::nullopt;
                    ++pointer;
                }
                // Two bytes share a piece: 1.2 gives 1 * 0x100 + 2 = 0x0102. The index moves on
                // after the second and the fourth byte.
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece_index;
            }
            if (numbers_seen != 4)
                return std::nullopt;
            break;
        }
        if (at(pointer) == ':') {
            ++pointer;
            // A single ":" at the end is refused. With "1::" the second colon is still ahead here
            // and is handled by the next round as the compression.
            if (at(pointer) == eof)
                return std::nullopt;
        } else if (at(pointer) != eof) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        // The pieces after "::" are swapped to the back, last one first, leaving zeros in the gap.
        // For "1::2" compress is 2 and piece_index 3, so one swap exchanges address[7] and
        // address[2].
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(std::array<std::uint16_t, 8> const& pieces)
{
    // The first longest run of at least two zero pieces is written as "::".
    std::size_t best_start = 8, best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && pieces[j] == 0)
            ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && pieces[i] == 0)
            continue;
        ignore_zero = false;
        if (i == best_start) {
            // Within the address the previous piece has already written one colon, so one more
            // completes "::". At the start both are needed.
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        char buffer[4];
        int n = 0;
        unsigned value = pieces[i];
        // Digits come out lowest first and are copied back in reverse. The do-while gives "0" for
        // a zero piece, and 16 bits need at most four digits.
        do {
            buffer[n++] = digits[value & 0xf];
            value >>= 4;
        } while (value != 0);
        while (n > 0)
            out += buffer[--n];
        if (i != 7)
            out += ':';
    }
    out += ']';
    return out;
}

std::string serialize_ipv4(std::uint32_t address)
{
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xff);
        if (shift != 0)
            out += '.';
    }
    return out;
}

std::expected<Host, std::string_view> parse_host(std::u32string_view input, bool is_opaque)
{
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2)
            return std::unexpected(error_invalid_ipv6);
        auto const pieces = parse_ipv6_pieces(input.substr(1, input.size() - 2));
        if (!pieces)
            return std::unexpected(error_invalid_ipv6);
        return Host { HostKind::Ipv6, serialize_ipv6(*pieces) };
    }
    if (is_opaque)
        return parse_opaque_host(input);

    std::string const bytes = code_points_to_utf8(input);
    // Decoding works on bytes and UTF-8 is read afterwards, so "%C3%A9" becomes the single code
    // point U+00E9 before the name mapping sees it.
    std::u32string const domain = utf8_to_code_points(percent_decode(bytes));
    auto const ascii_domain = domain_to_ascii(domain);
    if (!ascii_domain)
        return std::unexpected(error_idna);
    // The check has to follow decoding and mapping, since either can bring in a delimiter: "a%2Fb"
    // is "a/b" by now and is refused.
    if (std::ranges::any_of(
            *ascii_domain, [](char c) { return is_forbidden_domain_code_point(static_cast<unsigned char>(c)); }))
        return std::unexpected(error_invalid_domain_character);
    std::u32string const ascii_code_points(ascii_domain->begin(), ascii_domain->end());
    if (ends_in_a_number(ascii_code_points)) {
        auto const address = parse_ipv4(ascii_code_points);
        if (!address)
            return std::unexpected(error_invalid_ipv4);
        return Host { HostKind::Ipv4, serialize_ipv4(*address) };
    }
    return Host { HostKind::Domain, *ascii_domain };
}

}
