/*
 * Decides whether a Claude profile is signed in and whether settings files would get in its way.
 * parse_claude_auth_status reads the output of a status command and falls back to "unknown"
 * whenever the answer is not clear. check_claude_settings_conflicts walks the settings files in a
 * fixed order and stops at the first one that check_claude_settings_file refuses, so its caller
 * learns of one conflict at a time.
 */
#include "edge-core/acp/profile/claude_profile.h"

#include "common/files/whole_file.h"
#include "common/json/json_reader.h"
#include "edge-core/acp/profile/folder_ancestors.h"
#include "edge-core/acp/profile/profile_env_vars.h"

#include "edge-core/acp/profile/profile_records.h"

#include <fmt/format.h>

namespace zarn::edge::acp {

using common::json::Value;

std::optional<std::string> claude_text_field(Value const& object, std::string_view name)
{
    auto const* value = json_member(object, name);
    if (!value || !value->is_string())
        return std::nullopt;
    auto const& text = value->get_ref<std::string const&>();
    // The limit counts bytes, not characters: 256 pass, 257 do not. Text that fails is dropped
    // whole rather than shortened.
    if (text.size() > 256 || has_control_character(text))
        return std::nullopt;
    return text;
}

ProfileStatus parse_claude_auth_status(std::uint32_t exit_code, std::string_view output)
{
    // Codes 0 and 1 both go on to the output, where "loggedIn" decides; the code itself never
    // tells the two states apart.
    if (exit_code > 1)
        return ProfileStatus::unknown();
    auto parsed = common::json::parse(output);
    if (!parsed || !parsed->is_object())
        return ProfileStatus::unknown();
    auto const& status = *parsed;
    // Only a string other than "firstParty" stops here; an absent member or one of another type is
    // passed over.
    if (auto const* provider = json_member(status, "apiProvider");
        provider && provider->is_string() && provider->get_ref<std::string const&>() != "firstParty")
        return ProfileStatus::unknown();
    // A named key source makes the state unknown even if "loggedIn" is true, so this test must
    // come before that one.
    if (auto const* source = json_member(status, "apiKeySource");
        source && source->is_string() && !source->get_ref<std::string const&>().empty())
        return ProfileStatus::unknown();
    auto const* logged_in = json_member(status, "loggedIn");
    if (!logged_in || !logged_in->is_boolean())
        return ProfileStatus::unknown();
    if (!logged_in->get<bool>())
        return ProfileStatus { .state = "login_required" };
    // The three texts are optional: an overlong email, for instance, leaves only that field empty
    // and the state stays "authenticated".
    return ProfileStatus { .state = "authenticated",
        .email = claude_text_field(status, "email"),
        .organization = claude_text_field(status, "orgName"),
        .plan = claude_text_field(status, "subscriptionType") };
}

std::expected<void, std::string> check_claude_settings_file(std::filesystem::path const& path)
{
    auto text = common::files::read_whole_file(path);
    if (!text)
        return std::unexpected(std::string("auth_profile_conflict: cannot inspect Claude settings"));
    // The read succeeded but holds no text, so there is nothing to check. A text of length zero is
    // a different case and goes on to the parser.
    if (!*text)
        return {};
    auto parsed = common::json::parse(**text);
    if (!parsed)
        return std::unexpected(std::string("auth_profile_conflict: invalid Claude settings"));
    auto const& settings = *parsed;
    if (!settings.is_object())
        return {};
    // An empty string counts as no helper; a value of another type, such as a number, is refused
    // like a real command.
    if (auto const* helper = json_member(settings, "apiKeyHelper");
        helper && !(helper->is_string() && helper->get_ref<std::string const&>().empty()))
        return std::unexpected(std::string("auth_profile_conflict: remove apiKeyHelper from Claude settings"));
    auto const* env = json_member(settings, "env");
    if (!env)
        return {};
    if (!env->is_object())
        return std::unexpected(std::string("auth_profile_conflict: invalid env in Claude settings"));
    // All values are checked before any name, because the second loop takes them as strings
    // without asking. With "A" set to "x" and "B" set to 1, the answer is the invalid env,
    // whatever "A" is.
    for (auto const& [name, value] : env->items()) {
        if (!value.is_string())
            return std::unexpected(std::string("auth_profile_conflict: invalid env in Claude settings"));
    }
    for (auto const& [name, value] : env->items()) {
        // A profile variable set to an empty string is no conflict; only a non-empty value is
        // reported, by name and without the value.
        if (!value.get_ref<std::string const&>().empty() && claude_is_profile_env_var(name))
            return std::unexpected(fmt::format("auth_profile_conflict: remove {} to use an ACP profile", name));
    }
    return {};
}

std::expected<void, std::string> check_claude_settings_conflicts(std::filesystem::path const& profile_directory,
    std::filesystem::path const& cwd, std::filesystem::path const& managed_settings)
{
    if (auto checked = check_claude_settings_file(profile_directory / "settings.json"); !checked)
        return checked;
    for (auto const& folder : folder_and_ancestors(cwd)) {
        // Both files are read in every folder that folder_and_ancestors returns, so a conflict
        // above the working directory also blocks the profile.
        for (auto const* name : { "settings.json", "settings.local.json" }) {
            if (auto checked = check_claude_settings_file(folder / ".claude" / name); !checked)
                return checked;
        }
    }
    // An empty path means there is no managed file to look at.
    if (!managed_settings.empty())
        return check_claude_settings_file(managed_settings);
    return {};
}

}
