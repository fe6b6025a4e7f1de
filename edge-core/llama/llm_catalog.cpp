/*
 * Holds the fixed model table and turns an id into a file that can be loaded.
 * default_llm_catalog() expands the table into owned records with full addresses,
 * llm_catalog_lookup() finds one by id, and resolve_edge_model_path() uses that record to build
 * the path and verify the file on disk. The last two take the catalogue as an argument, so they
 * work with any list of records, not just the built-in one.
 */
#include "edge-core/llama/llm_catalog.h"

#include "common/download/file_verification.h"
#include "common/download/models_dir.h"

#include <fmt/format.h>

namespace zarn::edge {

namespace {

// Views into string literals, so the table can be constexpr; LlmModelSpec holds owned copies
// instead.
struct Row {
    std::string_view id;
    std::string_view label;
    std::string_view file;
    // The repository on the hosting site that publishes the file.
    std::string_view repository;
    // In bytes. Size and digest are both passed to the file check, so they must change together
    // when the published file changes.
    std::uint64_t size;
    std::string_view sha256;
};

// Ordered by ascending size, and the catalogue keeps this order.
constexpr Row ROWS[] = {
    { "qwen3.5-4b-q4", "Qwen3.5 4B", "Qwen3.5-4B-Q4_K_M.gguf", "unsloth/Qwen3.5-4B-GGUF", 2'740'937'888,
        "00fe7986ff5f6b463e62455821146049db6f9313603938a70800d1fb69ef11a4" },
    { "gemma-4-e2b-q4", "Gemma 4 E2B", "gemma-4-E2B-it-Q4_K_M.gguf", "unsloth/gemma-4-E2B-it-GGUF", 3'106'738'272,
        "740185b21d22ceb83a11c3aa62ad5842ef32c70f6096d756bbee85a1e4ec34b8" },
    { "gemma-4-e4b-q4", "Gemma 4 E4B", "gemma-4-E4B-it-Q4_K_M.gguf", "unsloth/gemma-4-E4B-it-GGUF", 4'977'171'584,
        "85a896a047553e842f25297ee5b031d64ff30147d9c4af17b1e4b394cd1fab87" },
    { "qwen3.5-9b-q4", "Qwen3.5 9B", "Qwen3.5-9B-Q4_K_M.gguf", "unsloth/Qwen3.5-9B-GGUF", 5'680'522'464,
        "03b74727a860a56338e042c4420bb3f04b2fec5734175f4cb9fa853daf52b7e8" },
    { "ornith-1.5-9b-q4", "Ornith 1.5 9B", "Ornith-1.5-9B-Q4_K_M.gguf", "unsloth/Ornith-1.5-9B-GGUF", 5'780'090'816,
        "70c112196e0b7023803c9762752e46d29e612a92c83f995bc3ba1ceb07e8fab6" },
    { "gemma-4-12b-q4", "Gemma 4 12B", "gemma-4-12b-it-Q4_K_M.gguf", "unsloth/gemma-4-12b-it-GGUF", 7'121'861'440,
        "0a270ec9fe6b34f4a0d33992b6135117b484ebc4766ab76b51d4ae8c457e4c42" },
    { "gemma-4-26b-a4b-q4", "Gemma 4 26B-A4B", "gemma-4-26B-A4B-it-UD-Q4_K_XL.gguf", "unsloth/gemma-4-26B-A4B-it-GGUF",
        17'010'980'576, "ef728c8e0c337fd1067b947af006e38a9ef2419e56feced4fd29b4bf0636e30c" },
    { "qwen3.8-27b-q4", "Qwen3.8 27B", "Qwen3.8-27B-UD-Q4_K_XL.gguf", "unsloth/Qwen3.8-27B-GGUF", 17'559'178'144,
        "3f227079003add2511437e5b1e94812e363385225bf6a9b47b0054a72bc8b01e" },
    { "ornith-1.5-35b-q4", "Ornith 1.5 35B-A3B", "Ornith-1.5-35B-Q4_K_M.gguf", "unsloth/Ornith-1.5-35B-GGUF",
        21'713'463'040, "42739874cc2ccfdb8523b23fbe52e29b2a7555c8176737ca9ca0b5d59859d41f" },
    { "qwen3.6-35b-a3b-q4", "Qwen3.6 35B-A3B", "Qwen3.6-35B-A3B-UD-Q4_K_XL.gguf", "unsloth/Qwen3.6-35B-A3B-GGUF",
        22'360'456'160, "707a55a8a4397ecde44de0c499d3e68c1ad1d240d1da65826b4949d1043f4450" },
};

}

// The base is joined with a slash, so it should not end in one. Base B, repository r and file f
// give B/r/resolve/main/f.
LlmCatalog default_llm_catalog(std::string_view hosting_base)
{
    LlmCatalog catalog;
    catalog.reserve(std::size(ROWS));
    for (auto const& row : ROWS) {
        catalog.push_back(LlmModelSpec {
            .id = std::string(row.id),
            .label = std::string(row.label),
            .file = std::string(row.file),
            .url = fmt::format("{}/{}/resolve/main/{}", hosting_base, row.repository, row.file),
            .sha256 = std::string(row.sha256),
            .size = row.size,
        });
    }
    return catalog;
}

// A linear search that returns a copy, so the result may outlive the catalogue. Were an id listed
// twice, the first row would win.
std::expected<LlmModelSpec, std::string> llm_catalog_lookup(LlmCatalog const& catalog, std::string_view id)
{
    for (auto const& row : catalog)
        if (row.id == id)
            return row;
    return std::unexpected(fmt::format("unknown model id: {}", id));
}

std::optional<std::filesystem::path> resolve_edge_model_path(
    std::filesystem::path const& data_folder, LlmCatalog const& catalog, std::string_view id)
{
    // Looked up before the folder is touched, so an unknown id causes no file access. The lookup's
    // error text is dropped here, leaving callers unable to tell the reasons for none apart.
    auto const row = llm_catalog_lookup(catalog, id);
    if (!row)
        return std::nullopt;
    auto const folder = common::download::models_dir(data_folder);
    if (!folder)
        return std::nullopt;
    // The file name comes from the catalogue row; the caller's id never becomes part of the path.
    auto path = *folder / row->file;
    if (!common::download::verify_file_sha256(path, row->size, row->sha256))
        return std::nullopt;
    return path;
}

}
