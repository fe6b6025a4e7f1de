// The models folder: "models" inside the roaming data folder. It holds the speech models and the
// language models side by side, each file with its ".verified" marker (file_verification.h) and,
// while a download runs, its ".part" file (model_file_fetch.h).
//
// Blocking (creates folders); any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace zarn::common::download {

// The data folder's "models" folder, created with any missing parents. Error:
// "create models dir: {cause}".
std::expected<std::filesystem::path, std::string> models_dir(std::filesystem::path const& data_folder);

}
