/*
 * Finds the user's documents, downloads and desktop folders from user-dirs.dirs in the XDG
 * configuration folder. Each public function passes its own UserDir constant to user_dir, which
 * resolves the home folder, looks up the key with user_dirs_entry and turns the value into a path.
 * Nothing here creates the resulting folder or checks that it exists.
 */
#include "common/files/user_dirs.h"

#include <fstream>
#include <optional>
#include <string_view>

#include "common/files/xdg_base.h"
#include "common/text/ascii.h"

#include <fmt/format.h>

namespace zarn::common::files {

namespace {

// One of the user's folders as user-dirs.dirs names it.
struct UserDir {
    // "XDG_DOCUMENTS_DIR="
    std::string_view key;
    // Under the home folder when the file names none.
    std::string_view fallback;
    // "documents folder unknown: "
    std::string_view error_prefix;
};

// The key includes the equals sign so that the prefix match cannot accept a longer variable name;
// user_dir cuts it off again for its error text.
constexpr UserDir documents { "XDG_DOCUMENTS_DIR=", "Documents", "documents folder unknown: " };
constexpr UserDir downloads { "XDG_DOWNLOAD_DIR=", "Downloads", "downloads folder unknown: " };
constexpr UserDir desktop { "XDG_DESKTOP_DIR=", "Desktop", "desktop folder unknown: " };

// The value of the folder's key in user-dirs.dirs: a shell-style line
// XDG_DOCUMENTS_DIR="$HOME/Documents"; the last assignment wins, as when the shell sources it.
std::optional<std::string> user_dirs_entry(std::filesystem::path const& file, std::string_view key)
{
    std::ifstream in(file);
    if (!in)
        return std::nullopt;
    std::optional<std::string> found;
    std::string line;
    while (std::getline(in, line)) {
        std::string_view text = text::trim_ascii_whitespace(line);
        if (!text.starts_with(key))
            continue;
        text.remove_prefix(key.size());
        // A lone quote is both front and back, so the length test comes first; otherwise the size
        // minus 2 below would wrap round. A skipped line leaves an earlier match in place.
        if (text.size() < 2 || text.front() != '"' || text.back() != '"')
            continue;
        found = std::string(text.substr(1, text.size() - 2));
    }
    return found;
}

std::expected<std::filesystem::path, std::string> user_dir(EnvironmentLookup const& environment, UserDir const& dir)
{
    auto const unknown
        = [&dir](std::string_view why) { return std::unexpected(std::string(dir.error_prefix) + std::string(why)); };
    auto const home = home_folder(environment);
    if (!home)
        return unknown("no home folder");
    auto const config = xdg_base_folder(environment, "XDG_CONFIG_HOME", home, ".config");
    if (config) {
        if (auto entry = user_dirs_entry(*config / "user-dirs.dirs", dir.key)) {
            // Stays empty for a bare "$HOME", which the test below reports as turned off. With
            // home /home/u, "$HOME/Docs" becomes /home/u/Docs, as substr(6) drops "$HOME/". An
            // empty value matches no accepted form and is reported as unsupported.
            std::filesystem::path path;
            if (entry->starts_with("$HOME/"))
                path = *home / entry->substr(6);
            else if (entry->starts_with("/"))
                path = *entry;
            else if (*entry != "$HOME" && *entry != "$HOME/")
                return unknown(fmt::format("unsupported {} value", dir.key.substr(0, dir.key.size() - 1)));
            // Compared with a trailing separator on both, so "$HOME/" matches the home folder.
            if (path.empty() || (path / "").lexically_normal() == (*home / "").lexically_normal())
                return unknown("turned off in user-dirs.dirs");
            // Normalizing works on the text alone: /data/a/../b becomes /data/b without resolving
            // symbolic links.
            return path.lexically_normal();
        }
    }
    // Reached when the file cannot be opened or has no usable line for the key.
    return *home / dir.fallback;
}

}

std::expected<std::filesystem::path, std::string> user_documents_dir(EnvironmentLookup const& environment)
{
    return user_dir(environment, documents);
}

std::expected<std::filesystem::path, std::string> user_downloads_dir(EnvironmentLookup const& environment)
{
    return user_dir(environment, downloads);
}

std::expected<std::filesystem::path, std::string> user_desktop_dir(EnvironmentLookup const& environment)
{
    return user_dir(environment, desktop);
}

}
