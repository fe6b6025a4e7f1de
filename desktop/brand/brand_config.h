// The "brand-guard" section of the compiled-in plug-in configuration: the network policy's host
// entries ("allowedHosts") and the keychain's key allow-list ("secretKeys").
//
// Never fails: a missing or malformed section gives an empty list. Two faults are logged under
// zarn_desktop_lib::brand:
//   "brand-guard.{key} is not an array — ignoring it, nothing is declared"
//   "brand-guard.{key}: {dropped} of {length} entries are not strings and were dropped"
// Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/config/app_config.h"

namespace zarn::common::logging {
class Logger;
}

namespace zarn::desktop {

using PluginMap = decltype(config::AppConfig::plugins);

inline constexpr std::string_view brand_guard_section = "brand-guard";

// The strings of "brand-guard".`key` in array order.
std::vector<std::string> read_brand_guard_config(PluginMap const& plugins, std::string_view key);
std::vector<std::string> read_brand_guard_config(
    PluginMap const& plugins, std::string_view key, common::logging::Logger const& log);

}
