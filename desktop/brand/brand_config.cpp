/*
 * Reads one string list out of the plug-in configuration by section and key. The short overload
 * supplies the module's logger and the other does the work, so a caller can pass a logger of its
 * own.
 */
#include "desktop/brand/brand_config.h"

#include "common/json/json_value.h"
#include "common/logging/logger.h"
#include "common/logging/logging.h"

namespace zarn::desktop {

std::vector<std::string> read_brand_guard_config(PluginMap const& plugins, std::string_view key)
{
    return read_brand_guard_config(plugins, key, common::logging::logger("zarn_desktop_lib::brand"));
}

std::vector<std::string> read_brand_guard_config(
    PluginMap const& plugins, std::string_view key, common::logging::Logger const& log)
{
    std::vector<std::string> entries;
    auto const section = plugins.find(brand_guard_section);
    // An absent section or key is an ordinary configuration and gives an empty list without a
    // warning.
    if (section == plugins.end() || !section->second.is_object())
        return entries;
    auto const found = section->second.find(key);
    if (found == section->second.end())
        return entries;
    if (!found->is_array()) {
        ZARN_LOG_WARN(log, "{}.{} is not an array — ignoring it, nothing is declared", brand_guard_section, key);
        return entries;
    }
    for (auto const& entry : *found) {
        if (entry.is_string())
            entries.push_back(entry.get<std::string>());
    }
    // The difference in size counts the skipped entries: ["a", 5, "b"] returns two strings and
    // warns about 1 of 3.
    if (auto const dropped = found->size() - entries.size(); dropped != 0) {
        ZARN_LOG_WARN(log, "{}.{}: {} of {} entries are not strings and were dropped", brand_guard_section, key,
            dropped, found->size());
    }
    return entries;
}

}
