// Small files read whole: settings, manifests and journals that are replaced atomically
// (atomic_write.h), so a reader sees either the old or the new content.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace zarn::common::files {

// The whole file; nullopt when it does not exist. The error is the operating system's text.
std::expected<std::optional<std::string>, std::string> read_whole_file(std::filesystem::path const& path);

}
