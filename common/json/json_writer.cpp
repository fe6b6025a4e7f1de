/*
 * Writes a Value as compact JSON by walking it recursively and sending every piece to an output
 * through +=. The public functions choose only the output, a string or a matcher, and hand over to
 * the same templates, so both outputs receive the same pieces in the same order. Strings are
 * passed on as whole runs of unescaped bytes with escapes between them. Finite nonzero floats are
 * first turned into digits and a decimal exponent, from which one of three layouts is built.
 */
#include "common/json/json_writer.h"

#include "common/json/json_value.h"
#include "common/json/plain_run.h"
#include "common/text/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace zarn::common::json {

namespace {

// The writer's output: a std::string it appends to, or a WrittenTextMatcher it is compared with.
// Both take pieces with +=.
template <typename Integer, typename Out>
void append_integer(Out& out, Integer value)
{
    // The longest 64-bit integers, -9223372036854775808 and 18446744073709551615, take 20
    // characters, so to_chars has room and its error code needs no test. A wider integer type
    // would need a larger buffer.
    char buffer[24];
    auto const result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out += std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

// Lookup of the bytes that cannot be written as they are: 0 for a plain byte, otherwise the
// letter of the short escape, 'u' for the \u00xx form, or '8' for a byte that starts a UTF-8
// sequence to check.
constexpr auto escape_table = [] {
    struct Table {
        char escape[256] {};
    } table;
    // The whole control range gets 'u' first and the five short escapes then overwrite their
    // entries; in the other order they would be lost.
    for (int c = 0; c < 0x20; ++c)
        table.escape[c] = 'u';
    table.escape[0x08] = 'b';
    table.escape[0x09] = 't';
    table.escape[0x0A] = 'n';
    table.escape[0x0C] = 'f';
    table.escape[0x0D] = 'r';
    table.escape[static_cast<unsigned char>('"')] = '"';
    table.escape[static_cast<unsigned char>('\\')] = '\\';
    // Continuation bytes are marked as well as lead bytes, so a stray 0x80 also goes through the
    // UTF-8 check.
    for (int c = 0x80; c < 0x100; ++c)
        table.escape[c] = '8';
    return table;
}();

// append_value calls this and append_f64_to before their definitions, so both are declared ahead
// of it.
template <typename Out>
void append_string_to(Out& out, std::string_view text);
template <typename Out>
void append_f64_to(Out& out, double value);

// Each get_ptr is dereferenced without a null test because the case label has already settled the
// stored kind. Arrays and objects recurse, so stack use grows with the nesting depth of the value.
template <typename Out>
void append_value(Out& out, Value const& value)
{
    switch (value.type()) {
    case Value::value_t::null:
        out += "null";
        return;
    case Value::value_t::boolean:
        out += *value.get_ptr<Value::boolean_t const*>() ? "true" : "false";
        return;
    case Value::value_t::number_integer:
        append_integer(out, *value.get_ptr<Value::number_integer_t const*>());
        return;
    case Value::value_t::number_unsigned:
        append_integer(out, *value.get_ptr<Value::number_unsigned_t const*>());
        return;
    case Value::value_t::number_float:
        append_f64_to(out, *value.get_ptr<Value::number_float_t const*>());
        return;
    case Value::value_t::string:
        append_string_to(out, *value.get_ptr<Value::string_t const*>());
        return;
    case Value::value_t::array: {
        out += '[';
        bool first = true;
        for (auto const& element : *value.get_ptr<Array const*>()) {
            // The comma goes before every element but the first, so an empty array comes out as []
            // and no comma trails.
            if (!first)
                out += ',';
            first = false;
            append_value(out, element);
        }
        out += ']';
        return;
    }
    case Value::value_t::object: {
        out += '{';
        bool first = true;
        for (auto const& [name, member] : *value.get_ptr<Object const*>()) {
            if (!first)
                out += ',';
            first = false;
            append_string_to(out, name);
            out += ':';
            append_value(out, member);
        }
        out += '}';
        return;
    }
    case Value::value_t::binary:
    case Value::value_t::discarded:
        out += "null";
        return;
    }
}

// The first byte at or after `p` that the escape table marks, or `end`.
char const* skip_plain(char const* p, char const* const end)
{
    // The fast pass may stop up to seven plain bytes early; the table loop covers the rest, so the
    // result is exactly a marked byte or the end.
    p = detail::skip_plain_run(p, end);
    while (p != end && escape_table.escape[static_cast<unsigned char>(*p)] == 0)
        ++p;
    return p;
}

// The bytes from run_start to p are accepted but not yet written. They must go out before any
// escape or replacement, and run_start must then move past the bytes replaced, or text would be
// lost or repeated. For a"b the pieces are the opening quote, a, the escaped quote, b and the
// closing quote.
template <typename Out>
void append_string_to(Out& out, std::string_view text)
{
    out += '"';
    char const* run_start = text.data();
    char const* const end = text.data() + text.size();
    char const* p = run_start;
    while ((p = skip_plain(p, end)) != end) {
        char const escape = escape_table.escape[static_cast<unsigned char>(*p)];
        if (escape == '8') {
            // Well-formed UTF-8 is written as it is; anything else in its lossy form, so that the
            // reader never meets bytes it refuses.
            int const length = text::utf8_sequence_length(std::string_view(p, static_cast<std::size_t>(end - p)));
            // A positive length is a well-formed sequence, which simply joins the pending run.
            // Otherwise the negated length is the number of bytes that one replacement character
            // stands for, and it must not be zero for the loop to advance.
            if (length > 0) {
                p += length;
                continue;
            }
            out += std::string_view(run_start, static_cast<std::size_t>(p - run_start));
            out += text::replacement_character;
            p += -length;
            run_start = p;
            continue;
        }
        out += std::string_view(run_start, static_cast<std::size_t>(p - run_start));
        if (escape != 'u') {
            char const pair[2] = { '\\', escape };
            out += std::string_view(pair, 2);
        } else {
            static constexpr char hex[] = "0123456789abcdef";
            auto const byte = static_cast<unsigned char>(*p);
            char const sequence[6] = { '\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xF] };
            out += std::string_view(sequence, 6);
        }
        ++p;
        run_start = p;
    }
    // Writes what follows the last escape, or the whole text if there was none; for empty text
    // this piece is empty and only the two quotes remain.
    out += std::string_view(run_start, static_cast<std::size_t>(end - run_start));
    out += '"';
}

template <typename Out>
void append_f64_to(Out& out, double value)
{
    // Must come before the digit loop, which runs until it finds an 'e'; the to_chars forms of
    // infinity and NaN have none.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Negative zero compares equal to 0, so both zeros arrive here and only the sign bit tells
    // them apart.
    if (value == 0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }

    // Shortest round-trip digits in scientific form ("-1.2345e+02"), then laid out anew.
    char scientific[40];
    auto const written
        = std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific);
    char const* p = scientific;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    // A double needs at most 17 significant digits to round-trip, so 20 places are enough. With
    // the point dropped, the value is the first digit, a point and the other digits, times ten to
    // the exponent.
    char digits[20];
    int digit_count = 0;
    for (; *p != 'e'; ++p) {
        if (*p != '.')
            digits[digit_count++] = *p;
    }
    ++p; // 'e'
    int exponent = 0;
    // from_chars accepts a minus sign but not a plus sign, so the plus is stepped over.
    std::from_chars(*p == '+' ? p + 1 : p, written.ptr, exponent);
    auto const digits_of
        = [&](int first, int count) { return std::string_view(digits + first, static_cast<std::size_t>(count)); };

    if (exponent >= 0 && exponent <= 15) {
        int const whole_digits = exponent + 1;
        // All digits lie before the point: 1000 has the digit 1 and exponent 3, so whole_digits is
        // 4 and three zeros are added before ".0". For 12.25 the digits are 1225 and the exponent
        // is 1, so the other branch splits them after two.
        if (digit_count <= whole_digits) {
            out += digits_of(0, digit_count);
            for (int zero = digit_count; zero < whole_digits; ++zero)
                out += '0';
            out += ".0";
        } else {
            out += digits_of(0, whole_digits);
            out += '.';
            out += digits_of(whole_digits, digit_count - whole_digits);
        }
    } else if (exponent < 0 && exponent >= -5) {
        out += "0.";
        // For 0.00012 the exponent is -4, so the loop adds three zeros between "0." and the digits
        // 12.
        for (int zero = 1; zero < -exponent; ++zero)
            out += '0';
        out += digits_of(0, digit_count);
    } else {
        // A single digit gets no point, as in 1e+16. The exponent's sign is written apart from its
        // magnitude, which has no padding: 1.5e-7, not 1.5e-07.
        out += digits[0];
        if (digit_count > 1) {
            out += '.';
            out += digits_of(1, digit_count - 1);
        }
        out += exponent < 0 ? "e-" : "e+";
        append_integer(out, exponent < 0 ? -exponent : exponent);
    }
}

}

void append_string(std::string& out, std::string_view text)
{
    append_string_to(out, text);
}

void append_string(WrittenTextMatcher& out, std::string_view text)
{
    append_string_to(out, text);
}

void append_f64(std::string& out, double value)
{
    append_f64_to(out, value);
}

void append(WrittenTextMatcher& out, Value const& value)
{
    append_value(out, value);
}

void append(std::string& out, Value const& value)
{
    append_value(out, value);
}

std::string write(Value const& value)
{
    std::string out;
    // Most texts written are messages of a few dozen to a few hundred bytes: one allocation for
    // them instead of a string regrown from its inline storage three or four times.
    if (value.is_structured())
        out.reserve(256);
    append_value(out, value);
    return out;
}

}
