// One JSON value kept as the text it arrived in, after the strict reader (json_reader.h) has
// accepted that text: a value nobody reads is then never built, and one that is only looked at in
// part is built only as far as it is read (with a PullReader over text()).
//
// A ValueText does not own its text: whoever makes it keeps the text alive and unchanged for as
// long as the ValueText is used. Plain value; the usual rules between threads.
#pragma once

#include "common/json/json_value.h"

#include <string_view>

namespace zarn::common::json {

class ValueText {
public:
    // No value at all (a member that was absent): builds as null.
    ValueText() = default;

    // `text` must be exactly one value that parse() accepts, without surrounding white space.
    static ValueText accepted(std::string_view text) { return ValueText(text, false); }
    // The same, for a text in which the reader that accepted it found no escape (PullReader's
    // skip_value_text): it builds without being checked a second time, a string by one copy of its
    // characters.
    static ValueText accepted_without_escapes(std::string_view text) { return ValueText(text, true); }

    bool has_value() const { return !text_.empty(); }
    std::string_view text() const { return text_; }

    // The value, as parse() reads it; null when there is none.
    Value build() const;

private:
    ValueText(std::string_view text, bool is_escape_free)
        : text_(text)
        , is_escape_free_(is_escape_free)
    {
    }

    std::string_view text_;
    bool is_escape_free_ = false;
};

}
