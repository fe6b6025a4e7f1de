// Checks of the vault's configuration records that run before anything is saved or started.
//
// validate_protected_browser_config: `playwright_module` is an absolute path ("/…", at most 4096
// bytes), `certificate_spki` holds at most 8 pins, each standard Base64 (with padding) of exactly
// 32 bytes; `headless` is not examined. Any failure: "invalid protected browser configuration".
//
// Pure functions; any thread.
#pragma once

#include "edge-core/mcp/mcp_server_config.h"

#include <expected>
#include <string>
#include <string_view>

namespace zarn::edge::secrets {

inline constexpr std::string_view invalid_protected_browser_configuration = "invalid protected browser configuration";

std::expected<void, std::string> validate_protected_browser_config(mcp::ProtectedBrowserConfig const& config);

}
