// The language models local inference offers: ten quantised GGUF files with their sizes and
// SHA-256 digests, and where each is downloaded from.
//
// The download addresses are settings: each row names the hosting site's repository that publishes
// the GGUF conversion, and the address is "{hosting base}/{repository}/resolve/main/{file}". They
// cannot be checked from here; a wrong one fails safely, with the checksum text of the download.
//
// Plain data and pure functions; any thread. The files live in the models folder
// (common/download/models_dir.h) under their catalogue file names.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::edge {

struct LlmModelSpec {
    std::string id;
    std::string label;
    // The file's name inside the models folder.
    std::string file;
    std::string url;
    // 64 lower-case hexadecimal digits.
    std::string sha256;
    std::uint64_t size = 0;
};

using LlmCatalog = std::vector<LlmModelSpec>;

inline constexpr std::string_view MODEL_HOSTING_BASE = "https://huggingface.co";

// The ten rows in their listing order, addresses under `hosting_base`.
LlmCatalog default_llm_catalog(std::string_view hosting_base = MODEL_HOSTING_BASE);

// The row whose id equals `id` exactly; otherwise "unknown model id: {id}".
std::expected<LlmModelSpec, std::string> llm_catalog_lookup(LlmCatalog const& catalog, std::string_view id);

// The verified model file of `id` in the models folder of `data_folder`: none when the id is not
// in the catalogue, the folder cannot be made, or the file is missing or does not verify (size,
// then the ".verified" marker, else a full hash). Blocking.
std::optional<std::filesystem::path> resolve_edge_model_path(
    std::filesystem::path const& data_folder, LlmCatalog const& catalog, std::string_view id);

}
