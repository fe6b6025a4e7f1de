/*
 * Builds a Value from stored JSON text that the reader has already accepted, taking shorter paths
 * when the text is known to hold no escapes.
 */
#include "common/json/value_text.h"

#include "common/json/json_parser.h"
#include "common/json/json_reader.h"

#include <cassert>

namespace zarn::common::json {

Value ValueText::build() const
{
    // Must come first, since front() below needs at least one character.
    if (text_.empty())
        return Value();
    if (is_escape_free_) {
        // The check found the closing quote and every character between: what is left is the copy.
        if (text_.front() == '"')
            return Value(std::string(text_.substr(1, text_.size() - 2)));
        ParseOptions const options;
        detail::Parser parser(text_, options);
        parser.trust_escape_free_text();
        Value value;
        [[maybe_unused]] bool const is_built = parser.parse_document(value);
        assert(is_built && "ValueText::build: the text was never accepted by the reader");
        return value;
    }
    auto value = parse(text_);
    assert(value && "ValueText::build: the text was never accepted by the reader");
    // Where asserts are compiled out, text that fails to parse gives a null Value here.
    return value ? std::move(*value) : Value();
}

}
