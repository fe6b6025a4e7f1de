#include "common/files/user_dirs.h"

#include <fstream>
#include <optional>
#include <string_view>

#include "common/files/xdg_base.h"
#include "common/text/ascii.h"

namespace zarn::common::files {

namespace {

std::unexpected<std::string> unknown(std::string_view why)
{
    return std::unexpected("documents folder unknown: " + std::string(why));
}

// The value of XDG_DOCUMENTS_DIR in user-dirs.dirs: a shell-style line
// XDG_DOCUMENTS_DIR="$HOME/Documents"; the last assignment wins, as when the shell sources it.
std::optional<std::string> documents_entry(const std::filesystem::path& file)
{
    std::ifstream in(file);
    if (!in)
        return std::nullopt;
    std::optional<std::string> found;
    std::string line;
    constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
    while (std::getline(in, line)) {
        std::string_view text = text::trim_ascii_whitespace(line);
        if (!text.starts_with(key))
            continue;
        text.remove_prefix(key.size());
        if (text.size() < 2 || text.front() != '"' || text.back() != '"')
            continue;
        found = std::string(text.substr(1, text.size() - 2));
    }
    return found;
}

}

std::expected<std::filesystem::path, std::string> user_documents_dir(const EnvironmentLookup& environment)
{
    auto const home = home_folder(environment);
    if (!home)
        return unknown("no home folder");
    auto const config = xdg_base_folder(environment, "XDG_CONFIG_HOME", home, ".config");
    if (config) {
        if (auto entry = documents_entry(*config / "user-dirs.dirs")) {
            std::filesystem::path path;
            if (entry->starts_with("$HOME/"))
                path = *home / entry->substr(6);
            else if (entry->starts_with("/"))
                path = *entry;
            else if (*entry != "$HOME" && *entry != "$HOME/")
                return unknown("unsupported XDG_DOCUMENTS_DIR value");
            // Compared with a trailing separator on both, so "$HOME/" matches the home folder.
            if (path.empty() || (path / "").lexically_normal() == (*home / "").lexically_normal())
                return unknown("turned off in user-dirs.dirs");
            return path.lexically_normal();
        }
    }
    return *home / "Documents";
}

}
