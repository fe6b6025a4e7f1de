/*
 * Decides whether a Kimi profile's settings and launch arguments keep to the profile's own login.
 * The settings check reads the profile folder's config file, walks the providers and then the
 * models and services, and passes each entry to one shared entry check. The first conflict met is
 * returned and the rest is left unread. Absent settings pass, because only what is present can
 * conflict. Launch arguments are judged separately, by option name alone, and no state is kept
 * between calls.
 */
#include "edge-core/acp/profile/kimi_profile.h"

#include "common/files/whole_file.h"
#include "common/text/utf8.h"
#include "edge-core/acp/profile/profile_toml.h"

#include "edge-core/acp/profile/profile_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace zarn::edge::acp {

using common::json::Value;

namespace {

constexpr std::string_view managed_provider = "managed:kimi-code";

bool is_allowed_base_url(Value const& value)
{
    if (!value.is_string())
        return false;
    auto const& text = value.get_ref<std::string const&>();
    for (auto const& region : { kimi_global_endpoints, kimi_mainland_endpoints }) {
        if (text == region.coding_api_base || text == std::string(region.coding_api_base) + "/")
            return true;
    }
    return false;
}

// Takes a pointer so that a missing key can be refused here, in the same way as a key that is not
// text.
bool is_allowed_oauth_key(Value const* value)
{
    if (!value || !value->is_string())
        return false;
    std::string_view const key = value->get_ref<std::string const&>();
    if (key == "oauth/kimi-code")
        return true;
    constexpr std::string_view prefix = "oauth/kimi-code-env-";
    // The exact length, 20 characters of prefix plus 16, is checked first. Without it an empty
    // suffix would pass the digit test below, since all_of is true for an empty range.
    if (key.size() != prefix.size() + 16 || !key.starts_with(prefix))
        return false;
    return std::ranges::all_of(key.substr(prefix.size()),
        [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

bool is_allowed_oauth(Value const& oauth)
{
    if (!oauth.is_object())
        return false;
    // Either spelling of the host member is read, and a section that names no host passes this
    // part. The key has no such leniency.
    auto const* host = json_member(oauth, "oauth_host");
    if (!host)
        host = json_member(oauth, "oauthHost");
    bool const is_host_allowed = !host || is_json_text(host, kimi_global_endpoints.oauth_host)
        || is_json_text(host, kimi_mainland_endpoints.oauth_host);
    return is_allowed_oauth_key(json_member(oauth, "key")) && is_host_allowed
        && is_json_text(json_member(oauth, "storage"), "file");
}

// An empty string or an empty table counts as not set. Other types do not, so an empty array is
// still refused.
bool is_empty_text_or_table(Value const& value)
{
    return (value.is_string() && value.get_ref<std::string const&>().empty()) || (value.is_object() && value.empty());
}

}

std::expected<void, std::string> check_kimi_provider_entry(Value const& entry)
{
    // For example api_key = "" passes, while a filled api_key is refused with a message that names
    // the key but not its value.
    for (auto const* key : { "api_key", "env", "custom_headers", "source" }) {
        if (auto const* value = json_member(entry, key); value && !is_empty_text_or_table(*value))
            return std::unexpected(fmt::format("auth_profile_conflict: remove {} from Kimi profile settings", key));
    }
    if (auto const* base = json_member(entry, "base_url"); base && !is_allowed_base_url(*base))
        return std::unexpected(std::string("auth_profile_conflict: remove the Kimi endpoint override"));
    if (auto const* oauth = json_member(entry, "oauth"); oauth && !is_allowed_oauth(*oauth))
        return std::unexpected(
            std::string("auth_profile_conflict: Kimi OAuth must use the profile's local credential store"));
    return {};
}

std::expected<void, std::string> check_kimi_config_conflicts(
    std::filesystem::path const& profile_directory, std::filesystem::path const&)
{
    struct stat status { };
    // Only ENOENT proves that the file is absent. After another error, such as a denied search of
    // the folder, it might exist, so the profile is refused.
    if (::stat((profile_directory / "config.json").c_str(), &status) == 0 || errno != ENOENT)
        return std::unexpected(std::string("auth_profile_conflict: use config.toml for Kimi profiles"));
    auto text = common::files::read_whole_file(profile_directory / "config.toml");
    if (!text || (*text && !common::text::is_valid_utf8(**text)))
        return std::unexpected(std::string("auth_profile_conflict: cannot inspect Kimi settings"));
    // No error and no text means there are no settings, hence nothing to conflict.
    if (!*text)
        return {};
    auto document = parse_toml_document(**text);
    if (!document)
        return std::unexpected(std::string("auth_profile_conflict: invalid Kimi settings"));
    if (auto const* providers = json_member(*document, "providers")) {
        if (!providers->is_object())
            return std::unexpected(std::string("auth_profile_conflict: invalid Kimi providers"));
        for (auto const& [name, entry] : providers->items()) {
            // The name is tested before the content, so a second provider is refused even when its
            // table is empty.
            if (name != managed_provider)
                return std::unexpected(
                    std::string("auth_profile_conflict: Kimi profiles require the managed Kimi Code provider"));
            if (auto checked = check_kimi_provider_entry(entry); !checked)
                return checked;
        }
    }
    for (auto const* section : { "models", "services" }) {
        auto const* entries = json_member(*document, section);
        if (!entries)
            continue;
        if (!entries->is_object())
            return std::unexpected(std::string("auth_profile_conflict: invalid Kimi settings"));
        for (auto const& [name, entry] : entries->items()) {
            // Naming a provider is optional here. The entry check that follows still applies, so a
            // model or service cannot bring an endpoint or key that a provider may not have.
            if (auto const* provider = json_member(entry, "provider");
                provider && !is_json_text(provider, managed_provider))
                return std::unexpected(
                    std::string("auth_profile_conflict: Kimi models must use the profile's managed provider"));
            if (auto checked = check_kimi_provider_entry(entry); !checked)
                return checked;
        }
    }
    return {};
}

std::expected<void, std::string> check_kimi_launch_overrides(std::span<std::string const> args)
{
    constexpr std::string_view refused[] = { "--login", "--config-file", "--config", "--region" };
    for (std::string_view const arg : args) {
        // Without '=' find gives npos and the whole argument is the name. Thus "--config=a.toml"
        // and "--config" are both refused, but "--configure" is not, because names are compared
        // whole.
        auto const name = arg.substr(0, arg.find('='));
        if (std::ranges::find(refused, name) != std::end(refused))
            return std::unexpected(
                std::string("auth_profile_conflict: use the Kimi profile's local login and settings"));
    }
    return {};
}

}
