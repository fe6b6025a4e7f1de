// Which addresses a secret may be sent to without the user's explicit local grant: public unicast
// addresses only. Everything private, shared, loopback, link-local, reserved for documentation or
// benchmarks, multicast or otherwise special is not public, so that a cloud-chosen name that
// resolves into the user's own network never receives a credential unless a grant allows it.
//
// IPv4: not public in 0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10, 127.0.0.0/8, 169.254.0.0/16,
// 172.16.0.0/12, 192.0.0.0/24, 192.0.2.0/24, 192.88.99.0/24, 192.168.0.0/16, 198.18.0.0/15,
// 198.51.100.0/24, 203.0.113.0/24, 224.0.0.0/4 and 240.0.0.0/4.
// IPv6: an IPv4-mapped address (::ffff:0:0/96) is judged as its IPv4 address; any other is public
// only inside 2000::/3 and outside 2001::/23, 2001:db8::/32, 2002::/16 and 3fff::/20 (so the
// unspecified and loopback addresses, unique-local, link-local, multicast, the IPv4-compatible
// form and the NAT64 prefix are not).
//
// Pure function; any thread.
#pragma once

#include <boost/asio/ip/address.hpp>

namespace zarn::edge::secrets {

bool is_public_address(boost::asio::ip::address const& address);

}
