/*
 * Finds the manifest address in the configuration, fetches the manifest with bounded time and
 * size, and reduces it to an offer for the page. There are three outcomes to keep apart: an offer
 * object, a JSON null when nothing newer exists, and an error text. Reading is separate from
 * fetching and works on plain text, so it can be run without a network. The caller takes the
 * endpoint from the configuration first and passes it in through the settings.
 */
#include "desktop/updater/update_check.h"

#include "common/http/http_client.h"
#include "common/json/json_reader.h"
#include "desktop/config/app_config.h"

#include <fmt/format.h>

namespace zarn::desktop {

namespace {

using common::json::Value;

// A member of the wrong type is treated like a missing one, so a numeric "version" is reported as
// a missing field, and a numeric "notes" simply becomes null in the offer.
std::optional<std::string> string_member(Value const& object, std::string_view name)
{
    auto found = object.find(std::string(name));
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

Value text_or_null(std::optional<std::string> text)
{
    return text ? Value(std::move(*text)) : Value(nullptr);
}

}

// Only the first endpoint is looked at. If it is not a string the result is the error, even when a
// later one in the list would do.
std::expected<std::string, std::string> configured_update_endpoint(config::AppConfig const& config)
{
    Value const* section = config.plugin("updater");
    if (section != nullptr && section->is_object()) {
        auto endpoints = section->find("endpoints");
        if (endpoints != section->end() && endpoints->is_array() && !endpoints->empty()
            && endpoints->front().is_string())
            return endpoints->front().get<std::string>();
    }
    return std::unexpected(std::string("updater: no endpoint is configured"));
}

std::expected<Value, std::string> read_update_manifest(
    std::string_view text, config::SemanticVersion const& current_version, std::string_view platform_key)
{
    auto invalid = [](std::string const& why) { return std::unexpected("update check: invalid manifest: " + why); };
    auto manifest = common::json::parse(text);
    if (!manifest)
        return invalid(manifest.error().to_string());
    if (!manifest->is_object())
        return invalid("not a JSON object");
    auto version_text = string_member(*manifest, "version");
    if (!version_text)
        return invalid("missing field `version`");
    auto version = config::parse_semantic_version(*version_text);
    if (!version)
        return invalid(version.error());

    // The platform entry is read before the comparison, as the installer would need it.
    Value const* platform = nullptr;
    if (auto platforms = manifest->find("platforms"); platforms != manifest->end() && platforms->is_object()) {
        if (auto entry = platforms->find(std::string(platform_key)); entry != platforms->end() && entry->is_object())
            platform = &*entry;
    }
    // A missing "platforms", one that is not an object, and an entry that is not an object all end
    // here with the same message. This comes before the version test, so a manifest lacking this
    // platform is an error even when its version is not newer.
    if (platform == nullptr)
        return std::unexpected(
            fmt::format("the platform `{}` was not found on the response `platforms` object", platform_key));
    if (!string_member(*platform, "url"))
        return std::unexpected(std::string("the `url` field was not set on the updater response"));
    if (!string_member(*platform, "signature"))
        return std::unexpected(std::string("the `signature` field was not set on the updater response"));

    // Equal counts as not newer. With 1.9.0 running, 1.9.0 and 1.9.0-rc.1 give null, while 1.10.0
    // is offered, since the parts compare as numbers and not as text.
    if (config::compare_precedence(*version, current_version) != std::strong_ordering::greater)
        return Value(nullptr);
    Value offer = Value::object();
    // The version is passed on as the manifest wrote it, not rebuilt from the parsed form. The
    // package's url and signature were only checked for presence and are not part of the offer.
    offer["version"] = *version_text;
    offer["currentVersion"] = current_version.to_string();
    offer["date"] = text_or_null(string_member(*manifest, "pub_date"));
    offer["body"] = text_or_null(string_member(*manifest, "notes"));
    return offer;
}

std::expected<Value, std::string> check_for_update(
    common::http::HttpClient const& client, UpdateCheckSettings const& settings)
{
    common::http::HttpRequest request;
    request.url = settings.endpoint;
    request.headers.push_back({ "Accept", "application/json" });
    request.timeouts.connect_timeout = settings.limits.connect_timeout;
    request.timeouts.total_timeout = settings.limits.total_timeout;
    request.max_body_bytes = settings.limits.max_manifest_bytes;
    request.trust = settings.trust;
    request.connect_to = settings.connect_to;
    auto response = client.perform(request);
    if (!response)
        return std::unexpected("update check: " + response.error().text);
    // Any status but 200 is an error, including other successes such as 204, whose body could not
    // be a manifest.
    if (response->status != 200)
        return std::unexpected(fmt::format("update check: the manifest answered HTTP {}", response->status));
    return read_update_manifest(response->body, settings.current_version, settings.platform_key);
}

}
