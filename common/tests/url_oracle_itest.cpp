// Our URL parser against Node's own URL class (WHATWG conformant) on the same inputs: a table of
// the forms that matter to the request guard, and a generated corpus mixing tricky pieces
// (number forms of IPv4, IPv6 compression, percent-encoded and international hosts, ports, dot
// segments, drive letters, backslashes, tabs and controls, bases). Where both parse, every
// component must be byte-identical. Where Node refuses, we must refuse too. Where only we refuse,
// the one accepted reason is an international name that libidn2 holds to IDNA2008 (stricter than
// the browsers' UTS 46 tables); every such case is printed.
#include "common/url/url.h"

#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "common/process/run_to_completion.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <cctype>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace zarn::common::url {
namespace {

using json::Value;

struct OracleCase {
    std::string input;
    std::optional<std::string> base;
};

struct OracleReport {
    int both_failed = 0;
    int both_parsed = 0;
    std::vector<std::string> mismatches;      // different components, or we accept what Node refuses
    std::vector<std::string> idna_refusals;   // Node accepts, libidn2 refuses
    std::vector<std::string> node_deviations; // Node departs from the standard where we follow it
};

std::string describe(OracleCase const& c)
{
    return json::write(Value(c.input)) + (c.base ? " against " + json::write(Value(*c.base)) : "");
}

std::string port_text(Url const& url)
{
    return url.port ? std::to_string(*url.port) : std::string();
}

std::string pathname(Url const& url)
{
    return url.path;
}

std::string prefixed(std::optional<std::string> const& part, char prefix)
{
    return part && !part->empty() ? prefix + *part : std::string();
}

bool is_drive_letter_like(std::string_view segment)
{
    return segment.size() > 2 && std::isalpha(static_cast<unsigned char>(segment[0]))
        && (segment[1] == ':' || segment[1] == '|');
}

// The places where Node's URL (ada) departs from the standard's text, none of them in the scheme,
// host, port or origin. Each is checked narrowly so that a fault of ours cannot hide here:
// - a non-special URL whose ".." climbs above the root: the standard's path is "/", Node's empty;
// - a file: path whose first segment starts with a letter and ':' ("x:21") survives a "..";
// - after a segment that starts with ".:" Node resolves no further ".." ("/a/.:/.." stays);
// - Node resolves a relative reference against a base with an opaque path, which the standard
//   refuses (as we do).
std::optional<std::string> known_node_deviation(OracleCase const& c, Url const& ours, Value const& node)
{
    auto const node_path = node.at("pathname").get<std::string>();
    bool const has_dot_dot = c.input.find("..") != std::string::npos || c.input.find("%2e") != std::string::npos
        || c.input.find("%2E") != std::string::npos || c.input.find(".%") != std::string::npos;
    if (!has_dot_dot)
        return std::nullopt;
    if (!ours.is_special() && ours.path == "/" && node_path.empty())
        return "Node drops the root of a non-special path above which \"..\" climbs";
    if (ours.scheme == "file" && node_path.size() > ours.path.size() && node_path.starts_with("/")
        && is_drive_letter_like(std::string_view(node_path).substr(1, node_path.find('/', 1) - 1)))
        return "Node keeps a first file: segment that starts with a drive letter against \"..\"";
    if (node_path.find("/.:") != std::string::npos && node_path.find("/..") != std::string::npos
        && ours.path.find("/..") == std::string::npos)
        return "Node leaves \"..\" unresolved after a segment that starts with \".:\"";
    return std::nullopt;
}

// Runs Node over every case at once and compares.
OracleReport run_oracle(std::vector<OracleCase> const& cases)
{
    OracleReport report;
    test::TempFolder folder("zarn-url-oracle");
    Value inputs = Value::array();
    for (auto const& c : cases)
        inputs.push_back(Value::array({ Value(c.input), c.base ? Value(*c.base) : Value(nullptr) }));
    test::write_file(folder / "inputs.json", json::write(inputs));

    auto const run
        = process::run_to_completion({ .program = "node",
                                         .arguments = { std::string(ZARN_TEST_DATA_DIR) + "/url_oracle.js",
                                             (folder / "inputs.json").string(), (folder / "results.json").string() } },
            { .time_limit = std::chrono::seconds(60) });
    if (!run || !run->status.success()) {
        ADD_FAILURE() << "node did not run: " << (run ? run->stderr_bytes : run.error());
        return report;
    }
    auto const results = json::parse(test::read_file(folder / "results.json"));
    if (!results || !results->is_array() || results->size() != cases.size()) {
        ADD_FAILURE() << "node's results do not match the inputs";
        return report;
    }

    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& c = cases[i];
        auto const& expected = (*results)[i];
        std::optional<Url> base;
        if (c.base) {
            auto parsed_base = parse_url(*c.base);
            if (!parsed_base) {
                report.mismatches.push_back("base does not parse: " + describe(c));
                continue;
            }
            base = std::move(*parsed_base);
        }
        auto const ours = parse_url(c.input, base ? &*base : nullptr);
        bool const node_ok = expected.at("ok").get<bool>();
        if (!node_ok && !ours) {
            ++report.both_failed;
            continue;
        }
        if (!node_ok) {
            report.mismatches.push_back("we accept what Node refuses: " + describe(c) + " -> " + ours->href());
            continue;
        }
        if (!ours) {
            if (ours.error() == error_relative_without_base && base && base->has_opaque_path)
                report.node_deviations.push_back("Node resolves against an opaque base: " + describe(c));
            else if (ours.error() == error_idna)
                report.idna_refusals.push_back(describe(c) + " -> Node " + expected.at("href").get<std::string>());
            else
                report.mismatches.push_back("we refuse (" + ours.error() + ") what Node accepts: " + describe(c)
                    + " -> " + expected.at("href").get<std::string>());
            continue;
        }
        ++report.both_parsed;
        std::pair<char const*, std::string> const components[] = {
            { "origin", ours->origin() },
            { "protocol", ours->scheme + ":" },
            { "username", ours->username },
            { "password", ours->password },
            { "hostname", ours->host.value_or("") },
            { "port", port_text(*ours) },
            { "search", prefixed(ours->query, '?') },
            { "hash", prefixed(ours->fragment, '#') },
            { "pathname", pathname(*ours) },
            { "href", ours->href() },
        };
        // The first component that differs, checking the path and href last so that a known path
        // deviation is accepted only when everything that a policy reads agrees.
        for (auto const& [name, value] : components) {
            auto const theirs = expected.at(name).get<std::string>();
            if (theirs == value)
                continue;
            bool const path_only = std::string_view(name) == "pathname" || std::string_view(name) == "href";
            auto const deviation = path_only ? known_node_deviation(c, *ours, expected) : std::nullopt;
            if (deviation)
                report.node_deviations.push_back(*deviation + ": " + describe(c) + ": ours " + ours->href() + ", Node "
                    + expected.at("href").get<std::string>());
            else
                report.mismatches.push_back(std::string(name) + " differs for " + describe(c) + ": ours "
                    + json::write(Value(value)) + ", Node " + json::write(Value(theirs)));
            break;
        }
    }
    return report;
}

void expect_agreement(OracleReport const& report)
{
    for (auto const& refusal : report.idna_refusals)
        std::cout << "[ refused  ] international name that libidn2 refuses: " << refusal << "\n";
    for (auto const& deviation : report.node_deviations)
        std::cout << "[ node     ] " << deviation << "\n";
    std::cout << "[ oracle   ] both parsed " << report.both_parsed << ", both failed " << report.both_failed
              << ", libidn2 refusals " << report.idna_refusals.size() << ", Node's own deviations "
              << report.node_deviations.size() << "\n";
    EXPECT_TRUE(report.mismatches.empty()) << report.mismatches.size() << " disagreements, the first:\n"
                                           << [&] {
                                                  std::string text;
                                                  for (std::size_t i = 0; i < report.mismatches.size() && i < 40; ++i)
                                                      text += report.mismatches[i] + "\n";
                                                  return text;
                                              }();
}

// The forms the guard and the serialised comparisons depend on.
std::vector<OracleCase> table_cases()
{
    std::vector<std::string> const absolute = {
        // scheme and host case, trailing dots
        "https://API.Example.ORG./x",
        "HTTPS://example.org",
        "hTtP://a.b.c/",
        "https://example.org.:443/",
        // IPv4 number forms and the "ends in a number" rule
        "http://0x7f.1/",
        "http://2130706433/",
        "http://0177.0.0.1/",
        "http://127.1/",
        "http://0x7F000001/",
        "http://0.0.0.0/",
        "http://1.2.3.4.5/",
        "http://256.0.0.1/",
        "http://1.256.0.0/",
        "http://4294967295/",
        "http://4294967296/",
        "http://0x100000000/",
        "http://1.2.3.0x/",
        "http://09.1/",
        "http://a.1/",
        "http://1.a/",
        "http://a.0x/",
        "http://a.09/",
        "http://1.2.3.4./",
        "http://1.2.3.4../",
        "http://0x/",
        "http://./",
        "http://../",
        "http://foo.0x1g/",
        // IPv6
        "http://[::1]/",
        "http://[0:0:0:0:0:0:0:1]/",
        "http://[::ffff:192.168.1.10]/",
        "http://[2002:c0a8:10a::1]/",
        "http://[64:ff9b::a9fe:1]/",
        "http://[1:0:0:2:0:0:0:3]/",
        "http://[1:0:0:0:2:0:0:3]/",
        "http://[::]/",
        "http://[1::2::3]/",
        "http://[::1.2.3]/",
        "http://[::1.2.3.4.5]/",
        "http://[::01.2.3.4]/",
        "http://[1:2:3:4:5:6:7:8:9]/",
        "http://[1:2:3:4:5:6:7]/",
        "http://[::1/",
        "http://::1]/",
        "http://[::1]x/",
        "http://[v1.fe]/",
        "http://[::1%25eth0]/",
        "http://[FFFF::1]:8080/",
        "http://[::127.0.0.1]/",
        "http://[0::ffff:7f00:1]/",
        "http://[1:2:3:4:5:6:1.2.3.4]/",
        "http://[1:2:3:4:5:6:7:1.2.3.4]/",
        // percent-encoded and international hosts
        "http://ex%61mple.com/",
        "http://%41.com/",
        "http://%zz/",
        "http://%ff.com/",
        "http://%C3%A4.com/",
        "http://a%2eb/",
        "http://%31%32%37.0.0.1/",
        "http://b\xC3\xBC"
        "cher.de/",
        "http://xn--bcher-kva.de/",
        "http://\xE2\x98\x83.net/",
        "http://fa\xC3\x9F.de/",
        "http://\xEF\xBD\x85\xEF\xBD\x98.com/",
        "http://a\xE3\x80\x82"
        "b/",
        "http://xn--a.com/",
        "http://xn--/",
        "http://ab--c.com/",
        "http://\xC3\x84.com/",
        "http://\xC2\xAD/",
        "http://a\xE2\x80\x8D"
        "b.com/",
        "http://XN--BCHER-KVA.de/",
        "http://\xD7\x90"
        "a.com/",
        "http://a.\xD7\x90/",
        "http://xn--ab-.com/",
        "http://\xC3\xA4..com/",
        "http://\xC3\xA4_b.com/",
        "http://\xE2\x84\xAA.com/",
        "http://x\xCC\x88.com/",
        // forbidden code points
        "http://a b/",
        "http://a<b/",
        "http://a^b/",
        "http://a|b/",
        "http://a%00b/",
        "http://a%20b/",
        "foo://a b/",
        "foo://a%20b/",
        "foo://a^b/",
        "http://a_b.com/",
        "http://*.example.org/",
        // userinfo
        "http://user:pass@host/",
        "http://@host/",
        "http://user@/",
        "http://:@host/",
        "http://a@b@host/",
        "http://us er:p@ss@host/",
        "http://host@/",
        "https://u:p@host:443/",
        // ports
        "http://host:80/",
        "https://host:443/",
        "http://host:443/",
        "https://host:8443/",
        "http://host:0/",
        "http://host:65535/",
        "http://host:65536/",
        "http://host:99999999999999999999/",
        "http://host:8a/",
        "http://host:/",
        "http://host:0080/",
        "ws://host:80/",
        "wss://host:443/",
        "ftp://host:21/",
        "foo://host:80/",
        "http://:80/",
        "foo://:80/",
        // paths and dot segments
        "http://h/a/b/../c",
        "http://h/a/./b",
        "http://h/%2e/x",
        "http://h/%2E%2e/x",
        "http://h/a/.%2E/b",
        "http://h/..",
        "http://h/a/..",
        "http://h/a\\b",
        "foo://h/a\\b",
        "http://h/a^b`c{d}|",
        "http://h/\xC3\xA4 x",
        "foo:/.//p",
        "foo://h/.//p",
        "foo:/..//p",
        // special schemes without slashes, backslashes
        "http:host/x",
        "http:/host/x",
        "http:\\\\host\\x",
        "https:\\/host",
        "ws:host",
        "ftp:/\\host",
        // file
        "file:///C:/x",
        "file://localhost/C|/x",
        "file://host/C:/x",
        "file:C:/x",
        "file:/C|/../x",
        "file://C:/x",
        "file:///C:/../..",
        "file://LOCALHOST/x",
        "file://127.0.0.1/x",
        "file:\\\\host\\share",
        "file:",
        "file:?q#f",
        // opaque paths, blobs, other schemes
        "mailto:a@b",
        "sc:a #b",
        "data:text/plain,a b",
        "javascript:alert(1)",
        "blob:https://a:443/x",
        "blob:http://a/x",
        "blob:file:///x",
        "blob:foo://a/x",
        "blob:junk",
        "foo:",
        "foo://",
        "foo:///x",
        // queries and fragments
        "http://h/?a=b c&'\"<>`",
        "foo://h/?a'b",
        "http://h/#x y`<>\"",
        "http://h/?\xC3\xA4#\xC3\xA4",
        // white space and controls
        "  http://h/x  ",
        "ht\ttp://h/\nx",
        "\x01http://h/\x7f",
        "http://h/\x01x",
        // no scheme
        "",
        "x",
        "//h/x",
        "/x",
        ":x",
        "1http://h/",
        "-foo:x",
    };
    std::vector<OracleCase> cases;
    for (auto const& text : absolute)
        cases.push_back({ text, std::nullopt });
    // Hyphens and lengths in international labels: UTS 46 as the URL Standard runs it checks
    // neither (CheckHyphens and VerifyDnsLength off); libidn2 checks both.
    std::string const a_umlaut = "\xC3\xA4";
    for (std::string const& host : { "-" + a_umlaut + ".com", a_umlaut + "-.com", a_umlaut + "b--c.com",
             std::string(70, 'x') + a_umlaut + ".com", a_umlaut + "." + std::string(300, 'x') + ".com",
             std::string(70, 'x') + ".com", a_umlaut + "." + std::string(70, 'x') })
        cases.push_back({ "https://" + host + "/", std::nullopt });
    std::vector<std::pair<std::string, std::string>> const relative = {
        { "../x", "http://h/a/b/c" },
        { "?q", "http://h/a?p#f" },
        { "#f", "http://h/a?p" },
        { "", "http://h/a?p#f" },
        { "//other/x", "https://h/" },
        { "\\\\other\\x", "https://h/" },
        { "/x", "foo://h/a" },
        { "x", "foo:opaque" },
        { "#f", "foo:opaque" },
        { "C|/x", "file:///D:/y" },
        { "/x", "file:///D:/y" },
        { "..", "file:///C:/" },
        { "https:x", "https://h/a/b" },
        { "http:x", "https://h/a/b" },
        { "?q", "file:///a" },
    };
    for (auto const& [input, base] : relative)
        cases.push_back({ input, base });
    return cases;
}

// A deterministic corpus: each input glued from pieces chosen at random, then lightly mutated.
std::vector<OracleCase> generated_cases(std::size_t count)
{
    std::vector<std::string> const schemes
        = { "http:", "https:", "HTTP:", "ws:", "wss:", "ftp:", "file:", "foo:", "blob:", "mailto:", "",
              "data:", "h\tttp:", "sc+x-1.y:" };
    std::vector<std::string> const slashes = { "//", "//", "//", "", "/", "///", "\\\\", "/\\", "\\" };
    std::vector<std::string> const userinfos
        = { "", "", "", "user@", "u:p@", "@", "a@b@", ":@", "us er:p%41ss@", "\xC3\xBC:\xC3\xA4@", "u:@" };
    std::vector<std::string> const hosts = { "example.com", "EXAMPLE.com.", "127.0.0.1", "0x7f.1", "2130706433",
        "0177.0.0.1", "1.2.3", "1.2.3.4.5", "999.1.1.1", "0x100000000", "[::1]", "[::ffff:192.168.1.10]",
        "[2002:c0a8:10a::1]", "[1:2:3:4:5:6:7:8]", "[1::2::3]", "[::1.2.3]", "[v1.x]", "xn--nxasmq6b.com",
        "b\xC3\xBC"
        "cher.de",
        "ex%61mple.com", "%zz", "a b", "a%00b", "\xC3\x89XAMPLE.com", "\xEF\xBD\x85\xEF\xBD\x98.com",
        "a\xE3\x80\x82"
        "b",
        "\xE2\x98\x83.net", "\xC3\x9F.de", "", "localhost", "a..b", "a.1", "1.a", "0x", "0x.0x.0", "09.1", "08", "xn--",
        "a_b", "*.x", "%2e", ".", "..", "%41%42", "LOCALHOST", "h", "[0:0::1:0:0]", "[::FFFF:1.2.3.4]", "100.64.0.1",
        "0X7F.0.0.1", "0xc0.0250.01", "[::1]]", "a%2Fb", "a%3Ab", "x.localhost", "xn--ls8h.la", "\xF0\x9F\x92\xA9.la",
        "a.b.c.d.e.f.g",
        // more international forms: mapping, case folding, NFC, final sigma, dots and percent signs that
        // only appear after mapping, bidi and joiners, percent-encoded UTF-8
        "\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3.com", "\xE2\x84\x8C.com", "\xC7\x85.com", "\xE2\x85\xAB.com",
        "\xCF\x82.gr", "\xC4\xB0.tr", "a\xCC\x81.com",
        "a\xEF\xBC\x8E"
        "b",
        "a\xEF\xBD\xA1"
        "b",
        "\xEF\xBC\x85\xEF\xBC\x94\xEF\xBC\x91.com", "ex%C3%A4mple.com", "%E2%80%AE.com", "\xD7\x90\xD7\x91.com",
        "\xD7\x90"
        "1.com",
        "a\xE2\x80\x8C"
        "b.com",
        "\xE0\xA4\x95\xE0\xA5\x8D\xE2\x80\x8D.in", "XN--BCHER-KVA.de", "xn--zca.de", "\xE6\x97\xA5\xE6\x9C\xAC.jp",
        "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84",
        "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1",
        "0x7f\xE3\x80\x82"
        "1",
        "\xE2\x91\xA0.com",
        "a\xC2\xAD"
        "b.com" };
    std::vector<std::string> const ports = { "", "", "", "", ":", ":80", ":443", ":0", ":65535", ":65536",
        ":99999999999", ":8a", ":0080", ": 8", ":21" };
    std::vector<std::string> const paths = { "", "/", "/a/b", "/a/../b", "/a/./b", "/%2e/", "/%2E%2e/x", "/..",
        "/a/..%2f", "/C:/x", "/c|/../x", "/\xC3\xA4 \xC3\xB6", "/a^b`c{d}", "/\\x", "//x", "/.//p", "/a/b/../../..",
        "/%2e%2E", "/.", "/a/%2E./b", "C:", "/C|", "x" };
    std::vector<std::string> const queries = { "", "", "?", "?a=b", "?'\"<>`", "?\xC3\xA4", "?a b", "?%zz" };
    std::vector<std::string> const fragments = { "", "", "#", "#x y", "#`<>\"", "#\xC3\xA4", "#a#b" };
    std::vector<std::string> const noise = { "\t", "\n", " ", "\x01", "\x7f", "\\", "/", "?", "#", "@", ":", "%", "[",
        "]", ".", "\xC2\xA0", "\xEF\xBF\xBD" };
    std::vector<std::string> const bases
        = { "http://example.com/a/b?q#f", "file:///C:/dir/file", "foo:opaque", "foo://h/p/q", "https://u:p@h:8443/x/" };

    std::mt19937 random(20261217);
    auto pick = [&](std::vector<std::string> const& from) -> std::string const& {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };

    std::vector<OracleCase> cases;
    while (cases.size() < count) {
        std::string input = pick(schemes) + pick(slashes) + pick(userinfos) + pick(hosts) + pick(ports) + pick(paths)
            + pick(queries) + pick(fragments);
        if (chance(15)) {
            auto const at = std::uniform_int_distribution<std::size_t>(0, input.size())(random);
            std::string const& inserted = pick(noise);
            // Keep the text valid UTF-8: insert only between whole characters.
            if (at == input.size() || (static_cast<unsigned char>(input[at]) & 0xc0) != 0x80)
                input.insert(at, inserted);
        }
        std::optional<std::string> base;
        if (chance(20))
            base = pick(bases);
        cases.push_back({ std::move(input), std::move(base) });
    }
    return cases;
}

TEST(UrlOracle, TableMatchesNode)
{
    expect_agreement(run_oracle(table_cases()));
}

TEST(UrlOracle, GeneratedCorpusMatchesNode)
{
    expect_agreement(run_oracle(generated_cases(5000)));
}

}
}
