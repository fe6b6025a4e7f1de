// The embedded web interface and its three operations: fetch a file decompressed, list the stored
// streams, and give a page's script hashes. Lookups go by key: a request path normalised as
// normalize_asset_key describes.
//
// EmbeddedAssets is a small copyable view over a table that outlives it (the generated table is a
// constant of the program). It never changes after construction, so any thread may use it.
// embedded_assets_get decompresses on every call; the serving code (asset_server.h) keeps what it
// decompressed instead.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "desktop/assets/embedded_asset_table.h"

namespace zarn::desktop::config {

// The lookup key of a request path: a leading "/" added when missing; "\" counts as a separator
// as "/" does; empty and "." components dropped; ".." kept as written (so such a path matches no
// entry); components joined with "/", no trailing separator. "index.html" and "/./index.html//"
// both give "/index.html".
std::string normalize_asset_key(std::string_view path);

class EmbeddedAssets {
public:
    explicit EmbeddedAssets(EmbeddedAssetTable const& table);

    std::span<const EmbeddedAssetEntry> entries() const { return table_.entries; }

    // The position in entries() of the entry under the key of `path`, or nothing.
    std::optional<std::size_t> find(std::string_view path) const;

    std::span<const std::string_view> script_hashes() const { return table_.script_hashes; }

    // The page's own inline hashes; empty for a path with no record.
    std::span<const CspHash> page_hashes(std::string_view page_path) const;

private:
    EmbeddedAssetTable table_;
    std::unordered_map<std::string_view, std::size_t> index_;
};

// The file under the key of `path`, decompressed into a new buffer; nothing when no entry has that
// key or its stream does not decode.
std::optional<std::string> embedded_assets_get(EmbeddedAssets const& assets, std::string_view path);

// Every entry as (path, stored Brotli stream), in table order.
std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> embedded_assets_iter(
    EmbeddedAssets const& assets);

// The global script hashes followed by the page's own hashes.
std::vector<CspHash> embedded_assets_csp_hashes(EmbeddedAssets const& assets, std::string_view page_path);

}
