/*
 * Converts between LogLevel and its names through one table indexed by the enum's numeric value.
 */
#include "common/logging/log_level.h"

#include <array>

namespace zarn::common::logging {

namespace {

// Must keep the order of LogLevel: "warn" is found at index 2, which is cast straight to
// LogLevel::Warn.
constexpr std::array<std::string_view, 6> level_names { "OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE" };

// Folds only A to Z, so the result does not depend on the locale.
bool equals_ignoring_ascii_case(std::string_view left, std::string_view right)
{
    if (left.size() != right.size())
        return false;
    for (std::size_t index = 0; index < left.size(); ++index) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(left[index]) != lower(right[index]))
            return false;
    }
    return true;
}

}

std::optional<LogLevel> parse_log_level(std::string_view text)
{
    for (std::size_t index = 0; index < level_names.size(); ++index) {
        if (equals_ignoring_ascii_case(text, level_names[index]))
            return static_cast<LogLevel>(index);
    }
    return std::nullopt;
}

std::string_view log_level_name(LogLevel level)
{
    // A value outside the enum gives "?" instead of an index past the table.
    auto const index = static_cast<std::size_t>(level);
    return index < level_names.size() ? level_names[index] : std::string_view("?");
}

}
