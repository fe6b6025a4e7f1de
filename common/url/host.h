// The URL Standard's host parser and host serialisers, used by the URL parser. Pure functions;
// any thread.
#pragma once

#include "common/url/url.h"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::common::url {

struct Host {
    HostKind kind = HostKind::Empty;
    std::string serialised;
};

// `input` is the host text between "//" (or "@") and the port, path, query or fragment.
// `is_opaque` for the hosts of non-special schemes. Errors are the parser's failure texts.
std::expected<Host, std::string_view> parse_host(std::u32string_view input, bool is_opaque);

// The IPv6 parser on the text between the brackets: eight 16-bit pieces, or nullopt.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6_pieces(std::u32string_view input);

// "[…]" with the longest run of two or more zero pieces compressed, lower-case hex.
std::string serialize_ipv6(std::array<std::uint16_t, 8> const& pieces);
std::string serialize_ipv4(std::uint32_t address);

}
