/*
 * Judges an address by comparing its leading bits with fixed prefix tables. IPv4 is public unless
 * a listed range matches; IPv6 works the other way round, and must first fall inside one wide
 * range and then outside the exceptions within it. An IPv4-mapped IPv6 address takes the IPv4
 * path.
 */
#include "edge-core/secrets/http/public_address.h"

#include <array>
#include <cstdint>

namespace zarn::edge::secrets {

namespace {

struct Ipv4Range {
    std::uint32_t first;
    unsigned prefix_bits;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return (a << 24) | (b << 16) | (c << 8) | d;
}

constexpr std::array<Ipv4Range, 15> non_public_ipv4 { {
    { v4(0, 0, 0, 0), 8 },
    { v4(10, 0, 0, 0), 8 },
    { v4(100, 64, 0, 0), 10 },
    { v4(127, 0, 0, 0), 8 },
    { v4(169, 254, 0, 0), 16 },
    { v4(172, 16, 0, 0), 12 },
    { v4(192, 0, 0, 0), 24 },
    { v4(192, 0, 2, 0), 24 },
    { v4(192, 88, 99, 0), 24 },
    { v4(192, 168, 0, 0), 16 },
    { v4(198, 18, 0, 0), 15 },
    { v4(198, 51, 100, 0), 24 },
    { v4(203, 0, 113, 0), 24 },
    { v4(224, 0, 0, 0), 4 },
    { v4(240, 0, 0, 0), 4 },
} };

bool is_public_ipv4(std::uint32_t address)
{
    for (auto const& range : non_public_ipv4) {
        std::uint32_t const mask = ~std::uint32_t { 0 } << (32 - range.prefix_bits);
        if ((address & mask) == range.first)
            return false;
    }
    return true;
}

struct Ipv6Range {
    std::array<std::uint8_t, 4> first; // the leading bytes; the prefixes here are at most 32 bits
    unsigned prefix_bits;
};

bool starts_with(std::array<unsigned char, 16> const& bytes, Ipv6Range const& range)
{
    std::uint32_t const leading = (std::uint32_t { bytes[0] } << 24) | (std::uint32_t { bytes[1] } << 16)
        | (std::uint32_t { bytes[2] } << 8) | bytes[3];
    std::uint32_t const first = (std::uint32_t { range.first[0] } << 24) | (std::uint32_t { range.first[1] } << 16)
        | (std::uint32_t { range.first[2] } << 8) | range.first[3];
    std::uint32_t const mask = ~std::uint32_t { 0 } << (32 - range.prefix_bits);
    return (leading & mask) == first;
}

// Three bits cover first bytes 0x20 to 0x3f: 0x3f masked with 0xe0 is 0x20, while 0xfe gives 0xe0
// and fails.
constexpr Ipv6Range global_unicast { { 0x20, 0x00, 0, 0 }, 3 };
constexpr std::array<Ipv6Range, 4> special_inside_global_unicast { {
    { { 0x20, 0x01, 0x00, 0x00 }, 23 },
    { { 0x20, 0x01, 0x0d, 0xb8 }, 32 },
    { { 0x20, 0x02, 0x00, 0x00 }, 16 },
    { { 0x3f, 0xff, 0x00, 0x00 }, 20 },
} };

}

bool is_public_address(boost::asio::ip::address const& address)
{
    if (address.is_v4())
        return is_public_ipv4(address.to_v4().to_uint());
    auto const v6 = address.to_v6();
    // Unwrapped before the prefix test: a mapped address starts with zero bytes, so it would
    // otherwise be refused even when its IPv4 address is public.
    if (v6.is_v4_mapped())
        return is_public_ipv4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_uint());
    auto const bytes = v6.to_bytes();
    if (!starts_with(bytes, global_unicast))
        return false;
    for (auto const& range : special_inside_global_unicast) {
        if (starts_with(bytes, range))
            return false;
    }
    return true;
}

}
