/*
 * Turns address text into an HttpUrl, or into an error message, by means of libcurl's URL parser.
 * Both public parsers go through parse_chain, which feeds one or two texts to a single URL handle,
 * and read_parts then copies the pieces out and checks them. The scheme is stored in lower case
 * and the port is explicit even when the text leaves it out, and origin() and is_same_origin rely
 * on both.
 */
#include "common/http/http_url.h"

#include "common/http/curl_handles.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>

namespace zarn::common::http {

namespace {

std::expected<std::string, CURLUcode> get_part(CURLU* url, CURLUPart part, unsigned int flags)
{
    char* raw = nullptr;
    // The result is wrapped before rc is checked, so one owner covers both returns.
    CURLUcode const rc = curl::library().url_get(url, part, &raw, flags);
    curl::String owned(raw);
    if (rc != CURLUE_OK)
        return std::unexpected(rc);
    return std::string(owned.get());
}

// Ranges of different length compare unequal, so a prefix never matches.
bool ascii_equals_ignoring_case(std::string_view a, std::string_view b)
{
    auto const lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

std::string ascii_lowered(std::string text)
{
    std::ranges::transform(
        text, text.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

// 0x00 to 0x1F and DEL.
bool is_control(char c)
{
    // Where char is signed, a byte from 0x80 up would be negative and pass the < 0x20 test, so
    // UTF-8 text would count as control characters.
    auto const byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

std::expected<HttpUrl, std::string> read_parts(CURLU* url)
{
    auto scheme = get_part(url, CURLUPART_SCHEME, 0);
    if (!scheme)
        return std::unexpected("the address has no scheme");
    HttpUrl result;
    result.scheme = ascii_lowered(std::move(*scheme));
    if (result.scheme != "http" && result.scheme != "https")
        return std::unexpected(fmt::format("scheme '{}' is not http or https", result.scheme));

    auto host = get_part(url, CURLUPART_HOST, 0);
    if (!host || host->empty())
        return std::unexpected("the address has no host");
    // libcurl refuses most control characters in a host itself, but lets DEL through, written raw
    // or percent-encoded; the transfer would refuse it only later. None belongs in a host name.
    auto decoded_host = get_part(url, CURLUPART_HOST, CURLU_URLDECODE);
    if (!decoded_host || std::ranges::any_of(*host, is_control) || std::ranges::any_of(*decoded_host, is_control))
        return std::unexpected("the address's host holds a control character");
    result.host = std::move(*host);

    auto port = get_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!port)
        return std::unexpected("the address has no port");
    auto const [end, ec] = std::from_chars(port->data(), port->data() + port->size(), result.port);
    // from_chars stops at the first non-digit without an error, so the end check is what refuses
    // trailing text.
    if (ec != std::errc() || end != port->data() + port->size() || result.port == 0)
        return std::unexpected("the address has an invalid port");

    auto normalised = get_part(url, CURLUPART_URL, 0);
    if (!normalised)
        return std::unexpected(
            fmt::format("the address cannot be read: {}", curl::library().url_strerror(normalised.error())));
    result.url = std::move(*normalised);
    return result;
}

// Sets each text in turn as the handle's URL: the first is read as an absolute address, each
// later one as a reference relative to the one before.
std::expected<HttpUrl, std::string> parse_chain(std::initializer_list<std::string_view> texts)
{
    // Must come before the first curl::library() call below.
    if (auto loaded = curl::load_curl(); !loaded)
        return std::unexpected(std::move(loaded).error());
    curl::Url url(curl::library().url());
    if (!url)
        return std::unexpected("out of memory");
    for (std::string_view text : texts) {
        // c_str() is read only up to the first NUL, so the rest of the text would be dropped
        // silently.
        if (text.find('\0') != std::string_view::npos)
            return std::unexpected("the address holds a NUL byte");
        std::string const input(text);
        if (CURLUcode const rc = curl::library().url_set(url.get(), CURLUPART_URL, input.c_str(), 0); rc != CURLUE_OK)
            return std::unexpected(fmt::format("the address cannot be read: {}", curl::library().url_strerror(rc)));
    }
    return read_parts(url.get());
}

}

std::expected<HttpUrl, std::string> parse_http_url(std::string_view text)
{
    return parse_chain({ text });
}

std::expected<HttpUrl, std::string> resolve_http_url(HttpUrl const& base, std::string_view reference)
{
    return parse_chain({ base.url, reference });
}

std::string HttpUrl::origin() const
{
    return fmt::format("{}://{}:{}", scheme, host, port);
}

bool is_same_origin(HttpUrl const& a, HttpUrl const& b)
{
    return a.scheme == b.scheme && ascii_equals_ignoring_case(a.host, b.host) && a.port == b.port;
}

}
