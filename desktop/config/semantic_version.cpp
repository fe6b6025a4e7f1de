/*
 * Parses, prints and orders semantic versions. Parsing takes the text apart from its end: build
 * metadata, then the pre-release part, then exactly three numbers, and any failure returns one
 * error quoting the whole input. Ordering relies on what the parser enforces, above all non-empty
 * identifiers and no leading zeros. It ignores build metadata, whereas the defaulted equality
 * compares it, so two versions can rank the same and still be unequal.
 */
#include "desktop/config/semantic_version.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <tuple>

namespace zarn::desktop::config {

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Accepts "0" but not "", "01", "+1" or a number too large for 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text)
{
    if (text.empty() || (text.size() > 1 && text.front() == '0') || !std::ranges::all_of(text, is_digit))
        return std::nullopt;
    std::uint64_t value = 0;
    // An out-of-range number is reported as an error here, not wrapped around.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The flag is set for pre-release text only: "01" fails there but passes as build metadata, and
// "0a" passes in both because it is not all digits.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero)
{
    while (true) {
        auto dot = text.find('.');
        auto identifier = text.substr(0, dot);
        // This also rejects empty text and a trailing dot, so "1.2.3-" and "1.2.3-rc." both fail.
        if (identifier.empty() || !std::ranges::all_of(identifier, is_identifier_char))
            return false;
        if (numeric_without_leading_zero && std::ranges::all_of(identifier, is_digit) && identifier.size() > 1
            && identifier.front() == '0')
            return false;
        if (dot == std::string_view::npos)
            return true;
        text.remove_prefix(dot + 1);
    }
}

}

std::string SemanticVersion::to_string() const
{
    // For a parsed version this gives back the original text, since leading zeros were refused.
    auto text = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
    if (!pre_release.empty())
        text += '-' + pre_release;
    if (!build_metadata.empty())
        text += '+' + build_metadata;
    return text;
}

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text)
{
    auto fail = [&] { return std::unexpected("invalid semantic version: " + std::string(text)); };
    SemanticVersion version;
    auto rest = text;

    // Metadata must come off first because it may contain hyphens: in "1.0.0+a-b" a search for "-"
    // would otherwise find one that starts no pre-release part.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        version.build_metadata = std::string(rest.substr(plus + 1));
        if (!valid_identifiers(version.build_metadata, false))
            return fail();
        rest = rest.substr(0, plus);
    }
    // Splitting at the first hyphen leaves later ones inside the identifier, so "1.0.0-x-y" has
    // the pre-release "x-y".
    if (auto minus = rest.find('-'); minus != std::string_view::npos) {
        version.pre_release = std::string(rest.substr(minus + 1));
        if (!valid_identifiers(version.pre_release, true))
            return fail();
        rest = rest.substr(0, minus);
    }

    std::uint64_t* parts[] = { &version.major, &version.minor, &version.patch };
    for (std::size_t i = 0; i < 3; ++i) {
        auto dot = rest.find('.');
        if ((i < 2) == (dot == std::string_view::npos))
            return fail();
        auto number = parse_number(rest.substr(0, dot));
        if (!number)
            return fail();
        *parts[i] = *number;
        rest = i < 2 ? rest.substr(dot + 1) : std::string_view();
    }
    return version;
}

namespace {

// One pre-release identifier against another.
std::strong_ordering compare_identifier(std::string_view left, std::string_view right)
{
    // Digits are never converted, so identifiers too long for 64 bits still compare correctly: "9"
    // precedes "10" because it is shorter.
    bool const left_numeric = std::ranges::all_of(left, is_digit);
    bool const right_numeric = std::ranges::all_of(right, is_digit);
    if (left_numeric && right_numeric) {
        // Without leading zeros, the longer number is the larger; equal lengths compare as text.
        if (left.size() != right.size())
            return left.size() <=> right.size();
        return left.compare(right) <=> 0;
    }
    if (left_numeric != right_numeric)
        return left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    return left.compare(right) <=> 0;
}

}

std::strong_ordering compare_precedence(SemanticVersion const& left, SemanticVersion const& right)
{
    if (auto order = std::tie(left.major, left.minor, left.patch) <=> std::tie(right.major, right.minor, right.patch);
        order != 0)
        return order;
    // An empty pre-release ranks higher, not lower, so "1.0.0-rc.1" comes before "1.0.0".
    if (left.pre_release.empty() || right.pre_release.empty()) {
        if (left.pre_release.empty() == right.pre_release.empty())
            return std::strong_ordering::equal;
        return left.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    std::string_view left_rest = left.pre_release;
    std::string_view right_rest = right.pre_release;
    while (true) {
        auto const left_dot = left_rest.find('.');
        auto const right_dot = right_rest.find('.');
        if (auto order = compare_identifier(left_rest.substr(0, left_dot), right_rest.substr(0, right_dot)); order != 0)
            return order;
        bool const left_ends = left_dot == std::string_view::npos;
        bool const right_ends = right_dot == std::string_view::npos;
        // All identifiers so far were equal, so the list that ends first is the smaller: "rc"
        // precedes "rc.1".
        if (left_ends || right_ends) {
            if (left_ends == right_ends)
                return std::strong_ordering::equal;
            return left_ends ? std::strong_ordering::less : std::strong_ordering::greater;
        }
        // Both dots exist at this point, so removing one character past each stays within the
        // text.
        left_rest.remove_prefix(left_dot + 1);
        right_rest.remove_prefix(right_dot + 1);
    }
}

}
