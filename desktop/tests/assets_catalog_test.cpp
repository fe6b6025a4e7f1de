/*
 * Checks how web assets are classified, hashed and listed, first on small hand-made inputs and
 * then on the table built into the program. The early tests fix the rules for content types, hash
 * sources, path order, inline hashes and policy editing. The table tests apply the same functions
 * to the generated entries, so a table made under other rules fails here. The last test serves two
 * pages through AssetServer and compares their policy and file references with that table.
 */
#include "desktop/assets/asset_catalog.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "desktop/assets/asset_server.h"
#include "desktop/assets/content_security_policy.h"
#include "desktop/assets/embedded_assets.h"
#include "desktop/config/app_config.h"

namespace zarn::desktop::config {
namespace {

// Views the text's own memory without copying, so the text must outlive the span.
std::span<const std::uint8_t> bytes(std::string_view text)
{
    return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
}

TEST(ConfigAssetCatalog, ContentTypes)
{
    using namespace std::string_view_literals;
    struct Case {
        std::string_view path;
        std::string_view head;
        std::string_view type;
    };
    // Binary heads need the sv suffix: a view made from a plain literal ends at the first NUL, so
    // "\0asm" would become an empty head and "/assets/e.bin" would show no signature.
    const Case cases[] = {
        { "/index.html", "<!doctype html>", "text/html" },
        { "/assets/a.js", "export{}", "text/javascript" },
        { "/assets/w.mjs", "", "text/javascript" },
        { "/assets/a.css", "body{}", "text/css" },
        { "/third-party-notices.txt", "MIT", "text/plain" },
        { "/assets/f.woff2", "wOF2\0\1"sv, "application/font-woff" },
        { "/assets/f.woff", "wOFF\0\1"sv, "application/font-woff" },
        { "/assets/e.wasm", "\0asm\1\0\0\0"sv, "application/wasm" },
        // The signature wins over a misleading extension...
        { "/assets/e.bin", "\0asm\1\0\0\0"sv, "application/wasm" },
        { "/assets/logo.dat", "\x89PNG\r\n\x1a\n"sv, "image/png" },
        // ...except for SVG, which is always taken by its extension.
        { "/assets/logo.svg", "\x89PNG\r\n\x1a\n"sv, "image/svg+xml" },
        { "/assets/LOGO.SVG", "<svg", "image/svg+xml" },
        { "/assets/unknown.xyz", "??", "application/octet-stream" },
        { "/assets/noextension", "", "application/octet-stream" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(asset_content_type(c.path, bytes(c.head)), c.type) << c.path;

    // The last extension alone decides: ".js" inside ".json" or in a directory name does not
    // count.
    EXPECT_TRUE(is_script_asset("/a/b.js"));
    EXPECT_TRUE(is_script_asset("/a/b.mjs"));
    EXPECT_FALSE(is_script_asset("/a/b.json"));
    EXPECT_FALSE(is_script_asset("/a.js/b.css"));
    EXPECT_TRUE(is_page_asset("/index.html"));
    EXPECT_FALSE(is_page_asset("/index.htm.js"));
}

TEST(ConfigAssetCatalog, HashSourcesAndOrder)
{
    // SHA-256 of "" and of "abc", in standard Base64 with padding.
    EXPECT_EQ(csp_sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(csp_sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
    // 8 characters for the opening quote and "sha256-", 44 for the Base64 of a 32-byte digest, 1
    // for the closing quote.
    EXPECT_EQ(csp_sha256_source("abc").size(), 53u);

    // Letter case is ignored first and only breaks ties, so "/B.js" comes just before "/b.js".
    // Plain byte order would put "/Ab.js" and "/B.js" ahead of "/a.js".
    std::vector<std::string> paths = { "/b.js", "/B.js", "/a.js", "/Ab.js", "/aa.js" };
    std::ranges::sort(paths, asset_path_less);
    EXPECT_EQ(paths, (std::vector<std::string> { "/a.js", "/aa.js", "/Ab.js", "/B.js", "/b.js" }));
}

TEST(ConfigAssetCatalog, InlineHashesOfAPage)
{
    // Three elements give hashes, in page order. A src attribute or a comment rules a script out,
    // but data-src does not, and the quoted ">" in media must not end the style tag early.
    const std::string html = "<html><head>"
                             "<script type=\"module\" src=\"/assets/a.js\"></script>"
                             "<SCRIPT>inline()</SCRIPT>"
                             "<!-- <script>commented()</script> -->"
                             "<style media=\"x > y\">p{}</style>"
                             "<scripts>not an element we know</scripts>"
                             "<script data-src='/x'>second()</script>"
                             "</head></html>";
    auto hashes = inline_csp_hashes(html);
    EXPECT_EQ(hashes,
        (std::vector<OwnedCspHash> {
            { CspHashKind::Script, csp_sha256_source("inline()") },
            { CspHashKind::Style, csp_sha256_source("p{}") },
            { CspHashKind::Script, csp_sha256_source("second()") },
        }));
    EXPECT_TRUE(inline_csp_hashes("<!doctype html><script src=/a.js></script>").empty());
}

TEST(ConfigContentSecurityPolicy, RoundTripsAndAddsSources)
{
    auto config = build_app_config();
    ASSERT_TRUE(config);
    auto const& configured = config->security.content_security_policy;
    EXPECT_EQ(ContentSecurityPolicy::parse(configured).to_string(), configured);

    auto policy = ContentSecurityPolicy::parse("  default-src 'self' ;;script-src\t'none'  ");
    EXPECT_EQ(policy.to_string(), "default-src 'self'; script-src 'none'");
    // 'self' is put in first because script-src lacks it, and the given sources follow in order
    // without removing duplicates, hence the second 'self'. The absent style-src is created at the
    // end.
    const std::vector<std::string> added = { "'sha256-A='", "'self'" };
    policy.add_sources("script-src", added);
    policy.add_sources("style-src", std::vector<std::string> { "'nonce-1'" });
    EXPECT_EQ(policy.to_string(),
        "default-src 'self'; script-src 'none' 'self' 'sha256-A=' 'self'; style-src 'self' 'nonce-1'");
}

// The table that the build generated from the web interface's real output.
TEST(ConfigWebAssetTable, EveryEntryDecodesAndTheHashesMatch)
{
    EmbeddedAssets assets(web_asset_table());
    ASSERT_GE(assets.entries().size(), 4u);
    EXPECT_TRUE(assets.find("/index.html"));
    EXPECT_TRUE(assets.find("/recorder-bar.html"));

    std::vector<std::string> expected_hashes;
    std::vector<std::string> script_paths;
    for (std::size_t i = 0; i < assets.entries().size(); ++i) {
        auto const& entry = assets.entries()[i];
        SCOPED_TRACE(entry.path);
        // Strictly rising paths also rule out duplicates.
        if (i > 0) {
            EXPECT_LT(assets.entries()[i - 1].path, entry.path);
        }
        auto file = embedded_assets_get(assets, entry.path);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->size(), entry.file_size);
        // The type is worked out again from at most 16 leading bytes; substr shortens the range
        // for smaller files.
        EXPECT_EQ(entry.content_type, asset_content_type(entry.path, bytes(std::string_view(*file).substr(0, 16))));
        if (is_script_asset(entry.path))
            script_paths.emplace_back(entry.path);
    }
    // Script hashes follow asset_path_less, not the byte order of the table, so the paths are
    // sorted again before hashing. The vector comparison below is sensitive to order.
    std::ranges::sort(script_paths, asset_path_less);
    for (auto const& path : script_paths)
        expected_hashes.push_back(csp_sha256_source(*embedded_assets_get(assets, path)));
    EXPECT_EQ(std::vector<std::string>(assets.script_hashes().begin(), assets.script_hashes().end()), expected_hashes);
    EXPECT_TRUE(assets.page_hashes("/index.html").empty());
    EXPECT_TRUE(assets.page_hashes("/recorder-bar.html").empty());
}

TEST(ConfigWebAssetTable, PagesLoadOnlyFilesOfTheTableAndCarryTheirHashes)
{
    auto config = build_app_config();
    ASSERT_TRUE(config);
    EmbeddedAssets assets(web_asset_table());
    AssetServer server(assets, config->security.content_security_policy, std::string(app_origin));
    // Baseline for the sum below. It holds only while the configured script-src already names
    // 'self', since a directive that gains sources without it gets it as one more.
    auto configured_script_sources
        = ContentSecurityPolicy::parse(config->security.content_security_policy).sources("script-src").size();

    for (char const* page : { "/index.html", "/recorder-bar.html" }) {
        SCOPED_TRACE(page);
        auto response = server.serve(page);
        ASSERT_EQ(response.status, 200);
        // The policy is the third header of a page, after the origin and the content type; at()
        // throws if it is absent.
        auto policy = ContentSecurityPolicy::parse(response.headers.at(2).second);
        EXPECT_EQ(policy.sources("script-src").size(), configured_script_sources + assets.script_hashes().size());

        // Captures double-quoted values that start with "/", so absolute URLs are passed over. The
        // "re" delimiter is needed because the pattern itself contains )" and would otherwise end
        // the raw string.
        std::regex reference(R"re((?:src|href)="(/[^"]+)")re");
        int references = 0;
        for (std::sregex_iterator it(response.body.begin(), response.body.end(), reference), end; it != end; ++it) {
            ++references;
            EXPECT_TRUE(assets.find((*it)[1].str())) << (*it)[1].str();
        }
        // Without this, a pattern that matched nothing would let the page pass unchecked.
        EXPECT_GE(references, 1);
    }
}

}
}
