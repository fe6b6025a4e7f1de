// The strict JSON reader: the only way JSON text becomes a Value in this project.
//
// It accepts exactly RFC 8259 JSON: one value, surrounded by nothing but spaces, tabs, line
// feeds and carriage returns. Strings must be valid UTF-8 (overlong forms, encoded surrogates
// and code points above U+10FFFF are refused) and \u escapes must pair their surrogates.
// Nesting deeper than ParseOptions::max_depth arrays and objects is refused before it can
// exhaust the stack. Numbers follow the conventions of json_value.h; a number too large for a
// double is refused, one too small becomes zero.
//
// Failures carry the reader's message and the line and column where reading stopped, both
// 1-based except that the column is 0 when the failure is at the very start of a line (for
// instance at the end of a text that ends in a line feed). Columns count bytes. The messages and
// positions are those the rest of the system quotes, e.g. "trailing comma at line 1 column 4".
//
// parse() is a pure function and may be called from any thread.
#pragma once

#include "common/json/json_value.h"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarn::common::json {

enum class DuplicateMembers {
    // A member named twice in one object keeps the last value, at the place of the first.
    LastWins,
    // A member named twice in one object fails with "duplicate field `{name}`".
    Reject,
};

struct ParseOptions {
    // How many arrays and objects may nest; one level more fails with
    // "recursion limit exceeded". Reading recurses once per level, so keep this small.
    std::size_t max_depth = 127;
    DuplicateMembers duplicates = DuplicateMembers::LastWins;
};

struct ParseError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    // "{message} at line {line} column {column}".
    std::string to_string() const;

    bool operator==(ParseError const&) const = default;
};

std::expected<Value, ParseError> parse(std::string_view text, ParseOptions const& options = {});

// One step of a path from the top of a JSON value: a member name or an array index.
using PathStep = std::variant<std::string, std::size_t>;

// A member named twice in one object, which DuplicateMembers::LastWins let through: the path of
// the object that holds it, and the member's name.
struct DuplicateMember {
    std::vector<PathStep> object_path;
    std::string name;

    bool operator==(DuplicateMember const&) const = default;
};

// parse() that also lists, in text order, every repeated member it kept the last value of, for
// readers whose records refuse what the rest of the value may repeat. With DuplicateMembers::Reject
// the first repeat fails as usual.
std::expected<Value, ParseError> parse(
    std::string_view text, ParseOptions const& options, std::vector<DuplicateMember>& duplicates);

}
