/*
 * Checks the network rules without sending a request: which URLs a policy accepts, the exact
 * refusal for the others, how host rules are built from configuration entries, and how methods and
 * content types are filtered. The guard tables go through check, which turns a parse result into
 * "ok" or its error, so one string comparison covers both outcomes. Rows that break several rules
 * at once fix the order of refusals: private destination, then plaintext http, then the host list.
 * The policy slot and the configuration reader are tested with a log capture, since their warnings
 * are part of the result.
 */
#include "desktop/brand/brand_net.h"

#include <gtest/gtest.h>

#include "brand_log_capture.h"
#include "common/json/json_value.h"
#include "desktop/brand/brand_config.h"
#include "desktop/brand/brand_net_client.h"

namespace zarn::desktop {
namespace {

using common::json::Value;

// Shared by the tests for the order of refusals and for the slot. The last entry becomes a suffix
// rule and the others match one host each.
BrandNetPolicy const shipped = brand_net_policy_new(
    { "api.zarn.dev", "api.dev.zarn.dev", "auth.zarn.dev", "auth.dev.zarn.dev", "*.blob.core.windows.net" }, false);

// The parsed URL is thrown away on success, so a table sees the normalised host only where an
// error quotes it.
std::string check(BrandNetPolicy const& policy, std::string_view url)
{
    auto parsed = brand_net_parse_url(policy, url);
    return parsed ? std::string("ok") : parsed.error();
}

// Holds views, so the texts must outlive the run. The address table builds its texts at run time
// and therefore has a row type that owns them.
struct GuardCase {
    std::string_view url;
    std::string_view expected;
};

void run_cases(BrandNetPolicy const& policy, std::initializer_list<GuardCase> cases)
{
    for (auto const& row : cases) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(check(policy, row.url), row.expected);
    }
}

TEST(BrandNetGuard, DeclaredHostsAndSuffixRules)
{
    // The suffix entry is in mixed case and still has to match a.example.net. badexample.net ends
    // in example.net but not in .example.net, so a comparison that forgot the dot would let it
    // through.
    auto const policy = brand_net_policy_new({ "api.example.org", "*.Example.NET" }, false);
    run_cases(policy,
        {
            // The parser lowers the host, the guard drops trailing dots; the port plays no part.
            { "https://API.Example.ORG./v1", "ok" },
            { "https://api.example.org:8443/v1", "ok" },
            { "https://api.example.org../", "ok" },
            { "https://www.example.org/", "brand_net: host not allowed: www.example.org" },
            // A suffix rule covers hosts strictly below its domain only.
            { "https://a.example.net/", "ok" },
            { "https://a.b.example.net/", "ok" },
            { "https://example.net/", "brand_net: host not allowed: example.net" },
            { "https://badexample.net/", "brand_net: host not allowed: badexample.net" },
            // Public hosts need https, whatever the list says.
            { "http://api.example.org/", "brand_net: plaintext http refused for api.example.org" },
            // Schemes and hosts.
            { "ftp://api.example.org/x", "brand_net: scheme not allowed: ftp" },
            { "file:///etc/passwd", "brand_net: scheme not allowed: file" },
            { "api.example.org/v1", "brand_net: bad url: relative URL without a base" },
            { "", "brand_net: bad url: relative URL without a base" },
            { "https://exa mple.org/", "brand_net: bad url: invalid domain character" },
            { "https://api.example.org:99999/", "brand_net: bad url: invalid port number" },
            { "https://[::1/", "brand_net: bad url: invalid IPv6 address" },
            { "https://:443/path", "brand_net: bad url: empty host" },
        });
}

TEST(BrandNetGuard, EmptyListAcceptsEveryPublicHttpsHost)
{
    // A policy without hosts sets no limit by name; the https rule and the refusal of private
    // destinations stay in force.
    BrandNetPolicy const policy {};
    run_cases(policy,
        {
            { "https://anything.example/", "ok" },
            { "https://8.8.8.8/", "ok" },
            { "http://anything.example/", "brand_net: plaintext http refused for anything.example" },
            { "https://localhost/", "brand_net: private or loopback destination refused: localhost" },
            { "http://localhost/", "brand_net: private or loopback destination refused: localhost" },
        });
}

TEST(BrandNetGuard, PrivateDestinationsComeBeforePlaintextAndTheList)
{
    run_cases(shipped,
        {
            { "http://localhost:1420/", "brand_net: private or loopback destination refused: localhost" },
            { "https://127.0.0.1/", "brand_net: private or loopback destination refused: 127.0.0.1" },
            { "https://api.zarn.dev/v1", "ok" },
            { "https://acct.blob.core.windows.net/c/b", "ok" },
            { "https://blob.core.windows.net/", "brand_net: host not allowed: blob.core.windows.net" },
        });
    // The flag opens private destinations and nothing else. The http row for public.example breaks
    // both remaining rules and reports the plaintext one, so the scheme is judged before the list.
    auto const open = brand_net_policy_new({ "api.zarn.dev" }, true);
    run_cases(open,
        {
            // Private destinations pass at once: neither https nor the list applies to them.
            { "http://localhost:1420/", "ok" },
            { "http://10.1.2.3/", "ok" },
            { "http://public.example/", "brand_net: plaintext http refused for public.example" },
            { "https://public.example/", "brand_net: host not allowed: public.example" },
        });
}

TEST(BrandNetGuard, AddressTablesAndTheirBoundaries)
{
    // No hosts are listed and the URLs below use https, so a refusal here can come only from the
    // private-destination check.
    BrandNetPolicy const policy {};
    auto const refused = [](std::string_view host) {
        return fmt::format("brand_net: private or loopback destination refused: {}", host);
    };
    struct Row {
        std::string_view url;
        std::string expected;
    };
    std::vector<Row> const rows {
        // IPv4 blocks and their edges.
        { "https://10.255.255.255/", refused("10.255.255.255") },
        { "https://11.0.0.0/", "ok" },
        { "https://172.15.255.255/", "ok" },
        { "https://172.16.0.1/", refused("172.16.0.1") },
        { "https://172.31.255.255/", refused("172.31.255.255") },
        { "https://172.32.0.0/", "ok" },
        { "https://192.168.1.1/", refused("192.168.1.1") },
        { "https://169.254.1.1/", refused("169.254.1.1") },
        { "https://0.0.0.0/", refused("0.0.0.0") },
        { "https://0.1.2.3/", "ok" },
        { "https://255.255.255.255/", refused("255.255.255.255") },
        { "https://224.0.0.1/", refused("224.0.0.1") },
        { "https://239.255.255.255/", refused("239.255.255.255") },
        { "https://240.0.0.1/", refused("240.0.0.1") },
        { "https://100.63.255.255/", "ok" },
        { "https://100.64.0.0/", refused("100.64.0.0") },
        { "https://100.127.255.255/", refused("100.127.255.255") },
        { "https://100.128.0.1/", "ok" },
        { "https://192.0.0.8/", refused("192.0.0.8") },
        { "https://192.0.2.1/", refused("192.0.2.1") },
        { "https://198.51.100.7/", refused("198.51.100.7") },
        { "https://203.0.113.9/", refused("203.0.113.9") },
        { "https://198.17.255.255/", "ok" },
        { "https://198.19.0.1/", refused("198.19.0.1") },
        { "https://198.20.0.1/", "ok" },
        // Other IPv4 number forms are read the way a browser reads them.
        { "https://0x7f.1/", refused("127.0.0.1") },
        { "https://2130706433/", refused("127.0.0.1") },
        { "https://017700000001/", refused("127.0.0.1") },
        // IPv6, and IPv4 carried inside IPv6.
        { "https://[::]/", refused("[::]") },
        { "https://[::1]/", refused("[::1]") },
        { "https://[ff02::1]/", refused("[ff02::1]") },
        { "https://[::ffff:192.168.1.10]/", refused("[::ffff:c0a8:10a]") },
        { "https://[::ffff:8.8.8.8]/", "ok" },
        { "https://[::192.168.1.10]/", refused("[::c0a8:10a]") },
        { "https://[2002:c0a8:10a::1]/", refused("[2002:c0a8:10a::1]") },
        { "https://[2002:808:808::1]/", "ok" },
        { "https://[64:ff9b::a9fe:1]/", refused("[64:ff9b::a9fe:1]") },
        { "https://[64:ff9b::808:808]/", "ok" },
        { "https://[fc00::1]/", refused("[fc00::1]") },
        { "https://[fdff::1]/", refused("[fdff::1]") },
        { "https://[fe80::1]/", refused("[fe80::1]") },
        { "https://[febf::1]/", refused("[febf::1]") },
        { "https://[fec0::1]/", "ok" },
        { "https://[2001:db8::1]/", "ok" },
        // Private names.
        { "https://printer.local/", refused("printer.local") },
        { "https://router.home.arpa/", refused("router.home.arpa") },
        { "https://db.internal/", refused("db.internal") },
        { "https://x.localhost/", refused("x.localhost") },
        { "https://LOCALHOST./", refused("localhost") },
        { "https://notlocal/", "ok" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(check(policy, row.url), row.expected);
    }
}

TEST(BrandNetGuard, PeerAddressesUseTheSameTables)
{
    // Takes a bare address, without the brackets that a URL puts around IPv6.
    EXPECT_TRUE(brand_net_private_address_text("127.0.0.1"));
    EXPECT_TRUE(brand_net_private_address_text("::1"));
    EXPECT_TRUE(brand_net_private_address_text("::ffff:10.0.0.1"));
    EXPECT_FALSE(brand_net_private_address_text("8.8.8.8"));
    EXPECT_FALSE(brand_net_private_address_text("2001:4860::8888"));
    // Text that is no address gives false as well, so false does not prove that a destination is
    // public.
    EXPECT_FALSE(brand_net_private_address_text("not an address"));
}

TEST(BrandNetPolicy, RulesFromEntries)
{
    // A leading "*." is what makes a suffix rule. Entries are lowered but not trimmed, so " spaced
    // " keeps its blanks, and a lone "*" is taken as an exact host name, not as a wildcard.
    auto const policy = brand_net_policy_new({ "API.Zarn.Dev", "*.Blob.Example", "*.", "*", " spaced " }, false);
    std::vector<BrandHostRule> const expected {
        { BrandHostRuleKind::Exact, "api.zarn.dev" },
        { BrandHostRuleKind::Suffix, "blob.example" },
        { BrandHostRuleKind::Suffix, "" },
        { BrandHostRuleKind::Exact, "*" },
        { BrandHostRuleKind::Exact, " spaced " },
    };
    EXPECT_EQ(policy.hosts, expected);
    EXPECT_FALSE(policy.allow_private);
    // "*." and "*" match nothing.
    EXPECT_EQ(check(brand_net_policy_new({ "*.", "*" }, false), "https://a.example/"),
        "brand_net: host not allowed: a.example");
    // The summary counts the entries as declared, including those that can match no host.
    EXPECT_EQ(brand_net_policy_summary(policy), "brand_net policy: 5 declared host(s), private destinations refused");
}

TEST(BrandNetPolicy, TheSlotIsFilledOnceAndWarnsOnASecondInstall)
{
    test::LogCapture log("zarn_desktop_lib::brand_net");
    BrandNetPolicySlot slot;
    // Before an install the slot answers with the default policy, under which a public https host
    // passes.
    EXPECT_EQ(slot.current(), BrandNetPolicy {});
    EXPECT_EQ(brand_net_precheck_url(slot, "https://any.example/").has_value(), true);
    slot.install(shipped, log.logger());
    EXPECT_EQ(slot.current(), shipped);
    EXPECT_FALSE(log.has("already installed"));
    // The second policy would accept any public https host and private ones too. If it replaced
    // the first, the last check would find any.example accepted.
    slot.install(brand_net_policy_new({}, true), log.logger());
    EXPECT_EQ(slot.current(), shipped);
    EXPECT_TRUE(log.has("brand_net: network policy already installed — ignoring the second one")) << log.output();
    EXPECT_EQ(brand_net_precheck_url(slot, "https://any.example/").error(), "brand_net: host not allowed: any.example");
}

struct ConfigCase {
    std::string_view name;
    Value section;
    std::vector<std::string> expected;
    std::string_view warning;
};

TEST(BrandConfig, ReadsTheListsWithTheirWarnings)
{
    // Leaving out the section or the key is normal and stays silent; a key with the wrong kind of
    // value warns. In the mixed list one number among five entries gives "1 of 5", and the four
    // strings keep their order.
    std::vector<ConfigCase> const cases {
        { "absent section", Value(), {}, "" },
        { "section not an object", Value::array({ "a" }), {}, "" },
        { "key absent", Value { { "secretKeys", Value::array({ "k" }) } }, {}, "" },
        { "not an array", Value { { "allowedHosts", "api.zarn.dev" } }, {},
            "brand-guard.allowedHosts is not an array — ignoring it, nothing is declared" },
        { "non-strings dropped", Value { { "allowedHosts", Value::array({ "a", 1, "b", "c", "d" }) } },
            { "a", "b", "c", "d" }, "brand-guard.allowedHosts: 1 of 5 entries are not strings and were dropped" },
        { "all strings", Value { { "allowedHosts", Value::array({ "a", "*.b" }) } }, { "a", "*.b" }, "" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        test::LogCapture log("zarn_desktop_lib::brand");
        PluginMap plugins;
        // A null section stands for a plugin map without the entry, which is not the same as an
        // entry holding null.
        if (!row.section.is_null())
            plugins.emplace("brand-guard", row.section);
        EXPECT_EQ(read_brand_guard_config(plugins, "allowedHosts", log.logger()), row.expected);
        // A row without a warning demands that nothing at all was logged, so an unexpected message
        // of another kind fails too.
        if (row.warning.empty())
            EXPECT_EQ(log.output(), "");
        else
            EXPECT_TRUE(log.has(row.warning)) << log.output();
    }
}

TEST(BrandNetMethod, UpperCasesTheWayUnicodeDoes)
{
    struct Row {
        std::string_view method;
        std::string_view expected;
    };
    std::string const bad = "brand_net: bad method: invalid HTTP method";
    std::vector<Row> const rows {
        { "get", "GET" },
        { "Post", "POST" },
        { "propfind", "PROPFIND" },
        { "M-SEARCH", "M-SEARCH" },
        { "l\xC4\xB1st", "LIST" },    // dotless i
        { "po\xC5\xBFt", "POST" },    // long s
        { "\xEF\xAC\x81nd", "FIND" }, // fi ligature
        { "\xEF\xAC\x86op", "STOP" }, // st ligature
        { "", bad },
        { "bad method", bad },
        { "g\xC3\xA9t", bad }, // é upper-cases to É, no token
        { "get\xFF", bad },
        { "GET\r\n", bad },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.method);
        auto method = brand_net_method(row.method);
        EXPECT_EQ(method ? *method : method.error(), row.expected);
    }
}

TEST(BrandNetContentType, KeepsVisibleAsciiOnly)
{
    EXPECT_EQ(brand_net_content_type("text/plain; charset=utf-8"), "text/plain; charset=utf-8");
    // A tab is accepted although it is a control character; DEL, two lines down, is not.
    EXPECT_EQ(brand_net_content_type("a\tb"), "a\tb");
    // One byte outside ASCII discards the whole value; the readable part is not kept.
    EXPECT_EQ(brand_net_content_type("text/plain; name=\xC3\xA9"), std::nullopt);
    EXPECT_EQ(brand_net_content_type("text/\x7F"), std::nullopt);
    EXPECT_EQ(brand_net_content_type(std::nullopt), std::nullopt);
}

}
}
