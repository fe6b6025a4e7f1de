// Creating folders that hold the user's private data: every folder this creates gets mode 0700
// (the XDG base-directory rule), and a folder that already exists keeps the mode its owner gave it.
//
// Synchronous file-system calls; safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace zarn::common::files {

// Creates `folder` and any missing parents with mode 0700. Succeeds when it already exists as a
// folder. Error: "create folder {path}: {system error}", naming the step that failed.
std::expected<void, std::string> ensure_private_folder(std::filesystem::path const& folder);

}
