#include "common/url/url.h"

#include <gtest/gtest.h>

#include <string>

namespace zarn::common::url {
namespace {

struct HostRow {
    char const* input;
    char const* host;
    HostKind kind;
    char const* href;
    char const* origin;
};

void check_hosts(std::initializer_list<HostRow> rows)
{
    for (auto const& row : rows) {
        SCOPED_TRACE(row.input);
        auto const url = parse_url(row.input);
        ASSERT_TRUE(url) << url.error();
        ASSERT_TRUE(url->host);
        EXPECT_EQ(*url->host, row.host);
        EXPECT_EQ(url->host_kind, row.kind);
        EXPECT_EQ(url->href(), row.href);
        EXPECT_EQ(url->origin(), row.origin);
    }
}

TEST(UrlParse, DomainsComeOutLowerCaseInTheirAsciiForm)
{
    check_hosts({
        // the parser lowers case and keeps a trailing dot (the guard removes it)
        { "https://API.Example.ORG./x", "api.example.org.", HostKind::Domain, "https://api.example.org./x",
            "https://api.example.org." },
        { "HTTPS://Example.org", "example.org", HostKind::Domain, "https://example.org/", "https://example.org" },
        // percent-encoded names are decoded before anything else looks at them
        { "http://ex%61mple.com/", "example.com", HostKind::Domain, "http://example.com/", "http://example.com" },
        // UTS 46: mapping, non-transitional sharp s, full-width letters and ideographic full stop
        { "http://B\xC3\xBC"
          "cher.DE/",
            "xn--bcher-kva.de", HostKind::Domain, "http://xn--bcher-kva.de/", "http://xn--bcher-kva.de" },
        { "http://fa\xC3\x9F.de/", "xn--fa-hia.de", HostKind::Domain, "http://xn--fa-hia.de/", "http://xn--fa-hia.de" },
        { "http://\xEF\xBD\x85\xEF\xBD\x98.com/", "ex.com", HostKind::Domain, "http://ex.com/", "http://ex.com" },
        { "http://a\xE3\x80\x82"
          "b/",
            "a.b", HostKind::Domain, "http://a.b/", "http://a.b" },
        // ASCII labels are not checked for hyphens or length (CheckHyphens and VerifyDnsLength off)
        { "http://ab--c.com/", "ab--c.com", HostKind::Domain, "http://ab--c.com/", "http://ab--c.com" },
        { "http://a_b.com/", "a_b.com", HostKind::Domain, "http://a_b.com/", "http://a_b.com" },
    });
}

TEST(UrlParse, Ipv4HostsInEveryNumberFormBecomeDottedDecimal)
{
    check_hosts({
        { "http://0x7f.1/", "127.0.0.1", HostKind::Ipv4, "http://127.0.0.1/", "http://127.0.0.1" },
        { "http://2130706433/", "127.0.0.1", HostKind::Ipv4, "http://127.0.0.1/", "http://127.0.0.1" },
        { "http://0177.0.0.1/", "127.0.0.1", HostKind::Ipv4, "http://127.0.0.1/", "http://127.0.0.1" },
        { "http://127.1/", "127.0.0.1", HostKind::Ipv4, "http://127.0.0.1/", "http://127.0.0.1" },
        { "http://0xc0.0250.01/", "192.168.0.1", HostKind::Ipv4, "http://192.168.0.1/", "http://192.168.0.1" },
        { "http://4294967295/", "255.255.255.255", HostKind::Ipv4, "http://255.255.255.255/",
            "http://255.255.255.255" },
        { "http://%31%32%37.0.0.1/", "127.0.0.1", HostKind::Ipv4, "http://127.0.0.1/", "http://127.0.0.1" },
        // one trailing dot is allowed; an empty number after "0x" is zero
        { "http://1.2.3.4./", "1.2.3.4", HostKind::Ipv4, "http://1.2.3.4/", "http://1.2.3.4" },
        { "http://0x/", "0.0.0.0", HostKind::Ipv4, "http://0.0.0.0/", "http://0.0.0.0" },
        // only a last label that is a number makes an address: these stay names
        { "http://1.a/", "1.a", HostKind::Domain, "http://1.a/", "http://1.a" },
        { "http://foo.0x1g/", "foo.0x1g", HostKind::Domain, "http://foo.0x1g/", "http://foo.0x1g" },
        { "http://0x7f.example/", "0x7f.example", HostKind::Domain, "http://0x7f.example/", "http://0x7f.example" },
    });
}

TEST(UrlParse, Ipv6HostsAreCompressedAndEmbeddedIpv4Rewritten)
{
    check_hosts({
        { "http://[0:0:0:0:0:0:0:1]/", "[::1]", HostKind::Ipv6, "http://[::1]/", "http://[::1]" },
        { "http://[::ffff:192.168.1.10]/", "[::ffff:c0a8:10a]", HostKind::Ipv6, "http://[::ffff:c0a8:10a]/",
            "http://[::ffff:c0a8:10a]" },
        { "http://[2002:C0A8:10A::1]:8080/", "[2002:c0a8:10a::1]", HostKind::Ipv6, "http://[2002:c0a8:10a::1]:8080/",
            "http://[2002:c0a8:10a::1]:8080" },
        // the first of two equally long zero runs is the one compressed; a single zero is not
        { "http://[1:0:0:2:0:0:3:4]/", "[1::2:0:0:3:4]", HostKind::Ipv6, "http://[1::2:0:0:3:4]/",
            "http://[1::2:0:0:3:4]" },
        { "http://[1:0:2:3:4:5:6:7]/", "[1:0:2:3:4:5:6:7]", HostKind::Ipv6, "http://[1:0:2:3:4:5:6:7]/",
            "http://[1:0:2:3:4:5:6:7]" },
        { "http://[::]/", "[::]", HostKind::Ipv6, "http://[::]/", "http://[::]" },
        { "foo://[::1]/x", "[::1]", HostKind::Ipv6, "foo://[::1]/x", "null" },
    });
}

TEST(UrlParse, NonSpecialHostsStayOpaque)
{
    check_hosts({
        { "foo://Ex%61mple.COM/", "Ex%61mple.COM", HostKind::Opaque, "foo://Ex%61mple.COM/", "null" },
        { "foo://b\xC3\xBC"
          "cher/",
            "b%C3%BCcher", HostKind::Opaque, "foo://b%C3%BCcher/", "null" },
        { "foo:///x", "", HostKind::Empty, "foo:///x", "null" },
        { "file:///C:/x", "", HostKind::Empty, "file:///C:/x", "null" },
        { "file://LOCALHOST/x", "", HostKind::Empty, "file:///x", "null" },
    });
}

TEST(UrlParse, FailuresCarryTheParsersDescription)
{
    struct Row {
        char const* input;
        std::string_view error;
    };
    Row const rows[] = {
        // no scheme
        { "", error_relative_without_base },
        { "example.org/x", error_relative_without_base },
        { "//example.org/x", error_relative_without_base },
        { "1http://h/", error_relative_without_base },
        // empty hosts
        { "http://", error_empty_host },
        { "https://#x", error_empty_host },
        { "http://user@/x", error_empty_host },
        { "http://:80/", error_empty_host },
        { "foo://:80/", error_empty_host },
        { "http://?x", error_empty_host },
        // ports
        { "http://h:65536/", error_invalid_port },
        { "http://h:8a/", error_invalid_port },
        { "http://h:99999999999999999999/", error_invalid_port },
        { "http://h: 8/", error_invalid_port },
        // IPv4: a host whose last label is a number must be a whole address
        { "http://1.2.3.4.5/", error_invalid_ipv4 },
        { "http://256.0.0.1/", error_invalid_ipv4 },
        { "http://4294967296/", error_invalid_ipv4 },
        { "http://a.1/", error_invalid_ipv4 },
        { "http://1..2/", error_invalid_ipv4 },
        { "http://09.1/", error_invalid_ipv4 },
        // IPv6
        { "http://[::1/", error_invalid_ipv6 },
        { "http://[1::2::3]/", error_invalid_ipv6 },
        { "http://[::1.2.3]/", error_invalid_ipv6 },
        { "http://[::01.2.3.4]/", error_invalid_ipv6 },
        { "http://[1:2:3:4:5:6:7:8:9]/", error_invalid_ipv6 },
        { "http://[1:2:3:4:5:6:7]/", error_invalid_ipv6 },
        { "http://[::1%25eth0]/", error_invalid_ipv6 },
        { "http://[v1.fe]/", error_invalid_ipv6 },
        // forbidden code points, raw or percent-encoded
        { "http://a b/", error_invalid_domain_character },
        { "http://a<b/", error_invalid_domain_character },
        { "http://a%00b/", error_invalid_domain_character },
        { "http://a%20b/", error_invalid_domain_character },
        { "http://%zz/", error_invalid_domain_character },
        { "http://a%2Fb/", error_invalid_domain_character },
        { "foo://a b/", error_invalid_domain_character },
        { "foo://a^b/", error_invalid_domain_character },
        // international names that UTS 46 refuses: bad Punycode, a soft hyphen alone, a lone joiner
        { "http://xn--a.com/", error_idna },
        { "http://%ff.com/", error_idna },
        { "http://\xff.com/", error_idna },
        { "http://\xC2\xAD/", error_idna },
        { "http://a\xE2\x80\x8D"
          "b/",
            error_idna },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.input);
        auto const url = parse_url(row.input);
        ASSERT_FALSE(url) << url->href();
        EXPECT_EQ(url.error(), row.error);
    }
}

TEST(UrlParse, ComponentsAreNormalisedAsTheStandardSerialisesThem)
{
    struct Row {
        char const* input;
        char const* href;
    };
    Row const rows[] = {
        // default ports vanish, others stay; leading zeros go
        { "http://h:80/", "http://h/" },
        { "https://h:443/", "https://h/" },
        { "http://h:443/", "http://h:443/" },
        { "ws://h:80", "ws://h/" },
        { "ftp://h:21/", "ftp://h/" },
        { "foo://h:80/", "foo://h:80/" },
        { "http://h:0080/", "http://h/" },
        { "http://h:/", "http://h/" },
        // dot segments, also percent-encoded; backslashes are slashes in special URLs only
        { "http://h/a/b/../c", "http://h/a/c" },
        { "http://h/a/./b", "http://h/a/b" },
        { "http://h/%2e/x", "http://h/x" },
        { "http://h/%2E%2e/x", "http://h/x" },
        { "http://h/a/.%2E", "http://h/" },
        { "http://h/..", "http://h/" },
        { "http://h\\a\\..\\b", "http://h/b" },
        { "foo://h/a\\..\\b", "foo://h/a\\..\\b" },
        { "http:\\\\h\\x", "http://h/x" },
        { "http:h/x", "http://h/x" },
        { "http:/h", "http://h/" },
        // percent-encode sets: path, special query ('), non-special query, fragment, userinfo
        { "http://h/a b\"<>`{}^|", "http://h/a%20b%22%3C%3E%60%7B%7D^|" },
        { "http://h/?a b'\"<>`", "http://h/?a%20b%27%22%3C%3E`" },
        { "foo://h/?a'b", "foo://h/?a'b" },
        { "http://h/#a b`<>\"", "http://h/#a%20b%60%3C%3E%22" },
        { "http://us er:p@ss:w@h/", "http://us%20er:p%40ss%3Aw@h/" },
        { "http://a@b@h/", "http://a%40b@h/" },
        { "http://:@h/", "http://h/" },
        { "http://u:@h/", "http://u@h/" },
        { "http://h/\xC3\xA4?\xC3\xA4#\xC3\xA4", "http://h/%C3%A4?%C3%A4#%C3%A4" },
        // bytes that are not UTF-8 are read as U+FFFD, one per maximal ill-formed part
        { "http://h/\xff?\xe2\x82#\xc0\xaf", "http://h/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD%EF%BF%BD" },
        // tabs and newlines anywhere are removed, C0 controls and spaces at the ends trimmed
        { "  \x01http://h/x\x7f ", "http://h/x%7F" },
        { "ht\ttp://h/\nx\r", "http://h/x" },
        // file: drive letters
        { "file:///C|/x", "file:///C:/x" },
        { "file://C:/x", "file:///C:/x" },
        { "file:///C:/../..", "file:///C:/" },
        { "file://host/C:/x", "file://host/C:/x" },
        { "file:\\\\host\\share", "file://host/share" },
        { "file:", "file:///" },
        // opaque paths keep their spaces; a "/." keeps a path with an empty first segment a path
        { "mailto:a@b", "mailto:a@b" },
        { "sc:a #b", "sc:a #b" },
        { "data:text/plain,a b", "data:text/plain,a b" },
        { "foo:/.//p", "foo:/.//p" },
        { "foo:/..//p", "foo:/.//p" },
        // empty query and fragment are kept as such
        { "http://h/?#", "http://h/?#" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.input);
        auto const url = parse_url(row.input);
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->href(), row.href);
        // The serialised form parses back to the same URL.
        auto const again = parse_url(url->href());
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, *url);
    }
}

TEST(UrlParse, OriginsFollowTheScheme)
{
    struct Row {
        char const* input;
        char const* origin;
    };
    Row const rows[] = {
        { "https://u:p@H:8443/x?q#f", "https://h:8443" },
        { "http://h:80/", "http://h" },
        { "wss://h/", "wss://h" },
        { "ftp://h/", "ftp://h" },
        { "file:///x", "null" },
        { "foo://h/", "null" },
        { "mailto:a@b", "null" },
        { "blob:https://a:443/x", "https://a" },
        { "blob:http://a:81/x", "http://a:81" },
        { "blob:file:///x", "null" },
        { "blob:foo://a/x", "null" },
        { "blob:junk", "null" },
        { "data:text/plain,x", "null" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.input);
        auto const url = parse_url(row.input);
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->origin(), row.origin);
    }
}

TEST(UrlParse, RelativeReferencesResolveAgainstABase)
{
    struct Row {
        char const* input;
        char const* base;
        char const* href; // nullptr: fails
    };
    Row const rows[] = {
        { "../x", "http://h/a/b/c", "http://h/a/x" },
        { "?q", "http://h/a?p#f", "http://h/a?q" },
        { "#f", "http://h/a?p", "http://h/a?p#f" },
        { "", "http://h/a?p#f", "http://h/a?p" },
        { "//other/x", "https://h/", "https://other/x" },
        { "\\\\other\\x", "https://h/", "https://other/x" },
        { "/x", "foo://h/a", "foo://h/x" },
        { "https:x", "https://h/a/b", "https://h/a/x" },
        { "http:x", "https://h/a/b", "http://x/" },
        { "C|/x", "file:///D:/y", "file:///C:/x" },
        { "/x", "file:///D:/y", "file:///D:/x" },
        { "..", "file:///C:/", "file:///C:/" },
        { "#f", "foo:opaque", "foo:opaque#f" },
        // a base with an opaque path takes only a fragment
        { "x", "foo:opaque", nullptr },
        { "/x", "mailto:a@b", nullptr },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.input) + " against " + row.base);
        auto const base = parse_url(row.base);
        ASSERT_TRUE(base) << base.error();
        auto const url = parse_url(row.input, &*base);
        if (!row.href) {
            ASSERT_FALSE(url);
            EXPECT_EQ(url.error(), error_relative_without_base);
            continue;
        }
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->href(), row.href);
    }
}

TEST(UrlParse, AddressHelpersReadOnlyCanonicalDottedIpv4AndAnyIpv6)
{
    using Four = std::array<std::uint8_t, 4>;
    EXPECT_EQ(parse_ipv4_dotted("192.168.1.10"), (Four { 192, 168, 1, 10 }));
    EXPECT_EQ(parse_ipv4_dotted("0.0.0.0"), (Four { 0, 0, 0, 0 }));
    for (char const* refused : { "", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.256", "0x7f.0.0.1", "1.2.3.4.", "1..3.4",
             " 1.2.3.4", "a.b.c.d", "2130706433" }) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(parse_ipv4_dotted(refused));
    }
    auto const mapped = parse_ipv6("::ffff:192.168.1.10");
    ASSERT_TRUE(mapped);
    EXPECT_EQ((*mapped)[10], 0xff);
    EXPECT_EQ((*mapped)[11], 0xff);
    EXPECT_EQ((*mapped)[12], 192);
    EXPECT_EQ((*mapped)[15], 10);
    auto const six_to_four = parse_ipv6("2002:c0a8:10a::1");
    ASSERT_TRUE(six_to_four);
    EXPECT_EQ((*six_to_four)[0], 0x20);
    EXPECT_EQ((*six_to_four)[3], 0xa8);
    EXPECT_EQ((*six_to_four)[15], 1);
    for (char const* refused : { "", "[::1]", "1::2::3", "::1.2.3", "1:2:3:4:5:6:7:8:9", "::g", "::1%eth0" }) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(parse_ipv6(refused));
    }
}

TEST(UrlForm, PairsDecodePlusAndPercentAndEncodeBack)
{
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(parse_form_urlencoded("a=1&b=x+y&&c&=d&e=%41%zz&f=%C3%A4&g=%FF&a=2"),
        (Pairs { { "a", "1" }, { "b", "x y" }, { "c", "" }, { "", "d" }, { "e", "A%zz" }, { "f", "\xC3\xA4" },
            { "g", "\xEF\xBF\xBD" }, { "a", "2" } }));
    EXPECT_EQ(parse_form_urlencoded("a=b=c"), (Pairs { { "a", "b=c" } }));
    EXPECT_EQ(serialize_form_urlencoded({ { "a b", "c&d=e" }, { "\xC3\xA4", "*-._~!'()+" } }),
        "a+b=c%26d%3De&%C3%A4=*-._%7E%21%27%28%29%2B");
    Pairs const pairs { { "q", "a+b c%" }, { "x/y", "\xE2\x98\x83" } };
    EXPECT_EQ(parse_form_urlencoded(serialize_form_urlencoded(pairs)), pairs);
}

}
}
