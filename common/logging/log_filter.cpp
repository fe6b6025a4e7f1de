/*
 * Turns a filter text into a list of directives and an optional compiled regular expression, then
 * answers level and message queries against them. parse() collects warnings instead of failing, so
 * the caller gets a usable filter from whatever text it passes. It leaves the directives sorted by
 * prefix length, and level_for() depends on that order because it takes the first hit from the
 * back. The level check and the message check are independent, so a caller has to ask both.
 */
#include "common/logging/log_filter.h"

#include "common/text/ascii.h"

#include <algorithm>
#include <boost/regex.hpp>
#include <fmt/format.h>

namespace zarn::common::logging {

// Defined here so that the header needs no Boost include. Copies of a filter share one compiled
// expression through the shared_ptr.
struct LogFilter::MessagePattern {
    boost::regex expression;
};

namespace {

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece, so
// the result always has a first element. The pieces are views into `text`.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (;;) {
        auto const position = text.find(separator);
        parts.push_back(text.substr(0, position));
        if (position == std::string_view::npos)
            return parts;
        text.remove_prefix(position + 1);
    }
}

std::string invalid_spec_warning(std::string_view text)
{
    return fmt::format("warning: invalid logging spec '{}', ignoring it", text);
}

// A later directive for the same target takes the earlier one's place.
void insert_directive(std::vector<LogDirective>& directives, LogDirective directive)
{
    // Two absent prefixes compare equal, so "info,debug" leaves a single default directive at
    // Debug.
    auto existing = std::find_if(directives.begin(), directives.end(),
        [&](LogDirective const& other) { return other.target_prefix == directive.target_prefix; });
    if (existing != directives.end())
        *existing = std::move(directive);
    else
        directives.push_back(std::move(directive));
}

}

LogFilterParse LogFilter::parse(std::string_view filter_text)
{
    LogFilterParse parse;
    auto& directives = parse.filter.directives_;

    auto const sections = split(filter_text, '/');
    // The text is rejected as a whole here, directives included, so "info/a/b" ends up with the
    // errors-only default below.
    if (sections.size() > 2) {
        parse.warnings.push_back(
            fmt::format("warning: invalid logging spec '{}', ignoring it (too many '/'s)", filter_text));
    } else {
        for (auto const raw_entry : split(sections[0], ',')) {
            auto const entry = text::trim_ascii_whitespace(raw_entry);
            if (entry.empty())
                continue;
            auto const parts = split(entry, '=');
            if (parts.size() == 1) {
                // A lone level is the default for every target; anything else names a target.
                if (auto level = parse_log_level(parts[0]))
                    insert_directive(directives, LogDirective { std::nullopt, *level });
                else
                    insert_directive(directives, LogDirective { std::string(parts[0]), LogLevel::Trace });
            } else if (parts.size() == 2) {
                auto const level_text = text::trim_ascii_whitespace(parts[1]);
                // "net=" means the same as a lone "net": every level of that target.
                if (level_text.empty()) {
                    insert_directive(directives, LogDirective { std::string(parts[0]), LogLevel::Trace });
                } else if (auto level = parse_log_level(level_text)) {
                    insert_directive(directives, LogDirective { std::string(parts[0]), *level });
                } else {
                    // Only the level text is quoted, so "net=loud" warns about 'loud' and adds no
                    // directive for net.
                    parse.warnings.push_back(invalid_spec_warning(level_text));
                }
            } else {
                parse.warnings.push_back(invalid_spec_warning(entry));
            }
        }

        if (sections.size() == 2) {
            // The boost::regex constructor throws on bad syntax. The pattern then stays null,
            // which lets every message through, and the directives already read are kept.
            try {
                parse.filter.message_pattern_
                    = std::make_shared<const MessagePattern>(MessagePattern { boost::regex(std::string(sections[1])) });
            } catch (boost::regex_error const& error) {
                parse.warnings.push_back(fmt::format("warning: invalid regex filter - {}", error.what()));
            }
        }
    }

    // Also reached when every entry was rejected, or for a text such as "/upload" that has only a
    // pattern.
    if (directives.empty()) {
        directives.push_back(LogDirective { std::nullopt, LogLevel::Error });
    } else {
        // Shortest prefix first, so that a search from the back meets the longest match first.
        std::stable_sort(directives.begin(), directives.end(), [](LogDirective const& left, LogDirective const& right) {
            // The default directive counts as length 0. "a::b=debug,warn,a=info" becomes warn,
            // a=info, a::b=debug.
            return left.target_prefix.value_or("").size() < right.target_prefix.value_or("").size();
        });
    }
    return parse;
}

LogLevel LogFilter::level_for(std::string_view target) const
{
    // With that example, "a::b::c" gets Debug, "ax" gets Info and "z" falls through to the default
    // Warn.
    for (auto directive = directives_.rbegin(); directive != directives_.rend(); ++directive) {
        if (!directive->target_prefix || target.starts_with(*directive->target_prefix))
            return directive->level;
    }
    // No default directive was given: "net=debug" alone silences all other targets.
    return LogLevel::Off;
}

bool LogFilter::is_enabled(std::string_view target, LogLevel level) const
{
    // Off is 0 and would pass the `<=` comparison for any target, so it is excluded first.
    return level != LogLevel::Off && level <= level_for(target);
}

bool LogFilter::matches_message(std::string_view message) const
{
    if (!message_pattern_)
        return true;
    try {
        return boost::regex_search(message.begin(), message.end(), message_pattern_->expression);
    } catch (std::runtime_error const&) {
        // The matcher gave up on a pathological pattern and message; writing the record loses less
        // than dropping it.
        return true;
    }
}

LogLevel LogFilter::max_level() const
{
    LogLevel highest = LogLevel::Off;
    for (auto const& directive : directives_)
        highest = std::max(highest, directive.level);
    return highest;
}

}
