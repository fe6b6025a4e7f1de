// The application's data and configuration folders on Linux, following the XDG base-directory rules:
//
//   roaming: $XDG_DATA_HOME/<identifier>   (default ~/.local/share/<identifier>)
//            models, cookbooks, transcriptions, agent journals, native secrets, the vault catalog,
//            logs.jsonl
//   local:   $XDG_STATE_HOME/<identifier>  (default ~/.local/state/<identifier>)
//            the upload queue and journal, the device id, the fallback recordings folder
//   config:  $XDG_CONFIG_HOME/<identifier> (default ~/.config/<identifier>)
//            settings the user writes by hand (the speech models' digests)
//
// An XDG variable that is unset, empty or not an absolute path is ignored, as the XDG rules require.
// The paths are fixed when the value is created at start-up (the environment is read once, through
// an injectable lookup so that tests never touch the real home); the folders themselves are created
// on demand, each missing step with mode 0700, and an existing folder keeps its mode.
//
// DataFolders is an immutable value: create it once at start-up and pass it (or copies) down; any
// thread may use it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::common::files {

// Reads one environment variable; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (getenv).
std::optional<std::string> process_environment(std::string_view name);

class DataFolders {
public:
    // `identifier` is the application identifier, a single path component. Fails only when no home
    // folder is known (HOME unset or empty and no passwd entry for the user) while an XDG variable
    // does not give the path.
    static std::expected<DataFolders, std::string> create(
        std::string_view identifier, EnvironmentLookup const& environment = process_environment);

    // The paths, without touching the file system.
    std::filesystem::path const& roaming_path() const { return roaming_; }
    std::filesystem::path const& local_path() const { return local_; }
    std::filesystem::path const& config_path() const { return config_; }

    // The paths, after creating the folder when missing. Error: "create folder {path}: {cause}".
    std::expected<std::filesystem::path, std::string> roaming() const;
    std::expected<std::filesystem::path, std::string> local() const;
    std::expected<std::filesystem::path, std::string> config() const;

private:
    DataFolders(std::filesystem::path roaming, std::filesystem::path local, std::filesystem::path config);

    std::filesystem::path roaming_;
    std::filesystem::path local_;
    std::filesystem::path config_;
};

}
