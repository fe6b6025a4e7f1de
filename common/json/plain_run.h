// The run of plain bytes at the start of a string's text, shared by the reader and the writer:
// both pass over the bytes a JSON string holds as they are (printable ASCII other than `"` and
// `\`) and stop at the first byte that needs a look of its own (a quote, a backslash, a control
// byte, or a byte of a multi-byte UTF-8 sequence). Stored prompts and dossiers run to megabytes of
// such bytes, so the pass goes sixteen bytes at a time where the processor allows (thirty-two along
// a long run), then eight.
// Internal to common/json.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zarn::common::json::detail {

// skip_plain_run's pass 32 bytes at a time (plain_run.cpp), on processors with AVX2; elsewhere it
// returns `p`. Stops at the first byte that is not plain, or fewer than 32 bytes before `end`.
char const* skip_plain_run_wide(char const* p, char const* end);

// A position at or before the first byte from `p` on that is not plain, never past `end`: every
// byte before it is plain, and fewer than eight bytes lie between it and that first byte (or
// `end`), so the caller finishes byte by byte.
inline char const* skip_plain_run(char const* p, char const* const end)
{
#if defined(__SSE2__)
    __m128i const quote = _mm_set1_epi8('"');
    __m128i const backslash = _mm_set1_epi8('\\');
    __m128i const space = _mm_set1_epi8(0x20);
    // A run that is still plain after 64 bytes is likely a long one (a prompt, a file's text in an
    // agent's frame): the rest goes 32 bytes at a time where the processor allows.
    int blocks = 0;
    while (end - p >= 16) {
        if (++blocks == 5 && end - p >= 256) {
            p = skip_plain_run_wide(p, end);
            continue;
        }
        __m128i const bytes = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
        // Signed bytes: those from 0x80 up are negative, so one comparison finds them and the
        // control bytes alike.
        __m128i const special = _mm_or_si128(
            _mm_cmplt_epi8(bytes, space), _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
        auto const mask = static_cast<unsigned>(_mm_movemask_epi8(special));
        if (mask != 0)
            return p + std::countr_zero(mask);
        p += 16;
    }
#endif
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    auto const has_zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        std::uint64_t const special = (word & highs) | ((word - ones * 0x20) & ~word & highs)
            | has_zero_byte(word ^ (ones * '"')) | has_zero_byte(word ^ (ones * '\\'));
        if (special != 0)
            return p;
        p += 8;
    }
    return p;
}

}
