/*
 * Creates and checks Codex TOML settings so that the login stays in the file store and the
 * provider stays the tool's own. check_codex_config_conflicts is the main path: it loads files
 * through read_codex_config_file, hands each table to check_codex_config_table and stops at the
 * first refusal. The profile's own file must exist, while project files may be missing.
 * init_codex_profile_dir writes the setting that this check demands, and
 * check_codex_launch_overrides covers the command line separately.
 */
#include "edge-core/acp/profile/codex_profile.h"

#include "common/files/whole_file.h"
#include "common/text/utf8.h"
#include "edge-core/acp/profile/folder_ancestors.h"
#include "edge-core/acp/profile/profile_toml.h"

#include "edge-core/acp/profile/profile_records.h"

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zarn::edge::acp {

using common::json::Value;

std::expected<void, std::string> init_codex_profile_dir(std::filesystem::path const& profile_directory)
{
    auto const path = profile_directory / "config.toml";
    int descriptor;
    // O_EXCL joins the existence test and the creation in one step, so an existing file is never
    // opened or truncated. Mode 0600 limits access to the owner, and O_CLOEXEC keeps the
    // descriptor out of programs started meanwhile.
    do
        descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        // An existing file counts as success without a look at its content;
        // check_codex_config_conflicts judges that later.
        if (errno == EEXIST)
            return {};
        return std::unexpected(std::string("cannot initialize Codex profile settings"));
    }
    std::string_view const line = "cli_auth_credentials_store = \"file\"\n";
    std::size_t written = 0;
    // write may accept only part of the text, so the loop continues from the first unwritten byte.
    // A count of zero is treated as failure, which avoids looping forever.
    while (written < line.size()) {
        auto const count = ::write(descriptor, line.data() + written, line.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0) {
            ::close(descriptor);
            return std::unexpected(std::string("cannot initialize Codex profile settings"));
        }
        written += static_cast<std::size_t>(count);
    }
    // close can report a write error that was delayed until now, so its result decides success
    // too.
    if (::close(descriptor) != 0)
        return std::unexpected(std::string("cannot initialize Codex profile settings"));
    return {};
}

std::expected<std::optional<Value>, std::string> read_codex_config_file(std::filesystem::path const& path)
{
    auto text = common::files::read_whole_file(path);
    // The outer level is a read failure, the inner one a missing file. Only the former is an
    // error; the latter passes through as an empty optional.
    if (!text || (*text && !common::text::is_valid_utf8(**text)))
        return std::unexpected(std::string("auth_profile_conflict: cannot inspect Codex settings"));
    if (!*text)
        return std::optional<Value> {};
    auto document = parse_toml_document(**text);
    if (!document)
        return std::unexpected(std::string("auth_profile_conflict: invalid Codex settings"));
    return std::optional<Value>(std::move(*document));
}

std::expected<void, std::string> check_codex_config_table(Value const& table)
{
    for (auto const& [key, required] :
        { std::pair<std::string_view, std::string_view> { "cli_auth_credentials_store", "file" },
            std::pair<std::string_view, std::string_view> { "model_provider", "openai" } }) {
        // An absent key passes; only a present one with another value, or one that is not a
        // string, is refused.
        if (auto const* value = json_member(table, key); value && !is_json_text(value, required))
            return std::unexpected(fmt::format("auth_profile_conflict: remove {} override from Codex settings", key));
    }
    auto const* providers = json_member(table, "model_providers");
    // openai_base_url is refused whatever its value. Under "model_providers" only an "openai"
    // entry matters, because choosing a different provider is already refused by the
    // model_provider check above.
    if (json_member(table, "openai_base_url")
        || (providers && providers->is_object() && json_member(*providers, "openai")))
        return std::unexpected(
            std::string("auth_profile_conflict: remove OpenAI provider overrides from Codex settings"));
    auto const* profiles = json_member(table, "profiles");
    if (!profiles)
        return {};
    if (!profiles->is_object())
        return std::unexpected(std::string("auth_profile_conflict: invalid Codex settings profiles"));
    // Every named profile is checked, not just one that might be selected, so a conflict in an
    // unused profile also refuses the file.
    for (auto const& [name, profile] : profiles->items()) {
        if (auto checked = check_codex_config_table(profile); !checked)
            return checked;
    }
    return {};
}

std::expected<void, std::string> check_codex_config_conflicts(
    std::filesystem::path const& profile_directory, std::filesystem::path const& cwd)
{
    auto own = read_codex_config_file(profile_directory / "config.toml");
    if (!own)
        return std::unexpected(own.error());
    if (!*own)
        return std::unexpected(std::string("auth_profile_conflict: missing Codex profile settings"));
    // Stricter than the table check, which accepts a missing key: the profile's own file has to
    // state the file store explicitly.
    if (!is_json_text(json_member(**own, "cli_auth_credentials_store"), "file"))
        return std::unexpected(
            std::string("auth_profile_conflict: Codex profiles require cli_auth_credentials_store = file"));
    if (auto checked = check_codex_config_table(**own); !checked)
        return checked;
    for (auto const& folder : folder_and_ancestors(cwd)) {
        auto project = read_codex_config_file(folder / ".codex" / "config.toml");
        if (!project)
            return std::unexpected(project.error());
        // Most folders have no such file, and an absent one is skipped; an unreadable or invalid
        // one has already ended the check above.
        if (*project) {
            if (auto checked = check_codex_config_table(**project); !checked)
                return checked;
        }
    }
    return {};
}

std::expected<void, std::string> check_codex_launch_overrides(std::span<std::string const> args)
{
    constexpr std::string_view exact[] = { "-c", "-p", "--oss", "--config", "--profile", "--local-provider" };
    // The short options are also prefixes, which catches attached values such as "-pwork" but
    // equally any other argument starting with "-c" or "-p". The long ones need the "=", so
    // "--configure" passes.
    constexpr std::string_view prefixes[] = { "--config=", "--profile=", "--local-provider=", "-c", "-p" };
    // Arguments are matched one by one regardless of position, so a value belonging to another
    // option is refused as well if it looks like one of these.
    for (auto const& arg : args) {
        if (arg.size() < 2)
            continue;
        bool is_refused = std::ranges::find(exact, arg) != std::end(exact);
        for (auto const prefix : prefixes)
            is_refused = is_refused || std::string_view(arg).starts_with(prefix);
        if (is_refused)
            return std::unexpected(std::string(
                "auth_profile_conflict: use Codex profile settings instead of adapter configuration overrides"));
    }
    return {};
}

}
