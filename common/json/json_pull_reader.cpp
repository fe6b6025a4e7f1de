/*
 * Hands out one JSON text piece by piece, with the parser's p_ as the single place where reading
 * stands. begin_object or begin_array opens a container, then next_member or next_element steps
 * over the separators; the caller must consume a value between two such calls, until the closer is
 * reported, and finish checks what is left. is_first_ holds one flag per container opened this way
 * and must stay in step with the parser's depth_.
 */
#include "common/json/json_pull_reader.h"

#include "common/json/json_parser.h"

namespace zarn::common::json {

using detail::Failure;
using detail::Parser;

// options_ must stay declared before parser_: members are initialised in declaration order, and
// the parser is built from options_.
PullReader::PullReader(std::string_view text, std::size_t max_depth)
    : text_(text)
    , options_ { .max_depth = max_depth, .duplicates = DuplicateMembers::LastWins }
    , parser_(std::make_unique<Parser>(text, options_))
{
}

// Defined here because unique_ptr needs the complete Parser to delete it, and the header only
// declares that class.
PullReader::~PullReader() = default;

ParseError PullReader::parser_error() const
{
    return parser_->error();
}

std::size_t PullReader::offset() const
{
    return static_cast<std::size_t>(parser_->p_ - parser_->begin_);
}

ParseError PullReader::error_here(std::string message) const
{
    return error_at(text_, offset(), std::move(message));
}

ParseError PullReader::error_at_member_name(std::string message) const
{
    return error_at(text_, member_name_end_, std::move(message));
}

std::expected<PullReader::Kind, ParseError> PullReader::peek_kind()
{
    parser_->skip_whitespace();
    if (parser_->p_ == parser_->end_) {
        parser_->fail_peek(Failure::EofWhileParsingValue);
        return std::unexpected(parser_error());
    }
    // The first byte alone decides, so a misspelt literal such as nul still gives Null and fails
    // only when the value is read.
    switch (*parser_->p_) {
    case 'n':
        return Kind::Null;
    case 't':
    case 'f':
        return Kind::Boolean;
    case '"':
        return Kind::String;
    case '{':
        return Kind::Object;
    case '[':
        return Kind::Array;
    default:
        if (*parser_->p_ == '-' || detail::is_digit(*parser_->p_))
            return Kind::Number;
        parser_->fail_peek(Failure::ExpectedSomeValue);
        return std::unexpected(parser_error());
    }
}

std::expected<void, ParseError> PullReader::begin_object()
{
    parser_->skip_whitespace();
    if (parser_->p_ == parser_->end_ || *parser_->p_ != '{')
        return std::unexpected(error_here("expected an object"));
    if (!parser_->enter_nesting())
        return std::unexpected(parser_error());
    is_first_.push_back(true);
    return {};
}

std::expected<void, ParseError> PullReader::begin_array()
{
    parser_->skip_whitespace();
    if (parser_->p_ == parser_->end_ || *parser_->p_ != '[')
        return std::unexpected(error_here("expected an array"));
    if (!parser_->enter_nesting())
        return std::unexpected(parser_error());
    is_first_.push_back(true);
    return {};
}

// Steps over the separator before the next element or member; false when the container closes.
std::expected<bool, ParseError> PullReader::next_in_container(char close)
{
    auto& p = parser_->p_;
    auto const end = parser_->end_;
    bool const is_object = close == '}';
    Failure const eof = is_object ? Failure::EofWhileParsingObject : Failure::EofWhileParsingList;
    parser_->skip_whitespace();
    if (p == end) {
        parser_->fail_peek(eof);
        return std::unexpected(parser_error());
    }
    bool const is_first = is_first_.back();
    if (*p == close) {
        ++p;
        --parser_->depth_;
        is_first_.pop_back();
        return false;
    }
    if (!is_first) {
        if (*p != ',') {
            parser_->fail_peek(is_object ? Failure::ExpectedObjectCommaOrEnd : Failure::ExpectedListCommaOrEnd);
            return std::unexpected(parser_error());
        }
        ++p;
        parser_->skip_whitespace();
        if (p == end) {
            parser_->fail_peek(Failure::EofWhileParsingValue);
            return std::unexpected(parser_error());
        }
        // Reached only after a comma, so [1,] fails here while [] has already closed above.
        if (*p == close) {
            parser_->fail_peek(Failure::TrailingComma);
            return std::unexpected(parser_error());
        }
    }
    is_first_.back() = false;
    return true;
}

std::expected<std::optional<std::string>, ParseError> PullReader::next_member()
{
    auto more = next_in_container('}');
    if (!more)
        return std::unexpected(std::move(more).error());
    if (!*more)
        return std::optional<std::string> {};
    auto& p = parser_->p_;
    if (*p != '"') {
        parser_->fail_peek(Failure::KeyMustBeAString);
        return std::unexpected(parser_error());
    }
    ++p;
    std::string name;
    if (!parser_->parse_string(name))
        return std::unexpected(parser_error());
    // Taken before the white space and the colon: in {"ab" : 1} it is 5, just past the closing
    // quote.
    member_name_end_ = offset();
    parser_->skip_whitespace();
    if (p == parser_->end_) {
        parser_->fail_peek(Failure::EofWhileParsingObject);
        return std::unexpected(parser_error());
    }
    if (*p != ':') {
        parser_->fail_peek(Failure::ExpectedColon);
        return std::unexpected(parser_error());
    }
    ++p;
    return std::optional<std::string>(std::move(name));
}

std::expected<bool, ParseError> PullReader::next_element()
{
    return next_in_container(']');
}

std::expected<Value, ParseError> PullReader::read_value(DuplicateMembers duplicates)
{
    options_.duplicates = duplicates;
    Value value;
    bool const is_read = parser_->parse_value(value);
    // Put back before the result is tested, so a failed read also leaves LastWins for later calls.
    options_.duplicates = DuplicateMembers::LastWins;
    if (!is_read)
        return std::unexpected(parser_error());
    return value;
}

std::expected<void, ParseError> PullReader::skip_value()
{
    if (!parser_->skip_value())
        return std::unexpected(parser_error());
    return {};
}

std::expected<ValueText, ParseError> PullReader::skip_value_text()
{
    parser_->skip_whitespace();
    auto const start = offset();
    auto const escapes = parser_->escapes();
    if (!parser_->skip_value())
        return std::unexpected(parser_error());
    auto const text = text_.substr(start, offset() - start);
    // An unchanged count means that this value added no escapes, whatever the text before it held.
    if (parser_->escapes() == escapes)
        return ValueText::accepted_without_escapes(text);
    return ValueText::accepted(text);
}

std::expected<void, ParseError> PullReader::finish()
{
    // A closer counts as trailing until next_member or next_element has consumed it: calling
    // finish right after the 1 in [1] fails.
    parser_->skip_whitespace();
    if (parser_->p_ != parser_->end_) {
        parser_->fail_peek(Failure::TrailingCharacters);
        return std::unexpected(parser_error());
    }
    return {};
}

}
