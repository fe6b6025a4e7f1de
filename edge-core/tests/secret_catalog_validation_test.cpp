#include "edge-core/secrets/catalog_validation.h"

#include "edge-core/secrets/policy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zarn::edge::secrets {
namespace {

constexpr std::string_view certificate = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----";

// A valid entry with one grant of each kind; each row below breaks one rule of it.
SecretAlias valid_alias(std::string name = "api")
{
    SecretAlias alias;
    alias.alias = std::move(name);
    alias.provider = SecretProvider::OnePassword;
    alias.locator = "op://Private/item";
    alias.fields = { "token", "user", "password" };
    alias.account = "me@example.com";
    alias.usages.push_back(HttpGrant { .origin = "https://api.example.com",
        .methods = { "GET", "POST" },
        .paths = { "/v1/items" },
        .auth = BearerAuth { "token" },
        .allowed_headers = { "x-trace" } });
    alias.usages.push_back(BrowserGrant { .server = "browser",
        .field = "password",
        .origin = "https://login.example.com",
        .page_url = "https://login.example.com/login",
        .submit_url = "https://login.example.com/session",
        .form_selector = "form#login",
        .bindings = { { "user", "#user" }, { "password", "#password" } },
        .actions = { { "accept-cookies", "#accept" } } });
    return alias;
}

HttpGrant& http_of(SecretAlias& alias)
{
    return std::get<HttpGrant>(alias.usages[0]);
}

BrowserGrant& browser_of(SecretAlias& alias)
{
    return std::get<BrowserGrant>(alias.usages[1]);
}

struct Row {
    std::string what;
    std::function<void(SecretAlias&)> change;
    std::string_view expected; // empty: still valid
};

void run_rows(std::vector<Row> const& rows)
{
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<SecretAlias> aliases { valid_alias() };
        row.change(aliases[0]);
        auto checked = validate_secret_aliases(aliases);
        if (row.expected.empty()) {
            EXPECT_TRUE(checked) << checked.error();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), row.expected);
        }
    }
}

TEST(SecretCatalogValidation, TheCatalogAndItsNames)
{
    EXPECT_TRUE(validate_secret_aliases({}));
    std::vector<SecretAlias> many;
    for (int i = 0; i < 256; ++i)
        many.push_back(valid_alias("a" + std::to_string(i)));
    EXPECT_TRUE(validate_secret_aliases(many));
    many.push_back(valid_alias("last"));
    EXPECT_EQ(validate_secret_aliases(many).error(), too_many_aliases);

    std::vector<SecretAlias> const by_case { valid_alias("api"), valid_alias("API") };
    EXPECT_TRUE(validate_secret_aliases(by_case));
    std::vector<SecretAlias> const repeated { valid_alias("api"), valid_alias("api") };
    EXPECT_EQ(validate_secret_aliases(repeated).error(), invalid_alias_names);
    // The first failure decides: an invalid name before an invalid second entry.
    std::vector<SecretAlias> first_wins { valid_alias("bad name"), valid_alias("x") };
    first_wins[1].fields.clear();
    EXPECT_EQ(validate_secret_aliases(first_wins).error(), invalid_alias_names);
}

TEST(SecretCatalogValidation, EntriesFieldsAndLocators)
{
    run_rows({
        { "valid as built", [](SecretAlias&) {}, "" },
        { "alias of 128 bytes", [](SecretAlias& a) { a.alias = std::string(128, 'a'); }, "" },
        { "alias of 129 bytes", [](SecretAlias& a) { a.alias = std::string(129, 'a'); }, invalid_alias_names },
        { "empty alias", [](SecretAlias& a) { a.alias.clear(); }, invalid_alias_names },
        { "alias with a slash", [](SecretAlias& a) { a.alias = "a/b"; }, invalid_alias_names },
        { "no fields", [](SecretAlias& a) { a.fields.clear(); }, invalid_field_or_usage_count },
        { "65 fields",
            [](SecretAlias& a) {
                for (int i = 0; i < 62; ++i)
                    a.fields.push_back("f" + std::to_string(i));
            },
            invalid_field_or_usage_count },
        { "64 fields",
            [](SecretAlias& a) {
                for (int i = 0; i < 61; ++i)
                    a.fields.push_back("f" + std::to_string(i));
            },
            "" },
        { "no usage at all", [](SecretAlias& a) { a.usages.clear(); }, "" },
        { "65 usages",
            [](SecretAlias& a) {
                auto const http = a.usages[0];
                a.usages.resize(1);
                for (int i = 0; i < 64; ++i)
                    a.usages.push_back(http);
            },
            invalid_field_or_usage_count },
        { "a field twice", [](SecretAlias& a) { a.fields.push_back("user"); }, invalid_fields },
        { "a field with a traversal piece", [](SecretAlias& a) { a.fields.push_back("a/../b"); }, invalid_fields },
        { "a field with a query mark", [](SecretAlias& a) { a.fields.push_back("a?"); }, invalid_fields },
        { "a field with spaces and slashes", [](SecretAlias& a) { a.fields.push_back("one time/code"); }, "" },
        { "1Password locator without op://", [](SecretAlias& a) { a.locator = "https://x"; },
            invalid_one_password_locator },
        { "1Password locator of 4 bytes", [](SecretAlias& a) { a.locator = "op:/"; }, invalid_one_password_locator },
        { "1Password locator of 5 bytes", [](SecretAlias& a) { a.locator = "op://"; }, "" },
        { "1Password locator of 1025 bytes", [](SecretAlias& a) { a.locator = "op://" + std::string(1020, 'x'); },
            invalid_one_password_locator },
        { "1Password locator with a line break", [](SecretAlias& a) { a.locator = "op://v/i\n"; },
            invalid_one_password_locator },
        { "native entry",
            [](SecretAlias& a) {
                a.provider = SecretProvider::Native;
                a.locator = "native://0123456789abcdef0123456789abcdef";
                a.account.reset();
            },
            "" },
        { "native entry with an account",
            [](SecretAlias& a) {
                a.provider = SecretProvider::Native;
                a.locator = "native://0123456789abcdef0123456789abcdef";
            },
            native_with_account },
        { "native locator in capitals",
            [](SecretAlias& a) {
                a.provider = SecretProvider::Native;
                a.locator = "native://0123456789ABCDEF0123456789abcdef";
                a.account.reset();
            },
            invalid_native_locator },
        { "native locator of 31 digits",
            [](SecretAlias& a) {
                a.provider = SecretProvider::Native;
                a.locator = "native://0123456789abcdef0123456789abcde";
                a.account.reset();
            },
            invalid_native_locator },
        { "1Password locator on a native entry",
            [](SecretAlias& a) {
                a.provider = SecretProvider::Native;
                a.account.reset();
            },
            invalid_native_locator },
    });
}

TEST(SecretCatalogValidation, HttpGrants)
{
    auto const bundle = std::string(certificate) + "\n" + std::string(certificate);
    run_rows({
        { "origin with a trailing slash", [](SecretAlias& a) { http_of(a).origin = "https://api.example.com/"; }, "" },
        { "origin with port 443", [](SecretAlias& a) { http_of(a).origin = "https://api.example.com:443"; }, "" },
        { "origin with another port", [](SecretAlias& a) { http_of(a).origin = "https://api.example.com:8443"; }, "" },
        { "origin with a path", [](SecretAlias& a) { http_of(a).origin = "https://api.example.com/v1"; },
            inexact_http_origin },
        { "origin with a query", [](SecretAlias& a) { http_of(a).origin = "https://api.example.com/?"; },
            inexact_http_origin },
        { "origin with a fragment", [](SecretAlias& a) { http_of(a).origin = "https://api.example.com#f"; },
            inexact_http_origin },
        { "plain http origin", [](SecretAlias& a) { http_of(a).origin = "http://api.example.com"; },
            destination_requires_https },
        { "origin that is no URL", [](SecretAlias& a) { http_of(a).origin = "api.example.com"; },
            invalid_secret_destination_url },
        { "no methods", [](SecretAlias& a) { http_of(a).methods.clear(); }, invalid_grant_methods },
        { "lower-case method", [](SecretAlias& a) { http_of(a).methods = { "get" }; }, invalid_grant_methods },
        { "seven methods",
            [](SecretAlias& a) {
                http_of(a).methods = { "GET", "PUT", "HEAD", "POST", "PATCH", "DELETE", "OPTIONS" };
            },
            "" },
        { "eight methods, one repeated",
            [](SecretAlias& a) {
                http_of(a).methods = { "GET", "PUT", "HEAD", "POST", "PATCH", "DELETE", "OPTIONS", "GET" };
            },
            invalid_grant_methods },
        { "a repeated method",
            [](SecretAlias& a) {
                http_of(a).methods = { "GET", "GET" };
            },
            "" },
        { "no paths", [](SecretAlias& a) { http_of(a).paths.clear(); }, invalid_grant_paths },
        { "32 paths", [](SecretAlias& a) { http_of(a).paths.assign(32, "/p"); }, "" },
        { "33 paths", [](SecretAlias& a) { http_of(a).paths.assign(33, "/p"); }, invalid_grant_paths },
        { "an encoded path", [](SecretAlias& a) { http_of(a).paths = { "/a%2Fb" }; }, invalid_grant_paths },
        { "a traversal path", [](SecretAlias& a) { http_of(a).paths = { "/a/../b" }; }, invalid_grant_paths },
        { "bearer on an unselected field", [](SecretAlias& a) { http_of(a).auth = BearerAuth { "other" }; },
            unselected_auth_fields },
        { "basic whose user field is not selected",
            [](SecretAlias& a) {
                http_of(a).auth = BasicAuth { "password", "login" };
            },
            unselected_auth_fields },
        { "basic on selected fields",
            [](SecretAlias& a) {
                http_of(a).auth = BasicAuth { "password", "user" };
            },
            "" },
        { "header named authorization",
            [](SecretAlias& a) {
                http_of(a).auth = HeaderAuth { "token", "Authorization" };
            },
            header_could_override },
        { "header named host",
            [](SecretAlias& a) {
                http_of(a).auth = HeaderAuth { "token", "host" };
            },
            header_could_override },
        { "custom credential header",
            [](SecretAlias& a) {
                http_of(a).auth = HeaderAuth { "token", "X-Api-Key" };
            },
            "" },
        { "custom credential header also allowed to the caller",
            [](SecretAlias& a) {
                http_of(a).auth = HeaderAuth { "token", "X-Api-Key" };
                http_of(a).allowed_headers = { "x-trace", "x-API-key" };
            },
            caller_auth_header },
        { "authorization allowed to the caller",
            [](SecretAlias& a) { http_of(a).allowed_headers = { "Authorization" }; }, header_could_override },
        { "16 allowed headers",
            [](SecretAlias& a) {
                http_of(a).allowed_headers.clear();
                for (int i = 0; i < 16; ++i)
                    http_of(a).allowed_headers.push_back("h" + std::to_string(i));
            },
            "" },
        { "17 allowed headers",
            [](SecretAlias& a) {
                http_of(a).allowed_headers.clear();
                for (int i = 0; i < 17; ++i)
                    http_of(a).allowed_headers.push_back("h" + std::to_string(i));
            },
            too_many_allowed_headers },
        { "an allowed header that is no token", [](SecretAlias& a) { http_of(a).allowed_headers = { "x y" }; },
            header_could_override },
        { "one certificate", [](SecretAlias& a) { http_of(a).ca_pem = std::string(certificate); }, "" },
        { "one certificate between blank lines",
            [](SecretAlias& a) { http_of(a).ca_pem = "\n\n  " + std::string(certificate) + "\r\n\n"; }, "" },
        { "two certificates", [&](SecretAlias& a) { http_of(a).ca_pem = bundle; }, invalid_ca_pem },
        { "a private key",
            [](SecretAlias& a) { http_of(a).ca_pem = "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----"; },
            invalid_ca_pem },
        { "a key inside a certificate's frame",
            [](SecretAlias& a) {
                http_of(a).ca_pem = "-----BEGIN CERTIFICATE-----\n-----END PRIVATE KEY-----\n-----BEGIN RSA "
                                    "PRIVATE KEY-----\n-----END CERTIFICATE-----";
            },
            invalid_ca_pem },
        { "an empty certificate text", [](SecretAlias& a) { http_of(a).ca_pem = ""; }, invalid_ca_pem },
        { "a certificate over 32768 bytes",
            [](SecretAlias& a) {
                http_of(a).ca_pem
                    = "-----BEGIN CERTIFICATE-----\n" + std::string(32768, 'A') + "\n-----END CERTIFICATE-----";
            },
            invalid_ca_pem },
    });
}

TEST(SecretCatalogValidation, BrowserGrants)
{
    run_rows({
        { "server that is no alias name", [](SecretAlias& a) { browser_of(a).server = "my server"; },
            invalid_browser_policy },
        { "empty server", [](SecretAlias& a) { browser_of(a).server.clear(); }, invalid_browser_policy },
        { "field that is not selected", [](SecretAlias& a) { browser_of(a).field = "pin"; }, invalid_browser_policy },
        { "no bindings", [](SecretAlias& a) { browser_of(a).bindings.clear(); }, invalid_browser_policy },
        { "five bindings",
            [](SecretAlias& a) {
                a.fields = { "token", "user", "password", "a", "b", "c" };
                browser_of(a).bindings
                    = { { "user", "#u" }, { "password", "#p" }, { "a", "#a" }, { "b", "#b" }, { "c", "#c" } };
            },
            invalid_browser_policy },
        { "four bindings",
            [](SecretAlias& a) {
                a.fields = { "token", "user", "password", "a", "b" };
                browser_of(a).bindings = { { "user", "#u" }, { "password", "#p" }, { "a", "#a" }, { "b", "#b" } };
            },
            "" },
        { "seventeen actions",
            [](SecretAlias& a) {
                browser_of(a).actions.clear();
                for (int i = 0; i < 17; ++i)
                    browser_of(a).actions.push_back({ "a" + std::to_string(i), "#x" });
            },
            invalid_browser_policy },
        { "blank form selector", [](SecretAlias& a) { browser_of(a).form_selector = " \t "; }, invalid_browser_policy },
        { "form selector of 513 bytes", [](SecretAlias& a) { browser_of(a).form_selector = std::string(513, 'f'); },
            invalid_browser_policy },
        { "form selector of 512 bytes", [](SecretAlias& a) { browser_of(a).form_selector = std::string(512, 'f'); },
            "" },
        { "origin with a path", [](SecretAlias& a) { browser_of(a).origin = "https://login.example.com/x"; },
            inexact_http_origin },
        { "page that is no URL", [](SecretAlias& a) { browser_of(a).page_url = "login"; },
            invalid_secret_destination_url },
        { "page over plain http", [](SecretAlias& a) { browser_of(a).page_url = "http://login.example.com/login"; },
            destination_requires_https },
        { "page with an encoded path",
            [](SecretAlias& a) { browser_of(a).page_url = "https://login.example.com/%6cogin"; }, invalid_grant_paths },
        { "certificate bundle on a browser grant",
            [](SecretAlias& a) { browser_of(a).ca_pem = std::string(certificate) + std::string(certificate); },
            invalid_ca_pem },
        { "page with an upper-case host",
            [](SecretAlias& a) { browser_of(a).page_url = "https://Login.example.com/login"; }, inexact_browser_page },
        { "page on another host", [](SecretAlias& a) { browser_of(a).page_url = "https://evil.example.com/login"; },
            inexact_browser_page },
        { "page with a query", [](SecretAlias& a) { browser_of(a).page_url = "https://login.example.com/login?"; },
            inexact_browser_page },
        { "page with a fragment", [](SecretAlias& a) { browser_of(a).page_url = "https://login.example.com/login#"; },
            inexact_browser_page },
        { "page without its path's slash", [](SecretAlias& a) { browser_of(a).page_url = "https://login.example.com"; },
            inexact_browser_page },
        { "submit on another port",
            [](SecretAlias& a) { browser_of(a).submit_url = "https://login.example.com:8443/session"; },
            inexact_browser_page },
        { "submit with a query",
            [](SecretAlias& a) { browser_of(a).submit_url = "https://login.example.com/session?a=1"; },
            inexact_browser_page },
        { "submit with an explicit port 443",
            [](SecretAlias& a) { browser_of(a).submit_url = "https://login.example.com:443/session"; },
            inexact_browser_page },
        { "submit that is no URL", [](SecretAlias& a) { browser_of(a).submit_url = "https://"; },
            invalid_secret_destination_url },
        { "submit with a dot segment",
            [](SecretAlias& a) { browser_of(a).submit_url = "https://login.example.com/a/../session"; },
            inexact_browser_page },
        { "origin with port 443 and pages without",
            [](SecretAlias& a) { browser_of(a).origin = "https://login.example.com:443/"; }, "" },
        { "two bindings with one selector",
            [](SecretAlias& a) {
                browser_of(a).bindings = { { "user", "#x" }, { "password", "#x" } };
            },
            invalid_browser_bindings },
        { "two bindings of one field",
            [](SecretAlias& a) {
                browser_of(a).bindings = { { "password", "#a" }, { "password", "#b" } };
            },
            invalid_browser_bindings },
        { "a binding of an unselected field",
            [](SecretAlias& a) {
                browser_of(a).bindings = { { "password", "#a" }, { "pin", "#b" } };
            },
            invalid_browser_bindings },
        { "a binding with a blank selector",
            [](SecretAlias& a) {
                browser_of(a).bindings = { { "password", "" } };
            },
            invalid_browser_bindings },
        { "reference field bound by no binding",
            [](SecretAlias& a) {
                browser_of(a).bindings = { { "user", "#user" } };
            },
            unbound_reference_field },
        { "two actions of one name",
            [](SecretAlias& a) {
                browser_of(a).actions = { { "go", "#a" }, { "go", "#b" } };
            },
            invalid_browser_actions },
        { "an action named with a space",
            [](SecretAlias& a) {
                browser_of(a).actions = { { "go on", "#a" } };
            },
            invalid_browser_actions },
        { "an action with a control character in its selector",
            [](SecretAlias& a) {
                browser_of(a).actions = { { "go", "#a\x01" } };
            },
            invalid_browser_actions },
        { "two browser grants of one field",
            [](SecretAlias& a) {
                auto second = browser_of(a);
                second.server = "other";
                second.origin = "https://other.example.com";
                second.page_url = "https://other.example.com/";
                second.submit_url = "https://other.example.com/";
                a.usages.push_back(second);
            },
            one_browser_policy_per_field },
        { "browser grants of two fields",
            [](SecretAlias& a) {
                auto second = browser_of(a);
                second.field = "user";
                a.usages.push_back(second);
            },
            "" },
    });
}

// The texts reach the web interface as they are; the rows above name them by constant, so each
// constant is pinned to its text here.
TEST(SecretCatalogValidation, TextsAreTheOnesTheWebInterfaceShows)
{
    std::vector<std::pair<std::string_view, std::string_view>> const texts {
        { too_many_aliases, "secret catalog exceeds 256 aliases" },
        { invalid_alias_names, "secret aliases must have unique, valid names" },
        { invalid_field_or_usage_count, "secret alias needs 1-64 fields and at most 64 usage rules" },
        { invalid_fields, "secret fields must be valid and unique" },
        { invalid_one_password_locator, "invalid 1Password item locator" },
        { invalid_native_locator, "invalid native secret locator" },
        { native_with_account, "native secrets do not accept an external account" },
        { inexact_http_origin, "HTTP grants require an exact HTTPS origin" },
        { invalid_grant_methods, "HTTP grants require explicit supported methods" },
        { invalid_grant_paths, "HTTP grants require explicit paths without encoding or traversal" },
        { unselected_auth_fields, "HTTP authentication must use selected secret fields" },
        { too_many_allowed_headers, "too many permitted HTTP request headers" },
        { caller_auth_header, "authentication headers cannot be supplied by the caller" },
        { invalid_ca_pem, "supply one public CA certificate, not a private key or a bundle" },
        { invalid_browser_policy, "invalid protected browser policy" },
        { inexact_browser_page, "browser pages require exact HTTPS URLs on the granted origin" },
        { invalid_browser_bindings, "browser bindings require distinct selected fields and selectors" },
        { unbound_reference_field, "browser reference field must be bound to the form" },
        { invalid_browser_actions, "browser actions require unique names and local selectors" },
    };
    for (auto const& [constant, text] : texts)
        EXPECT_EQ(constant, text);
}

}
}
