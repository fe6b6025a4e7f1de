// The shape of the web interface as the build stores it in the executable: one entry per file of the
// front end's build output, each file's contents as one Brotli stream, the script hashes that the
// pages' content security policy needs, and each page's own inline hashes. The build generates the
// one real table (web_asset_table, in the zarn_web_assets library); tests build small tables of
// their own. Everything here is constant data that outlives every reader; any thread may read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zarn::desktop::config {

struct EmbeddedAssetEntry {
    // Below the output folder, with a leading "/" and "/" separators: "/assets/main-3f2a.js".
    std::string_view path;
    // Decided by the build from the file's content signature, else its extension.
    std::string_view content_type;
    // The whole file as one Brotli stream (RFC 7932).
    std::span<const std::uint8_t> stored;
    // Size of the file before compression.
    std::size_t file_size = 0;
};

enum class CspHashKind { Script, Style };

struct CspHash {
    CspHashKind kind = CspHashKind::Script;
    // A complete source expression: "'sha256-<Base64 of the digest>'".
    std::string_view source;
};

struct EmbeddedPageHashes {
    std::string_view path;
    // Hashes of the page's inline scripts and styles.
    std::span<const CspHash> hashes;
};

struct EmbeddedAssetTable {
    // Sorted by path.
    std::span<const EmbeddedAssetEntry> entries;
    // One script hash per ".js" and ".mjs" file, ordered by path without regard to case. They apply
    // to every page.
    std::span<const std::string_view> script_hashes;
    // One record per ".html" file.
    std::span<const EmbeddedPageHashes> page_hashes;
};

// The table of this build's web interface, generated from the front end's build output.
EmbeddedAssetTable const& web_asset_table();

}
