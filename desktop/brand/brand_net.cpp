/*
 * Decides whether the bridge may contact a URL, from its scheme, its host and the installed
 * policy. A host is lower-cased and freed of trailing dots, then classed as private or public.
 * Private hosts depend on one switch, while public ones need https and, if hosts are declared, a
 * matching rule. The address tests work on raw bytes and are also offered separately for addresses
 * given as text. The slot supplies the policy and keeps the first one installed.
 */
#include "desktop/brand/brand_net.h"

#include <fmt/format.h>

#include "common/logging/logger.h"
#include "common/logging/logging.h"
#include "common/text/ascii.h"

namespace zarn::desktop {

namespace {

// Has static lifetime because BrandNetPolicySlot::current returns a reference to it while nothing
// is installed.
BrandNetPolicy const default_policy {};

bool in_block(std::array<std::uint8_t, 4> const& address, std::uint32_t block, int prefix_bits)
{
    // The bytes are widened before the shift. A byte would otherwise be promoted to a signed int,
    // and 128 or more shifted by 24 does not fit in it.
    std::uint32_t const value = (std::uint32_t(address[0]) << 24) | (std::uint32_t(address[1]) << 16)
        | (std::uint32_t(address[2]) << 8) | std::uint32_t(address[3]);
    // Shifting a 32-bit value by 32 is undefined in C++, so a prefix of 0 is handled apart.
    std::uint32_t const mask = prefix_bits == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix_bits);
    return (value & mask) == (block & mask);
}

constexpr std::uint32_t ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
{
    return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

struct Block {
    std::uint32_t start;
    int prefix_bits;
};

constexpr std::array<Block, 15> private_ipv4_blocks { {
    { ipv4(10, 0, 0, 0), 8 },         // private
    { ipv4(127, 0, 0, 0), 8 },        // loopback
    { ipv4(172, 16, 0, 0), 12 },      // private
    { ipv4(192, 168, 0, 0), 16 },     // private
    { ipv4(169, 254, 0, 0), 16 },     // link-local
    { ipv4(0, 0, 0, 0), 32 },         // unspecified: this one address, not 0.0.0.0/8
    { ipv4(255, 255, 255, 255), 32 }, // broadcast
    { ipv4(224, 0, 0, 0), 4 },        // multicast
    { ipv4(240, 0, 0, 0), 4 },        // reserved
    { ipv4(100, 64, 0, 0), 10 },      // shared address space
    { ipv4(192, 0, 0, 0), 24 },       // IETF protocol assignments
    { ipv4(192, 0, 2, 0), 24 },       // documentation
    { ipv4(198, 51, 100, 0), 24 },    // documentation
    { ipv4(203, 0, 113, 0), 24 },     // documentation
    { ipv4(198, 18, 0, 0), 15 },      // benchmarking
} };

std::array<std::uint8_t, 4> ipv4_at(std::array<std::uint8_t, 16> const& address, std::size_t offset)
{
    return { address[offset], address[offset + 1], address[offset + 2], address[offset + 3] };
}

// Tests bytes from begin up to but not including end.
bool all_zero(std::array<std::uint8_t, 16> const& address, std::size_t begin, std::size_t end)
{
    for (std::size_t index = begin; index < end; ++index) {
        if (address[index] != 0)
            return false;
    }
    return true;
}

// The comparison is case-sensitive and expects no trailing dot; brand_net_check_url prepares the
// host that way. The leading dots in the suffixes keep "mylocalhost" from matching.
bool is_private_name(std::string_view host)
{
    return host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local")
        || host.ends_with(".internal") || host.ends_with(".home.arpa");
}

// A suffix rule for "example.com" matches "a.example.com" but neither "example.com" itself nor
// "badexample.com", which lacks the dot. The size test comes first because it keeps the index
// below from wrapping around.
bool rule_matches(BrandHostRule const& rule, std::string_view host)
{
    if (rule.kind == BrandHostRuleKind::Exact)
        return host == rule.name;
    return host.size() > rule.name.size() && host.ends_with(rule.name)
        && host[host.size() - rule.name.size() - 1] == '.';
}

}

void BrandNetPolicySlot::install(BrandNetPolicy policy)
{
    install(std::move(policy), common::logging::logger("zarn_desktop_lib::brand_net"));
}

void BrandNetPolicySlot::install(BrandNetPolicy policy, common::logging::Logger const& log)
{
    // A second install leaves the first policy in force and logs a warning, so the rules cannot
    // change while the program runs.
    if (!slot_.install(std::move(policy)))
        ZARN_LOG_WARN(log, "brand_net: network policy already installed — ignoring the second one");
}

BrandNetPolicy const& BrandNetPolicySlot::current() const
{
    auto const* installed = slot_.get();
    return installed != nullptr ? *installed : default_policy;
}

BrandNetPolicy brand_net_policy_new(std::vector<std::string> const& entries, bool allow_private)
{
    BrandNetPolicy policy { .hosts = {}, .allow_private = allow_private };
    for (auto const& entry : entries) {
        // "*.Example.com" is stored as the suffix "example.com", without the star and dot.
        // Lower-casing here lets rule_matches compare bytes directly with the lower-cased host.
        if (entry.size() >= 2 && entry.starts_with("*."))
            policy.hosts.push_back(
                { BrandHostRuleKind::Suffix, common::text::ascii_lower(std::string_view(entry).substr(2)) });
        else
            policy.hosts.push_back({ BrandHostRuleKind::Exact, common::text::ascii_lower(entry) });
    }
    return policy;
}

std::string brand_net_policy_summary(BrandNetPolicy const& policy)
{
    return fmt::format("brand_net policy: {} declared host(s), private destinations {}", policy.hosts.size(),
        policy.allow_private ? "allowed" : "refused");
}

bool brand_net_private_ipv4(std::array<std::uint8_t, 4> const& address)
{
    for (auto const& block : private_ipv4_blocks) {
        if (in_block(address, block.start, block.prefix_bits))
            return true;
    }
    return false;
}

bool brand_net_private_ipv6(std::array<std::uint8_t, 16> const& address)
{
    // :: and ::1.
    if (all_zero(address, 0, 15) && (address[15] == 0 || address[15] == 1))
        return true;
    // ff00::/8, multicast.
    if (address[0] == 0xFF)
        return true;
    // ::a.b.c.d and ::ffff:a.b.c.d carry an IPv4 address.
    if (all_zero(address, 0, 10)
        && ((address[10] == 0 && address[11] == 0) || (address[10] == 0xFF && address[11] == 0xFF)))
        return brand_net_private_ipv4(ipv4_at(address, 12));
    // 2002::/16, 6to4: the next 32 bits.
    if (address[0] == 0x20 && address[1] == 0x02)
        return brand_net_private_ipv4(ipv4_at(address, 2));
    // 64:ff9b::/96, NAT64: the last 32 bits.
    if (address[0] == 0x00 && address[1] == 0x64 && address[2] == 0xFF && address[3] == 0x9B && all_zero(address, 4, 8))
        return brand_net_private_ipv4(ipv4_at(address, 12));
    // fc00::/7, unique local.
    if ((address[0] & 0xFE) == 0xFC)
        return true;
    // fe80::/10, link-local.
    if (address[0] == 0xFE && (address[1] & 0xC0) == 0x80)
        return true;
    return false;
}

// Expects a bare address without brackets. Text that is neither IPv4 nor IPv6 gives false, so a
// false result does not show that the text was an address.
bool brand_net_private_address_text(std::string_view address)
{
    if (auto v4 = common::url::parse_ipv4_dotted(address))
        return brand_net_private_ipv4(*v4);
    if (auto v6 = common::url::parse_ipv6(address))
        return brand_net_private_ipv6(*v6);
    return false;
}

std::expected<void, std::string> brand_net_check_url(BrandNetPolicy const& policy, common::url::Url const& url)
{
    if (url.scheme != "http" && url.scheme != "https")
        return std::unexpected(fmt::format("brand_net: scheme not allowed: {}", url.scheme));
    if (!url.host || url.host->empty())
        return std::unexpected(std::string("brand_net: url has no host"));

    // Lower-casing and dropping trailing dots make "LocalHost." equal to "localhost" for the tests
    // below, as DNS treats both spellings alike.
    std::string host = common::text::ascii_lower(*url.host);
    while (!host.empty() && host.back() == '.')
        host.pop_back();

    // IPv6 hosts in URLs stand in brackets, which the address parser is not given. The variable
    // host keeps them, for the messages and the rule comparison.
    std::string_view address = host;
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    // The name list is consulted only when the host is not a literal address. Nothing is resolved
    // here: a name is judged by its spelling.
    bool is_private = false;
    if (auto v4 = common::url::parse_ipv4_dotted(address))
        is_private = brand_net_private_ipv4(*v4);
    else if (auto v6 = common::url::parse_ipv6(address))
        is_private = brand_net_private_ipv6(*v6);
    else
        is_private = is_private_name(host);

    // This comes before the http and host-list tests, so with allow_private set a local server is
    // accepted over plain http and without being declared.
    if (is_private) {
        if (policy.allow_private)
            return {};
        return std::unexpected(fmt::format("brand_net: private or loopback destination refused: {}", host));
    }
    if (url.scheme == "http")
        return std::unexpected(fmt::format("brand_net: plaintext http refused for {}", host));
    // An empty list means no restriction: any public host is accepted over https. Once one host is
    // declared, a host that matches no rule is refused.
    if (policy.hosts.empty())
        return {};
    for (auto const& rule : policy.hosts) {
        if (rule_matches(rule, host))
            return {};
    }
    return std::unexpected(fmt::format("brand_net: host not allowed: {}", host));
}

// Parsing and checking are joined so that a caller who receives a Url knows it passed the given
// policy.
std::expected<common::url::Url, std::string> brand_net_parse_url(BrandNetPolicy const& policy, std::string_view text)
{
    auto parsed = common::url::parse_url(text);
    if (!parsed)
        return std::unexpected(fmt::format("brand_net: bad url: {}", parsed.error()));
    if (auto checked = brand_net_check_url(policy, *parsed); !checked)
        return std::unexpected(std::move(checked).error());
    return std::move(*parsed);
}

// Runs the full check against the slot's current policy and discards the parsed Url, for callers
// that need a verdict before they send anything.
std::expected<void, std::string> brand_net_precheck_url(BrandNetPolicySlot const& slot, std::string_view address)
{
    auto parsed = brand_net_parse_url(slot.current(), address);
    if (!parsed)
        return std::unexpected(std::move(parsed).error());
    return {};
}

}
