/*
 * Maps a domain name to its lower-case ASCII form. domain_to_ascii first asks needs_idna whether
 * the name has a non-ASCII character or an "xn--" label; if not, it lower-cases the text directly,
 * otherwise it passes the name to libidn2 as UTF-8. An empty result is a failure on both ways.
 */
#include "common/url/idna.h"

#include "common/url/percent_encoding.h"

#include <idn2.h>

#include <cstdlib>
#include <memory>

namespace zarn::common::url {

namespace {

struct IdnFree {
    void operator()(std::uint8_t* p) const { idn2_free(p); }
};

bool needs_idna(std::u32string_view domain)
{
    // A label beginning "xn--" must be checked as Punycode even when the text is ASCII.
    std::size_t label_start = 0;
    // Runs one step past the end so that the last label is checked as well.
    for (std::size_t i = 0; i <= domain.size(); ++i) {
        if (i < domain.size() && domain[i] >= 0x80)
            return true;
        if (i == domain.size() || domain[i] == '.') {
            auto const label = domain.substr(label_start, i - label_start);
            if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-'
                && label[3] == '-')
                return true;
            label_start = i + 1;
        }
    }
    return false;
}

}

std::optional<std::string> domain_to_ascii(std::u32string_view domain)
{
    std::string result;
    if (!needs_idna(domain)) {
        result.reserve(domain.size());
        for (char32_t c : domain)
            result += static_cast<char>(ascii_lower(c));
    } else {
        std::string const input = code_points_to_utf8(domain);
        // libidn2 reads a C string: an embedded NUL would cut the name short.
        if (input.find('\0') != std::string::npos)
            return std::nullopt;
        std::uint8_t* raw = nullptr;
        int const rc = idn2_lookup_u8(
            reinterpret_cast<std::uint8_t const*>(input.c_str()), &raw, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
        // Takes ownership before the return code is looked at, so the buffer is released on each
        // way out.
        std::unique_ptr<std::uint8_t, IdnFree> const output(raw);
        if (rc != IDN2_OK || !output)
            return std::nullopt;
        for (auto const* p = output.get(); *p != 0; ++p)
            result += static_cast<char>(ascii_lower(*p));
    }
    // An empty name, and one that maps to nothing, gives nullopt, so callers never get an empty
    // string as success.
    if (result.empty())
        return std::nullopt;
    return result;
}

}
