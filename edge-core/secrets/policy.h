// The usage policy of local secrets: whether a use that the cloud asks for is granted by the
// catalog entry it names, decided before any secret value is read.
//
// An authenticated HTTPS request (`HttpRequest`) must match one HTTP grant of its alias in every
// respect; a protected-browser use must match exactly one browser grant for its field. Both
// checks give a copy of what allowed the use, so that the caller goes on with exactly what was
// judged (the parsed URL is the one to fetch; never parse the text again).
//
// authorize_http_request runs its steps in this order, and the first failing step decides the text:
//   "malformed secret reference"                          the reference
//   "authenticated HTTP request exceeds its input limits" url over 8192 bytes, a control character
//                                                         or backslash in it, body over 65536 bytes,
//                                                         more than 16 headers
//   "invalid secret destination URL"                      url does not parse
//   "secret destinations require HTTPS without userinfo"  not https, no host, a user or password
//   "unsupported authenticated HTTP path or method"       a fragment, a path that is not plain or
//                                                         that the parser rewrote, another method
//   "secret alias is not available"                       the alias is not in the catalog
//   "HTTP header could override authentication or routing"  a caller header name that is blocked
//   "HTTP request header is not permitted"                a repeated name (ignoring case), a value
//                                                         over 4096 bytes or with control bytes
//   "HTTP secret use is not allowed by local policy"      no HTTP grant matches
// authorize_browser_reference: "malformed secret reference", "secret alias is not available",
// "browser secret use is not allowed by local policy", "configure exactly one browser policy per
// reference field".
//
// Pure functions on any thread, except authorize_browser_reference, which locks the active
// catalog for its look-up only.
#pragma once

#include "common/json/json_fwd.h"
#include "common/url/url.h"
#include "edge-core/secrets/active_catalog.h"
#include "edge-core/secrets/secret_alias.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::edge::secrets {

inline constexpr std::string_view invalid_authenticated_http_request = "invalid authenticated HTTP request";
inline constexpr std::string_view request_exceeds_input_limits = "authenticated HTTP request exceeds its input limits";
inline constexpr std::string_view invalid_secret_destination_url = "invalid secret destination URL";
inline constexpr std::string_view destination_requires_https = "secret destinations require HTTPS without userinfo";
inline constexpr std::string_view unsupported_path_or_method = "unsupported authenticated HTTP path or method";
inline constexpr std::string_view secret_alias_not_available = "secret alias is not available";
inline constexpr std::string_view header_could_override = "HTTP header could override authentication or routing";
inline constexpr std::string_view header_not_permitted = "HTTP request header is not permitted";
inline constexpr std::string_view http_use_not_allowed = "HTTP secret use is not allowed by local policy";
inline constexpr std::string_view browser_use_not_allowed = "browser secret use is not allowed by local policy";
inline constexpr std::string_view one_browser_policy_per_field
    = "configure exactly one browser policy per reference field";

struct SecretPolicyLimits {
    std::size_t max_url_bytes = 8192;
    std::size_t max_body_bytes = 65536;
    std::size_t max_headers = 16;
    std::size_t max_header_name_bytes = 128;
    std::size_t max_header_value_bytes = 4096;
    std::size_t max_path_bytes = 1024;
};

// The arguments of one authenticated request.
struct HttpRequest {
    std::string reference;
    std::string url;
    std::string method = "GET";
    // Ordered by the bytes of the names as the caller wrote them.
    std::map<std::string, std::string> headers;
    std::optional<std::string> body;
};

// The tool's arguments: an object of "reference", "url" (both required), "method", "headers" (an
// object of strings), "body" (a string or null), no other key; or an array of the same values in
// that order. Anything else: "invalid authenticated HTTP request".
std::expected<HttpRequest, std::string> read_http_request(common::json::Value const& arguments);

struct AuthorizedHttpUse {
    HttpGrant grant;
    SecretAlias alias;
    common::url::Url url;
};

struct AuthorizedBrowserUse {
    SecretAlias alias;
    BrowserGrant grant;
};

std::expected<AuthorizedHttpUse, std::string> authorize_http_request(
    HttpRequest const& request, std::span<SecretAlias const> aliases, SecretPolicyLimits const& limits = {});

boost::asio::awaitable<std::expected<AuthorizedBrowserUse, std::string>> authorize_browser_reference(
    ActiveCatalog& catalog, std::string reference);
// The look-up of authorize_browser_reference on a list in hand.
std::expected<AuthorizedBrowserUse, std::string> find_browser_use(
    std::string_view reference, std::span<SecretAlias const> aliases);

// ---- the rules, also used by the catalog's validation

// A WHATWG parse of `text` that must give an https URL with a host and no user name or password.
std::expected<common::url::Url, std::string> parse_secret_destination_url(std::string_view text);

// 1 to 1024 bytes, starts with "/", no "//", only ASCII letters, digits and "/-_.~", no "." or
// ".." piece: a path that no encoding or normalisation can change.
bool is_plain_http_path(std::string_view path, SecretPolicyLimits const& limits = {});

// The path as written in `url`: from the first "/" after the "://" up to "?", "#" or the end; "/"
// when the authority is followed by anything else or by nothing.
std::string_view raw_url_path(std::string_view url);

// Exactly GET, PUT, HEAD, POST, PATCH, DELETE or OPTIONS.
bool is_supported_http_method(std::string_view method);

// "HTTP header could override authentication or routing" unless `name` is a token of 1 to 128
// bytes that names no header of routing, framing or authentication.
std::expected<void, std::string> check_request_header_name(
    std::string_view name, SecretPolicyLimits const& limits = {});

// The first HTTP grant in `usages` that allows this request for `field`; nullptr when none does.
HttpGrant const* find_http_grant(std::span<SecretUsage const> usages, std::string_view field,
    HttpRequest const& request, common::url::Url const& url);

// The browser grant in `usage` when it is one for `field`.
BrowserGrant const* browser_usage_for_field(SecretUsage const& usage, std::string_view field);

// The header that carries the credential: "authorization" for bearer and basic, else the auth's name.
std::string_view credential_header_name(HttpAuth const& auth);

// The fields whose values an authentication needs, in the order they are read: for basic with a
// separate user field the user field, then the field; otherwise the field alone.
std::vector<std::string> auth_fields_to_read(HttpAuth const& auth);

// The HTTP grant of a browser grant's HEAD preflight: its origin, method HEAD, the path of its
// page_url, bearer on its field, no caller headers, its ca_pem and allow_private. Fails with the
// texts of parse_secret_destination_url when page_url is no destination URL.
std::expected<HttpGrant, std::string> browser_preflight_grant(BrowserGrant const& grant);

}
