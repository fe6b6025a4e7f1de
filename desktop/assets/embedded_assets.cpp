/*
 * Finds table entries through a hash index built once from their paths, and reads page hashes
 * straight from the table. Requested paths are normalised before comparison but table paths are
 * used as they stand, so an entry can be found only if its path is already in normalised form.
 */
#include "desktop/assets/embedded_assets.h"

#include "desktop/assets/brotli_codec.h"

namespace zarn::desktop::config {

std::string normalize_asset_key(std::string_view path)
{
    std::string key;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = path.size();
        auto component = path.substr(start, end - start);
        // Dropping empty components absorbs leading, doubled and trailing separators: "a//b/"
        // gives "/a/b". A path with nothing left becomes "/".
        if (!component.empty() && component != ".") {
            key += '/';
            key += component;
        }
        start = end + 1;
    }
    return key.empty() ? std::string("/") : key;
}

EmbeddedAssets::EmbeddedAssets(EmbeddedAssetTable const& table)
    : table_(table)
{
    index_.reserve(table.entries.size());
    // Keys are views of the table's own strings, so the table's data must outlive this object and
    // its copies. If a path occurs twice, emplace keeps the first entry.
    for (std::size_t i = 0; i < table.entries.size(); ++i)
        index_.emplace(table.entries[i].path, i);
}

std::optional<std::size_t> EmbeddedAssets::find(std::string_view path) const
{
    auto found = index_.find(normalize_asset_key(path));
    if (found == index_.end())
        return std::nullopt;
    return found->second;
}

std::span<const CspHash> EmbeddedAssets::page_hashes(std::string_view page_path) const
{
    auto key = normalize_asset_key(page_path);
    for (auto const& page : table_.page_hashes) {
        if (page.path == key)
            return page.hashes;
    }
    return {};
}

std::optional<std::string> embedded_assets_get(EmbeddedAssets const& assets, std::string_view path)
{
    auto index = assets.find(path);
    if (!index)
        return std::nullopt;
    auto const& entry = assets.entries()[*index];
    return brotli_decompress(entry.stored, entry.file_size);
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> embedded_assets_iter(
    EmbeddedAssets const& assets)
{
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> pairs;
    pairs.reserve(assets.entries().size());
    // The pairs only refer to the table's data; nothing is copied or decompressed.
    for (auto const& entry : assets.entries())
        pairs.emplace_back(entry.path, entry.stored);
    return pairs;
}

std::vector<CspHash> embedded_assets_csp_hashes(EmbeddedAssets const& assets, std::string_view page_path)
{
    std::vector<CspHash> hashes;
    // Script hashes of the whole table go to every page, whether or not it loads those scripts.
    for (auto source : assets.script_hashes())
        hashes.push_back({ CspHashKind::Script, source });
    for (auto const& hash : assets.page_hashes(page_path))
        hashes.push_back(hash);
    return hashes;
}

}
