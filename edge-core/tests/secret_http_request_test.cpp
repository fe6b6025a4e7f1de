/*
 * Checks the bytes of an authenticated HTTP request before anything is sent. A credential function
 * first turns secret text into a header name and value or refuses it, then
 * build_secret_http_request joins method, URL, credential, caller headers and body into one
 * message. Whole messages are compared, so header order, spacing and line ends are all fixed here.
 * The last test covers the short JSON text that reports a response status.
 */
#include "edge-core/secrets/http/secret_http_request.h"

#include "edge-core/secrets/http/secret_http_response.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zarn::edge::secrets {
namespace {

// A text that does not parse fails the test and gives an empty Url, so the caller can go on
// without a check of its own.
common::url::Url url_of(std::string_view text)
{
    auto url = common::url::parse_url(text);
    EXPECT_TRUE(url) << text;
    return url.value_or(common::url::Url {});
}

// What a credential comes out as, or the text it is refused with.
struct CredentialCase {
    std::string label;
    // Filled in when the row is made, so the credential functions have all run before the loop
    // looks at the first result.
    std::expected<CredentialHeader, std::string> built;
    std::string name;
    std::string value;
    // Empty when the credential must be built; otherwise name and value are not looked at.
    std::string error;
};

TEST(SecretHttpCredential, EachModeWritesItsHeaderOrRefusesAnUnsendableValue)
{
    std::vector<CredentialCase> cases;
    // bearer: the token after "Bearer "; tabs and bytes above 0x7F are field bytes, line breaks
    // and other controls are not
    cases.push_back({ "bearer", bearer_credential(SecretText("tok-123")), "authorization", "Bearer tok-123", "" });
    cases.push_back({ "bearer with a tab", bearer_credential(SecretText("a\tb")), "authorization", "Bearer a\tb", "" });
    cases.push_back({ "bearer with UTF-8", bearer_credential(SecretText("caf\xc3\xa9")), "authorization",
        "Bearer caf\xc3\xa9", "" });
    // Written out as it is, the line feed would end the header line and make the rest a header of
    // its own.
    cases.push_back({ "bearer with LF", bearer_credential(SecretText("tok\nX-Injected: 1")), "", "",
        std::string(unusable_authentication_value) });
    cases.push_back({ "bearer with CR", bearer_credential(SecretText("tok\r")), "", "",
        std::string(unusable_authentication_value) });
    // The explicit length is needed: built from the bare literal, the view would end at the NUL
    // and hold just "a".
    cases.push_back({ "bearer with NUL", bearer_credential(SecretText(std::string_view("a\0b", 3))), "", "",
        std::string(unusable_authentication_value) });
    // DEL is 0x7F, the one control above the printable ASCII range, so a check for bytes below
    // 0x20 alone would miss it.
    cases.push_back({ "bearer with DEL", bearer_credential(SecretText("a\x7f")), "", "",
        std::string(unusable_authentication_value) });
    // header: the grant's name, the value unchanged
    cases.push_back(
        { "header", header_credential("X-Api-Key", SecretText(" key value ")), "X-Api-Key", " key value ", "" });
    // A line break at the very end is refused as well, not trimmed off.
    cases.push_back({ "header with LF", header_credential("X-Api-Key", SecretText("key\n")), "", "",
        std::string(unusable_authentication_value) });
    // basic: user ":" password in standard Base64; the password may hold ":" and even a line
    // break (it is encoded), the user may not hold ":"
    cases.push_back({ "basic", basic_credential(SecretText("alice"), SecretText("p:w")), "authorization",
        "Basic YWxpY2U6cDp3", "" });
    // The pair "same:same" is encoded as one text, separator included.
    cases.push_back({ "basic, one value for both", basic_credential(SecretText("same"), SecretText("same")),
        "authorization", "Basic c2FtZTpzYW1l", "" });
    // The encoded text is "u:a", a line feed and "b". Base64 leaves no raw line feed in the
    // header, so the rule for bearer values is not needed for the password.
    cases.push_back({ "basic, password with LF", basic_credential(SecretText("u"), SecretText("a\nb")), "authorization",
        "Basic dTphCmI=", "" });
    // A reader splits at the first colon: "al:ice:pw" would come out as user "al" with password
    // "ice:pw".
    cases.push_back({ "basic, user with a colon", basic_credential(SecretText("al:ice"), SecretText("pw")), "", "",
        std::string(basic_username_has_separator) });
    // Empty parts are accepted, and the lone ":" encodes to "Og==".
    cases.push_back({ "basic, empty user and password", basic_credential(SecretText(""), SecretText("")),
        "authorization", "Basic Og==", "" });

    for (auto const& row : cases) {
        SCOPED_TRACE(row.label);
        if (row.error.empty()) {
            ASSERT_TRUE(row.built) << row.built.error();
            EXPECT_EQ(row.built->name, row.name);
            EXPECT_EQ(row.built->value.view(), row.value);
        } else {
            ASSERT_FALSE(row.built);
            EXPECT_EQ(row.built.error(), row.error);
        }
    }
}

TEST(SecretHttpRequestBytes, CredentialFirstThenCallerHeadersInByteOrderThenTheBodyAsGiven)
{
    auto credential = bearer_credential(SecretText("canary-token"));
    ASSERT_TRUE(credential);
    // Listed out of order on purpose of the check: byte order puts capitals before small letters,
    // so I (0x49) and X (0x58) come before a (0x61) and c (0x63). The names keep the case they
    // were given in.
    CallerHeaders headers { { "accept", "application/json" }, { "X-Trace", "t1" }, { "content-type", "text/plain" },
        { "Idempotency-Key", "k" } };
    // The host is expected in lower case and with its port, since 8443 is not the https default;
    // the query keeps "%20" as written and is not decoded.
    auto request = build_secret_http_request("POST", url_of("https://API.test:8443/v1/items?page=2&q=a%20b"),
        *credential, headers, std::string("{\"a\":1}"));
    ASSERT_TRUE(request) << request.error();
    EXPECT_FALSE(request->is_head);
    // The length counts bytes of the body: {"a":1} has 7.
    EXPECT_EQ(request->message.view(),
        "POST /v1/items?page=2&q=a%20b HTTP/1.1\r\n"
        "host: api.test:8443\r\n"
        "authorization: Bearer canary-token\r\n"
        "Idempotency-Key: k\r\n"
        "X-Trace: t1\r\n"
        "accept: application/json\r\n"
        "content-type: text/plain\r\n"
        "content-length: 7\r\n"
        "\r\n"
        "{\"a\":1}");
}

TEST(SecretHttpRequestBytes, DefaultPortAddressHostsAndMissingBodies)
{
    struct Case {
        std::string method;
        std::string url;
        // No value means no body and no content-length line; an empty string is a body of length 0
        // and gets one.
        std::optional<std::string> body;
        std::string expected;
    };
    // An IPv6 host keeps its brackets in the host line, without which the port could not be told
    // from the address. A URL without a path is written with "/".
    std::vector<Case> const cases {
        // the https default port is not written; no body: no length
        { "GET", "https://api.test/", std::nullopt, "GET / HTTP/1.1\r\nhost: api.test\r\nX-Key: v\r\n\r\n" },
        { "GET", "https://api.test:443", std::nullopt, "GET / HTTP/1.1\r\nhost: api.test\r\nX-Key: v\r\n\r\n" },
        // an empty body is still a body
        { "PUT", "https://127.0.0.1:9/p", std::string(),
            "PUT /p HTTP/1.1\r\nhost: 127.0.0.1:9\r\nX-Key: v\r\ncontent-length: 0\r\n\r\n" },
        { "HEAD", "https://[::1]:8443/x", std::nullopt, "HEAD /x HTTP/1.1\r\nhost: [::1]:8443\r\nX-Key: v\r\n\r\n" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.url);
        auto credential = header_credential("X-Key", SecretText("v"));
        ASSERT_TRUE(credential);
        auto request = build_secret_http_request(row.method, url_of(row.url), *credential, {}, row.body);
        ASSERT_TRUE(request) << request.error();
        EXPECT_EQ(request->message.view(), row.expected);
        // The flag has to follow the method, since a response to HEAD has no body even when its
        // headers give a length.
        EXPECT_EQ(request->is_head, row.method == "HEAD");
    }
}

TEST(SecretHttpRequestBytes, APreflightCarriesNoCredential)
{
    // A null credential leaves its line out entirely: the host line is followed directly by the
    // blank line that ends the headers.
    auto request = build_secret_http_request("HEAD", url_of("https://login.test/sign-in"), nullptr, {}, {});
    ASSERT_TRUE(request) << request.error();
    EXPECT_TRUE(request->is_head);
    EXPECT_EQ(request->message.view(), "HEAD /sign-in HTTP/1.1\r\nhost: login.test\r\n\r\n");
}

TEST(SecretHttpRequestBytes, WhatCannotBeWrittenAsARequestIsRefusedBeforeSending)
{
    struct Case {
        std::string label;
        std::string method;
        // Set for each row because the name is not checked when the credential is made: "X Key"
        // passes header_credential and is refused while the request is built.
        std::string credential_name;
        CallerHeaders headers;
        std::string error;
    };
    // A bad method has an error text of its own, while bad header names and values share
    // transport_failed. The caller value with a line break would otherwise add a second host line.
    std::vector<Case> const cases {
        { "method with a space", "GE T", "authorization", {}, std::string(invalid_http_method) },
        { "empty method", "", "authorization", {}, std::string(invalid_http_method) },
        { "method with a line break", "GET\r\nX: y", "authorization", {}, std::string(invalid_http_method) },
        { "caller value with a line break", "GET", "authorization", { { "accept", "a\r\nhost: evil" } },
            std::string(transport_failed) },
        { "caller name with a colon", "GET", "authorization", { { "a:b", "c" } }, std::string(transport_failed) },
        { "credential name with a space", "GET", "X Key", {}, std::string(transport_failed) },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.label);
        auto credential = header_credential(row.credential_name, SecretText("v"));
        // The credential itself must succeed in all rows, so the refusal below comes from building
        // the request.
        ASSERT_TRUE(credential);
        auto request = build_secret_http_request(row.method, url_of("https://api.test/"), *credential, row.headers, {});
        ASSERT_FALSE(request);
        EXPECT_EQ(request.error(), row.error);
    }
}

TEST(SecretHttpStatusResult, SuccessIsExactlyTheTwoHundreds)
{
    struct Case {
        std::uint16_t status;
        std::string text;
    };
    // 199 and 200 lie on either side of the lower edge, and 299 is the last status that counts as
    // success.
    std::vector<Case> const cases {
        { 101, R"({"status":101,"success":false})" },
        { 199, R"({"status":199,"success":false})" },
        { 200, R"({"status":200,"success":true})" },
        { 204, R"({"status":204,"success":true})" },
        { 299, R"({"status":299,"success":true})" },
        { 404, R"({"status":404,"success":false})" },
        { 500, R"({"status":500,"success":false})" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.status);
        // The text is compared whole, which fixes the order of the two fields and the absence of
        // spaces.
        EXPECT_EQ(write_http_status_result(HttpStatusResult::of(row.status)), row.text);
    }
}

}
}
