/*
 * Decides whether secret aliases, their grants and the protected browser settings may be used.
 * validate_secret_aliases hands each entry to check_alias, which settles the fields first because
 * the grant checks then take them as the selected fields. A browser grant is first turned into an
 * HTTP grant and put through validate_http_grant, and only then are its pages, bindings and
 * actions examined. Counts are tested before the loops that compare entries pairwise, which keeps
 * those loops short. Error texts from inner checks travel up unchanged, so the order of the checks
 * decides which text the caller sees.
 */
#include "edge-core/secrets/catalog_validation.h"

#include "common/text/ascii.h"
#include "common/text/base64.h"
#include "common/text/utf8.h"
#include "edge-core/secrets/native_backend.h"
#include "edge-core/secrets/policy.h"
#include "edge-core/secrets/secret_reference.h"

#include <algorithm>

namespace zarn::edge::secrets {

namespace {

constexpr std::size_t max_module_path_bytes = 4096;
constexpr std::size_t max_certificate_pins = 8;
constexpr std::size_t pin_digest_bytes = 32;

}

// An empty module path is refused because it lacks the leading slash, while an empty pin list
// passes. Limits are inclusive: a path of 4096 bytes passes and one of 4097 does not.
std::expected<void, std::string> validate_protected_browser_config(mcp::ProtectedBrowserConfig const& config)
{
    auto const refused = [] { return std::unexpected(std::string(invalid_protected_browser_configuration)); };
    // On this system an absolute path begins with "/"; the driver loads the module by that path.
    if (config.playwright_module.size() > max_module_path_bytes || !config.playwright_module.starts_with('/'))
        return refused();
    if (config.certificate_spki.size() > max_certificate_pins)
        return refused();
    for (auto const& pin : config.certificate_spki) {
        // The length is measured after decoding: 32 bytes correspond to 44 Base64 characters, the
        // last of them padding.
        auto digest = common::text::base64_decode(pin);
        if (!digest || digest->size() != pin_digest_bytes)
            return refused();
    }
    return {};
}

namespace {

using Check = std::expected<void, std::string>;

std::unexpected<std::string> failure(std::string_view text)
{
    return std::unexpected(std::string(text));
}

bool contains(std::span<std::string const> list, std::string_view value)
{
    return std::ranges::find(list, value) != list.end();
}

// Counts occurrences that do not overlap. The piece must not be empty, because the search moves on
// by its length and would otherwise never advance.
std::size_t count_of(std::string_view text, std::string_view piece)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size()))
        ++count;
    return count;
}

// White space around the text is trimmed first, so a trailing newline does no harm and the size
// limits apply to what remains. Counting the markers refuses what the start and end tests let
// through: two certificates in a row begin and end correctly but give a count of 2, as does a
// certificate with a key block between its markers and a second one.
Check check_ca_pem(std::string_view ca_pem, CatalogValidationLimits const& limits)
{
    std::string_view const pem = common::text::trim_unicode_white_space(ca_pem);
    bool const is_one_certificate = pem.size() >= limits.min_ca_pem_bytes && pem.size() <= limits.max_ca_pem_bytes
        && pem.starts_with("-----BEGIN CERTIFICATE-----") && pem.ends_with("-----END CERTIFICATE-----")
        && count_of(pem, "-----BEGIN") == 1 && count_of(pem, "-----END") == 1;
    if (!is_one_certificate)
        return failure(invalid_ca_pem);
    return {};
}

Check check_one_password_locator(SecretAlias const& alias, CatalogValidationLimits const& limits)
{
    std::string_view const locator = alias.locator;
    if (locator.size() < limits.min_one_password_locator_bytes || locator.size() > limits.max_one_password_locator_bytes
        || !locator.starts_with("op://") || has_control_character(locator))
        return failure(invalid_one_password_locator);
    return {};
}

// The parsed locator is used only as a yes or no; its parts are not kept.
Check check_native_alias_locator(SecretAlias const& alias)
{
    if (!parse_native_locator(alias.locator))
        return failure(invalid_native_locator);
    if (alias.account)
        return failure(native_with_account);
    return {};
}

Check check_browser_page(std::string_view text, common::url::Url const& origin, CatalogValidationLimits const& limits)
{
    auto page = parse_secret_destination_url(text);
    if (!page)
        return std::unexpected(std::move(page).error());
    if (text.size() > limits.max_page_url_bytes || text.find('\\') != std::string_view::npos
        || has_control_character(text) || page->href() != text || page->origin() != origin.origin() || page->fragment
        || page->query || !is_plain_http_path(page->path))
        return failure(inexact_browser_page);
    return {};
}

Check check_bindings(
    BrowserGrant const& grant, std::span<std::string const> selected_fields, CatalogValidationLimits const& limits)
{
    // Each binding is compared with those before it, which covers every pair once. Sharing either
    // half is a repeat: "user" and "password" both bound to "#login" fail at the second binding.
    for (std::size_t i = 0; i < grant.bindings.size(); ++i) {
        auto const& binding = grant.bindings[i];
        auto const earlier = std::span(grant.bindings).first(i);
        bool const is_repeated = std::ranges::any_of(earlier, [&](BrowserBinding const& other) {
            return other.field == binding.field || other.selector == binding.selector;
        });
        if (!contains(selected_fields, binding.field) || !is_valid_browser_selector(binding.selector, limits)
            || is_repeated)
            return failure(invalid_browser_bindings);
    }
    // The field that the grant refers to must itself be filled in by the form, so bindings that
    // are valid one by one are still refused when none of them covers it.
    if (std::ranges::none_of(
            grant.bindings, [&](BrowserBinding const& binding) { return binding.field == grant.field; }))
        return failure(unbound_reference_field);
    return {};
}

// An empty action list passes. Only names have to be unique; two actions may use the same
// selector.
Check check_actions(BrowserGrant const& grant, CatalogValidationLimits const& limits)
{
    for (std::size_t i = 0; i < grant.actions.size(); ++i) {
        auto const& action = grant.actions[i];
        auto const earlier = std::span(grant.actions).first(i);
        bool const is_repeated
            = std::ranges::any_of(earlier, [&](BrowserAction const& other) { return other.name == action.name; });
        if (!is_valid_alias_name(action.name) || is_repeated || !is_valid_browser_selector(action.selector, limits))
            return failure(invalid_browser_actions);
    }
    return {};
}

Check check_alias(SecretAlias const& alias, CatalogValidationLimits const& limits)
{
    // At least one field is required, but an alias without usages passes: it is stored and grants
    // nothing.
    if (alias.fields.empty() || alias.fields.size() > limits.max_fields || alias.usages.size() > limits.max_usages)
        return failure(invalid_field_or_usage_count);
    for (std::size_t i = 0; i < alias.fields.size(); ++i) {
        if (!is_valid_secret_field_name(alias.fields[i]) || contains(std::span(alias.fields).first(i), alias.fields[i]))
            return failure(invalid_fields);
    }
    // Every provider other than Native falls to the 1Password rules, so a new provider value needs
    // its own branch here.
    auto provider = alias.provider == SecretProvider::Native ? check_native_alias_locator(alias)
                                                             : check_one_password_locator(alias, limits);
    if (!provider)
        return provider;
    // The views point into the alias's own usages, which outlive this loop. Only browser grants
    // are recorded, so one field may serve several HTTP grants but a single browser grant.
    std::vector<std::string_view> browser_fields;
    for (auto const& usage : alias.usages) {
        if (auto const* http = std::get_if<HttpGrant>(&usage)) {
            if (auto checked = validate_http_grant(*http, alias.fields, limits); !checked)
                return checked;
            continue;
        }
        auto const& browser = std::get<BrowserGrant>(usage);
        if (auto checked = validate_browser_grant(browser, alias.fields, limits); !checked)
            return checked;
        if (std::ranges::find(browser_fields, browser.field) != browser_fields.end())
            return failure(one_browser_policy_per_field);
        browser_fields.push_back(browser.field);
    }
    return {};
}

}

// Length is counted in bytes, not characters. Blankness follows Unicode white space, so a selector
// made only of no-break spaces is refused too.
bool is_valid_browser_selector(std::string_view selector, CatalogValidationLimits const& limits)
{
    return selector.size() <= limits.max_selector_bytes && !common::text::trim_unicode_white_space(selector).empty()
        && !has_control_character(selector);
}

bool auth_fields_selected(HttpAuth const& auth, std::span<std::string const> selected_fields)
{
    // An authentication that reads no fields passes, because the test holds for an empty list.
    return std::ranges::all_of(
        auth_fields_to_read(auth), [&](std::string const& field) { return contains(selected_fields, field); });
}

std::expected<void, std::string> validate_http_grant(
    HttpGrant const& grant, std::span<std::string const> selected_fields, CatalogValidationLimits const& limits)
{
    auto origin = parse_secret_destination_url(grant.origin);
    if (!origin)
        return std::unexpected(std::move(origin).error());
    if (origin->href() != origin->origin() + "/")
        return failure(inexact_http_origin);
    if (grant.methods.empty() || grant.methods.size() > limits.max_methods
        || !std::ranges::all_of(grant.methods, is_supported_http_method))
        return failure(invalid_grant_methods);
    if (grant.paths.empty() || grant.paths.size() > limits.max_paths
        || !std::ranges::all_of(grant.paths, [](std::string const& path) { return is_plain_http_path(path); }))
        return failure(invalid_grant_paths);
    if (!auth_fields_selected(grant.auth, selected_fields))
        return failure(unselected_auth_fields);
    // The configured credential header has to pass the same name check as the headers a caller may
    // send.
    if (auto const* header = std::get_if<HeaderAuth>(&grant.auth)) {
        if (auto checked = check_request_header_name(header->name); !checked)
            return checked;
    }
    if (grant.allowed_headers.size() > limits.max_allowed_headers)
        return failure(too_many_allowed_headers);
    std::string_view const credential_header = credential_header_name(grant.auth);
    for (auto const& name : grant.allowed_headers) {
        if (auto checked = check_request_header_name(name); !checked)
            return checked;
        // HTTP header names ignore case, so an exact comparison would let "authorization" through
        // beside a credential sent as "Authorization".
        if (common::text::equals_ignoring_ascii_case(name, credential_header))
            return failure(caller_auth_header);
    }
    if (grant.ca_pem)
        return check_ca_pem(*grant.ca_pem, limits);
    return {};
}

std::expected<void, std::string> validate_browser_grant(
    BrowserGrant const& grant, std::span<std::string const> selected_fields, CatalogValidationLimits const& limits)
{
    // The binding count is settled here, so check_bindings can rely on a list that is neither
    // empty nor longer than the limit.
    if (!is_valid_alias_name(grant.server) || !contains(selected_fields, grant.field) || grant.bindings.empty()
        || grant.bindings.size() > limits.max_bindings || grant.actions.size() > limits.max_actions
        || !is_valid_browser_selector(grant.form_selector, limits))
        return failure(invalid_browser_policy);
    auto preflight = browser_preflight_grant(grant);
    if (!preflight)
        return std::unexpected(std::move(preflight).error());
    if (auto checked = validate_http_grant(*preflight, selected_fields, limits); !checked)
        return checked;
    // The preflight check proved the origin a destination URL.
    auto const origin = parse_secret_destination_url(grant.origin);
    // The page showing the form and the address it submits to obey the same rules, so neither can
    // leave the granted origin.
    for (std::string_view page : { std::string_view(grant.page_url), std::string_view(grant.submit_url) }) {
        if (auto checked = check_browser_page(page, *origin, limits); !checked)
            return checked;
    }
    if (auto checked = check_bindings(grant, selected_fields, limits); !checked)
        return checked;
    return check_actions(grant, limits);
}

std::expected<void, std::string> validate_secret_aliases(
    std::span<SecretAlias const> aliases, CatalogValidationLimits const& limits)
{
    // Testing the count first bounds the pairwise name comparison below: 256 aliases need at most
    // 32,640 comparisons. An empty list passes, which lets the activation install one to withdraw
    // all aliases.
    if (aliases.size() > limits.max_aliases)
        return failure(too_many_aliases);
    for (std::size_t i = 0; i < aliases.size(); ++i) {
        auto const& alias = aliases[i];
        bool const is_repeated = std::ranges::any_of(
            aliases.first(i), [&](SecretAlias const& earlier) { return earlier.alias == alias.alias; });
        if (!is_valid_alias_name(alias.alias) || is_repeated)
            return failure(invalid_alias_names);
        if (auto checked = check_alias(alias, limits); !checked)
            return checked;
    }
    return {};
}

}
