/*
 * Checks is_public_address against tables that pair an address literal with the expected verdict.
 * The IPv4 table probes the edges of each special range, the IPv6 table does the same around
 * 2000::/3 and the blocks cut out of it, and the last table covers IPv4 addresses carried inside
 * IPv6 ones. All three go through one helper, which parses the text, asks for the verdict and
 * compares. Nothing is resolved or contacted, and no row depends on another.
 */
#include "edge-core/secrets/http/public_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::edge::secrets {
namespace {

// The text serves twice: it is parsed into the address under test and it labels the row when the
// check fails.
struct AddressCase {
    std::string address;
    bool is_public;
};

// EXPECT rather than ASSERT lets the rows after a wrong verdict still run. Every literal has to
// parse, because this form of make_address throws on bad text and would end the whole test.
void expect_judged(std::vector<AddressCase> const& cases)
{
    for (auto const& row : cases) {
        // All rows fail at the same source line, so only this trace tells which address was judged
        // wrongly.
        SCOPED_TRACE(row.address);
        EXPECT_EQ(is_public_address(boost::asio::ip::make_address(row.address)), row.is_public);
    }
}

// Each range: the address just below it, its first and last address, the address just above it.
TEST(SecretDestinationAddress, Ipv4RangesEndExactlyAtTheirBoundaries)
{
    expect_judged({
        // 0.0.0.0/8, the unspecified address among it
        { "0.0.0.0", false },
        { "0.255.255.255", false },
        { "1.0.0.0", true },
        // 10.0.0.0/8
        { "9.255.255.255", true },
        { "10.0.0.0", false },
        { "10.255.255.255", false },
        { "11.0.0.0", true },
        // 100.64.0.0/10
        { "100.63.255.255", true },
        { "100.64.0.0", false },
        { "100.127.255.255", false },
        { "100.128.0.0", true },
        // 127.0.0.0/8
        { "126.255.255.255", true },
        { "127.0.0.0", false },
        { "127.0.0.1", false },
        { "127.255.255.255", false },
        { "128.0.0.0", true },
        // 169.254.0.0/16
        { "169.253.255.255", true },
        { "169.254.0.0", false },
        { "169.254.169.254", false },
        { "169.254.255.255", false },
        { "169.255.0.0", true },
        // 172.16.0.0/12
        { "172.15.255.255", true },
        { "172.16.0.0", false },
        { "172.31.255.255", false },
        { "172.32.0.0", true },
        // 192.0.0.0/24 and 192.0.2.0/24, with the public 192.0.1.0/24 between them
        { "191.255.255.255", true },
        { "192.0.0.0", false },
        { "192.0.0.255", false },
        { "192.0.1.0", true },
        { "192.0.1.255", true },
        { "192.0.2.0", false },
        { "192.0.2.255", false },
        { "192.0.3.0", true },
        // 192.88.99.0/24
        { "192.88.98.255", true },
        { "192.88.99.0", false },
        { "192.88.99.255", false },
        { "192.88.100.0", true },
        // 192.168.0.0/16
        { "192.167.255.255", true },
        { "192.168.0.0", false },
        { "192.168.255.255", false },
        { "192.169.0.0", true },
        // 198.18.0.0/15
        { "198.17.255.255", true },
        { "198.18.0.0", false },
        { "198.19.255.255", false },
        { "198.20.0.0", true },
        // 198.51.100.0/24
        { "198.51.99.255", true },
        { "198.51.100.0", false },
        { "198.51.100.255", false },
        { "198.51.101.0", true },
        // 203.0.113.0/24
        { "203.0.112.255", true },
        { "203.0.113.0", false },
        { "203.0.113.255", false },
        { "203.0.114.0", true },
        // 224.0.0.0/4 and 240.0.0.0/4 run to the end of the space
        { "223.255.255.255", true },
        { "224.0.0.0", false },
        { "239.255.255.255", false },
        { "240.0.0.0", false },
        { "255.255.255.255", false },
        // ordinary public addresses
        { "8.8.8.8", true },
        { "93.184.216.34", true },
    });
}

// Here the default is reversed: an address outside 2000::/3 is not public even when no special
// block names it. The prefix fixes the top three bits, so the first group may run from 2000 to
// 3fff.
TEST(SecretDestinationAddress, Ipv6IsPublicOnlyInGlobalUnicastOutsideItsSpecialBlocks)
{
    // 2001::/23 leaves nine bits of the second group free, so that group runs from 0 to 1ff and
    // 2001:200:: is the first address outside. 2001:db8:: lies beyond that block and needs its own
    // rule. 3fff::/20 leaves twelve bits free, so it ends at 3fff:fff and 3fff:1000:: is public
    // again.
    expect_judged({
        // unspecified, loopback, the IPv4-compatible form
        { "::", false },
        { "::1", false },
        { "::808:808", false },
        // 2000::/3 and its neighbours
        { "1fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false },
        { "2000::", true },
        { "2606:4700::1111", true },
        { "3ffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true },
        { "4000::", false },
        // 2001::/23
        { "2000:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true },
        { "2001::", false },
        { "2001:1ff:ffff:ffff:ffff:ffff:ffff:ffff", false },
        { "2001:200::", true },
        // 2001:db8::/32
        { "2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", true },
        { "2001:db8::", false },
        { "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", false },
        { "2001:db9::", true },
        // 2002::/16
        { "2001:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true },
        { "2002::", false },
        { "2002:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false },
        { "2003::", true },
        // 3fff::/20, the last block of 2000::/3
        { "3fff::", false },
        { "3fff:fff:ffff:ffff:ffff:ffff:ffff:ffff", false },
        { "3fff:1000::", true },
        { "3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true },
        // unique-local, link-local, multicast
        { "fc00::", false },
        { "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false },
        { "fe80::1", false },
        { "ff02::1", false },
        // NAT64 prefixes: translated addresses are judged as not public, whatever they embed
        { "64:ff9b::808:808", false },
        { "64:ff9b::a00:1", false },
        { "64:ff9b:1::1", false },
    });
}

// The mapped form lies outside 2000::/3, so the IPv6 rule alone would refuse ::ffff:8.8.8.8. The
// low 32 bits have to be taken out and judged by the IPv4 ranges first.
TEST(SecretDestinationAddress, Ipv4MappedAddressesAreJudgedAsTheirIpv4Address)
{
    expect_judged({
        { "::ffff:8.8.8.8", true },
        { "::ffff:10.0.0.1", false },
        { "::ffff:127.0.0.1", false },
        { "::ffff:169.254.169.254", false },
        { "::ffff:9.255.255.255", true },
        { "::ffff:0.0.0.0", false },
        { "::ffff:255.255.255.255", false },
        // just outside ::ffff:0:0/96 on either side: neither is mapped, both lie outside 2000::/3
        { "::fffe:ffff:ffff", false },
        { "::1:0:0:0", false },
    });
}

}
}
