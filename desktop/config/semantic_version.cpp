#include "desktop/config/semantic_version.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace zarn::desktop::config {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::optional<std::uint64_t> parse_number(std::string_view text)
{
    if (text.empty() || (text.size() > 1 && text.front() == '0') || !std::ranges::all_of(text, is_digit))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero)
{
    while (true) {
        auto dot = text.find('.');
        auto identifier = text.substr(0, dot);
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

    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        version.build_metadata = std::string(rest.substr(plus + 1));
        if (!valid_identifiers(version.build_metadata, false))
            return fail();
        rest = rest.substr(0, plus);
    }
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

}
