/*
 * Checks the redirect rules as plain functions, with no network. next_redirect_hop turns the
 * current hop, a status and a target into the next hop or a refusal, while resolve_http_url turns
 * a Location into a full address. The cases are tables whose rows are named by SCOPED_TRACE, and
 * the helpers below parse addresses and reduce headers to their names.
 */
#include "common/http/http_redirect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::common::http {
namespace {

// A bad address marks the test as failed and yields an empty HttpUrl, so the remaining rows still
// run. The streamed error() is evaluated only on failure.
HttpUrl url(std::string_view text)
{
    auto parsed = parse_http_url(text);
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed.value_or(HttpUrl {});
}

// Keeps order and spelling, so comparing the result also checks that surviving headers are not
// reordered.
std::vector<std::string> names(std::vector<HttpHeader> const& headers)
{
    std::vector<std::string> result;
    for (auto const& header : headers)
        result.push_back(header.name);
    return result;
}

// keeps_body stands for two things checked together: the sends_body flag and whether the Content-
// headers survive.
struct MethodCase {
    int status;
    std::string method;
    std::string expected_method;
    bool keeps_body;
};

// A POST becomes a GET on 301, 302 and 303, but PUT and DELETE pass 301 and 302 unchanged. 303
// turns PUT into GET too and leaves HEAD alone; 307 and 308 change nothing. When the method is
// rewritten, the body goes, and Content-Type and Content-Length go with it.
TEST(HttpRedirectRules, MethodAndBodyFollowTheStatus)
{
    MethodCase const cases[] = {
        { 301, "POST", "GET", false },
        { 302, "POST", "GET", false },
        { 303, "POST", "GET", false },
        { 303, "PUT", "GET", false },
        { 303, "HEAD", "HEAD", true },
        { 301, "PUT", "PUT", true },
        { 302, "DELETE", "DELETE", true },
        { 307, "POST", "POST", true },
        { 308, "PATCH", "PATCH", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.status << " " << c.method);
        // sends_body starts as true in every row, HEAD included, so a cleared flag can only come
        // from the call.
        RedirectHop const current {
            .method = c.method,
            .url = url("https://a.example/x"),
            .headers = { { "Content-Type", "application/json" }, { "Content-Length", "2" }, { "X-Kept", "1" } },
            .sends_body = true,
        };
        auto next = next_redirect_hop(current, c.status, url("https://a.example/y"), {});
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ(next->method, c.expected_method);
        EXPECT_EQ(next->sends_body, c.keeps_body);
        auto const expected_headers = c.keeps_body
            ? std::vector<std::string> { "Content-Type", "Content-Length", "X-Kept" }
            : std::vector<std::string> { "X-Kept" };
        EXPECT_EQ(names(next->headers), expected_headers);
        EXPECT_EQ(next->url.url, "https://a.example/y");
    }
}

struct OriginCase {
    std::string from;
    std::string to;
    bool keeps_credentials;
};

TEST(HttpRedirectRules, CredentialsStayWithinTheOrigin)
{
    OriginCase const cases[] = {
        { "https://api.example/a", "https://api.example/b?x=1", true },
        { "https://api.example/a", "https://API.Example:443/b", true },
        { "http://api.example/a", "http://api.example:80/b", true },
        { "https://api.example/a", "https://blob.example/b", false },
        { "https://api.example/a", "https://api.example:8443/b", false },
        { "http://api.example/a", "https://api.example/b", false },
        { "http://127.0.0.1:8080/a", "http://localhost:8080/b", false },
    };
    // The lower-case "authorization" here and the "x-api-key" given for "X-Api-Key" make sure that
    // header names are matched without regard to case.
    RedirectHop current {
        .method = "GET",
        .url = {},
        .headers = {
            { "authorization", "Bearer t" },
            { "Cookie", "c=1" },
            { "Cookie2", "c=2" },
            { "Proxy-Authorization", "p" },
            { "WWW-Authenticate", "w" },
            { "X-Api-Key", "k" },
            { "X-Trace", "keep" },
        },
        .sends_body = false,
    };
    // Names the caller wants treated as credentials on top of the built-in ones.
    std::vector<std::string> const extra { "x-api-key" };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        current.url = url(c.from);
        auto next = next_redirect_hop(current, 302, url(c.to), extra);
        ASSERT_TRUE(next) << next.error();
        // Within the origin the whole list must be equal, values included; across origins just
        // X-Trace may remain.
        if (c.keeps_credentials)
            EXPECT_EQ(next->headers, current.headers);
        else
            EXPECT_EQ(names(next->headers), std::vector<std::string> { "X-Trace" });
    }
}

// A step down to http is refused outright, even on the same host, rather than followed with fewer
// headers. The step up from http to https is allowed.
TEST(HttpRedirectRules, NeverFromHttpsToHttp)
{
    RedirectHop const current { .method = "GET", .url = url("https://a.example/"), .headers = {}, .sends_body = false };
    auto next = next_redirect_hop(current, 301, url("http://a.example/"), {});
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), "redirect from https to http refused");

    RedirectHop const plain { .method = "GET", .url = url("http://a.example/"), .headers = {}, .sends_body = false };
    EXPECT_TRUE(next_redirect_hop(plain, 301, url("https://a.example/"), {}));
}

// "c" replaces the last segment of /dir/page, giving /dir/c, and "/b?q=1" keeps host and port
// 8443. "//other.example/d" inherits only the scheme, not the port. The http target resolves from
// an https base because the downgrade rule belongs to next_redirect_hop, not to resolving.
TEST(HttpRedirectRules, LocationResolvesAgainstTheAnsweringAddress)
{
    struct Case {
        std::string location;
        std::string expected;
    } const cases[] = {
        { "/b?q=1", "https://a.example:8443/b?q=1" },
        { "c", "https://a.example:8443/dir/c" },
        { "//other.example/d", "https://other.example/d" },
        { "http://x.example/e", "http://x.example/e" },
    };
    auto const base = url("https://a.example:8443/dir/page");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.location);
        auto resolved = resolve_http_url(base, c.location);
        ASSERT_TRUE(resolved) << resolved.error();
        EXPECT_EQ(resolved->url, c.expected);
    }
    // Two schemes other than http and https, and an http address without a host.
    for (std::string_view refused : { "ftp://a.example/f", "javascript:alert(1)", "http://" }) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(resolve_http_url(base, refused));
    }
}

}
}
