/*
 * Passes over long runs of plain string bytes 32 at a time when the processor has AVX2. Otherwise
 * it returns the position unchanged, and skip_plain_run carries on with its smaller blocks.
 */
#include "common/json/plain_run.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zarn::common::json::detail {

#if defined(__x86_64__)

namespace {

// The target attribute allows AVX2 instructions in this function alone, so it may be called only
// after has_avx2 has said yes.
__attribute__((target("avx2"))) char const* skip_plain_run_avx2(char const* p, char const* const end)
{
    __m256i const quote = _mm256_set1_epi8('"');
    __m256i const backslash = _mm256_set1_epi8('\\');
    __m256i const space = _mm256_set1_epi8(0x20);
    while (end - p >= 32) {
        __m256i const bytes = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(p));
        // As in skip_plain_run: signed bytes, so "below a space" also finds every byte from 0x80 up.
        __m256i const special = _mm256_or_si256(_mm256_cmpgt_epi8(space, bytes),
            _mm256_or_si256(_mm256_cmpeq_epi8(bytes, quote), _mm256_cmpeq_epi8(bytes, backslash)));
        // Bit i stands for byte i, so the count of trailing zeros is the offset of the first
        // special byte.
        auto const mask = static_cast<unsigned>(_mm256_movemask_epi8(special));
        if (mask != 0)
            return p + std::countr_zero(mask);
        p += 32;
    }
    return p;
}

bool has_avx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

}

char const* skip_plain_run_wide(char const* p, char const* end)
{
    // The processor is asked once, on the first call.
    static bool const is_available = has_avx2();
    return is_available ? skip_plain_run_avx2(p, end) : p;
}

#else

char const* skip_plain_run_wide(char const* p, char const*)
{
    return p;
}

#endif

}
