/*
 * Works on raw JSON text: one half turns a byte offset into a line and column, the other finds
 * where the value named by a path ends. value_end starts at the top value, lets enter move to the
 * start of the value each step names, and measures the last one with skip_value. The scanners
 * follow only strings, brackets and separators, so they count on a text the reader has accepted.
 */
#include "common/json/json_position.h"

#include <algorithm>

namespace zarn::common::json {

namespace {

bool is_whitespace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_whitespace(std::string_view text, std::size_t at)
{
    while (at < text.size() && is_whitespace(text[at]))
        ++at;
    return at;
}

// `at` is on the opening quote; gives the offset past the closing one.
std::size_t skip_string(std::string_view text, std::size_t at)
{
    for (++at; at < text.size(); ++at) {
        if (text[at] == '\\')
            ++at;
        else if (text[at] == '"')
            return at + 1;
    }
    return text.size();
}

// `at` is on a value's first byte; gives the offset past its last one.
std::size_t skip_value(std::string_view text, std::size_t at)
{
    if (at >= text.size())
        return text.size();
    char const first = text[at];
    if (first == '"')
        return skip_string(text, at);
    if (first != '{' && first != '[') {
        while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' && !is_whitespace(text[at]))
            ++at;
        return at;
    }
    // One counter serves both bracket kinds, as valid text pairs them. In [1,{"a":"]"}] it goes 1,
    // 2, 1, 0, because skip_string jumps over the bracket inside the string.
    std::size_t depth = 0;
    while (at < text.size()) {
        char const c = text[at];
        if (c == '"') {
            at = skip_string(text, at);
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0)
                return at + 1;
        }
        ++at;
    }
    return text.size();
}

// The offset of the value that `step` names inside the container whose first byte is at `at`.
std::optional<std::size_t> enter(std::string_view text, std::size_t at, PathStep const& step)
{
    if (at >= text.size())
        return std::nullopt;
    auto const* name = std::get_if<std::string>(&step);
    if ((name != nullptr) != (text[at] == '{') || (name == nullptr && text[at] != '['))
        return std::nullopt;
    std::size_t const wanted_index = name == nullptr ? std::get<std::size_t>(step) : 0;
    std::optional<std::size_t> found;
    std::size_t index = 0;
    at = skip_whitespace(text, at + 1);
    while (at < text.size() && text[at] != '}' && text[at] != ']') {
        bool is_wanted;
        if (name != nullptr) {
            std::size_t const key_end = skip_string(text, at);
            auto const key = parse(text.substr(at, key_end - at));
            is_wanted = key && key->is_string() && key->get_ref<std::string const&>() == *name;
            at = skip_whitespace(text, key_end);
            at = skip_whitespace(text, at + 1); // the colon
        } else {
            is_wanted = index == wanted_index;
        }
        if (is_wanted) {
            // A name keeps scanning so that a later duplicate replaces the offset: in
            // {"a":1,"a":22} found is 5, then 11. An index cannot repeat and returns at once.
            found = at;
            if (name == nullptr)
                return found;
        }
        at = skip_whitespace(text, skip_value(text, at));
        if (at < text.size() && text[at] == ',')
            at = skip_whitespace(text, at + 1);
        ++index;
    }
    return found;
}

}

ParseError error_at(std::string_view text, std::size_t offset, std::string message)
{
    std::string_view const before = text.substr(0, std::min(offset, text.size()));
    std::size_t const last_line_feed = before.rfind('\n');
    std::size_t const line_start = last_line_feed == std::string_view::npos ? 0 : last_line_feed + 1;
    ParseError error;
    error.line = 1
        + static_cast<std::size_t>(
            std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
    error.column = before.size() - line_start;
    error.message = std::move(message);
    return error;
}

std::optional<std::size_t> value_end(std::string_view text, std::vector<PathStep> const& path)
{
    std::size_t at = skip_whitespace(text, 0);
    for (auto const& step : path) {
        auto inner = enter(text, at, step);
        if (!inner)
            return std::nullopt;
        at = *inner;
    }
    // An empty path leaves at on the top value, and a blank text has none.
    if (at >= text.size())
        return std::nullopt;
    return skip_value(text, at);
}

}
