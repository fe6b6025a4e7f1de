/*
 * Converts between "name=value&name=value" text and an ordered list of pairs, keeping duplicates.
 * Parsing splits on the raw separators first and decodes afterwards, so an encoded "&" or "="
 * stays inside its name or value.
 */
#include "common/url/url.h"

#include "common/text/utf8.h"
#include "common/url/percent_encoding.h"

#include <algorithm>

namespace zarn::common::url {

namespace {

std::string decode_form_text(std::string_view text)
{
    std::string plus_as_space(text);
    // Must come before percent-decoding, or a plus sign written as "%2B" would turn into a space.
    std::ranges::replace(plus_as_space, '+', ' ');
    return text::utf8_lossy(percent_decode(plus_as_space));
}

void append_form_text(std::string& out, std::string_view text)
{
    for (char32_t c : utf8_to_code_points(text)) {
        if (c == ' ')
            out += '+';
        else
            append_percent_encoded(out, c, EncodeSet::FormUrlencoded);
    }
}

}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!text.empty()) {
        auto const amp = text.find('&');
        auto const sequence = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        // Skips the empty pieces that a doubled, leading or trailing "&" leaves.
        if (sequence.empty())
            continue;
        // Splits at the first "=" only: "a=b=c" gives "a" and "b=c", and "a" alone gets an empty
        // value.
        auto const equals = sequence.find('=');
        auto const name = sequence.substr(0, equals);
        auto const value = equals == std::string_view::npos ? std::string_view() : sequence.substr(equals + 1);
        pairs.emplace_back(decode_form_text(name), decode_form_text(value));
    }
    return pairs;
}

std::string serialize_form_urlencoded(std::vector<std::pair<std::string, std::string>> const& pairs)
{
    std::string out;
    for (auto const& [name, value] : pairs) {
        if (!out.empty())
            out += '&';
        append_form_text(out, name);
        out += '=';
        append_form_text(out, value);
    }
    return out;
}

}
