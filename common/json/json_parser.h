// The one JSON text reader's engine, shared by parse() (json_reader.cpp) and the pull reader
// (json_pull_reader.cpp), so that both accept exactly the same texts and fail with the same
// messages at the same places. Internal to common/json: include it from nowhere else.
#pragma once

#include "common/crypto/hex.h"
#include "common/json/json_messages.h"
#include "common/json/json_position.h"
#include "common/json/json_reader.h"
#include "common/json/plain_run.h"
#include "common/text/utf8.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zarn::common::json {
class PullReader;
}

namespace zarn::common::json::detail {

// The reader's failures. The texts and where each one is reported follow the rules that the
// rest of the system (and the records it has stored) already quote.
enum class Failure {
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    EofWhileParsingValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedSomeIdent,
    ExpectedSomeValue,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicodeCodePoint,
    ControlCharacterWhileParsingString,
    KeyMustBeAString,
    LoneLeadingSurrogateInHexEscape,
    TrailingComma,
    TrailingCharacters,
    UnexpectedEndOfHexEscape,
    RecursionLimitExceeded,
    DuplicateField,
};

inline std::string_view failure_text(Failure failure)
{
    switch (failure) {
    case Failure::EofWhileParsingList:
        return "EOF while parsing a list";
    case Failure::EofWhileParsingObject:
        return "EOF while parsing an object";
    case Failure::EofWhileParsingString:
        return "EOF while parsing a string";
    case Failure::EofWhileParsingValue:
        return "EOF while parsing a value";
    case Failure::ExpectedColon:
        return "expected `:`";
    case Failure::ExpectedListCommaOrEnd:
        return "expected `,` or `]`";
    case Failure::ExpectedObjectCommaOrEnd:
        return "expected `,` or `}`";
    case Failure::ExpectedSomeIdent:
        return "expected ident";
    case Failure::ExpectedSomeValue:
        return "expected value";
    case Failure::InvalidEscape:
        return "invalid escape";
    case Failure::InvalidNumber:
        return "invalid number";
    case Failure::NumberOutOfRange:
        return "number out of range";
    case Failure::InvalidUnicodeCodePoint:
        return "invalid unicode code point";
    case Failure::ControlCharacterWhileParsingString:
        return "control character (\\u0000-\\u001F) found while parsing a string";
    case Failure::KeyMustBeAString:
        return "key must be a string";
    case Failure::LoneLeadingSurrogateInHexEscape:
        return "lone leading surrogate in hex escape";
    case Failure::TrailingComma:
        return "trailing comma";
    case Failure::TrailingCharacters:
        return "trailing characters";
    case Failure::UnexpectedEndOfHexEscape:
        return "unexpected end of hex escape";
    case Failure::RecursionLimitExceeded:
        return "recursion limit exceeded";
    case Failure::DuplicateField:
        return "duplicate field";
    }
    return "invalid JSON";
}

// 1 for the bytes a string may hold as they are: printable ASCII other than `"` and `\`.
constexpr auto plain_string_byte = [] {
    struct Table {
        bool plain[256] {};
    } table;
    for (int c = 0x20; c < 0x80; ++c)
        table.plain[c] = c != '"' && c != '\\';
    return table;
}();

constexpr bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Where a string's characters go when the value is only checked, not built: nowhere.
struct DiscardedText {
    void append(char const*, char const*) { }
    DiscardedText& operator+=(char) { return *this; }
};

inline void append_code_point(std::string& out, std::uint32_t code_point)
{
    text::append_utf8(out, code_point);
}

inline void append_code_point(DiscardedText&, std::uint32_t) { }

// Open-addressing index over the members of the object being read, so that finding a repeated
// name stays linear in the object's size. Only objects with many members build one; small objects
// are searched directly.
class MemberIndex {
public:
    template <typename NameAt>
    void rebuild(std::size_t member_count, NameAt const& name_at)
    {
        std::size_t capacity = 64;
        while (capacity < member_count * 2)
            capacity *= 2;
        slots_.assign(capacity, 0);
        for (std::size_t i = 0; i < member_count; ++i)
            insert(i, name_at(i));
    }

    template <typename NameAt>
    std::size_t find(std::string_view name, NameAt const& name_at) const
    {
        std::size_t const mask = slots_.size() - 1;
        for (std::size_t slot = std::hash<std::string_view> {}(name)&mask;; slot = (slot + 1) & mask) {
            std::uint32_t const entry = slots_[slot];
            if (entry == 0)
                return not_found;
            if (name_at(entry - 1) == name)
                return entry - 1;
        }
    }

    void insert(std::size_t member, std::string_view name)
    {
        std::size_t const mask = slots_.size() - 1;
        std::size_t slot = std::hash<std::string_view> {}(name)&mask;
        while (slots_[slot] != 0)
            slot = (slot + 1) & mask;
        slots_[slot] = static_cast<std::uint32_t>(member + 1);
    }

    std::size_t capacity() const { return slots_.size(); }

    static constexpr std::size_t not_found = static_cast<std::size_t>(-1);

private:
    std::vector<std::uint32_t> slots_;
};

constexpr std::size_t members_searched_directly = 16;

class Parser {
    friend class zarn::common::json::PullReader;

public:
    Parser(std::string_view text, ParseOptions const& options, std::vector<DuplicateMember>* duplicates = nullptr)
        : begin_(text.data())
        , p_(text.data())
        , end_(text.data() + text.size())
        , options_(options)
        , duplicates_(duplicates)
    {
    }

    bool parse_document(Value& out)
    {
        if (!parse_value(out))
            return false;
        skip_whitespace();
        if (p_ != end_)
            return fail_peek(Failure::TrailingCharacters);
        return true;
    }

    // For a text this reader has accepted before and in which it found no escape (escapes()): every
    // string then ends at the next quote and holds its characters as they stand, so it is copied
    // without being checked again.
    void trust_escape_free_text() { is_escape_free_ = true; }

    // The escapes ("\n", "\t", "\u" and the rest) read so far, in strings and member names alike.
    std::size_t escapes() const { return escapes_; }

    ParseError error() const
    {
        return error_at(std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)), error_index_,
            error_ == Failure::DuplicateField ? duplicate_field(duplicate_name_) : std::string(failure_text(error_)));
    }

private:
    // A failure found at the byte just consumed: reported at that byte.
    bool fail(Failure failure)
    {
        error_ = failure;
        error_index_ = static_cast<std::size_t>(p_ - begin_);
        return false;
    }

    // A failure found at the next byte, not yet consumed: reported at that byte (or at the end).
    bool fail_peek(Failure failure)
    {
        error_ = failure;
        error_index_ = std::min(static_cast<std::size_t>(p_ - begin_) + 1, static_cast<std::size_t>(end_ - begin_));
        return false;
    }

    void skip_whitespace()
    {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r'))
            ++p_;
    }

    bool parse_value(Value& out) { return read_value<true>(out); }

    // Checks one value exactly as parse_value() would read it (the same texts accepted, the same
    // failures at the same places, members named twice kept as LastWins keeps them), building
    // nothing: no string is copied and no container allocated.
    bool skip_value()
    {
        Value scalar;
        // Telling a repeated member apart needs the names: only a building read has them.
        if (options_.duplicates == DuplicateMembers::Reject)
            return read_value<true>(scalar);
        return read_value<false>(scalar);
    }

    // With IsBuilding false only numbers and literals are written to `out` (they allocate nothing).
    template <bool IsBuilding>
    bool read_value(Value& out)
    {
        skip_whitespace();
        if (p_ == end_)
            return fail_peek(Failure::EofWhileParsingValue);
        switch (*p_) {
        case 'n':
            ++p_;
            if (!expect_ident("ull"))
                return false;
            out = nullptr;
            return true;
        case 't':
            ++p_;
            if (!expect_ident("rue"))
                return false;
            out = true;
            return true;
        case 'f':
            ++p_;
            if (!expect_ident("alse"))
                return false;
            out = false;
            return true;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            return parse_number(out);
        case '"':
            ++p_;
            if constexpr (IsBuilding) {
                out = Value(Value::value_t::string);
                return parse_string(*out.get_ptr<std::string*>());
            } else {
                DiscardedText discarded;
                return parse_string(discarded);
            }
        case '[':
            return parse_array<IsBuilding>(out);
        case '{':
            return parse_object<IsBuilding>(out);
        default:
            return fail_peek(Failure::ExpectedSomeValue);
        }
    }

    bool expect_ident(std::string_view rest)
    {
        for (char const expected : rest) {
            if (p_ == end_)
                return fail(Failure::EofWhileParsingValue);
            if (*p_++ != expected)
                return fail(Failure::ExpectedSomeIdent);
        }
        return true;
    }

    bool enter_nesting()
    {
        if (depth_ == options_.max_depth)
            return fail_peek(Failure::RecursionLimitExceeded);
        ++depth_;
        ++p_;
        return true;
    }

    template <bool IsBuilding>
    bool parse_array(Value& out)
    {
        if (!enter_nesting())
            return false;
        std::size_t base = 0;
        if constexpr (IsBuilding) {
            if (elements_.capacity() == 0)
                elements_.reserve(staging_reserve);
            base = elements_.size();
        }
        skip_whitespace();
        if (p_ == end_)
            return fail_peek(Failure::EofWhileParsingList);
        if (*p_ != ']') {
            for (;;) {
                // Parsed into a local first: nested arrays grow `elements_` meanwhile.
                Value element;
                if constexpr (IsBuilding) {
                    if (duplicates_ != nullptr)
                        path_.emplace_back(elements_.size() - base);
                }
                if (!read_value<IsBuilding>(element))
                    return false;
                if constexpr (IsBuilding) {
                    if (duplicates_ != nullptr)
                        path_.pop_back();
                    elements_.push_back(std::move(element));
                }
                skip_whitespace();
                if (p_ == end_)
                    return fail_peek(Failure::EofWhileParsingList);
                if (*p_ == ']')
                    break;
                if (*p_ != ',')
                    return fail_peek(Failure::ExpectedListCommaOrEnd);
                ++p_;
                skip_whitespace();
                if (p_ == end_)
                    return fail_peek(Failure::EofWhileParsingValue);
                if (*p_ == ']')
                    return fail_peek(Failure::TrailingComma);
            }
        }
        ++p_;
        --depth_;
        if constexpr (IsBuilding) {
            // Collected aside so that the array is allocated once, at its final size.
            out = Value(Value::value_t::array);
            auto& array = *out.get_ptr<Array*>();
            array.reserve(elements_.size() - base);
            std::move(
                elements_.begin() + static_cast<std::ptrdiff_t>(base), elements_.end(), std::back_inserter(array));
            elements_.resize(base);
        }
        return true;
    }

    template <bool IsBuilding>
    bool parse_object(Value& out)
    {
        if (!enter_nesting())
            return false;
        std::size_t base = 0;
        if constexpr (IsBuilding) {
            if (members_.capacity() == 0)
                members_.reserve(staging_reserve);
            base = members_.size();
        }
        skip_whitespace();
        if (p_ == end_)
            return fail_peek(Failure::EofWhileParsingObject);
        if (*p_ != '}') {
            if (*p_ != '"')
                return fail_peek(Failure::KeyMustBeAString);
            auto const name_at = [this, base](std::size_t i) -> std::string_view { return members_[base + i].first; };
            MemberIndex index;
            for (;;) {
                ++p_;
                std::string name;
                std::size_t existing = MemberIndex::not_found;
                std::size_t count = 0;
                if constexpr (IsBuilding) {
                    if (!parse_string(name))
                        return false;
                    skip_whitespace();
                    count = members_.size() - base;
                    if (count <= members_searched_directly) {
                        for (std::size_t i = 0; i < count; ++i) {
                            if (name_at(i) == name) {
                                existing = i;
                                break;
                            }
                        }
                    } else {
                        existing = index.find(name, name_at);
                    }
                    if (existing != MemberIndex::not_found && options_.duplicates == DuplicateMembers::Reject) {
                        duplicate_name_ = std::move(name);
                        return fail(Failure::DuplicateField);
                    }
                } else {
                    DiscardedText discarded;
                    if (!parse_string(discarded))
                        return false;
                    skip_whitespace();
                }

                if (p_ == end_)
                    return fail_peek(Failure::EofWhileParsingObject);
                if (*p_ != ':')
                    return fail_peek(Failure::ExpectedColon);
                ++p_;
                Value member;
                if constexpr (IsBuilding) {
                    if (duplicates_ != nullptr) {
                        if (existing != MemberIndex::not_found)
                            duplicates_->push_back(DuplicateMember { .object_path = path_, .name = name });
                        path_.emplace_back(name);
                    }
                }
                if (!read_value<IsBuilding>(member))
                    return false;
                if constexpr (IsBuilding) {
                    if (duplicates_ != nullptr)
                        path_.pop_back();
                    if (existing != MemberIndex::not_found) {
                        members_[base + existing].second = std::move(member);
                    } else {
                        members_.emplace_back(std::move(name), std::move(member));
                        std::size_t const new_count = count + 1;
                        if (new_count > members_searched_directly) {
                            if (new_count * 2 > index.capacity())
                                index.rebuild(new_count, name_at);
                            else
                                index.insert(count, name_at(count));
                        }
                    }
                }

                skip_whitespace();
                if (p_ == end_)
                    return fail_peek(Failure::EofWhileParsingObject);
                if (*p_ == '}')
                    break;
                if (*p_ != ',')
                    return fail_peek(Failure::ExpectedObjectCommaOrEnd);
                ++p_;
                skip_whitespace();
                if (p_ == end_)
                    return fail_peek(Failure::EofWhileParsingValue);
                if (*p_ == '}')
                    return fail_peek(Failure::TrailingComma);
                if (*p_ != '"')
                    return fail_peek(Failure::KeyMustBeAString);
            }
        }
        ++p_;
        --depth_;
        if constexpr (IsBuilding) {
            // Collected aside: growing the object in place would copy every member at each
            // reallocation, since its names are const.
            out = Value(Value::value_t::object);
            auto& object = *out.get_ptr<Object*>();
            object.reserve(members_.size() - base);
            for (auto it = members_.begin() + static_cast<std::ptrdiff_t>(base); it != members_.end(); ++it)
                object.emplace_back(std::move(it->first), std::move(it->second));
            members_.resize(base);
        }
        return true;
    }

    // Reads the rest of a string whose opening quote has been consumed, appending it to `out`
    // (a std::string, or DiscardedText to check the string only).
    template <typename Text>
    bool parse_string(Text& out)
    {
        if constexpr (std::is_same_v<Text, std::string>) {
            if (is_escape_free_) {
                auto const* quote = static_cast<char const*>(std::memchr(p_, '"', static_cast<std::size_t>(end_ - p_)));
                if (quote != nullptr) {
                    out.append(p_, quote);
                    p_ = quote + 1;
                    return true;
                }
            }
        }
        // Invalid UTF-8 is reported when the string closes, after any other failure inside it.
        bool is_invalid_utf8 = false;
        char const* run_start = p_;
        for (;;) {
            p_ = skip_plain_run(p_, end_);
            while (p_ != end_ && plain_string_byte.plain[static_cast<unsigned char>(*p_)])
                ++p_;
            if (p_ == end_)
                return fail(Failure::EofWhileParsingString);
            auto const byte = static_cast<unsigned char>(*p_);
            if (byte == '"') {
                out.append(run_start, p_);
                ++p_;
                if (is_invalid_utf8)
                    return fail(Failure::InvalidUnicodeCodePoint);
                return true;
            }
            if (byte == '\\') {
                out.append(run_start, p_);
                ++p_;
                if (!parse_escape(out))
                    return false;
                run_start = p_;
                continue;
            }
            if (byte < 0x20) {
                ++p_;
                return fail(Failure::ControlCharacterWhileParsingString);
            }
            int const length = text::utf8_sequence_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
            if (length < 0) {
                is_invalid_utf8 = true;
                ++p_;
            } else {
                p_ += length;
            }
        }
    }

    template <typename Text>
    bool parse_escape(Text& out)
    {
        ++escapes_;
        if (p_ == end_)
            return fail(Failure::EofWhileParsingString);
        switch (*p_++) {
        case '"':
            out += '"';
            return true;
        case '\\':
            out += '\\';
            return true;
        case '/':
            out += '/';
            return true;
        case 'b':
            out += '\b';
            return true;
        case 'f':
            out += '\f';
            return true;
        case 'n':
            out += '\n';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 't':
            out += '\t';
            return true;
        case 'u':
            return parse_unicode_escape(out);
        default:
            return fail(Failure::InvalidEscape);
        }
    }

    bool read_hex4(std::uint32_t& value)
    {
        if (end_ - p_ < 4) {
            p_ = end_;
            return fail(Failure::EofWhileParsingString);
        }
        int digits[4];
        for (int i = 0; i < 4; ++i)
            digits[i] = crypto::hex_digit_value(p_[i]);
        p_ += 4;
        if ((digits[0] | digits[1] | digits[2] | digits[3]) < 0)
            return fail(Failure::InvalidEscape);
        value = static_cast<std::uint32_t>(digits[0] << 12 | digits[1] << 8 | digits[2] << 4 | digits[3]);
        return true;
    }

    // The "\u" has been consumed. Surrogates must come as a leading and a trailing escape.
    template <typename Text>
    bool parse_unicode_escape(Text& out)
    {
        std::uint32_t first;
        if (!read_hex4(first))
            return false;
        if (first >= 0xDC00 && first <= 0xDFFF)
            return fail(Failure::LoneLeadingSurrogateInHexEscape);
        if (first < 0xD800 || first > 0xDBFF) {
            append_code_point(out, first);
            return true;
        }
        for (char const expected : { '\\', 'u' }) {
            if (p_ == end_)
                return fail(Failure::EofWhileParsingString);
            if (*p_++ != expected)
                return fail(Failure::UnexpectedEndOfHexEscape);
        }
        std::uint32_t second;
        if (!read_hex4(second))
            return false;
        if (second < 0xDC00 || second > 0xDFFF)
            return fail(Failure::LoneLeadingSurrogateInHexEscape);
        append_code_point(out, (((first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000);
        return true;
    }

    bool parse_number(Value& out)
    {
        char const* const start = p_;
        bool const is_negative = *p_ == '-';
        if (is_negative)
            ++p_;
        if (p_ == end_)
            return fail(Failure::EofWhileParsingValue);

        // Whole part, accumulated while it fits 64 bits.
        char const lead = *p_++;
        std::uint64_t significand = 0;
        bool is_significand_overflowed = false;
        std::ptrdiff_t whole_digit_count = 1;
        if (lead == '0') {
            if (p_ != end_ && is_digit(*p_))
                return fail_peek(Failure::InvalidNumber);
        } else if (lead >= '1' && lead <= '9') {
            significand = static_cast<std::uint64_t>(lead - '0');
            for (; p_ != end_ && is_digit(*p_); ++p_) {
                auto const digit = static_cast<std::uint64_t>(*p_ - '0');
                if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                    is_significand_overflowed = true;
                else if (!is_significand_overflowed)
                    significand = significand * 10 + digit;
                ++whole_digit_count;
            }
        } else {
            return fail(Failure::InvalidNumber);
        }

        bool is_integer = true;
        bool has_nonzero_digit = lead != '0';
        std::ptrdiff_t fraction_leading_zeros = 0;
        if (p_ != end_ && *p_ == '.') {
            is_integer = false;
            ++p_;
            if (p_ == end_)
                return fail_peek(Failure::EofWhileParsingValue);
            if (!is_digit(*p_))
                return fail_peek(Failure::InvalidNumber);
            for (; p_ != end_ && is_digit(*p_); ++p_) {
                if (*p_ != '0')
                    has_nonzero_digit = true;
                else if (!has_nonzero_digit)
                    ++fraction_leading_zeros;
            }
        }

        std::int64_t exponent = 0;
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            is_integer = false;
            ++p_;
            bool is_exponent_negative = false;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
                is_exponent_negative = *p_ == '-';
                ++p_;
            }
            if (p_ == end_)
                return fail(Failure::EofWhileParsingValue);
            if (!is_digit(*p_++))
                return fail(Failure::InvalidNumber);
            exponent = p_[-1] - '0';
            for (; p_ != end_ && is_digit(*p_); ++p_) {
                std::int64_t const digit = *p_ - '0';
                if (exponent > (std::numeric_limits<std::int32_t>::max() - digit) / 10) {
                    // An exponent beyond 32 bits: infinite unless the number is zero or the
                    // exponent negative, in which case it is zero.
                    ++p_;
                    if (has_nonzero_digit && !is_exponent_negative)
                        return fail(Failure::NumberOutOfRange);
                    while (p_ != end_ && is_digit(*p_))
                        ++p_;
                    out = is_negative ? -0.0 : 0.0;
                    return true;
                }
                exponent = exponent * 10 + digit;
            }
            if (is_exponent_negative)
                exponent = -exponent;
        }

        if (is_integer && !is_significand_overflowed) {
            if (!is_negative) {
                out = significand;
            } else if (significand == 0) {
                out = -0.0; // "-0" is a float, as serde_json reads it
            } else if (significand <= std::uint64_t { 1 } << 63) {
                out = static_cast<std::int64_t>(0 - significand);
            } else {
                out = -static_cast<double>(significand);
            }
            return true;
        }

        double value = 0;
        auto const result = std::from_chars(start, p_, value);
        if (result.ec == std::errc::result_out_of_range) {
            // Decimal order of magnitude of the first significant digit: far above zero for an
            // overflow, far below for an underflow.
            std::int64_t const magnitude
                = lead != '0' ? whole_digit_count - 1 + exponent : exponent - fraction_leading_zeros - 1;
            if (magnitude > 0)
                return fail(Failure::NumberOutOfRange);
            value = is_negative ? -0.0 : 0.0;
        }
        out = value;
        return true;
    }

    char const* const begin_;
    char const* p_;
    char const* const end_;
    ParseOptions const& options_;
    // Where repeated members are noted, or null; `path_` then holds the steps to the value being
    // read.
    std::vector<DuplicateMember>* const duplicates_;
    std::vector<PathStep> path_;
    std::size_t depth_ = 0;
    std::size_t escapes_ = 0;
    bool is_escape_free_ = false;

    // Elements and members of the arrays and objects being read, innermost last. A parser lives for
    // one text, so the first container reserves room for a typical message's members at once
    // instead of growing one, two, four.
    static constexpr std::size_t staging_reserve = 16;
    std::vector<Value> elements_;
    std::vector<std::pair<std::string, Value>> members_;

    Failure error_ = Failure::ExpectedSomeValue;
    std::size_t error_index_ = 0;
    std::string duplicate_name_;
};

}
