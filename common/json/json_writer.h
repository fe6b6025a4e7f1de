// The compact JSON writer. Stored digests and files depend on its exact bytes, so the form is
// fixed here and nowhere else:
//   - no whitespace between tokens; object members in the order the value holds them;
//   - strings in double quotes, with `"` and `\` escaped by a backslash, 0x08, 0x09, 0x0A, 0x0C
//     and 0x0D as \b \t \n \f \r, the other bytes below 0x20 as \u00 and two lower-case hex
//     digits, and every other byte (the solidus, 0x7F and non-ASCII UTF-8 included) as it is,
//     except that bytes that are not well-formed UTF-8 are written in the lossy form of
//     common/text/utf8.h (one U+FFFD for each maximal ill-formed sequence);
//   - integers in decimal;
//   - floats with the fewest significant digits that read back to the same double, in plain
//     notation when the first significant digit is in the place of 10^-5 to 10^15 (1.0, 1000.0,
//     0.5, 0.00012, 12.25) and in exponent notation otherwise (1e+16, 1.5e-7); zero is 0.0 or
//     -0.0; a float that is not finite is written as null.
// nlohmann's binary and discarded kinds never come out of the reader; should code build one,
// it is written as null so that the output stays valid JSON.
// Strings from the reader are valid UTF-8 and come out byte for byte; strings built from byte
// strings (paths, names from a URL) may not be, and the writer must never produce text that its
// own reader refuses.
//
// The functions are pure and may be called from any thread.
#pragma once

#include "common/json/json_fwd.h"

#include <string>
#include <string_view>

namespace zarn::common::json {

// Returns the compact text of `value`.
std::string write(Value const& value);

// Appends the compact text of `value` to `out`.
void append(std::string& out, Value const& value);

// Appends a double in the writer's float form (null when not finite).
void append_f64(std::string& out, double value);

// Appends `text` as a JSON string literal, quotes included.
void append_string(std::string& out, std::string_view text);

// Checks a stored text against what the writer would write, piece by piece, without building it:
// stored text that matches whole can stand for the values it was read into, and a writer fed
// through this class reads like the one fed through a string. Pieces are compared in order; the
// first difference makes every later comparison fail.
class WrittenTextMatcher {
public:
    explicit WrittenTextMatcher(std::string_view stored)
        : stored_(stored)
    {
    }

    WrittenTextMatcher& operator+=(std::string_view piece)
    {
        if (is_matching_ && stored_.substr(consumed_, piece.size()) == piece)
            consumed_ += piece.size();
        else
            is_matching_ = false;
        return *this;
    }
    WrittenTextMatcher& operator+=(char c) { return *this += std::string_view(&c, 1); }

    // How much of the stored text the pieces so far matched (like a string's size()).
    std::size_t size() const { return consumed_; }
    // Whether every piece matched and together they are the whole stored text.
    bool matches_whole() const { return is_matching_ && consumed_ == stored_.size(); }

private:
    std::string_view stored_;
    std::size_t consumed_ = 0;
    bool is_matching_ = true;
};

void append(WrittenTextMatcher& out, Value const& value);
void append_string(WrittenTextMatcher& out, std::string_view text);

}
