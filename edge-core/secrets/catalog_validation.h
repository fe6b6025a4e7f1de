// Checks of the vault's configuration records that run before anything is saved or started.
// Each is a pure function of its input and reports the first rule broken, as one text.
//
// validate_secret_aliases: a whole catalog (at most 256 entries, unique valid names, 1-64 valid
// unique fields and at most 64 usages each, a locator of the entry's provider, every grant by the
// rules below, at most one browser grant per field). validate_http_grant: an exact HTTPS origin,
// 1-7 supported methods, 1-32 plain paths, credentials from selected fields, a credential header
// that routes nothing and that no caller header may set, at most 16 caller headers, at most one
// CA certificate. Browser grants: the preflight's HTTP grant passes, pages lie exactly on the
// granted origin, bindings and actions are distinct and name local selectors.
//
// validate_protected_browser_config: `playwright_module` is an absolute path ("/…", at most 4096
// bytes), `certificate_spki` holds at most 8 pins, each standard Base64 (with padding) of exactly
// 32 bytes; `headless` is not examined. Any failure: "invalid protected browser configuration".
//
// Pure functions; any thread.
#pragma once

#include "edge-core/mcp/mcp_server_config.h"
#include "edge-core/secrets/secret_alias.h"

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zarn::edge::secrets {

inline constexpr std::string_view invalid_protected_browser_configuration = "invalid protected browser configuration";

std::expected<void, std::string> validate_protected_browser_config(mcp::ProtectedBrowserConfig const& config);

inline constexpr std::string_view too_many_aliases = "secret catalog exceeds 256 aliases";
inline constexpr std::string_view invalid_alias_names = "secret aliases must have unique, valid names";
inline constexpr std::string_view invalid_field_or_usage_count
    = "secret alias needs 1-64 fields and at most 64 usage rules";
inline constexpr std::string_view invalid_fields = "secret fields must be valid and unique";
inline constexpr std::string_view invalid_one_password_locator = "invalid 1Password item locator";
inline constexpr std::string_view invalid_native_locator = "invalid native secret locator";
inline constexpr std::string_view native_with_account = "native secrets do not accept an external account";
inline constexpr std::string_view inexact_http_origin = "HTTP grants require an exact HTTPS origin";
inline constexpr std::string_view invalid_grant_methods = "HTTP grants require explicit supported methods";
inline constexpr std::string_view invalid_grant_paths
    = "HTTP grants require explicit paths without encoding or traversal";
inline constexpr std::string_view unselected_auth_fields = "HTTP authentication must use selected secret fields";
inline constexpr std::string_view too_many_allowed_headers = "too many permitted HTTP request headers";
inline constexpr std::string_view caller_auth_header = "authentication headers cannot be supplied by the caller";
inline constexpr std::string_view invalid_ca_pem = "supply one public CA certificate, not a private key or a bundle";
inline constexpr std::string_view invalid_browser_policy = "invalid protected browser policy";
inline constexpr std::string_view inexact_browser_page = "browser pages require exact HTTPS URLs on the granted origin";
inline constexpr std::string_view invalid_browser_bindings
    = "browser bindings require distinct selected fields and selectors";
inline constexpr std::string_view unbound_reference_field = "browser reference field must be bound to the form";
inline constexpr std::string_view invalid_browser_actions = "browser actions require unique names and local selectors";

struct CatalogValidationLimits {
    std::size_t max_aliases = 256;
    std::size_t max_fields = 64;
    std::size_t max_usages = 64;
    std::size_t min_one_password_locator_bytes = 5;
    std::size_t max_one_password_locator_bytes = 1024;
    std::size_t max_methods = 7;
    std::size_t max_paths = 32;
    std::size_t max_allowed_headers = 16;
    std::size_t min_ca_pem_bytes = 27;
    std::size_t max_ca_pem_bytes = 32768;
    std::size_t max_bindings = 4;
    std::size_t max_actions = 16;
    std::size_t max_selector_bytes = 512;
    std::size_t max_page_url_bytes = 8192;
};

std::expected<void, std::string> validate_secret_aliases(
    std::span<SecretAlias const> aliases, CatalogValidationLimits const& limits = {});

std::expected<void, std::string> validate_http_grant(
    HttpGrant const& grant, std::span<std::string const> selected_fields, CatalogValidationLimits const& limits = {});

std::expected<void, std::string> validate_browser_grant(BrowserGrant const& grant,
    std::span<std::string const> selected_fields, CatalogValidationLimits const& limits = {});

// At most 512 bytes, not blank, no control character.
bool is_valid_browser_selector(std::string_view selector, CatalogValidationLimits const& limits = {});

// Whether every field the authentication reads is selected.
bool auth_fields_selected(HttpAuth const& auth, std::span<std::string const> selected_fields);

}
