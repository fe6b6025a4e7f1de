// Serves the embedded web interface to the shell's windows: maps a request path to a file of the
// asset table (with the fallbacks that make every request end at a page), and answers with the
// file, its content type, the application origin as the allowed origin and, for a page, the content
// security policy with the page's script hashes and nonces added.
//
// Each file is decompressed the first time it is asked for and kept for the life of the server, so
// a request costs a lookup and a copy. The server never changes what it serves; any number of
// threads may call serve at once (the first decompression of a file is done once, by one caller,
// while others asking for the same file wait for it).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/assets/embedded_assets.h"
#include "platform/page_transport/asset.h"

namespace zarn::desktop::config {

// Placeholders that a page may carry where a fresh nonce belongs (in a nonce attribute of an inline
// script or style element). Each one is replaced per response and its nonce admitted by the policy.
inline constexpr std::string_view script_nonce_placeholder = "__ZARN_SCRIPT_NONCE__";
inline constexpr std::string_view style_nonce_placeholder = "__ZARN_STYLE_NONCE__";

class AssetServer {
public:
    // Gives a fresh random number for one nonce.
    using NonceSource = std::function<std::expected<std::uint64_t, std::string>()>;

    // `content_security_policy` is the configured policy; `origin` is the pages' own origin
    // ("app://localhost", or the test shell's loopback origin).
    AssetServer(EmbeddedAssets assets, std::string content_security_policy, std::string origin,
        NonceSource nonce_source = random_nonce);
    AssetServer(AssetServer const&) = delete;
    AssetServer& operator=(AssetServer const&) = delete;

    // Answers one request for `request`: a path with an optional query and fragment
    // ("/assets/app.js?v=1"), or a whole address of the origin.
    platform::shell::AssetResponse serve(std::string_view request) const;

    // Decompresses the page at `page_path` and every file it names by an absolute path in a src or
    // href attribute (its scripts, module preloads and style sheets), as requests for them would.
    // Start-up runs it off the UI thread while the web view starts, so that the first page's
    // requests find their files ready instead of decompressing them on the UI thread.
    void prepare_page(std::string_view page_path) const;

    // How many files were decompressed so far (each at most once).
    std::size_t decompression_count() const { return decompression_count_.load(); }

    // The operating system's random numbers.
    static std::expected<std::uint64_t, std::string> random_nonce();

private:
    struct CachedFile {
        std::once_flag loaded;
        // Nothing when the stored stream does not decode (the file then counts as absent).
        std::optional<std::string> body;
        bool has_nonce_placeholders = false;
        // The policy of a page without placeholders, computed with the file.
        std::string page_policy;
    };

    CachedFile const& load(std::size_t index) const;
    std::string policy_for(std::string_view page_path, std::span<const std::string> script_nonces,
        std::span<const std::string> style_nonces) const;

    EmbeddedAssets assets_;
    std::string content_security_policy_;
    std::string origin_;
    NonceSource nonce_source_;
    std::unique_ptr<CachedFile[]> cache_;
    mutable std::atomic<std::size_t> decompression_count_ { 0 };
};

// The shell's handler for the application scheme, answering through `server`.
platform::shell::AssetHandler make_asset_handler(std::shared_ptr<const AssetServer> server);

}
