// What the build decides about each file of the front end's output when it stores it in the
// executable: its content type, whether it is a script whose hash the pages' policy must admit,
// and the hashes of a page's inline scripts and styles. The asset packer (web/tools) runs these at
// build time; they are here, in the library, so that the serving code's tests check the same rules.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/assets/embedded_asset_table.h"

namespace zarn::desktop::config {

// The content type of a file: from its content signature where it has one (WebAssembly, the font
// formats, common images), else from its extension ("image/svg+xml" always by extension), else
// "application/octet-stream".
std::string_view asset_content_type(std::string_view path, std::span<const std::uint8_t> head);

// True for ".js" and ".mjs" files, whose hashes every page's script-src admits.
bool is_script_asset(std::string_view path);

// True for ".html" files, which are served as pages.
bool is_page_asset(std::string_view path);

// "'sha256-<standard Base64 with padding of the SHA-256 of bytes>'".
std::string csp_sha256_source(std::string_view bytes);

struct OwnedCspHash {
    CspHashKind kind = CspHashKind::Script;
    std::string source;
    bool operator==(OwnedCspHash const&) const = default;
};

// The hashes of the inline scripts (script elements without a src attribute) and the style
// elements of a page, in document order.
std::vector<OwnedCspHash> inline_csp_hashes(std::string_view html);

// Orders paths as the script hash list wants them: without regard to ASCII case, then as bytes.
bool asset_path_less(std::string_view left, std::string_view right);

}
