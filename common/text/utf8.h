// UTF-8 checking and the lossy form. The system's texts are UTF-8, while paths, process output and
// percent-decoded names are byte strings; where such bytes must become text, every maximal
// ill-formed sequence (the longest prefix of a well-formed sequence, or else one byte) is replaced
// by one U+FFFD replacement character, the substitution Unicode recommends. Well-formed means
// Unicode table 3-7: no overlong forms, no encoded surrogates, nothing above U+10FFFF.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace zarn::common::text {

// U+FFFD in UTF-8.
inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The sequence at the start of `bytes` (which must not be empty): its length when it is one
// well-formed character, or the negated length of its maximal ill-formed prefix (-1 to -3).
int utf8_sequence_length(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// `bytes` with every maximal ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the lossy form of `bytes` to `out`.
void append_utf8_lossy(std::string& out, std::string_view bytes);

// Appends the UTF-8 form of a code point (at most U+10FFFF; a caller passing a surrogate gets its
// three-byte form, which no well-formed text holds).
void append_utf8(std::string& out, char32_t code_point);

// Walking text one code point at a time, for rules stated per code point (white space, file name
// characters): the code point at the start of `text` (not empty) and its length in bytes. A byte
// that does not start a well-formed sequence gives {U+FFFD, 1}, so that a caller keeps or replaces
// ill-formed bytes one at a time without losing its place.
std::pair<char32_t, std::size_t> next_code_point(std::string_view text);

// Unicode White_Space: the set that trimming text at both ends removes.
bool is_unicode_white_space(char32_t c);

// `text` without the White_Space code points at its two ends.
std::string_view trim_unicode_white_space(std::string_view text);

}
