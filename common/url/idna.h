// Domain to ASCII as the URL Standard asks for it: UTS 46 processing, non-transitional, with
// CheckHyphens off, CheckBidi and CheckJoiners on, UseSTD3ASCIIRules and VerifyDnsLength off.
// International names go through libidn2; pure ASCII names without "xn--" labels need no
// table and are only lower-cased.
//
// libidn2 applies IDNA2008's code point tables and DNS length limits on top of UTS 46, so it
// refuses some names that browsers accept (symbols such as "☃", labels over 63 bytes, empty labels
// beside non-ASCII ones, "_" in a label with non-ASCII letters). Such a name fails to parse here;
// no name that libidn2 accepts comes out differently from the standard's mapping.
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
