/*
 * Checks the rules that decide whether a secret may be used, from the text of a reference to the
 * read at a provider. Table tests cover the single rules first. The requests of http_cases() are
 * then judged against policy_catalog() twice: directly, and through judge_then_read() with
 * counting providers, which shows that a refused request reads nothing. The order of the checks is
 * part of what is tested, since some rows break two rules and expect the error of the earlier one.
 * Browser uses are looked up in an ActiveCatalog, and the last test ties the error constants to
 * their texts.
 */
#include "edge-core/secrets/policy.h"

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "edge-core/secrets/field_selection.h"
#include "edge-core/secrets/secret_reference.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::edge::secrets {
namespace {

// ---- references

TEST(SecretReference, SplitsAtTheFirstSlashAfterTheAlias)
{
    struct Row {
        std::string text;
        std::string alias;
        std::string field;
    };
    // The alias ends at the first slash, so "a.b-c_d:e/x/y/z" gives the field "x/y/z" with its own
    // slashes kept. The field takes spaces and non-ASCII letters, which the alias does not. 128
    // bytes of alias and 256 bytes of field are the longest accepted, and "..." passes because
    // only "." and ".." count as dot segments.
    std::vector<Row> const rows {
        { "secret://github/token", "github", "token" },
        { "secret://a.b-c_d:e/x/y/z", "a.b-c_d:e", "x/y/z" },
        { "secret://k/field with spaces", "k", "field with spaces" },
        { "secret://k/clé", "k", "clé" },
        { "secret://" + std::string(128, 'a') + "/f", std::string(128, 'a'), "f" },
        { "secret://k/" + std::string(256, 'f'), "k", std::string(256, 'f') },
        { "secret://k/...", "k", "..." },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        auto reference = parse_secret_reference(row.text);
        // ASSERT leaves the test at the first bad row, because the lines after it dereference the
        // result. SCOPED_TRACE adds the row's text to the failure message.
        ASSERT_TRUE(reference);
        EXPECT_EQ(reference->alias, row.alias);
        EXPECT_EQ(reference->field, row.field);
    }
}

TEST(SecretReference, RefusesEveryMalformedText)
{
    // The rows go through the scheme, the alias and then the field. The scheme is case-sensitive
    // and needs both slashes, the alias must be 1 to 128 bytes from a narrow ASCII set, and 129 is
    // refused. In the field, empty segments, dot segments, "?", "#" and control characters are
    // refused; "\xc2\x85" is the UTF-8 form of a C1 control, so the check has to look at
    // characters beyond ASCII too.
    std::vector<std::string> const texts {
        "",
        "secret://",
        "secret://github",
        "secret://github/",
        "secret:/github/token",
        "SECRET://github/token",
        "Secret://github/token",
        "secret:///token",
        "secret://git hub/token",
        "secret://gït/token",
        "secret://" + std::string(129, 'a') + "/f",
        "secret://k/" + std::string(257, 'f'),
        "secret://k//token",
        "secret://k/token/",
        "secret://k/a//b",
        "secret://k/a/./b",
        "secret://k/a/../b",
        "secret://k/.",
        "secret://k/..",
        "secret://k/a?b",
        "secret://k/a#b",
        "secret://k/tab\there",
        "secret://k/del\x7f",
        "secret://k/c1\xc2\x85",
    };
    for (auto const& text : texts) {
        SCOPED_TRACE(text);
        auto reference = parse_secret_reference(text);
        // The error may only be read from a refused result, so this has to stop the test before
        // the next line runs.
        ASSERT_FALSE(reference);
        EXPECT_EQ(reference.error(), malformed_secret_reference);
    }
}

// ---- the rules behind the HTTP check

TEST(SecretPolicyRules, RawPathIsThePathAsWritten)
{
    // The path runs from the first slash after the host to the first "?" or "#", and is "/" when
    // there is none. A slash inside the query or fragment does not start a path. Dot segments are
    // kept as written: a URL parser would turn "/a/../b" into "/b" and hide from the path check
    // what the caller really sent. The scheme is optional here, as "x.test/a" shows.
    std::vector<std::pair<std::string, std::string>> const rows {
        { "https://x.test", "/" },
        { "https://x.test?q=1", "/" },
        { "https://x.test#f", "/" },
        { "https://x.test/a/b?q=/c", "/a/b" },
        { "https://x.test/a#/b", "/a" },
        { "https://x.test/a/../b", "/a/../b" },
        { "x.test/a", "/a" },
    };
    for (auto const& [url, path] : rows) {
        SCOPED_TRACE(url);
        EXPECT_EQ(raw_url_path(url), path);
    }
}

// A plain path reads the same before and after parsing, so comparing it with a granted path cannot
// be fooled by a rewrite. The limit is 1024 bytes with the leading slash: 1 + 1023 passes, 1 +
// 1024 does not. A dot is fine inside a segment, as in "/.well-known/x", but a segment that is
// just "." or ".." is refused, as is "%41", which decodes to a plain "A".
TEST(SecretPolicyRules, PlainPathsAreThoseNoParserRewrites)
{
    std::vector<std::pair<std::string, bool>> const rows {
        { "/", true },
        { "/v1/items", true },
        { "/a-b_c.d~e/", true },
        { "/.well-known/x", true },
        { "/" + std::string(1023, 'a'), true },
        { "/" + std::string(1024, 'a'), false },
        { "", false },
        { "a", false },
        { "//", false },
        { "/a//b", false },
        { "/a/./b", false },
        { "/a/../b", false },
        { "/..", false },
        { "/a/.", false },
        { "/%41", false },
        { "/a b", false },
        { "/a;b", false },
    };
    for (auto const& [path, is_plain] : rows) {
        SCOPED_TRACE(path);
        EXPECT_EQ(is_plain_http_path(path), is_plain);
    }
}

// Names are compared without regard to case. Some are blocked whole, such as "te"; others by
// prefix, such as "proxy-" and "x-forwarded-", so "x-forwarded" without the last hyphen passes.
// "my-method-override-header" shows that the override rule matches in the middle of a name. A name
// must also be a token of 1 to 128 bytes, and a malformed one gets the same error as a blocked
// one.
TEST(SecretPolicyRules, HeaderNamesThatRouteOrAuthenticateAreBlocked)
{
    std::vector<std::pair<std::string, bool>> const rows {
        { "accept", true },
        { "X-Trace-Id", true },
        { "x!#$%&'*+-.^_`|~1", true },
        { std::string(128, 'a'), true },
        { std::string(129, 'a'), false },
        { "", false },
        { "bad name", false },
        { "bad:name", false },
        { "Authorization", false },
        { "HOST", false },
        { "te", false },
        { "Transfer-Encoding", false },
        { "content-length", false },
        { "Cookie", false },
        { "proxy-authorization", false },
        { "Proxy-Anything", false },
        { "X-Forwarded-For", false },
        { "x-original-url", false },
        { "x-rewrite-url", false },
        { "X-HTTP-Method-Override", false },
        { "my-method-override-header", false },
        { "x-forwarded", true },
    };
    for (auto const& [name, is_allowed] : rows) {
        SCOPED_TRACE(name);
        auto checked = check_request_header_name(name);
        EXPECT_EQ(checked.has_value(), is_allowed);
        if (!checked) {
            EXPECT_EQ(checked.error(), header_could_override);
        }
    }
}

// BasicAuth lists the password field first and the user field second, yet the user is read first.
// When both name the same field it is returned once, so the provider is asked only once. The
// header name for HeaderAuth comes back in the case the grant wrote, which means callers have to
// compare it without regard to case.
TEST(SecretPolicyRules, AuthenticationReadsItsFieldsInOrder)
{
    EXPECT_EQ(auth_fields_to_read(BearerAuth { "t" }), (std::vector<std::string> { "t" }));
    EXPECT_EQ(auth_fields_to_read(HeaderAuth { "k", "x-key" }), (std::vector<std::string> { "k" }));
    EXPECT_EQ(auth_fields_to_read(BasicAuth { "pass", "user" }), (std::vector<std::string> { "user", "pass" }));
    EXPECT_EQ(auth_fields_to_read(BasicAuth { "same", "same" }), (std::vector<std::string> { "same" }));
    EXPECT_EQ(credential_header_name(BasicAuth { "p", "u" }), "authorization");
    EXPECT_EQ(credential_header_name(HeaderAuth { "k", "X-Key" }), "X-Key");
}

// The preflight is an HTTP grant derived from the browser grant. It keeps the origin,
// allow_private and the CA text, allows only HEAD, and takes its one path from page_url without
// the query, so "/sign/in?x=1" becomes "/sign/in". The field becomes a bearer token.
TEST(SecretPolicyRules, ThePreflightGrantIsAHeadOfThePage)
{
    BrowserGrant grant { .server = "s",
        .field = "pw",
        .origin = "https://login.test",
        .page_url = "https://login.test/sign/in?x=1",
        .allow_private = true,
        .ca_pem = "PEM" };
    auto preflight = browser_preflight_grant(grant);
    ASSERT_TRUE(preflight);
    EXPECT_EQ(*preflight,
        (HttpGrant { "https://login.test", { "HEAD" }, { "/sign/in" }, BearerAuth { "pw" }, true, {}, "PEM" }));
    grant.page_url = "http://login.test/";
    EXPECT_EQ(browser_preflight_grant(grant).error(), destination_requires_https);
    grant.page_url = "https://";
    EXPECT_EQ(browser_preflight_grant(grant).error(), invalid_secret_destination_url);
}

// ---- the request's arguments

TEST(HttpRequestArguments, ReadsTheObjectAndTheArrayForm)
{
    // Only reference and url are required. The method falls back to GET when it is left out, and
    // the headers land in a map, so they come out sorted by name whatever order the JSON had.
    auto request = read_http_request(*common::json::parse(
        R"({"url":"https://x.test/","reference":"secret://a/f","headers":{"b":"2","a":"1"},"body":"hi"})"));
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->reference, "secret://a/f");
    EXPECT_EQ(request->method, "GET");
    EXPECT_EQ(request->headers, (std::map<std::string, std::string> { { "a", "1" }, { "b", "2" } }));
    EXPECT_EQ(request->body, "hi");

    // The array form is positional: reference, url, method, headers, body. A null body means no
    // body, which is not the same as an empty one.
    auto positional = read_http_request(*common::json::parse(R"(["secret://a/f","https://x.test/","POST",{},null])"));
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->method, "POST");
    EXPECT_EQ(positional->body, std::nullopt);

    // Null stands for "absent" only in the body; a null method or null headers is refused. Unknown
    // keys, a sixth array element, a missing url and values of the wrong type are refused as well,
    // so a misspelled argument fails instead of being dropped. Each text must still be valid JSON,
    // because the parse result is dereferenced unchecked.
    std::vector<std::string> const refused {
        R"({"url":"https://x.test/"})",
        R"({"reference":"secret://a/f"})",
        R"({"reference":"secret://a/f","url":"https://x.test/","extra":1})",
        R"({"reference":"secret://a/f","url":"https://x.test/","method":null})",
        R"({"reference":"secret://a/f","url":"https://x.test/","headers":null})",
        R"({"reference":"secret://a/f","url":"https://x.test/","headers":{"a":1}})",
        R"({"reference":"secret://a/f","url":"https://x.test/","body":7})",
        R"({"reference":1,"url":"https://x.test/"})",
        R"(["secret://a/f"])",
        R"(["secret://a/f","https://x.test/","GET",{},null,1])",
        R"("secret://a/f")",
        "null",
    };
    for (auto const& text : refused) {
        SCOPED_TRACE(text);
        auto read = read_http_request(*common::json::parse(text));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), invalid_authenticated_http_request);
    }
}

// ---- the HTTP check

std::vector<SecretAlias> policy_catalog()
{
    // The api alias must stay first in the returned list, since the tests compare an allowed use
    // with catalog[0]. The order of its grants matters as well: grant_index in the cases is a
    // position in usages, so a new grant belongs at the end.
    SecretAlias api;
    api.alias = "api";
    api.locator = "op://v/api";
    // "unused" is a selected field that no grant names, which separates "no such use" from "no
    // such alias".
    api.fields = { "token", "user", "key", "unused" };
    // h0 to h15 are listed so that a request can carry sixteen permitted headers and test the
    // count alone.
    api.usages.push_back(HttpGrant { .origin = "https://api.example.com",
        .methods = { "GET", "POST" },
        .paths = { "/v1/items", "/" },
        .auth = BearerAuth { "token" },
        .allowed_headers = { "X-Trace", "h0", "h1", "h2", "h3", "h4", "h5", "h6", "h7", "h8", "h9", "h10", "h11", "h12",
            "h13", "h14", "h15" } });
    // The origin is written with a trailing slash and still matches a request to port 8443. The
    // grant also lists its own credential header as allowed; a caller who sends x-API-key is
    // refused all the same, because that value would compete with the secret.
    api.usages.push_back(HttpGrant { .origin = "https://api.example.com:8443/",
        .methods = { "PUT" },
        .paths = { "/keyed" },
        .auth = HeaderAuth { "key", "X-Api-Key" },
        .allowed_headers = { "x-api-key" } });
    // The request writes this address as "[0::1]", so the match depends on comparing parsed hosts
    // and not the text of the origin. BasicAuth names token as the password and user as the user
    // name.
    api.usages.push_back(HttpGrant { .origin = "https://[::1]",
        .methods = { "GET" },
        .paths = { "/basic" },
        .auth = BasicAuth { "token", "user" } });
    // A grant whose origin is no destination is skipped, never matched.
    api.usages.push_back(HttpGrant { .origin = "http://api.example.com",
        .methods = { "DELETE" },
        .paths = { "/" },
        .auth = BearerAuth { "token" } });
    // A browser grant sits in the same list as the HTTP grants and must be passed over when a
    // request is judged.
    api.usages.push_back(BrowserGrant { .field = "token", .origin = "https://api.example.com" });
    // This alias is active but has no usages, so a request for it fails at the grants and not at
    // the alias look-up.
    SecretAlias other;
    other.alias = "other";
    other.locator = "op://v/other";
    other.fields = { "token" };
    return { api, other };
}

// One request with its verdict. An empty expected text means allowed, and only then is grant_index
// read; it names the position in the first alias's usages of the grant that must have matched.
struct HttpCase {
    std::string what;
    HttpRequest request;
    std::string expected; // the error text, or "" for allowed
    std::size_t grant_index = 0;
};

// The defaults describe a bare GET, so that a row spells out only what it varies.
HttpRequest request_of(std::string reference, std::string url, std::string method = "GET",
    std::map<std::string, std::string> headers = {}, std::optional<std::string> body = std::nullopt)
{
    return HttpRequest { std::move(reference), std::move(url), std::move(method), std::move(headers), std::move(body) };
}

std::vector<HttpCase> http_cases()
{
    std::string const ok_url = "https://api.example.com/v1/items";
    std::string const long_url = "https://api.example.com/?" + std::string(8192 - 25, 'q');
    std::map<std::string, std::string> sixteen;
    for (int i = 0; i < 16; ++i)
        sixteen["h" + std::to_string(i)] = "v";
    // "accept" needs no entry in a grant, so the seventeenth header is refused for the count and
    // not for its name.
    auto seventeen = sixteen;
    seventeen["accept"] = "v";
    // The map sorts by bytes, with "A" before "a" before "x". The second spelling of accept is
    // therefore met before x-forwarded-for, and the row expects the duplicate's error instead of
    // the one for the blocked name.
    std::map<std::string, std::string> const blocked_and_duplicated { { "Accept", "a" }, { "accept", "b" },
        { "x-forwarded-for", "1" } };
    // Rows that break two rules fix the order of the steps: a malformed reference is reported
    // before a bad URL, size limits before the URL is parsed, the URL before the method, the
    // method before the alias, the alias before the headers, and the headers before the grants.
    // For example, "CONNECT" with the unknown alias "nobody" expects the method's error. Moving a
    // step in the policy changes the text a caller sees for such requests.
    return {
        // Allowed uses, and which grant allowed them.
        { "bearer grant", request_of("secret://api/token", ok_url), "" },
        { "the root path", request_of("secret://api/token", "https://api.example.com", "POST"), "" },
        { "explicit port 443 and a query", request_of("secret://api/token", "https://API.example.com:443/?a=b"), "" },
        { "header grant on its port", request_of("secret://api/key", "https://api.example.com:8443/keyed", "PUT"), "",
            1 },
        { "basic grant on an IPv6 address", request_of("secret://api/token", "https://[0::1]/basic"), "", 2 },
        { "allowed and always acceptable headers",
            request_of("secret://api/token", ok_url, "GET",
                { { "x-trace", "1" }, { "Content-Type", "a/b" }, { "Idempotency-Key", "k" } }),
            "" },
        { "sixteen headers", request_of("secret://api/token", ok_url, "GET", sixteen), "" },
        { "url of exactly 8192 bytes", request_of("secret://api/token", long_url), "" },
        { "body of exactly 65536 bytes", request_of("secret://api/token", ok_url, "POST", {}, std::string(65536, 'b')),
            "" },
        { "header value with a tab and high bytes",
            request_of("secret://api/token", ok_url, "GET", { { "accept", "a\tb\xc3\xa9" } }), "" },
        // The reference.
        { "malformed reference", request_of("secret:/api/token", "not a url"),
            std::string(malformed_secret_reference) },
        // Input limits, before the URL is even parsed.
        { "url of 8193 bytes", request_of("secret://api/token", long_url + "q"),
            std::string(request_exceeds_input_limits) },
        { "body of 65537 bytes", request_of("secret://api/token", ok_url, "POST", {}, std::string(65537, 'b')),
            std::string(request_exceeds_input_limits) },
        { "seventeen headers", request_of("secret://api/token", ok_url, "GET", seventeen),
            std::string(request_exceeds_input_limits) },
        { "control character in the url", request_of("secret://api/token", "https://api.example.com/\x01"),
            std::string(request_exceeds_input_limits) },
        { "C1 control in the url", request_of("secret://api/token", "https://api.example.com/\xc2\x9f"),
            std::string(request_exceeds_input_limits) },
        { "backslash in the url", request_of("secret://api/token", "https://api.example.com\\v1\\items"),
            std::string(request_exceeds_input_limits) },
        { "limits before the URL", request_of("secret://api/token", "::" + long_url),
            std::string(request_exceeds_input_limits) },
        // The destination.
        { "no URL", request_of("secret://api/token", "v1/items"), std::string(invalid_secret_destination_url) },
        { "plain http", request_of("secret://api/token", "http://api.example.com/v1/items"),
            std::string(destination_requires_https) },
        { "user name", request_of("secret://api/token", "https://me@api.example.com/v1/items"),
            std::string(destination_requires_https) },
        { "password", request_of("secret://api/token", "https://:pw@api.example.com/v1/items"),
            std::string(destination_requires_https) },
        { "URL before method", request_of("secret://api/token", "http://api.example.com/a/../b", "get"),
            std::string(destination_requires_https) },
        // Path and method.
        { "fragment", request_of("secret://api/token", "https://api.example.com/v1/items#top"),
            std::string(unsupported_path_or_method) },
        { "empty fragment", request_of("secret://api/token", "https://api.example.com/v1/items#"),
            std::string(unsupported_path_or_method) },
        { "percent-encoding", request_of("secret://api/token", "https://api.example.com/v1/%69tems"),
            std::string(unsupported_path_or_method) },
        { "dot segment", request_of("secret://api/token", "https://api.example.com/v1/../v1/items"),
            std::string(unsupported_path_or_method) },
        { "single dot segment", request_of("secret://api/token", "https://api.example.com/./v1/items"),
            std::string(unsupported_path_or_method) },
        { "double slash", request_of("secret://api/token", "https://api.example.com//v1/items"),
            std::string(unsupported_path_or_method) },
        { "a path the parser encodes", request_of("secret://api/token", "https://api.example.com/v1 items"),
            std::string(unsupported_path_or_method) },
        { "lower-case method", request_of("secret://api/token", ok_url, "get"),
            std::string(unsupported_path_or_method) },
        { "unknown method", request_of("secret://api/token", ok_url, "TRACE"),
            std::string(unsupported_path_or_method) },
        { "method before alias", request_of("secret://nobody/token", ok_url, "CONNECT"),
            std::string(unsupported_path_or_method) },
        // The alias.
        { "alias not active", request_of("secret://nobody/token", ok_url), std::string(secret_alias_not_available) },
        { "alias in another case", request_of("secret://API/token", ok_url), std::string(secret_alias_not_available) },
        { "alias before headers", request_of("secret://nobody/token", ok_url, "GET", { { "host", "evil.test" } }),
            std::string(secret_alias_not_available) },
        // Caller headers.
        { "host header", request_of("secret://api/token", ok_url, "GET", { { "Host", "evil.test" } }),
            std::string(header_could_override) },
        { "authorization header", request_of("secret://api/token", ok_url, "GET", { { "AUTHORIZATION", "x" } }),
            std::string(header_could_override) },
        { "proxy header", request_of("secret://api/token", ok_url, "GET", { { "proxy-connection", "x" } }),
            std::string(header_could_override) },
        { "forwarded header", request_of("secret://api/token", ok_url, "GET", { { "X-Forwarded-Host", "x" } }),
            std::string(header_could_override) },
        { "method override",
            request_of("secret://api/token", ok_url, "GET", { { "x-http-method-override", "DELETE" } }),
            std::string(header_could_override) },
        { "the same header twice",
            request_of("secret://api/token", ok_url, "GET", { { "Accept", "a" }, { "accept", "b" } }),
            std::string(header_not_permitted) },
        { "names checked in byte order", request_of("secret://api/token", ok_url, "GET", blocked_and_duplicated),
            std::string(header_not_permitted) },
        { "value of 4097 bytes",
            request_of("secret://api/token", ok_url, "GET", { { "accept", std::string(4097, 'v') } }),
            std::string(header_not_permitted) },
        { "value with a line break", request_of("secret://api/token", ok_url, "GET", { { "accept", "a\r\nhost: x" } }),
            std::string(header_not_permitted) },
        { "value with DEL", request_of("secret://api/token", ok_url, "GET", { { "accept", "a\x7f" } }),
            std::string(header_not_permitted) },
        { "headers before grant",
            request_of("secret://api/token", "https://elsewhere.test/", "GET", { { "cookie", "c" } }),
            std::string(header_could_override) },
        // Grants.
        { "field without a grant", request_of("secret://api/unused", ok_url), std::string(http_use_not_allowed) },
        { "method not granted", request_of("secret://api/token", ok_url, "DELETE"), std::string(http_use_not_allowed) },
        { "path not granted", request_of("secret://api/token", "https://api.example.com/v1/items/7"),
            std::string(http_use_not_allowed) },
        { "path prefix only", request_of("secret://api/token", "https://api.example.com/v1"),
            std::string(http_use_not_allowed) },
        { "another host", request_of("secret://api/token", "https://evil.example.com/v1/items"),
            std::string(http_use_not_allowed) },
        { "another port", request_of("secret://api/token", "https://api.example.com:444/v1/items"),
            std::string(http_use_not_allowed) },
        { "default port for a grant with a port",
            request_of("secret://api/key", "https://api.example.com/keyed", "PUT"), std::string(http_use_not_allowed) },
        { "header not allowed", request_of("secret://api/token", ok_url, "GET", { { "x-other", "1" } }),
            std::string(http_use_not_allowed) },
        { "caller names the credential header",
            request_of("secret://api/key", "https://api.example.com:8443/keyed", "PUT", { { "x-API-key", "mine" } }),
            std::string(http_use_not_allowed) },
        { "the grant whose origin is no destination",
            request_of("secret://api/token", "https://api.example.com/", "DELETE"), std::string(http_use_not_allowed) },
        { "alias without grants", request_of("secret://other/token", ok_url), std::string(http_use_not_allowed) },
    };
}

// Each row is judged alone against the same catalog. A refusal has to give the exact text of the
// step that failed, and a permitted use has to hand back the alias, the grant and the parsed URL
// it was judged by.
TEST(SecretHttpPolicy, EachRequestIsJudgedByTheFirstFailingStep)
{
    auto const catalog = policy_catalog();
    for (auto const& row : http_cases()) {
        SCOPED_TRACE(row.what);
        auto use = authorize_http_request(row.request, catalog);
        if (!row.expected.empty()) {
            ASSERT_FALSE(use);
            EXPECT_EQ(use.error(), row.expected);
            continue;
        }
        ASSERT_TRUE(use) << use.error();
        EXPECT_EQ(use->alias, catalog[0]);
        // std::get throws if grant_index points at the browser grant, so an allowed row may only
        // name an HTTP grant.
        EXPECT_EQ(use->grant, std::get<HttpGrant>(catalog[0].usages[row.grant_index]));
        // The URL to fetch is the parse that was judged.
        EXPECT_EQ(use->url, *common::url::parse_url(row.request.url));
    }
}

// A provider that counts the reads it was asked for.
class CountingSource final : public SecretFieldSource {
public:
    // The alias and field are taken by value: a coroutine may start or resume after the caller's
    // expressions have ended, and by-value parameters live in its own frame.
    boost::asio::awaitable<SecretFieldValue> read_field(WsHandlerContext, SecretAlias alias, std::string field) override
    {
        // The count goes up before the value is produced, and the value repeats the field name so
        // that a test can tell from the results which fields were read and in what order.
        ++reads;
        last_read = alias.alias + "/" + field;
        co_return platform::credentials::SecretText("value of " + field);
    }

    int reads = 0;
    std::string last_read;
};

// What an executor does: judge the request, then read the fields its grant needs.
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> judge_then_read(
    SecretProviders providers, HttpRequest request, std::vector<SecretAlias> catalog)
{
    // The request is judged before the first co_await, and a refusal returns here, so no provider
    // is touched. The parameters are by value for the same reason as in read_field: they must last
    // across the suspensions below.
    auto use = authorize_http_request(request, catalog);
    if (!use)
        co_return std::unexpected(use.error());
    std::vector<std::string> values;
    // The fields come from the grant that matched and not from the reference alone: for basic use
    // a reference to "token" also reads "user". The first failed read ends the loop and drops what
    // was already collected.
    for (auto const& field : auth_fields_to_read(use->grant.auth)) {
        // Named, not built inside the co_await expression: g++ 12 frees such a temporary wrongly.
        WsHandlerContext context;
        auto value = co_await select_secret_field(providers, context, use->alias, field);
        if (!value)
            co_return std::unexpected(value.error());
        // This copies the text, since the secret that owns the view is destroyed at the end of the
        // iteration.
        values.emplace_back(value->view());
    }
    co_return values;
}

// Refused rows run first and share one pair of counters, so a single stray read in one of them
// shows up in the sum. The allowed read has to come after that sum is checked.
TEST(SecretHttpPolicy, NoProviderIsReadBeforeAGrantMatches)
{
    common::async::Runtime runtime;
    CountingSource one_password;
    CountingSource native;
    SecretProviders const providers { one_password, native };
    auto const catalog = policy_catalog();
    for (auto const& row : http_cases()) {
        // Allowed rows would read a provider and spoil the zero count.
        if (row.expected.empty())
            continue;
        SCOPED_TRACE(row.what);
        auto outcome = common::async::block_on(runtime, judge_then_read(providers, row.request, catalog));
        // There are two layers here: the outer result says that the task ran to its end, the inner
        // one whether the use was allowed. A crashed task must not pass for a refusal.
        ASSERT_TRUE(outcome);
        ASSERT_FALSE(*outcome);
        EXPECT_EQ(outcome->error(), row.expected);
    }
    // The vault switched off activates an empty list.
    auto switched_off = common::async::block_on(
        runtime, judge_then_read(providers, request_of("secret://api/token", "https://api.example.com/"), {}));
    ASSERT_TRUE(switched_off);
    EXPECT_EQ(switched_off->error(), secret_alias_not_available);
    // The sum covers both providers, so a read sent to the wrong one would be noticed too.
    EXPECT_EQ(one_password.reads + native.reads, 0);

    // An allowed basic use reads the user field, then the password field, from the entry's provider.
    auto allowed = common::async::block_on(
        runtime, judge_then_read(providers, request_of("secret://api/token", "https://[::1]/basic"), catalog));
    ASSERT_TRUE(allowed && *allowed);
    // The reference names token, the password field, yet user comes first, in the order given by
    // auth_fields_to_read(). Two fields make two reads, both at one_password, as the alias leaves
    // its provider at the default.
    EXPECT_EQ(**allowed, (std::vector<std::string> { "value of user", "value of token" }));
    EXPECT_EQ(one_password.reads, 2);
    EXPECT_EQ(native.reads, 0);
}

// The selected fields are a second barrier in front of the providers, apart from the grants: here
// select_secret_field() is called directly, with no policy check before it.
TEST(SecretFieldSelection, AFieldThatIsNotSelectedReachesNoProvider)
{
    common::async::Runtime runtime;
    CountingSource one_password;
    CountingSource native;
    SecretProviders const providers { one_password, native };
    SecretAlias alias;
    alias.alias = "n";
    alias.provider = SecretProvider::Native;
    alias.fields = { "password" };

    // Only the case of the first letter differs from the selected "password". Field names are
    // compared exactly, so this is refused before a provider is chosen.
    auto refused = common::async::block_on(runtime, select_secret_field(providers, {}, alias, "Password"));
    ASSERT_TRUE(refused);
    ASSERT_FALSE(*refused);
    EXPECT_EQ(refused->error(), secret_field_not_selected);
    EXPECT_EQ(one_password.reads + native.reads, 0);

    // The same call with the exact name gets through, which shows that the refusal came from the
    // name. The read goes to native because the alias says so, and the other counter stays at
    // zero.
    auto read = common::async::block_on(runtime, select_secret_field(providers, {}, alias, "password"));
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->view(), "value of password");
    EXPECT_EQ(native.reads, 1);
    EXPECT_EQ(native.last_read, "n/password");
    EXPECT_EQ(one_password.reads, 0);
}

// ---- the browser check

TEST(SecretBrowserPolicy, ExactlyOneBrowserGrantForTheFieldAllowsTheUse)
{
    // The servers differ so that the result text shows which grant allowed the use.
    BrowserGrant login { .server = "s1", .field = "password", .origin = "https://login.test" };
    BrowserGrant other_field { .server = "s2", .field = "otp", .origin = "https://otp.test" };
    SecretAlias web;
    web.alias = "web";
    web.fields = { "password", "otp", "user" };
    // "user" is selected but has only an HTTP grant, and that must not open it to a browser.
    web.usages = { HttpGrant { .origin = "https://api.test", .auth = BearerAuth { "user" } }, login, other_field };
    // The copy keeps both browser grants of web and gains a second one for password. With two to
    // choose from, password is refused instead of taking the first, while otp still has exactly
    // one and stays usable.
    SecretAlias twice = web;
    twice.alias = "twice";
    twice.usages.push_back(BrowserGrant { .server = "s3", .field = "password", .origin = "https://else.test" });

    common::async::Runtime runtime;
    ActiveCatalog catalog;
    // The closure is a temporary, but it lives until block_on() returns, so the captured
    // references stay valid while the coroutine runs. The access object goes out of scope when the
    // coroutine ends, before the look-ups below need the catalog.
    common::async::block_on(runtime, [&]() -> boost::asio::awaitable<void> {
        auto access = co_await catalog.lock();
        access.aliases() = { web, twice };
    }());

    // What the check gave: "alias/field/server" of the allowing grant, or the refusal's text.
    auto const outcome = [&](std::string reference) {
        // This lambda captures nothing and takes what it needs as parameters, which are kept in
        // the coroutine's frame. The reference is moved in by value; the catalog is passed by
        // reference and outlives the call.
        auto text = common::async::block_on(
            runtime, [](ActiveCatalog& catalog, std::string reference) -> boost::asio::awaitable<std::string> {
                auto use = co_await authorize_browser_reference(catalog, std::move(reference));
                if (!use)
                    co_return use.error();
                co_return use->alias.alias + "/" + use->grant.field + "/" + use->grant.server;
            }(catalog, std::move(reference)));
        // A task that did not finish gives a text that no row expects, so it cannot be mistaken
        // for a refusal.
        return text ? *text : std::string("task failed");
    };
    // "Password" gets the same answer as a field without a browser grant, since the field is
    // matched by exact case against the grants. An unknown alias and a malformed reference fail
    // earlier, with the same texts as in the HTTP check.
    std::vector<std::pair<std::string, std::string_view>> const rows {
        { "secret://web/password", "web/password/s1" },
        { "secret://web/otp", "web/otp/s2" },
        { "secret://web/user", browser_use_not_allowed },
        { "secret://web/Password", browser_use_not_allowed },
        { "secret://twice/password", one_browser_policy_per_field },
        { "secret://twice/otp", "twice/otp/s2" },
        { "secret://nobody/password", secret_alias_not_available },
        { "secret:/web/password", malformed_secret_reference },
    };
    for (auto const& [reference, expected] : rows) {
        SCOPED_TRACE(reference);
        EXPECT_EQ(outcome(reference), expected);
    }
    // The look-up released the catalog.
    EXPECT_EQ(common::async::block_on(runtime, catalog.copy())->size(), 2u);
}

// The rows above name the texts by constant; each constant is pinned to the text callers see.
TEST(SecretPolicyRules, TextsAreTheOnesCallersSee)
{
    // Both sides are string views, so the comparison is by characters and not by address. A
    // reworded message has to be changed here as well, because the other tests would follow the
    // constant without failing.
    std::vector<std::pair<std::string_view, std::string_view>> const texts {
        { malformed_secret_reference, "malformed secret reference" },
        { invalid_authenticated_http_request, "invalid authenticated HTTP request" },
        { request_exceeds_input_limits, "authenticated HTTP request exceeds its input limits" },
        { invalid_secret_destination_url, "invalid secret destination URL" },
        { destination_requires_https, "secret destinations require HTTPS without userinfo" },
        { unsupported_path_or_method, "unsupported authenticated HTTP path or method" },
        { secret_alias_not_available, "secret alias is not available" },
        { header_could_override, "HTTP header could override authentication or routing" },
        { header_not_permitted, "HTTP request header is not permitted" },
        { http_use_not_allowed, "HTTP secret use is not allowed by local policy" },
        { browser_use_not_allowed, "browser secret use is not allowed by local policy" },
        { one_browser_policy_per_field, "configure exactly one browser policy per reference field" },
        { secret_field_not_selected, "secret field is not selected" },
    };
    for (auto const& [constant, text] : texts)
        EXPECT_EQ(constant, text);
}

}
}
