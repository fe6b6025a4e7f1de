#include "desktop/config/app_config.h"

#include <charconv>

namespace zarn::desktop::config {

namespace {

using common::json::Value;

constexpr std::string_view product_name = "Quillomert";
constexpr std::string_view version_text = "0.5.1";
// Reverse-domain name of the maker's domain (zarn.dev) followed by "desktop". It names the data
// folders, the credential-store service and the deep-link registration, so it never changes.
constexpr std::string_view identifier = "dev.zarn.desktop";

constexpr std::string_view content_security_policy
    = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; img-src 'self' "
      "data: blob: https:; font-src 'self' data:; media-src 'self' blob: https: http://localhost:* "
      "http://127.0.0.1:*; connect-src 'self' blob: data: ipc: http://ipc.localhost http://localhost:* "
      "http://127.0.0.1:* ws://localhost:* ws://127.0.0.1:* https: wss:; frame-src 'self' blob: https:; "
      "worker-src 'self' blob:; object-src 'none'; base-uri 'self'; form-action 'self'";

constexpr std::string_view development_server_url = "http://127.0.0.1:1420/";

// The update manifest on the maker's static web host.
constexpr std::string_view updater_endpoint = "https://static-assets.zarn.dev/qzx-desktop-download/latest.json";

// Base64 of the minisign public-key file (comment line with the key id, then the Ed25519 key line).
// Public by nature; the matching secret key lives only with whoever signs the releases.
constexpr std::string_view updater_public_key
    = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMkY2RDNFNTREQjI3Rjc0NwpSV1JIOXlmYlZENXRMOFlSakorb0U2UDMxQz"
      "JUeCtOQXZ6aWpGQmJobFFZNEtMaDFpTzI2aC9zQQo=";

WindowConfig main_window()
{
    WindowConfig window;
    window.label = "main";
    window.url = "index.html";
    window.title = std::string(product_name);
    window.width = 1360;
    window.height = 820;
    window.min_width = 880;
    window.min_height = 560;
    // Every other option keeps the value WindowConfig starts with, which is this window's.
    return window;
}

SecurityConfig security()
{
    SecurityConfig config;
    config.content_security_policy = std::string(content_security_policy);
    return config;
}

// Checks that the development server address is an http address of a host and a port; the build
// reads it, and a malformed one is a mistake in this file.
std::expected<void, std::string> check_development_server_url(std::string_view url)
{
    constexpr std::string_view scheme = "http://";
    auto fail = [&] { return std::unexpected("development server address does not parse: " + std::string(url)); };
    if (!url.starts_with(scheme))
        return fail();
    auto authority = url.substr(scheme.size());
    authority = authority.substr(0, authority.find('/'));
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
        return fail();
    auto port_text = authority.substr(colon + 1);
    unsigned port = 0;
    auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (error != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535)
        return fail();
    return {};
}

std::map<std::string, Value, std::less<>> plugin_sections()
{
    std::map<std::string, Value, std::less<>> sections;

    Value brand = Value::object();
    brand["shortName"] = "QzX";
    sections.emplace("brand", std::move(brand));

    Value guard = Value::object();
    guard["allowedHosts"] = Value::array({
        "api.zarn.dev",
        "api.dev.zarn.dev",
        "auth.zarn.dev",
        "auth.dev.zarn.dev",
        "*.blob.core.windows.net",
    });
    guard["secretKeys"] = Value::array({
        "brand_qzx_access",
        "brand_qzx_refresh",
        "brand_qzx_kratos_session",
        "brand_qzx_user_id",
    });
    sections.emplace("brand-guard", std::move(guard));

    Value desktop = Value::object();
    desktop["schemes"] = Value::array({ "qzx-desktop" });
    Value deep_link = Value::object();
    deep_link["desktop"] = std::move(desktop);
    sections.emplace("deep-link", std::move(deep_link));

    Value windows = Value::object();
    windows["installMode"] = "passive";
    Value updater = Value::object();
    updater["endpoints"] = Value::array({ std::string(updater_endpoint) });
    updater["pubkey"] = std::string(updater_public_key);
    updater["windows"] = std::move(windows);
    sections.emplace("updater", std::move(updater));

    return sections;
}

}

common::json::Value const* AppConfig::plugin(std::string_view name) const
{
    auto found = plugins.find(name);
    return found == plugins.end() ? nullptr : &found->second;
}

std::expected<AppConfig, std::string> build_app_config()
{
    AppConfig config;
    config.product_name = std::string(product_name);
    config.main_executable_name = std::string(product_name);
    config.version = std::string(version_text);
    config.identifier = std::string(identifier);
    config.windows.push_back(main_window());
    config.security = security();
    config.build.development_server_url = std::string(development_server_url);
    config.build.frontend_output_folder = "../dist";
    config.packaging.icons
        = { "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico" };
    config.packaging.external_programs = { "binaries/zarn-audio-tap", "binaries/llama-server" };
    config.plugins = plugin_sections();

    if (auto checked = check_development_server_url(config.build.development_server_url); !checked)
        return std::unexpected(checked.error());
    return config;
}

}
