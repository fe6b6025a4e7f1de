// Domain to ASCII as the URL Standard asks for it: UTS 46 processing, non-transitional, with
// CheckHyphens off, CheckBidi and CheckJoiners on, UseSTD3ASCIIRules and VerifyDnsLength off.
// International names go through libidn2; pure ASCII names without "xn--" labels need no
// table and are only lower-cased.
//
// libidn2 (2.3) adds IDNA2008's rules to UTS 46 for any name with a non-ASCII or "xn--" label, so
// it refuses some names that browsers accept: symbols and emoji ("☃", and their "xn--" forms), a
// hyphen at either end of a label or in its third and fourth places, and labels over 63 bytes or
// names over 253 (it checks the ASCII labels of such a name too). Such a name fails to parse here
// with the international-name failure: a refusal, never a different host. The oracle test against
// Node's URL lists every such case it meets.
//
// Pure function; any thread (libidn2 keeps no state).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarn::common::url {

// The ASCII form, or nullopt when the name is not a valid international domain name.
std::optional<std::string> domain_to_ascii(std::u32string_view domain);

}
