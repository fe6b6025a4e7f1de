/*
 * Builds the fixed failure texts in two steps: one group of functions describes the value that was
 * met, another places that description, or a member or variant name, into a sentence. A
 * description is inserted as it stands, so any quoting and escaping has to be done before it
 * reaches the sentence. The functions share no state and return new strings.
 */
#include "common/json/json_messages.h"

#include "common/json/json_value.h"
#include "common/json/json_writer.h"

#include <fmt/format.h>

#include <cmath>

namespace zarn::common::json {

namespace {

// Expects at least one name: an empty span would give a bare "one of ", so both callers handle
// that case first.
std::string one_of(std::span<std::string_view const> names)
{
    if (names.size() == 1)
        return fmt::format("`{}`", names[0]);
    if (names.size() == 2)
        return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string text = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += '`';
        text += names[i];
        text += '`';
    }
    return text;
}

}

std::string unexpected_bool(bool value)
{
    return value ? "boolean `true`" : "boolean `false`";
}

std::string unexpected_unsigned(std::uint64_t value)
{
    return fmt::format("integer `{}`", value);
}

std::string unexpected_signed(std::int64_t value)
{
    return fmt::format("integer `{}`", value);
}

std::string unexpected_float(double value)
{
    std::string text = "floating point `";
    // NaN and the infinities have no JSON number form, so they are spelled out here and only
    // finite values reach the writer.
    if (std::isnan(value))
        text += "NaN";
    else if (std::isinf(value))
        text += value < 0 ? "-inf" : "inf";
    else
        append_f64(text, value);
    text += '`';
    return text;
}

// Works byte by byte. Bytes from 0x80 up are copied unchanged, so UTF-8 text stays readable, and a
// zero byte inside the view is written as \0 instead of ending the text.
std::string unexpected_string(std::string_view value)
{
    std::string text = "string \"";
    for (char const c : value) {
        switch (c) {
        case '"':
            text += "\\\"";
            break;
        case '\\':
            text += "\\\\";
            break;
        case '\n':
            text += "\\n";
            break;
        case '\r':
            text += "\\r";
            break;
        case '\t':
            text += "\\t";
            break;
        case '\0':
            text += "\\0";
            break;
        default:
            // Other ASCII control characters would make the message unreadable in a log line.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                text += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
            else
                text += c;
        }
    }
    text += '"';
    return text;
}

// Each case asks get_ptr for exactly the type that the kind stores, so the pointer is not null
// when it is dereferenced. Arrays, objects and binary values are named by kind only, which keeps
// their contents out of the message.
std::string describe_unexpected(Value const& value)
{
    switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
        return "null";
    case Value::value_t::boolean:
        return unexpected_bool(*value.get_ptr<Value::boolean_t const*>());
    case Value::value_t::number_integer:
        return unexpected_signed(*value.get_ptr<Value::number_integer_t const*>());
    case Value::value_t::number_unsigned:
        return unexpected_unsigned(*value.get_ptr<Value::number_unsigned_t const*>());
    case Value::value_t::number_float:
        return unexpected_float(*value.get_ptr<Value::number_float_t const*>());
    case Value::value_t::string:
        return unexpected_string(*value.get_ptr<Value::string_t const*>());
    case Value::value_t::array:
        return "sequence";
    case Value::value_t::object:
        return "map";
    case Value::value_t::binary:
        return "byte array";
    }
    // Every kind returns above; this line only gives the function a result for a value outside the
    // enum.
    return "null";
}

// For example, "integer `5`" and "a string" give "invalid type: integer `5`, expected a string".
std::string invalid_type(std::string_view found, std::string_view expectation)
{
    return fmt::format("invalid type: {}, expected {}", found, expectation);
}

std::string invalid_value(std::string_view found, std::string_view expectation)
{
    return fmt::format("invalid value: {}, expected {}", found, expectation);
}

std::string invalid_length(std::size_t length, std::string_view expectation)
{
    return fmt::format("invalid length {}, expected {}", length, expectation);
}

std::string missing_field(std::string_view name)
{
    return fmt::format("missing field `{}`", name);
}

std::string duplicate_field(std::string_view name)
{
    return fmt::format("duplicate field `{}`", name);
}

// With the names a and b, an unknown c gives "unknown field `c`, expected `a` or `b`".
std::string unknown_field(std::string_view name, std::span<std::string_view const> expected)
{
    if (expected.empty())
        return fmt::format("unknown field `{}`, there are no fields", name);
    return fmt::format("unknown field `{}`, expected {}", name, one_of(expected));
}

std::string unknown_variant(std::string_view name, std::span<std::string_view const> variants)
{
    if (variants.empty())
        return fmt::format("unknown variant `{}`, there are no variants", name);
    return fmt::format("unknown variant `{}`, expected {}", name, one_of(variants));
}

// Lets callers write the names in braces. The span only borrows the list's array, which is enough
// because the text is finished before the call returns. Passing a span also selects the other
// overload, so this does not call itself.
std::string unknown_field(std::string_view name, std::initializer_list<std::string_view> expected)
{
    return unknown_field(name, std::span(expected.begin(), expected.size()));
}

std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> variants)
{
    return unknown_variant(name, std::span(variants.begin(), variants.size()));
}

std::string no_untagged_variant(std::string_view enum_name)
{
    return fmt::format("data did not match any variant of untagged enum {}", enum_name);
}

}
