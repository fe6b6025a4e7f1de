/*
 * Runs a fresh Parser over the whole text on each call and returns either the finished Value or
 * the parser's error. The two parse overloads differ only in handing the parser a list for
 * repeated members.
 */
#include "common/json/json_reader.h"

#include "common/json/json_parser.h"

#include <fmt/format.h>

namespace zarn::common::json {

using detail::Parser;

std::string ParseError::to_string() const
{
    return fmt::format("{} at line {} column {}", message, line, column);
}

std::expected<Value, ParseError> parse(std::string_view text, ParseOptions const& options)
{
    Parser parser(text, options);
    Value value;
    if (!parser.parse_document(value))
        return std::unexpected(parser.error());
    return value;
}

std::expected<Value, ParseError> parse(
    std::string_view text, ParseOptions const& options, std::vector<DuplicateMember>& duplicates)
{
    // Emptied first, so a reused vector keeps no entries from an earlier text.
    duplicates.clear();
    Parser parser(text, options, &duplicates);
    Value value;
    if (!parser.parse_document(value))
        return std::unexpected(parser.error());
    return value;
}

}
