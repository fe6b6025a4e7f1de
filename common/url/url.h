// The URL layer of the system: the WHATWG URL Standard's parser, serialiser and origins, plus the
// application/x-www-form-urlencoded pairs. Boost.URL covers RFC 3986 only; browsers and the cloud
// follow the WHATWG rules (IPv4 number forms such as "0x7f.1", UTS 46 names, special schemes), and
// the guard of the web interface's requests must see an address exactly as a browser would, so
// this layer is our own, with libidn2 for international domain names.
//
// Parsing fails with one of the failure descriptions below (the `error_*` constants); callers pass
// the text on unchanged. Serialisation and origins are byte-exact: policies compare them as text.
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::common::url {

// The parser's failure descriptions.
inline constexpr std::string_view error_empty_host = "empty host";
inline constexpr std::string_view error_idna = "invalid international domain name";
inline constexpr std::string_view error_invalid_port = "invalid port number";
inline constexpr std::string_view error_invalid_ipv4 = "invalid IPv4 address";
inline constexpr std::string_view error_invalid_ipv6 = "invalid IPv6 address";
inline constexpr std::string_view error_invalid_domain_character = "invalid domain character";
// Also the failure of a relative reference against a base whose path is opaque ("mailto:x").
inline constexpr std::string_view error_relative_without_base = "relative URL without a base";
inline constexpr std::string_view error_overflow = "URLs more than 4 GB are not supported";

enum class HostKind { Domain, Ipv4, Ipv6, Opaque, Empty };

// A parsed absolute URL, every component already in its serialised form.
struct Url {
    std::string scheme;             // lower-case, without ':'
    std::string username, password; // percent-encoded
    // Absent for URLs without a host ("mailto:x"); "file:/x" has the empty host. Serialised: a domain
    // in ASCII and lower case, IPv4 in dotted decimal, IPv6 as "[compressed form]", an opaque host
    // percent-encoded, or "" (HostKind::Empty).
    std::optional<std::string> host;
    HostKind host_kind = HostKind::Empty; // meaningful only when `host` is present
    std::optional<std::uint16_t> port;    // absent when none was given or it is the scheme's default
    std::string path;                     // serialised path ("/a/b"), or the opaque path when `has_opaque_path`
    bool has_opaque_path = false;
    std::optional<std::string> query, fragment; // without '?' / '#', percent-encoded

    // The full serialisation (the "href").
    std::string href() const;
    // The ASCII serialisation of the origin: "scheme://host[:port]" for http, https, ws, wss and ftp,
    // the inner URL's origin for "blob:" URLs whose inner URL is http(s), "null" otherwise.
    std::string origin() const;
    // http, https, ws, wss, ftp, file.
    bool is_special() const;

    bool operator==(Url const&) const = default;
};

// The basic URL parser run on `input` (leading and trailing C0 controls and spaces stripped, tabs
// and newlines removed), against `base` when given.
std::expected<Url, std::string> parse_url(std::string_view input, Url const* base = nullptr);

// Strict dotted decimal "a.b.c.d" (each 0-255, no leading zeros, no other number forms): the
// form a serialised IPv4 host has.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4_dotted(std::string_view text);
// An IPv6 address without brackets, as the URL parser reads it (compression, embedded IPv4).
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text);

// application/x-www-form-urlencoded: "+" is a space, percent sequences are decoded bytes, and
// invalid UTF-8 in the result is replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text);
std::string serialize_form_urlencoded(std::vector<std::pair<std::string, std::string>> const& pairs);

}
