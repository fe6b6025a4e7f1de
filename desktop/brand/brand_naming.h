// The two names the native side shows: the product name (the main window's title) and the brand
// short name (the "{brand}" of native texts, the tray and the recorder bar). Both come from the
// compiled-in configuration with fixed fallbacks; nothing is cached, so every caller asks afresh.
//
// Pure apart from one warning: an unusable "brand"."shortName" that is present logs
// "brand.shortName is not a non-empty string — using the product name's first word" under
// zarn_desktop_lib::brand, once per call. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/config/app_config.h"

namespace zarn::common::logging {
class Logger;
}

namespace zarn::desktop {

// The product name as given (also when empty or blank), or "Zarn Desktop" when there is none.
std::string product_name_or_default(std::optional<std::string_view> product_name);
std::string product_name_or_default(config::AppConfig const& config);

// The first piece of `text` split at runs of Unicode White_Space, or "Zarn" when there is none.
std::string short_name_from_product(std::string_view text);

// The configured "brand"."shortName" trimmed of white space, or the product name's first word.
std::string brand_short_name(config::AppConfig const& config);
std::string brand_short_name(config::AppConfig const& config, common::logging::Logger const& log);

}
