/*
 * Picks a content type for an asset from its path and first bytes, orders asset paths, and
 * computes the CSP hash sources for the inline scripts and styles of an HTML page. The type lookup
 * tries leading signatures before the extension table, with SVG decided by name alone. The hash
 * scan walks the page once from left to right: it skips comments, finds script and style start
 * tags, steps over their attributes and hashes the bytes up to the end tag. All functions work on
 * the caller's views and keep no state between calls.
 */
#include "desktop/assets/asset_catalog.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <openssl/evp.h>

#include "common/crypto/sha256.h"

namespace zarn::desktop::config {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a signed char holds for bytes above 0x7f.
char lower(char c)
{
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string lowercase(std::string_view text)
{
    std::string result(text);
    std::ranges::transform(result, result.begin(), lower);
    return result;
}

// Returns the extension in lower case without its dot, or an empty string. Only the last path
// segment counts, so "v1.2/readme" has none, and "app.min.JS" gives "js".
std::string extension_of(std::string_view path)
{
    // Without a slash, find_last_of gives npos, and adding 1 wraps to 0, which keeps the whole
    // path.
    auto name = path.substr(path.find_last_of('/') + 1);
    auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string() : lowercase(name.substr(dot + 1));
}

bool starts_with(std::span<const std::uint8_t> head, std::string_view signature, std::size_t offset = 0)
{
    // A head shorter than the signature's end is no match, so short or empty files never read out
    // of bounds.
    if (head.size() < offset + signature.size())
        return false;
    return std::equal(signature.begin(), signature.end(), head.begin() + static_cast<std::ptrdiff_t>(offset),
        [](char s, std::uint8_t h) { return static_cast<std::uint8_t>(s) == h; });
}

using namespace std::string_view_literals;

// The sv suffix keeps the length of literals with embedded zero bytes. As plain C strings, "\0asm"
// and the icon signature would be empty, and an empty signature matches every head.
std::string_view type_by_signature(std::span<const std::uint8_t> head)
{
    if (starts_with(head, "\0asm"sv))
        return "application/wasm";
    if (starts_with(head, "wOFF"sv) || starts_with(head, "wOF2"sv))
        return "application/font-woff";
    if (starts_with(head, "\x89PNG\r\n\x1a\n"sv))
        return "image/png";
    if (starts_with(head, "\xff\xd8\xff"sv))
        return "image/jpeg";
    if (starts_with(head, "GIF87a"sv) || starts_with(head, "GIF89a"sv))
        return "image/gif";
    // Bytes 4 to 7 of a RIFF file hold its size, so the format name is compared at offset 8 and
    // the head must have at least 12 bytes.
    if (starts_with(head, "RIFF"sv) && starts_with(head, "WEBP"sv, 8))
        return "image/webp";
    if (starts_with(head, "\0\0\1\0"sv))
        return "image/vnd.microsoft.icon";
    if (starts_with(head, "%PDF-"sv))
        return "application/pdf";
    return {};
}

// Keys must be lower case, since extension_of lowers what is compared with them. Keep the array
// size equal to the number of rows: a spare row would have an empty key and match paths without an
// extension.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> types_by_extension { {
    { "html", "text/html" },
    { "htm", "text/html" },
    { "js", "text/javascript" },
    { "mjs", "text/javascript" },
    { "css", "text/css" },
    { "svg", "image/svg+xml" },
    { "txt", "text/plain" },
    { "json", "application/json" },
    { "map", "application/json" },
    { "wasm", "application/wasm" },
    { "woff", "application/font-woff" },
    { "woff2", "application/font-woff" },
    { "png", "image/png" },
    { "jpg", "image/jpeg" },
    { "jpeg", "image/jpeg" },
    { "ico", "image/vnd.microsoft.icon" },
    { "pdf", "application/pdf" },
} };

// Case-insensitive search for `needle` (lower case) in `text` from `from`.
std::size_t find_ci(std::string_view text, std::string_view needle, std::size_t from)
{
    if (needle.size() > text.size())
        return std::string_view::npos;
    for (auto i = from; i + needle.size() <= text.size(); ++i) {
        if (std::equal(needle.begin(), needle.end(), text.begin() + static_cast<std::ptrdiff_t>(i),
                [](char n, char t) { return n == lower(t); }))
            return i;
    }
    return std::string_view::npos;
}

bool matches_ci_at(std::string_view text, std::size_t position, std::string_view needle)
{
    // Cutting the text right after the candidate leaves find_ci a single start to try, so a miss
    // does not scan the rest of the page.
    return find_ci(text.substr(0, std::min(text.size(), position + needle.size())), needle, position) == position;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Reads the attributes of a start tag from `position` (just after its name) up to and including
// its ">". Returns the position after the tag and whether an attribute named `wanted` was present.
std::pair<std::size_t, bool> scan_attributes(std::string_view html, std::size_t position, std::string_view wanted)
{
    bool found = false;
    while (position < html.size()) {
        while (position < html.size() && (is_space(html[position]) || html[position] == '/'))
            ++position;
        if (position >= html.size())
            break;
        // Reached only between attributes; a ">" inside a quoted value is skipped with that value
        // and does not end the tag.
        if (html[position] == '>')
            return { position + 1, found };
        auto name_start = position;
        while (position < html.size() && !is_space(html[position]) && html[position] != '=' && html[position] != '>'
            && html[position] != '/')
            ++position;
        // The name is lowered first, so SRC counts too; `wanted` must be given in lower case.
        if (lowercase(html.substr(name_start, position - name_start)) == wanted)
            found = true;
        while (position < html.size() && is_space(html[position]))
            ++position;
        // Values are consumed here so that their text is not taken for attribute names:
        // data-x="src" does not count as src. Consuming "=" also guarantees progress when the name
        // before it is empty.
        if (position < html.size() && html[position] == '=') {
            ++position;
            while (position < html.size() && is_space(html[position]))
                ++position;
            if (position < html.size() && (html[position] == '"' || html[position] == '\'')) {
                auto close = html.find(html[position], position + 1);
                position = close == std::string_view::npos ? html.size() : close + 1;
            } else {
                // A slash belongs to an unquoted value, so src=/a.js is read whole.
                while (position < html.size() && !is_space(html[position]) && html[position] != '>')
                    ++position;
            }
        }
    }
    return { html.size(), found };
}

}

std::string_view asset_content_type(std::string_view path, std::span<const std::uint8_t> head)
{
    auto extension = extension_of(path);
    if (extension == "svg")
        return "image/svg+xml";
    // Content wins over the name: PNG bytes stored as a.jpg give image/png. An empty head matches
    // no signature and leaves the choice to the extension.
    if (auto by_signature = type_by_signature(head); !by_signature.empty())
        return by_signature;
    for (auto const& [known, type] : types_by_extension) {
        if (known == extension)
            return type;
    }
    return "application/octet-stream";
}

bool is_script_asset(std::string_view path)
{
    auto extension = extension_of(path);
    return extension == "js" || extension == "mjs";
}

bool is_page_asset(std::string_view path)
{
    return extension_of(path) == "html";
}

std::string csp_sha256_source(std::string_view bytes)
{
    auto digest = common::crypto::sha256(bytes);
    // Base64 turns every 3 bytes, the last group padded, into 4 characters: 32 digest bytes give 4
    // * 11 = 44, plus one for the zero EVP_EncodeBlock appends. The length it returns leaves that
    // zero out.
    std::array<unsigned char, 4 * ((digest.size() + 2) / 3) + 1> base64 {};
    auto length = EVP_EncodeBlock(
        base64.data(), reinterpret_cast<unsigned char const*>(digest.data()), static_cast<int>(digest.size()));
    return "'sha256-" + std::string(reinterpret_cast<char const*>(base64.data()), static_cast<std::size_t>(length))
        + "'";
}

// Returns the hashes in page order, repeats included. For "<script>a()</script>" the name ends at
// 7, the content starts at 8 and the end tag at 11, so exactly "a()" is hashed, without trimming.
std::vector<OwnedCspHash> inline_csp_hashes(std::string_view html)
{
    std::vector<OwnedCspHash> hashes;
    std::size_t position = 0;
    while (position < html.size()) {
        auto open = html.find('<', position);
        if (open == std::string_view::npos)
            break;
        // Comments are skipped whole, so a script that is commented out gets no hash; an unclosed
        // comment ends the scan.
        if (html.substr(open, 4) == "<!--") {
            auto close = html.find("-->", open + 4);
            position = close == std::string_view::npos ? html.size() : close + 3;
            continue;
        }
        CspHashKind kind;
        std::string_view tag;
        if (matches_ci_at(html, open, "<script")) {
            kind = CspHashKind::Script;
            tag = "script";
        } else if (matches_ci_at(html, open, "<style")) {
            kind = CspHashKind::Style;
            tag = "style";
        } else {
            position = open + 1;
            continue;
        }
        auto after_name = open + 1 + tag.size();
        if (after_name < html.size() && !is_space(html[after_name]) && html[after_name] != '>'
            && html[after_name] != '/') {
            position = after_name; // another element whose name begins the same, such as <scripts>
            continue;
        }
        auto [content_start, has_src] = scan_attributes(html, after_name, "src");
        auto end_tag = find_ci(html, "</" + std::string(tag), content_start);
        auto content_end = end_tag == std::string_view::npos ? html.size() : end_tag;
        // A script with src runs the external file, not its inline text, so it needs no inline
        // hash. On a style element src has no such meaning.
        if (kind == CspHashKind::Style || !has_src)
            hashes.push_back({ kind, csp_sha256_source(html.substr(content_start, content_end - content_start)) });
        // Resuming at the end tag keeps markup inside the content, such as "<style" in a script's
        // string, from being taken for an element.
        position = content_end;
    }
    return hashes;
}

// Orders without regard to case first, so "a.js" comes before "B.js". The byte comparison breaks
// ties, "A.js" before "a.js", so two different paths never compare as equivalent.
bool asset_path_less(std::string_view left, std::string_view right)
{
    auto left_lower = lowercase(left);
    auto right_lower = lowercase(right);
    if (left_lower != right_lower)
        return left_lower < right_lower;
    return left < right;
}

}
