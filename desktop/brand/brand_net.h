// The network policy of the web interface's bridge and the guard every address passes before a
// request or a redirect goes out: http or https only, a host, no private, loopback or special
// destination (unless the policy allows them), https for public hosts, and a declared host when
// the policy declares any.
//
// Start-up builds the policy from "brand-guard"."allowedHosts" and installs it once into the
// program's BrandNetPolicySlot (ProgramServices); until then the default policy (no hosts, private
// refused) applies. Every check reads the slot at the moment it checks; nothing caches it.
//
// Refusals (texts the page classifies by their "brand_net:" prefix):
//   "brand_net: bad url: {parser's description}"
//   "brand_net: scheme not allowed: {scheme}"
//   "brand_net: url has no host"
//   "brand_net: private or loopback destination refused: {host}"
//   "brand_net: plaintext http refused for {host}"
//   "brand_net: host not allowed: {host}"
// {host} is the normalised host: lower case, trailing dots removed, IPv6 in brackets. No text
// carries the address's path, query or user information.
//
// A second install logs "brand_net: network policy already installed — ignoring the second one"
// under zarn_desktop_lib::brand_net. Pure functions otherwise; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/state/install_once.h"
#include "common/url/url.h"

namespace zarn::common::logging {
class Logger;
}

namespace zarn::desktop {

enum class BrandHostRuleKind { Exact, Suffix };

struct BrandHostRule {
    BrandHostRuleKind kind = BrandHostRuleKind::Exact;
    // ASCII-lower-cased; for Suffix without the leading "*.".
    std::string name;

    bool operator==(BrandHostRule const&) const = default;
};

struct BrandNetPolicy {
    // Empty: every public https host is accepted.
    std::vector<BrandHostRule> hosts;
    bool allow_private = false;

    bool operator==(BrandNetPolicy const&) const = default;
};

// The program's one policy; see the header comment.
class BrandNetPolicySlot {
public:
    // Installs `policy` unless one is installed; a second install keeps the first and warns.
    void install(BrandNetPolicy policy);
    void install(BrandNetPolicy policy, common::logging::Logger const& log);
    // The installed policy, or the default one.
    BrandNetPolicy const& current() const;

private:
    common::InstallOnce<BrandNetPolicy> slot_;
};

// Rules from "allowedHosts" entries, in order: "*.x" (two characters or more) is Suffix x,
// anything else Exact; ASCII letters lowered; nothing trimmed, deduplicated or validated.
BrandNetPolicy brand_net_policy_new(std::vector<std::string> const& entries, bool allow_private);

// The info line start-up logs before installing the configured policy:
// "brand_net policy: {rules} declared host(s), private destinations refused|allowed".
std::string brand_net_policy_summary(BrandNetPolicy const& policy);

// The address tables of the guard. Also used for the connected peer's address.
bool brand_net_private_ipv4(std::array<std::uint8_t, 4> const& address);
bool brand_net_private_ipv6(std::array<std::uint8_t, 16> const& address);
// A numeric address as text (IPv4 dotted decimal, IPv6 without brackets): whether the tables call
// it private. Text that is no address is not private.
bool brand_net_private_address_text(std::string_view address);

// The guard's checks, in order, on a parsed absolute URL.
std::expected<void, std::string> brand_net_check_url(BrandNetPolicy const& policy, common::url::Url const& url);

// Parses `text` as an absolute URL (WHATWG) and checks it.
std::expected<common::url::Url, std::string> brand_net_parse_url(BrandNetPolicy const& policy, std::string_view text);

// brand_net_parse_url under the slot's current policy, the parsed URL dropped. Sends nothing.
std::expected<void, std::string> brand_net_precheck_url(BrandNetPolicySlot const& slot, std::string_view address);

}
