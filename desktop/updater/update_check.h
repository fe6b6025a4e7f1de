// The update check the page's updater module asks for: fetch the release manifest at the
// configured address and say whether it offers a version newer than this build's.
//
// The manifest is a JSON object: `version` (a semantic version), optional `notes` and `pub_date`,
// and `platforms`, whose entry for this platform ("linux-x86_64") must carry the package's `url`
// and `signature`. Only a newer version counts (no downgrades); build metadata plays no part.
//
// Installing is not done here: Linux installs come from packages, so the page sends the user to
// the download page instead (update_in_place_supported answers false).
//
// Errors, as the page shows them:
//   "update check: {transfer error}"                         the manifest could not be fetched
//   "update check: the manifest answered HTTP {status}"
//   "update check: invalid manifest: {reader error}"          not JSON, not an object, bad version
//   "the platform `{key}` was not found on the response `platforms` object"
//   "the `url` field was not set on the updater response"
//   "the `signature` field was not set on the updater response"
//
// Threads: plain values and functions; check_for_update blocks on the network (the runtime's
// transfer pool, never the blocking pool or the UI thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/http_request.h"
#include "common/json/json_value.h"
#include "desktop/config/semantic_version.h"

namespace zarn::common::http {
class HttpClient;
}
namespace zarn::desktop::config {
struct AppConfig;
}

namespace zarn::desktop {

// This build's key in the manifest's `platforms`.
inline constexpr std::string_view update_platform_key = "linux-x86_64";

struct UpdateCheckLimits {
    std::chrono::milliseconds connect_timeout { 10'000 };
    // The whole fetch.
    std::chrono::milliseconds total_timeout { 30'000 };
    // A manifest is a few hundred bytes; anything this large is not one.
    std::uint64_t max_manifest_bytes = 1024 * 1024;
};

struct UpdateCheckSettings {
    // The manifest's address (the "updater" section's first endpoint).
    std::string endpoint;
    config::SemanticVersion current_version;
    std::string platform_key = std::string(update_platform_key);
    // The system's store; zarn-test-shell puts its test route here.
    common::http::TlsTrust trust {};
    std::vector<common::http::HttpConnectTo> connect_to {};
    UpdateCheckLimits limits {};
};

// The first endpoint of the "updater" section. Error: "updater: no endpoint is configured".
std::expected<std::string, std::string> configured_update_endpoint(config::AppConfig const& config);

// The update the manifest text offers, as the page reads it ({"version", "currentVersion", "date",
// "body"}, the last two null when absent), or null when it offers nothing newer.
std::expected<common::json::Value, std::string> read_update_manifest(
    std::string_view text, config::SemanticVersion const& current_version, std::string_view platform_key);

// Fetches the manifest and reads it. Blocks.
std::expected<common::json::Value, std::string> check_for_update(
    common::http::HttpClient const& client, UpdateCheckSettings const& settings);

}
