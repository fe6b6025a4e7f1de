// The client's reading of an http or https address. It uses libcurl's own URL parser, so that
// the origin the redirect rules compare is the one libcurl connects to.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zarn::common::http {

struct HttpUrl {
    // The address in libcurl's normalised form; this is what is handed to the transfer.
    std::string url {};
    // "http" or "https".
    std::string scheme {};
    // As written, IPv6 addresses in brackets.
    std::string host {};
    // As written, or the scheme's default.
    std::uint16_t port = 0;

    // "scheme://host:port": safe for error texts, since it leaves out the user information, path
    // and query.
    std::string origin() const;
};

// Parses an absolute http or https address. The error text never repeats the address. The first
// call loads libcurl; when that fails, the error is load_curl's text (curl_library.h).
std::expected<HttpUrl, std::string> parse_http_url(std::string_view text);

// Resolves a redirect's Location against the address that answered with it, then reads the
// result as parse_http_url does.
std::expected<HttpUrl, std::string> resolve_http_url(HttpUrl const& base, std::string_view reference);

// Same scheme, same host (letter case aside) and same port.
bool is_same_origin(HttpUrl const& a, HttpUrl const& b);

}
