/*
 * Answers requests for embedded files out of a cache with one slot per table entry. serve turns a
 * request into candidate paths, takes the first whose file decodes, and for a page adds a content
 * security policy. load fills a slot on first use, so serve and prepare_page share one
 * decompressed copy of each file. A page without nonce placeholders gets its policy once, in load;
 * one with placeholders gets a copied body, fresh nonces and a new policy on each request, because
 * the policy must name the very nonces written into that body.
 */
#include "desktop/assets/asset_server.h"

#include "common/crypto/hex.h"

#include "common/text/utf8.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "common/crypto/random.h"
#include "common/logging/logging.h"
#include "desktop/assets/asset_catalog.h"
#include "desktop/assets/brotli_codec.h"
#include "desktop/assets/content_security_policy.h"

namespace zarn::desktop::config {

namespace {

auto& asset_log()
{
    return common::logging::logger("zarn_desktop_lib::config");
}

// Decodes to raw bytes first and converts the whole result afterwards, because one character may
// span several escapes: "%C3%A9" is two bytes but one letter. A "%" without two hex digits after
// it stays as written, so "50%" and "%zz" pass through unchanged.
std::string percent_decode(std::string_view text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            auto high = common::crypto::hex_digit_value(text[i + 1]);
            auto low = common::crypto::hex_digit_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        bytes += text[i];
    }
    return common::text::utf8_lossy(bytes);
}

// Replaces each occurrence of `placeholder` in `body` by a fresh nonce; returns the nonces' source
// expressions.
std::expected<std::vector<std::string>, std::string> fill_nonces(
    std::string& body, std::string_view placeholder, AssetServer::NonceSource const& nonce_source)
{
    std::vector<std::string> sources;
    // The search resumes at the end of the inserted number, so replaced text is not scanned again.
    // An error from the source leaves the body half filled, and the caller must then discard it.
    for (auto at = body.find(placeholder); at != std::string::npos; at = body.find(placeholder, at)) {
        auto nonce = nonce_source();
        if (!nonce)
            return std::unexpected(nonce.error());
        auto number = std::to_string(*nonce);
        body.replace(at, placeholder.size(), number);
        at += number.size();
        sources.push_back("'nonce-" + number + "'");
    }
    return sources;
}

}

// The cache has one slot per entry, and slot i belongs to entries()[i]. It reads assets_, which is
// declared before it and so is already initialised. A fixed array is used because a once_flag can
// be neither copied nor moved, and because references returned by load must stay valid.
AssetServer::AssetServer(
    EmbeddedAssets assets, std::string content_security_policy, std::string origin, NonceSource nonce_source)
    : assets_(std::move(assets))
    , content_security_policy_(std::move(content_security_policy))
    , origin_(std::move(origin))
    , nonce_source_(std::move(nonce_source))
    , cache_(std::make_unique<CachedFile[]>(assets_.entries().size()))
{
}

std::expected<std::uint64_t, std::string> AssetServer::random_nonce()
{
    std::array<std::byte, sizeof(std::uint64_t)> bytes {};
    if (auto filled = common::crypto::fill_random(bytes); !filled)
        return std::unexpected(filled.error());
    std::uint64_t value = 0;
    // Folds the bytes in with the first as the most significant: seven zero bytes and then 5 give
    // 5, while 1 followed by seven zeros gives 2^56.
    for (auto byte : bytes)
        value = (value << 8) | static_cast<std::uint64_t>(byte);
    return value;
}

AssetServer::CachedFile const& AssetServer::load(std::size_t index) const
{
    auto& file = cache_[index];
    // Other fields of the slot may be read only after call_once returns, which also makes the
    // writes visible to the waiting threads. A stream that does not decode still completes the
    // call, so it is logged once and not tried again; an exception leaves the flag unset and the
    // next caller repeats the work.
    std::call_once(file.loaded, [&] {
        const auto& entry = assets_.entries()[index];
        decompression_count_.fetch_add(1);
        file.body = brotli_decompress(entry.stored, entry.file_size);
        if (!file.body) {
            ZARN_LOG_WARN(asset_log(), "embedded asset {} does not decode", entry.path);
            return;
        }
        if (is_page_asset(entry.path)) {
            file.has_nonce_placeholders = file.body->find(script_nonce_placeholder) != std::string::npos
                || file.body->find(style_nonce_placeholder) != std::string::npos;
            // With placeholders no policy is stored, since it would lack the nonces that each
            // response makes.
            if (!file.has_nonce_placeholders)
                file.page_policy = policy_for(entry.path, {}, {});
        }
    });
    return file;
}

std::string AssetServer::policy_for(std::string_view page_path, std::span<const std::string> script_nonces,
    std::span<const std::string> style_nonces) const
{
    std::vector<std::string> script_sources(script_nonces.begin(), script_nonces.end());
    std::vector<std::string> style_sources(style_nonces.begin(), style_nonces.end());
    // Hash sources are views into the table, so they are copied into strings beside the nonces.
    // The configured policy is parsed afresh below, which keeps one page's sources out of
    // another's.
    for (auto const& hash : embedded_assets_csp_hashes(assets_, page_path))
        (hash.kind == CspHashKind::Script ? script_sources : style_sources).emplace_back(hash.source);

    auto policy = ContentSecurityPolicy::parse(content_security_policy_);
    // The check matters because add_sources creates a missing directive even for an empty list,
    // and a new script-src or style-src would replace default-src for that kind of content.
    if (!script_sources.empty())
        policy.add_sources("script-src", script_sources);
    if (!style_sources.empty())
        policy.add_sources("style-src", style_sources);
    return policy.to_string();
}

void AssetServer::prepare_page(std::string_view page_path) const
{
    auto const page = assets_.find(page_path);
    if (!page)
        return;
    CachedFile const& file = load(*page);
    if (!file.body)
        return;
    // This view stays valid while other files load, because a slot's body does not change once
    // loaded.
    std::string_view const html = *file.body;
    for (std::string_view const attribute : { std::string_view("src="), std::string_view("href=") }) {
        for (auto at = html.find(attribute); at != std::string_view::npos; at = html.find(attribute, at + 1)) {
            // Requires a blank before the name, so "data-src=" is not taken for "src=".
            if (at == 0 || (html[at - 1] != ' ' && html[at - 1] != '\n' && html[at - 1] != '\t'))
                continue;
            auto start = at + attribute.size();
            if (start < html.size() && (html[start] == '"' || html[start] == '\''))
                ++start;
            if (start >= html.size() || html[start] != '/')
                continue;
            // Stops at a quote, blank, ">", "?" or "#", or at the end of the text. For
            // src="/assets/app.js?v=1" the lookup is for "/assets/app.js". A name that is not in
            // the table is passed over.
            auto const end = std::min(html.find_first_of("\"' >?#", start), html.size());
            if (auto const named = assets_.find(html.substr(start, end - start)))
                (void)load(*named);
        }
    }
}

platform::shell::AssetResponse AssetServer::serve(std::string_view request) const
{
    // The query and fragment are cut before decoding, so an escaped "%3F" remains part of the file
    // name instead of starting a query.
    auto path = request.substr(0, request.find_first_of("?#"));
    if (path.starts_with(origin_))
        path.remove_prefix(origin_.size());
    else if (!path.starts_with('/') && path.find("://") != std::string_view::npos)
        path = {}; // an address of another origin names none of our files
    if (path.ends_with('/'))
        path.remove_suffix(1);
    auto decoded = percent_decode(path);
    if (decoded.empty())
        decoded = "index.html";
    else if (decoded.front() == '/')
        decoded.erase(0, 1);

    // Tried in order. "/settings?tab=1" gives "settings", "settings.html", "settings/index.html"
    // and then "index.html", so an unknown path ends at the main page. The missing leading "/"
    // does not matter, as find normalises each candidate.
    const std::string candidates[] = { decoded, decoded + ".html", decoded + "/index.html", "index.html" };
    for (std::size_t i = 0; i < std::size(candidates); ++i) {
        auto const& candidate = candidates[i];
        auto index = assets_.find(candidate);
        CachedFile const* file = index ? &load(*index) : nullptr;
        // An entry that does not decode is treated like a missing one, and the next candidate is
        // tried.
        if (!file || !file->body) {
            if (i + 1 < std::size(candidates))
                ZARN_LOG_DEBUG(asset_log(), "asset {} not found, trying {}", candidate, candidates[i + 1]);
            continue;
        }

        auto const& entry = assets_.entries()[*index];
        platform::shell::AssetResponse response;
        response.headers.emplace_back("Access-Control-Allow-Origin", origin_);
        response.headers.emplace_back("Content-Type", std::string(entry.content_type));
        if (!is_page_asset(entry.path)) {
            response.body = *file->body;
            return response;
        }
        if (!file->has_nonce_placeholders) {
            response.headers.emplace_back("Content-Security-Policy", file->page_policy);
            response.body = *file->body;
            return response;
        }
        // Nonces go into a copy, since the cached body is shared by concurrent requests and must
        // keep its placeholders for the next one.
        auto body = *file->body;
        auto script_nonces = fill_nonces(body, script_nonce_placeholder, nonce_source_);
        // When the script nonces failed, their error is carried over and no further random numbers
        // are drawn.
        auto style_nonces = script_nonces ? fill_nonces(body, style_nonce_placeholder, nonce_source_) : script_nonces;
        if (!script_nonces || !style_nonces) {
            // A page whose nonces cannot be made would be served with its inline code blocked.
            auto error = script_nonces ? style_nonces.error() : script_nonces.error();
            ZARN_LOG_ERROR(asset_log(), "page {}: nonce: {}", entry.path, error);
            return { 500, { { "Access-Control-Allow-Origin", origin_ } }, "nonce: " + error };
        }
        response.headers.emplace_back("Content-Security-Policy", policy_for(entry.path, *script_nonces, *style_nonces));
        response.body = std::move(body);
        return response;
    }
    // Only a table without a decodable main page gets here.
    return { 404, { { "Access-Control-Allow-Origin", origin_ } }, {} };
}

// The handler shares ownership, so the server lives at least as long as any copy of the handler.
platform::shell::AssetHandler make_asset_handler(std::shared_ptr<const AssetServer> server)
{
    return [server = std::move(server)](std::string_view path) { return server->serve(path); };
}

}
