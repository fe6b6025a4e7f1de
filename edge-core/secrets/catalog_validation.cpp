#include "edge-core/secrets/catalog_validation.h"

#include "common/text/base64.h"

namespace zarn::edge::secrets {

namespace {

constexpr std::size_t max_module_path_bytes = 4096;
constexpr std::size_t max_certificate_pins = 8;
constexpr std::size_t pin_digest_bytes = 32;

}

std::expected<void, std::string> validate_protected_browser_config(mcp::ProtectedBrowserConfig const& config)
{
    auto const refused = [] { return std::unexpected(std::string(invalid_protected_browser_configuration)); };
    // On this system an absolute path begins with "/"; the driver loads the module by that path.
    if (config.playwright_module.size() > max_module_path_bytes || !config.playwright_module.starts_with('/'))
        return refused();
    if (config.certificate_spki.size() > max_certificate_pins)
        return refused();
    for (auto const& pin : config.certificate_spki) {
        auto digest = common::text::base64_decode(pin);
        if (!digest || digest->size() != pin_digest_bytes)
            return refused();
    }
    return {};
}

}
