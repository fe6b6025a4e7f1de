/*
 * Works out where the application's folders lie from environment variables and the passwd
 * database, and makes them on request. DataFolders::create resolves the home folder once, passes
 * it to three xdg_base_folder calls and appends the identifier to each base, without creating
 * anything. Later calls to roaming(), local() and config() hand the stored path to
 * ensure_private_folder through created().
 */
#include "common/files/data_folders.h"

#include <cassert>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/files/private_folder.h"
#include "common/files/xdg_base.h"

namespace zarn::common::files {

std::optional<std::filesystem::path> home_folder(EnvironmentLookup const& environment)
{
    if (auto home = environment("HOME"); home && !home->empty())
        return std::filesystem::path(*home);

    // sysconf gives -1 when the system states no size; cast unchecked, that would become a huge
    // allocation.
    long const suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    struct passwd entry { };
    struct passwd* found = nullptr;
    // A user without an entry gives return value 0 with `found` null, so both tests are needed.
    // The strings `entry` points to live in `buffer`, which must outlast the use of pw_dir.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    if (found->pw_dir == nullptr || found->pw_dir[0] == '\0')
        return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> xdg_base_folder(EnvironmentLookup const& environment, std::string_view variable,
    std::optional<std::filesystem::path> const& home, std::string_view fallback)
{
    if (auto value = environment(variable); value && !value->empty()) {
        // A relative value falls through to the default: XDG_DATA_HOME=data with home /home/u
        // gives /home/u/.local/share. An absolute value works even without a home folder.
        std::filesystem::path path(*value);
        if (path.is_absolute())
            return path;
    }
    if (!home)
        return std::nullopt;
    return *home / fallback;
}

std::optional<std::string> process_environment(std::string_view name)
{
    // A string_view need not end in a NUL, which getenv requires, hence the copy.
    char const* value = std::getenv(std::string(name).c_str());
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

DataFolders::DataFolders(std::filesystem::path roaming, std::filesystem::path local, std::filesystem::path config)
    : roaming_(std::move(roaming))
    , local_(std::move(local))
    , config_(std::move(config))
{
}

std::expected<DataFolders, std::string> DataFolders::create(
    std::string_view identifier, EnvironmentLookup const& environment)
{
    // The identifier is compiled in; a path separator or a folder step in it is a build mistake.
    assert(!identifier.empty() && identifier.find('/') == std::string_view::npos && identifier != "."
        && identifier != "..");

    auto const home = home_folder(environment);
    auto roaming = xdg_base_folder(environment, "XDG_DATA_HOME", home, ".local/share");
    auto local = xdg_base_folder(environment, "XDG_STATE_HOME", home, ".local/state");
    auto config = xdg_base_folder(environment, "XDG_CONFIG_HOME", home, ".config");
    if (!roaming || !local || !config)
        return std::unexpected(
            std::string("data folders: no home folder (HOME is not set and the user has no passwd entry)"));
    // Appending a name that starts with a slash would replace the base instead of extending it, so
    // the assertion above matters here.
    return DataFolders(*roaming / identifier, *local / identifier, *config / identifier);
}

namespace {

std::expected<std::filesystem::path, std::string> created(std::filesystem::path const& folder)
{
    // Runs on each call, so a folder deleted since the last one is made again.
    if (auto made = ensure_private_folder(folder); !made)
        return std::unexpected(std::move(made).error());
    return folder;
}

}

std::expected<std::filesystem::path, std::string> DataFolders::roaming() const
{
    return created(roaming_);
}

std::expected<std::filesystem::path, std::string> DataFolders::local() const
{
    return created(local_);
}

std::expected<std::filesystem::path, std::string> DataFolders::config() const
{
    return created(config_);
}

}
