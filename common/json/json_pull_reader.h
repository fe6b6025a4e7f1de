// A pull reader over one JSON text: the caller asks for the next token as its record expects it
// (an object's next member name, an array's next element, a string, a whole value), so a record
// reader can refuse what it must refuse (a member named twice, a missing member, a value of the
// wrong kind) with the position where reading stopped, while the values it embeds keep the
// reader's ordinary rules.
//
// It is the same engine as parse() (json_reader.h): the same texts are accepted, the same messages
// are given at the same places, and nesting counts over the whole text against max_depth. Errors
// are ParseError values ("{message} at line {line} column {column}"); error_here() places a
// caller's own message (a type error, "missing field `x`") at the byte just read, as serde-style
// readers do.
//
//     PullReader reader(text);
//     TRY(reader.begin_object());
//     while (auto name = TRY(reader.next_member())) { ... TRY(reader.read_value()) ... }
//     TRY(reader.finish());
//
// A PullReader refers to `text`, which must outlive it; one thread at a time.
#pragma once

#include "common/json/json_reader.h"
#include "common/json/value_text.h"

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::common::json {

namespace detail {
class Parser;
}

class PullReader {
public:
    enum class Kind {
        Null,
        Boolean,
        Number,
        String,
        Object,
        Array,
    };

    explicit PullReader(std::string_view text, std::size_t max_depth = 127);
    ~PullReader();
    PullReader(PullReader const&) = delete;
    PullReader& operator=(PullReader const&) = delete;

    // The kind of the next value, after white space; nothing is consumed. At the end of the text
    // it fails with "EOF while parsing a value"; a byte that starts no value with "expected value".
    std::expected<Kind, ParseError> peek_kind();

    // Consumes "{" (or "[") and enters the container, counting one nesting level.
    std::expected<void, ParseError> begin_object();
    std::expected<void, ParseError> begin_array();

    // The next member's name, with its ":" consumed, or nullopt when the object closes (its "}"
    // consumed). The separators and their failures are those of parse().
    std::expected<std::optional<std::string>, ParseError> next_member();
    // Whether another element follows (then read it); false when the array closes ("]" consumed).
    std::expected<bool, ParseError> next_element();

    // One whole value. Objects inside it follow `duplicates`.
    std::expected<Value, ParseError> read_value(DuplicateMembers duplicates = DuplicateMembers::LastWins);
    // A value checked as read_value() would read it (the same failures at the same places) and
    // dropped, without building it: nothing is copied or allocated.
    std::expected<void, ParseError> skip_value();
    // skip_value(), giving back the text of the value it checked (white space before it left out),
    // which then builds without a second check where it can (ValueText).
    std::expected<ValueText, ParseError> skip_value_text();

    // After the top value only white space may follow ("trailing characters").
    std::expected<void, ParseError> finish();

    // `message` placed at the byte just read.
    ParseError error_here(std::string message) const;
    // `message` placed at the closing quote of the member name that next_member() gave last.
    ParseError error_at_member_name(std::string message) const;

    std::size_t offset() const;

private:
    std::expected<bool, ParseError> next_in_container(char close);
    ParseError parser_error() const;

    std::string_view text_;
    ParseOptions options_;
    std::unique_ptr<detail::Parser> parser_;
    // One flag per open container: whether its first element or member is still to come.
    std::vector<bool> is_first_;
    std::size_t member_name_end_ = 0;
};

}
