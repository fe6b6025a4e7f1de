#include "common/json/value_text.h"

#include "common/json/json_reader.h"

#include <cassert>

namespace zarn::common::json {

Value ValueText::build() const
{
    if (text_.empty())
        return Value();
    auto value = parse(text_);
    assert(value && "ValueText::build: the text was never accepted by the reader");
    return value ? std::move(*value) : Value();
}

}
