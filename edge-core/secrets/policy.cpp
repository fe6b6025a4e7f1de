/*
 * Decides whether a requested use of a secret is covered by the grants of the alias it names. For
 * HTTP, the raw arguments become an HttpRequest, and authorize_http_request then works from the
 * reference and the raw text to the parsed URL, the alias, the headers and finally the grants. The
 * grant search itself compares only for equality and leaves the refusal of odd paths and header
 * names to those earlier steps. Browser uses share the reference parsing and alias look-up, but
 * need a single matching grant instead of the first one.
 */
#include "edge-core/secrets/policy.h"

#include "common/json/json_value.h"
#include "common/text/ascii.h"
#include "edge-core/secrets/secret_reference.h"

#include <algorithm>
#include <array>

namespace zarn::edge::secrets {

namespace {

using common::json::Value;

std::unexpected<std::string> failure(std::string_view text)
{
    return std::unexpected(std::string(text));
}

// Header names a caller may always send: they shape the request's content, never its route or
// its credential.
constexpr std::array<std::string_view, 5> always_acceptable_headers { "accept", "if-match", "content-type",
    "if-none-match", "idempotency-key" };

// Entries must be lower case, because they are searched with the lowered name. In
// authorize_http_request this list applies before the grants are looked at, so a grant that allows
// one of these names doesn't let it through.
constexpr std::array<std::string_view, 13> blocked_header_names { "te", "via", "host", "cookie", "expect", "trailer",
    "upgrade", "forwarded", "connection", "set-cookie", "authorization", "content-length", "transfer-encoding" };

// Matched against the start of the lowered name, so "X-Forwarded-For" is refused by
// "x-forwarded-". Plain "Forwarded" lacks the prefix and needs its own entry in the list above.
constexpr std::array<std::string_view, 4> blocked_header_prefixes { "proxy-", "x-forwarded-", "x-original-",
    "x-rewrite-" };

constexpr std::array<std::string_view, 7> supported_methods { "GET", "PUT", "HEAD", "POST", "PATCH", "DELETE",
    "OPTIONS" };

bool is_token_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
        || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// `%` isn't in the set, so a percent-encoded path such as "/a%2Fb" is refused outright instead of
// being decoded.
bool is_plain_path_byte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
        || std::string_view("/-_.~").find(c) != std::string_view::npos;
}

bool is_permitted_header_value(std::string_view value)
{
    return std::ranges::none_of(value, [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // count as below 0x20. With it they pass, as does a tab, while CR, LF and NUL are refused,
        // so a value can't end its header line early.
        auto const byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

bool same_origin(common::url::Url const& a, common::url::Url const& b)
{
    return a.scheme == b.scheme && a.host == b.host && a.port.value_or(443) == b.port.value_or(443);
}

bool is_header_acceptable(HttpGrant const& grant, std::string_view name)
{
    // Tested before the lists, so the credential's own header is refused even when
    // `allowed_headers` names it: with header auth on "X-Api-Key", a caller's "x-api-key" gives
    // false.
    if (common::text::equals_ignoring_ascii_case(name, credential_header_name(grant.auth)))
        return false;
    auto const matches
        = [&](std::string_view listed) { return common::text::equals_ignoring_ascii_case(name, listed); };
    return std::ranges::any_of(always_acceptable_headers, matches)
        || std::ranges::any_of(grant.allowed_headers, matches);
}

std::expected<void, std::string> check_request_headers(HttpRequest const& request, SecretPolicyLimits const& limits)
{
    std::vector<std::string> lowered_names;
    lowered_names.reserve(request.headers.size());
    for (auto const& [name, value] : request.headers) {
        if (auto checked = check_request_header_name(name, limits); !checked)
            return checked;
        // The map tells names apart by case, so "Accept" and "accept" can both be in it. Comparing
        // lowered names catches the second one.
        auto lowered = common::text::ascii_lower(name);
        if (std::ranges::find(lowered_names, lowered) != lowered_names.end())
            return failure(header_not_permitted);
        if (value.size() > limits.max_header_value_bytes || !is_permitted_header_value(value))
            return failure(header_not_permitted);
        lowered_names.push_back(std::move(lowered));
    }
    return {};
}

// ---- arguments

std::optional<std::string> string_of(Value const& value)
{
    if (auto const* text = value.get_ptr<std::string const*>())
        return *text;
    return std::nullopt;
}

bool read_headers(Value const& value, HttpRequest& request)
{
    if (!value.is_object())
        return false;
    // One value that isn't a string refuses the whole argument. Headers stored before it don't
    // matter, as read_http_request then returns an error and drops the request.
    for (auto const& [name, header_value] : value.items()) {
        auto text = string_of(header_value);
        if (!text)
            return false;
        request.headers.insert_or_assign(name, std::move(*text));
    }
    return true;
}

// One argument by its place in the tool's list of keys.
bool read_argument(std::size_t index, Value const& value, HttpRequest& request)
{
    // Case numbers are positions in `keys` of read_http_request, so the two must change together.
    switch (index) {
    case 0:
    case 1:
    case 2: {
        auto text = string_of(value);
        // A null is refused here, for the method too; its default "GET" stays only when the
        // argument is left out.
        if (!text)
            return false;
        (index == 0 ? request.reference : index == 1 ? request.url : request.method) = std::move(*text);
        return true;
    }
    case 3:
        return read_headers(value, request);
    default:
        // Index 4 is the only one that gets here, as both kinds of arguments keep the index below
        // five. A null leaves `body` unset, whereas an empty string sets it to an empty body.
        if (value.is_null())
            return true;
        request.body = string_of(value);
        return request.body.has_value();
    }
}

}

std::expected<HttpRequest, std::string> read_http_request(Value const& arguments)
{
    static constexpr std::array<std::string_view, 5> keys { "reference", "url", "method", "headers", "body" };
    HttpRequest request;
    std::array<bool, keys.size()> seen {};
    if (arguments.is_object()) {
        for (auto const& [name, value] : arguments.items()) {
            auto const key = std::ranges::find(keys, name);
            if (key == keys.end())
                return failure(invalid_authenticated_http_request);
            auto const index = static_cast<std::size_t>(key - keys.begin());
            if (!read_argument(index, value, request))
                return failure(invalid_authenticated_http_request);
            seen[index] = true;
        }
    } else if (arguments.is_array()) {
        // Must precede the loop: a sixth element would be read as a body and then written past the
        // end of `seen`.
        if (arguments.size() > keys.size())
            return failure(invalid_authenticated_http_request);
        for (std::size_t index = 0; index < arguments.size(); ++index) {
            if (!read_argument(index, arguments[index], request))
                return failure(invalid_authenticated_http_request);
            seen[index] = true;
        }
    } else {
        return failure(invalid_authenticated_http_request);
    }
    // A one-element array sets only `seen[0]` and fails here, while two elements are enough and
    // leave the method at "GET".
    if (!seen[0] || !seen[1])
        return failure(invalid_authenticated_http_request);
    return request;
}

std::expected<common::url::Url, std::string> parse_secret_destination_url(std::string_view text)
{
    auto url = common::url::parse_url(text);
    if (!url)
        return failure(invalid_secret_destination_url);
    // The test that a host is present must come before `host->empty()`, which may not be called on
    // an empty optional.
    if (url->scheme != "https" || !url->host || url->host->empty() || !url->username.empty() || !url->password.empty())
        return failure(destination_requires_https);
    return std::move(*url);
}

bool is_plain_http_path(std::string_view path, SecretPolicyLimits const& limits)
{
    if (path.empty() || path.size() > limits.max_path_bytes || !path.starts_with('/'))
        return false;
    if (path.find("//") != std::string_view::npos || !std::ranges::all_of(path, is_plain_path_byte))
        return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        // Taking the smaller value turns "not found" into the end of the path; npos + 1 would wrap
        // to 0 and start the loop over. For "/a/.." the pieces are "", "a" and "..", and the last
        // one refuses the path. A trailing slash just gives an empty last piece, which is allowed.
        std::size_t const end = std::min(path.find('/', start), path.size());
        std::string_view const piece = path.substr(start, end - start);
        if (piece == "." || piece == "..")
            return false;
        start = end + 1;
    }
    return true;
}

std::string_view raw_url_path(std::string_view url)
{
    std::size_t const scheme_end = url.find("://");
    std::size_t const authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    std::size_t const start = url.find_first_of("/?#", authority);
    if (start == std::string_view::npos || url[start] != '/')
        return "/";
    std::size_t const end = url.find_first_of("?#", start);
    return url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

bool is_supported_http_method(std::string_view method)
{
    return std::ranges::find(supported_methods, method) != supported_methods.end();
}

std::expected<void, std::string> check_request_header_name(std::string_view name, SecretPolicyLimits const& limits)
{
    if (name.empty() || name.size() > limits.max_header_name_bytes || !std::ranges::all_of(name, is_token_char))
        return failure(header_could_override);
    auto const lowered = common::text::ascii_lower(name);
    if (std::ranges::find(blocked_header_names, lowered) != blocked_header_names.end())
        return failure(header_could_override);
    if (std::ranges::any_of(
            blocked_header_prefixes, [&](std::string_view prefix) { return lowered.starts_with(prefix); }))
        return failure(header_could_override);
    // Searched anywhere in the name, so "X-HTTP-Method-Override" is caught. Such a header asks the
    // server to act on another method than the one the grant was matched against.
    if (lowered.find("method-override") != std::string::npos)
        return failure(header_could_override);
    return {};
}

std::string_view credential_header_name(HttpAuth const& auth)
{
    // This view is taken from `auth` itself, so it must not be used after `auth` is gone.
    if (auto const* header = std::get_if<HeaderAuth>(&auth))
        return header->name;
    return "authorization";
}

HttpGrant const* find_http_grant(std::span<SecretUsage const> usages, std::string_view field,
    HttpRequest const& request, common::url::Url const& url)
{
    // All conditions must hold within one grant; a method from one and a path from another don't
    // add up. Paths match whole, so a grant for "/v1" doesn't cover "/v1/x". The result points
    // into `usages` and lives no longer than that list.
    for (auto const& usage : usages) {
        auto const* grant = std::get_if<HttpGrant>(&usage);
        if (grant == nullptr || auth_field(grant->auth) != field)
            continue;
        if (std::ranges::find(grant->methods, request.method) == grant->methods.end())
            continue;
        if (std::ranges::find(grant->paths, url.path) == grant->paths.end())
            continue;
        // A grant whose origin doesn't parse is passed over like one that doesn't match, so a
        // later grant can still allow the request.
        auto origin = parse_secret_destination_url(grant->origin);
        if (!origin || !same_origin(*origin, url))
            continue;
        if (!std::ranges::all_of(
                request.headers, [&](auto const& header) { return is_header_acceptable(*grant, header.first); }))
            continue;
        return grant;
    }
    return nullptr;
}

std::expected<AuthorizedHttpUse, std::string> authorize_http_request(
    HttpRequest const& request, std::span<SecretAlias const> aliases, SecretPolicyLimits const& limits)
{
    auto reference = parse_secret_reference(request.reference);
    if (!reference)
        return std::unexpected(std::move(reference).error());

    // These tests need the text as written, before parsing: a WHATWG parser drops tabs and
    // newlines and turns backslashes into slashes in https URLs, so the parsed URL would no longer
    // show them.
    if (request.url.size() > limits.max_url_bytes || has_control_character(request.url)
        || request.url.find('\\') != std::string::npos || (request.body && request.body->size() > limits.max_body_bytes)
        || request.headers.size() > limits.max_headers)
        return failure(request_exceeds_input_limits);

    auto url = parse_secret_destination_url(request.url);
    if (!url)
        return std::unexpected(std::move(url).error());

    // A path the parser rewrote (dot segments, backslashes, re-encoding) differs from the one written.
    if (url->fragment || !is_plain_http_path(url->path, limits) || raw_url_path(request.url) != url->path
        || !is_supported_http_method(request.method))
        return failure(unsupported_path_or_method);

    auto const alias
        = std::ranges::find_if(aliases, [&](SecretAlias const& entry) { return entry.alias == reference->alias; });
    if (alias == aliases.end())
        return failure(secret_alias_not_available);

    // Has to come before the grant search, which knows only the allowed names and checks neither
    // header values nor repeated names.
    if (auto checked = check_request_headers(request, limits); !checked)
        return std::unexpected(std::move(checked).error());

    auto const* grant = find_http_grant(alias->usages, reference->field, request, *url);
    if (grant == nullptr)
        return failure(http_use_not_allowed);
    // `grant` points into the alias's usages, so it is copied here and the result stays valid when
    // the caller lets go of `aliases`.
    return AuthorizedHttpUse { *grant, clone_secret_alias(*alias), std::move(*url) };
}

BrowserGrant const* browser_usage_for_field(SecretUsage const& usage, std::string_view field)
{
    auto const* grant = std::get_if<BrowserGrant>(&usage);
    return grant != nullptr && grant->field == field ? grant : nullptr;
}

std::expected<AuthorizedBrowserUse, std::string> find_browser_use(
    std::string_view reference_text, std::span<SecretAlias const> aliases)
{
    auto reference = parse_secret_reference(reference_text);
    if (!reference)
        return std::unexpected(std::move(reference).error());
    auto const alias
        = std::ranges::find_if(aliases, [&](SecretAlias const& entry) { return entry.alias == reference->alias; });
    if (alias == aliases.end())
        return failure(secret_alias_not_available);
    BrowserGrant const* found = nullptr;
    for (auto const& usage : alias->usages) {
        auto const* grant = browser_usage_for_field(usage, reference->field);
        if (grant == nullptr)
            continue;
        // A second grant for the same field refuses the use, even if both are identical, so the
        // order of the usages can't decide which applies. This is why the loop goes on after its
        // first match.
        if (found != nullptr)
            return failure(one_browser_policy_per_field);
        found = grant;
    }
    if (found == nullptr)
        return failure(browser_use_not_allowed);
    return AuthorizedBrowserUse { clone_secret_alias(*alias), *found };
}

// `reference` is taken by value because the coroutine can suspend at the lock, and a view of the
// caller's text might not outlive that. `catalog` is held by reference and must outlive the
// coroutine.
boost::asio::awaitable<std::expected<AuthorizedBrowserUse, std::string>> authorize_browser_reference(
    ActiveCatalog& catalog, std::string reference)
{
    // A malformed reference is refused without waiting for the catalog.
    if (auto parsed = parse_secret_reference(reference); !parsed)
        co_return std::unexpected(std::move(parsed).error());
    // `access` must stay alive during the look-up, since find_browser_use reads the alias list
    // through it. What it returns is a copy, so nothing refers to the list after the lock is
    // released.
    auto access = co_await catalog.lock();
    co_return find_browser_use(reference, access.aliases());
}

std::vector<std::string> auth_fields_to_read(HttpAuth const& auth)
{
    // With user field "user" and field "password" the result is { "user", "password" }. When both
    // name the same field, it is listed once and so read once.
    if (auto const* basic = std::get_if<BasicAuth>(&auth); basic != nullptr && basic->username_field != basic->field)
        return { basic->username_field, basic->field };
    return { auth_field(auth) };
}

std::expected<HttpGrant, std::string> browser_preflight_grant(BrowserGrant const& grant)
{
    auto page = parse_secret_destination_url(grant.page_url);
    if (!page)
        return std::unexpected(std::move(page).error());
    HttpGrant preflight;
    preflight.origin = grant.origin;
    preflight.methods = { "HEAD" };
    // Uses the parsed path, because find_http_grant compares grant paths with the path of a parsed
    // URL. `allowed_headers` isn't filled in, so the grant adds no caller headers of its own.
    preflight.paths = { page->path };
    preflight.auth = BearerAuth { grant.field };
    preflight.allow_private = grant.allow_private;
    preflight.ca_pem = grant.ca_pem;
    return preflight;
}

}
