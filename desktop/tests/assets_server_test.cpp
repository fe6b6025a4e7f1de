/*
 * Exercises AssetServer, the embedded asset lookups and the Brotli codec on tables built in
 * memory. AssetTableFixture owns the text and compressed bytes and lends them to an
 * EmbeddedAssetTable, from which the tests make an EmbeddedAssets and usually a server. A request
 * is then mapped to a key, run through the fallbacks, decompressed at first use and answered with
 * headers, plus a policy if it is a page. The decompression counter makes the caching visible, and
 * an injected number source makes the nonces predictable.
 */
#include "desktop/assets/asset_server.h"

#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/assets/brotli_codec.h"
#include "desktop/assets/content_security_policy.h"

namespace zarn::desktop::config {
namespace {

// script-src and style-src already name 'self', so added hashes must not bring a second one.
// object-src stands last to show that sources join their own directive and not the end of the
// string.
constexpr std::string_view policy = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' "
                                    "'unsafe-inline'; object-src 'none'";
constexpr std::string_view origin = "app://localhost";

// A small asset table built in memory: the files are compressed here, as the build does.
class AssetTableFixture {
public:
    struct File {
        std::string path;
        std::string content_type;
        std::string contents;
        // Store these bytes instead of compressing the contents (a broken stream).
        std::optional<std::vector<std::uint8_t>> stored;
    };

    // The containers with the data are filled before the views over them. script_hashes_ holds
    // string_views into script_hash_text_, so that vector must not change afterwards.
    // standard_table returns the fixture as a prvalue, which is built in place; a real copy would
    // carry views into the old object.
    explicit AssetTableFixture(std::vector<File> files, std::vector<std::string> script_hashes = {},
        std::vector<std::pair<std::string, std::vector<CspHash>>> pages = {})
        : files_(std::move(files))
        , script_hash_text_(std::move(script_hashes))
        , page_hash_lists_(std::move(pages))
    {
        for (auto& file : files_) {
            // The recorded size comes from the contents even when stored bytes replace the stream:
            // "/broken.js" announces the 10 bytes of "never seen" but holds 3.
            stored_.push_back(file.stored ? *file.stored : brotli_compress(file.contents));
            entries_.push_back({ file.path, file.content_type, stored_.back(), file.contents.size() });
        }
        for (auto const& hash : script_hash_text_)
            script_hashes_.push_back(hash);
        for (auto const& [path, hashes] : page_hash_lists_)
            pages_.push_back({ path, hashes });
        // Set last, once the vectors have stopped growing, because growth can move their elements.
        table_ = { entries_, script_hashes_, pages_ };
    }

    // Callers declare the fixture before the assets or server made from it, so it is destroyed
    // after them.
    EmbeddedAssets assets() const { return EmbeddedAssets(table_); }

private:
    std::vector<File> files_;
    std::vector<std::string> script_hash_text_;
    std::vector<std::pair<std::string, std::vector<CspHash>>> page_hash_lists_;
    // Adding to the end of a deque leaves references to its elements valid, so an entry made from
    // stored_.back() can go on referring to it while later files are added.
    std::deque<std::vector<std::uint8_t>> stored_;
    std::vector<EmbeddedAssetEntry> entries_;
    std::vector<std::string_view> script_hashes_;
    std::vector<EmbeddedPageHashes> pages_;
    EmbeddedAssetTable table_;
};

const std::string main_page = "<!doctype html><title>main</title><script type=module src=/assets/main.js></script>";
const std::string bar_page = "<!doctype html><title>bar</title>";
const std::string main_script = "console.log('main')";
// The explicit length 8 keeps the bytes after the NUL; without it the string would stop after
// "wOF2". With the 300 filler bytes the font is 308 bytes long.
const std::string font_bytes = std::string("wOF2\0\1\2\3", 8) + std::string(300, '\x7f');

// Seven entries, with "/broken.js" placed last, out of path order, so that the iteration test can
// tell table order from sorted order. The hash sources are invented text, not digests of these
// files, which makes them easy to spot in a policy.
AssetTableFixture standard_table()
{
    return AssetTableFixture(
        {
            { "/assets/font.woff2", "application/font-woff", font_bytes, {} },
            { "/assets/main.js", "text/javascript", main_script, {} },
            { "/assets/style.css", "text/css", "body{}", {} },
            { "/docs/index.html", "text/html", "<p>docs</p>", {} },
            { "/index.html", "text/html", main_page, {} },
            { "/recorder-bar.html", "text/html", bar_page, {} },
            { "/broken.js", "text/javascript", "never seen", std::vector<std::uint8_t> { 1, 2, 3 } },
        },
        { "'sha256-AAA='", "'sha256-BBB='" },
        { { "/index.html", {} }, { "/recorder-bar.html", { { CspHashKind::Style, "'sha256-STYLE='" } } } });
}

// Compares names with exact case and returns the first match. The marker makes a missing header
// show up as a readable mismatch.
std::string header(platform::shell::AssetResponse const& response, std::string_view name)
{
    for (auto const& [key, value] : response.headers) {
        if (key == name)
            return value;
    }
    return "<absent>";
}

// Keeps order and repeats, so comparing the result checks the exact header sequence.
std::vector<std::string> header_names(platform::shell::AssetResponse const& response)
{
    std::vector<std::string> names;
    for (auto const& [key, value] : response.headers)
        names.push_back(key);
    return names;
}

TEST(ConfigAssetServer, MapsRequestsToFiles)
{
    auto table = standard_table();
    AssetServer server(table.assets(), std::string(policy), std::string(origin));
    struct Case {
        char const* request;
        std::string body;
    };
    const Case cases[] = {
        { "", main_page },
        { "/", main_page },
        { "app://localhost", main_page },
        { "app://localhost/", main_page },
        { "/index.html", main_page },
        { "index.html", main_page },
        { "/assets/main.js?v=1#top", main_script },
        { "app://localhost/assets/main.js#frag", main_script },
        { "/recorder-bar", bar_page },       // the ".html" fallback
        { "/recorder-bar.html/", bar_page }, // one trailing slash is dropped
        { "/docs", "<p>docs</p>" },          // the "/index.html" fallback
        { "/docs/", "<p>docs</p>" },
        { "/assets/%6Dain.js", main_script },   // percent escapes are decoded
        { "/assets//./main.js", main_script },  // empty and "." steps do not count
        { "\\assets\\main.js", main_script },   // "\" separates as "/" does
        { "/no/such/file.png", main_page },     // everything unknown ends at the main page
        { "/assets/../index.html", main_page }, // ".." matches nothing; the main page again
        { "/assets/../assets/main.js", main_page },
        { "/broken.js", main_page }, // a stream that does not decode counts as absent
        { "https://evil.example/assets/main.js", main_page },
        { "/%FF%FE", main_page },
    };
    // Each request gets status 200, even an unknown one, because this table has a main page to
    // fall back on. "/assets/../assets/main.js" shows that ".." is not resolved: resolving it
    // would give the script instead of the main page.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.request);
        auto response = server.serve(c.request);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), origin);
    }
}

TEST(ConfigAssetServer, HeadersInOrderWithPolicyOnPagesOnly)
{
    auto table = standard_table();
    AssetServer server(table.assets(), std::string(policy), std::string(origin));

    auto page = server.serve("/index.html");
    // The order matters, not just the presence: the catalog test reads the policy by its index, 2.
    EXPECT_EQ(header_names(page),
        (std::vector<std::string> { "Access-Control-Allow-Origin", "Content-Type", "Content-Security-Policy" }));
    EXPECT_EQ(header(page, "Content-Type"), "text/html");
    // The global script hashes join script-src; nothing else changes.
    EXPECT_EQ(header(page, "Content-Security-Policy"),
        "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-AAA=' 'sha256-BBB='; style-src 'self' "
        "'unsafe-inline'; object-src 'none'");

    // The recorder bar's own style hash joins style-src.
    auto bar = server.serve("/recorder-bar");
    // Both global script hashes appear here too; the page's own list adds to them and does not
    // replace them.
    EXPECT_EQ(header(bar, "Content-Security-Policy"),
        "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-AAA=' 'sha256-BBB='; style-src 'self' "
        "'unsafe-inline' 'sha256-STYLE='; object-src 'none'");

    // A missing file gets the main page with the main page's policy.
    auto missing = server.serve("/nothing/here");
    EXPECT_EQ(header(missing, "Content-Security-Policy"), header(page, "Content-Security-Policy"));

    struct Case {
        char const* request;
        char const* content_type;
    };
    for (auto const& c : { Case { "/assets/main.js", "text/javascript" }, Case { "/assets/style.css", "text/css" },
             Case { "/assets/font.woff2", "application/font-woff" } }) {
        SCOPED_TRACE(c.request);
        auto response = server.serve(c.request);
        // Scripts, styles and fonts carry no policy header.
        EXPECT_EQ(header_names(response), (std::vector<std::string> { "Access-Control-Allow-Origin", "Content-Type" }));
        EXPECT_EQ(header(response, "Content-Type"), c.content_type);
    }
    // Compares all 308 bytes, so a body cut at the NUL would fail.
    EXPECT_EQ(server.serve("/assets/font.woff2").body, font_bytes);
}

TEST(ConfigAssetServer, DecompressesEachFileOnceAcrossThreads)
{
    auto table = standard_table();
    AssetServer server(table.assets(), std::string(policy), std::string(origin));
    // Building the server unpacks nothing; files are decompressed on demand.
    EXPECT_EQ(server.decompression_count(), 0u);

    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The threads share the server and table by reference, which is sound because they are
        // joined before those locals go away. Together they make 8 * 50 * 2 = 800 requests for two
        // files.
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                EXPECT_EQ(server.serve("/assets/main.js").body, main_script);
                EXPECT_EQ(server.serve("/").body, main_page);
            }
        });
    }
    // Joining first means that the count below is read after the last request has finished.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(server.decompression_count(), 2u);

    // A stream that fails to decode is tried once too, then served through the fallbacks.
    server.serve("/broken.js");
    server.serve("/broken.js");
    // The counter counts attempts, not successes: 2 from before plus 1 for the broken stream. The
    // main page served in its place was already unpacked, and the failure is remembered, so the
    // second request adds nothing.
    EXPECT_EQ(server.decompression_count(), 3u);
}

TEST(ConfigAssetServer, PreparingAPageDecompressesItAndTheFilesItNamesOnly)
{
    // Mixes quoted and unquoted attributes, a query string, another origin, a data-src and a file
    // that the table lacks, to pin down which references lead to a decompression.
    const std::string page = "<!doctype html><script type=\"module\" crossorigin src=\"/assets/main.js\"></script>"
                             "<link rel=\"modulepreload\" crossorigin href=\"/assets/shared.js?v=1\">"
                             "<link rel=stylesheet href=/assets/style.css><a href=\"https://example.com/x.js\">x</a>"
                             "<img data-src=\"/assets/unused.svg\"><link href=\"/assets/missing.css\">";
    AssetTableFixture table({
        { "/assets/font.woff2", "application/font-woff", font_bytes, {} },
        { "/assets/main.js", "text/javascript", main_script, {} },
        { "/assets/shared.js", "text/javascript", "export const shared = 1", {} },
        { "/assets/style.css", "text/css", "body{}", {} },
        { "/assets/unused.svg", "image/svg+xml", "<svg/>", {} },
        { "/index.html", "text/html", page, {} },
        { "/recorder-bar.html", "text/html", bar_page, {} },
    });
    AssetServer server(table.assets(), std::string(policy), std::string(origin));

    server.prepare_page("index.html");
    // The page, its module, its preload and its style sheet; not the font, the image named by
    // another attribute, another origin's script or the other page.
    EXPECT_EQ(server.decompression_count(), 4u);
    // Found under the plain path although the page named it with "?v=1", so preparing and serving
    // share one cache entry and the count stays at 4.
    EXPECT_EQ(server.serve("/assets/shared.js").body, "export const shared = 1");
    EXPECT_EQ(server.serve("/").body, page);
    EXPECT_EQ(server.decompression_count(), 4u);

    server.prepare_page("/nothing.html");
    EXPECT_EQ(server.decompression_count(), 4u);
}

TEST(ConfigAssetServer, FillsNoncePlaceholdersPerResponse)
{
    // The style stands between the scripts so that the order of filling shows: scripts first, then
    // styles, not order of appearance.
    const std::string page = "<script nonce=\"__ZARN_SCRIPT_NONCE__\">a()</script>"
                             "<style nonce=\"__ZARN_STYLE_NONCE__\"></style>"
                             "<script nonce=\"__ZARN_SCRIPT_NONCE__\">b()</script>";
    AssetTableFixture table({ { "/index.html", "text/html", page, {} } }, { "'sha256-AAA='" });
    // The lambda captures this counter by reference, so it is declared before the server that
    // keeps using it. The increment comes before the return, so the first nonce is 42.
    std::uint64_t next = 41;
    // script-src lacks 'self' and style-src is missing altogether, so both additions become
    // visible in the header.
    AssetServer server(table.assets(), "default-src 'self'; script-src 'wasm-unsafe-eval'", std::string(origin),
        [&]() -> std::expected<std::uint64_t, std::string> { return ++next; });

    auto first = server.serve("/");
    // The scripts take 42 and 43 and the style takes 44, although it comes second in the page.
    EXPECT_EQ(
        first.body, "<script nonce=\"42\">a()</script><style nonce=\"44\"></style><script nonce=\"43\">b()</script>");
    // 'self' joins each directive that gains sources; a missing style-src is added.
    EXPECT_EQ(header(first, "Content-Security-Policy"),
        "default-src 'self'; script-src 'wasm-unsafe-eval' 'self' 'nonce-42' 'nonce-43' 'sha256-AAA='; "
        "style-src 'self' 'nonce-44'");

    // The first response used up 42 to 44, so this one starts at 45. The cached page must keep its
    // placeholders and be filled per response; otherwise both bodies would be equal.
    auto second = server.serve("/");
    EXPECT_NE(second.body, first.body);
    EXPECT_NE(header(second, "Content-Security-Policy").find("'nonce-45'"), std::string::npos);
    EXPECT_EQ(server.decompression_count(), 1u);
}

TEST(ConfigAssetServer, RefusesAPageWhoseNoncesCannotBeMade)
{
    AssetTableFixture table({ { "/index.html", "text/html", "<script nonce=__ZARN_SCRIPT_NONCE__></script>", {} } });
    // The number source fails at the first call, so no nonce can be made for the page.
    AssetServer server(table.assets(), std::string(policy), std::string(origin),
        []() -> std::expected<std::uint64_t, std::string> { return std::unexpected("getrandom: broken"); });
    auto response = server.serve("/");
    EXPECT_EQ(response.status, 500);
    // The error body must not leak the page with its placeholder unfilled.
    EXPECT_EQ(response.body.find("__ZARN"), std::string::npos);
}

TEST(ConfigAssetServer, TableWithoutMainPageAnswersNotFound)
{
    // With no "/index.html" the fallbacks have nowhere to end, so an unknown path gives 404 while
    // a listed file is still served.
    AssetTableFixture table({ { "/assets/main.js", "text/javascript", main_script, {} } });
    AssetServer server(table.assets(), std::string(policy), std::string(origin));
    EXPECT_EQ(server.serve("/assets/main.js").status, 200);
    EXPECT_EQ(server.serve("/elsewhere").status, 404);
}

TEST(ConfigAssetServer, HandlerAnswersThroughTheServer)
{
    auto table = standard_table();
    // The handler receives the server as a shared_ptr. An origin with another scheme and a port
    // shows that the header repeats the configured value and not a fixed one.
    auto handler = make_asset_handler(
        std::make_shared<AssetServer>(table.assets(), std::string(policy), "http://127.0.0.1:5000"));
    auto response = handler("/assets/main.js");
    EXPECT_EQ(response.body, main_script);
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "http://127.0.0.1:5000");
}

TEST(ConfigEmbeddedAssets, KeyNormalisation)
{
    // Keys start with one "/", have no empty or "." steps and no trailing slash; an empty path
    // becomes "/". A ".." step stays as text, so "/a/../b" does not turn into "/b".
    const std::pair<char const*, char const*> cases[] = {
        { "index.html", "/index.html" },
        { "/index.html", "/index.html" },
        { "//a//b/", "/a/b" },
        { "./a/./b", "/a/b" },
        { "a\\b", "/a/b" },
        { "/a/../b", "/a/../b" },
        { "", "/" },
        { "/", "/" },
    };
    for (auto const& [path, key] : cases)
        EXPECT_EQ(normalize_asset_key(path), key) << path;
}

TEST(ConfigEmbeddedAssets, GetIterAndHashes)
{
    auto table = standard_table();
    auto assets = table.assets();

    // Lookup normalises the path, so the leading slash is optional. Comparing the optional with a
    // string also fails if it is empty.
    EXPECT_EQ(embedded_assets_get(assets, "assets/main.js"), main_script);
    EXPECT_EQ(embedded_assets_get(assets, "/assets/font.woff2"), font_bytes);
    // An unlisted file and one that fails to decode look the same to the caller: both give an
    // empty result.
    EXPECT_FALSE(embedded_assets_get(assets, "/assets/other.js"));
    EXPECT_FALSE(embedded_assets_get(assets, "/broken.js"));

    auto pairs = embedded_assets_iter(assets);
    // ASSERT and not EXPECT, because the lines below index up to element 6.
    ASSERT_EQ(pairs.size(), 7u);
    EXPECT_EQ(pairs[0].first, "/assets/font.woff2");
    // Iteration hands out the stored, still compressed bytes without decoding them, which is why
    // the broken entry is listed too.
    EXPECT_EQ(brotli_decompress(pairs[0].second), font_bytes);
    EXPECT_EQ(pairs[6].first, "/broken.js");

    // Turns the hashes into pairs, whose built-in comparison checks kind and source together and
    // in order.
    auto kinds_and_sources = [](std::vector<CspHash> const& hashes) {
        std::vector<std::pair<CspHashKind, std::string_view>> out;
        for (const auto& hash : hashes)
            out.emplace_back(hash.kind, hash.source);
        return out;
    };
    using Pairs = std::vector<std::pair<CspHashKind, std::string_view>>;
    // The global script hashes come first, then the page's own. The unknown page below gets just
    // the global ones; there is no fallback to the main page here.
    EXPECT_EQ(kinds_and_sources(embedded_assets_csp_hashes(assets, "/recorder-bar.html")),
        (Pairs { { CspHashKind::Script, "'sha256-AAA='" }, { CspHashKind::Script, "'sha256-BBB='" },
            { CspHashKind::Style, "'sha256-STYLE='" } }));
    EXPECT_EQ(kinds_and_sources(embedded_assets_csp_hashes(assets, "/not-a-page.html")),
        (Pairs { { CspHashKind::Script, "'sha256-AAA='" }, { CspHashKind::Script, "'sha256-BBB='" } }));
}

TEST(ConfigBrotliCodec, RoundTripsAndRefusesDamage)
{
    std::string large;
    // Gives 200000 bytes that repeat every 251: 0, 138, 25 and so on. The largest product, 199999
    // * 7919 = 1583792081, fits in a 32-bit int; a count much above 271000 would overflow.
    for (int i = 0; i < 200000; ++i)
        large += static_cast<char>((i * 7919) % 251);
    // The empty string must come back as a present, empty result, distinct from the empty optional
    // that signals failure.
    for (std::string const& text : { std::string(), std::string("a"), large }) {
        auto stream = brotli_compress(text);
        EXPECT_EQ(brotli_decompress(stream), text);
        // A wrong (small) hint only sizes the first buffer.
        EXPECT_EQ(brotli_decompress(stream, 1), text);
    }

    auto stream = brotli_compress(large);
    EXPECT_FALSE(brotli_decompress(std::span(stream).first(stream.size() / 2))) << "cut short";
    auto trailing = stream;
    // The stream before this byte is complete, so accepting it would mean that leftover input goes
    // unnoticed.
    trailing.push_back(0);
    EXPECT_FALSE(brotli_decompress(trailing)) << "bytes after the end";
    auto damaged = stream;
    // XOR with 0xff flips all bits, so the byte surely changes. Brotli streams carry no checksum,
    // so damage may still decode to something; the test therefore asks only that the result is not
    // the original text.
    damaged[damaged.size() / 3] ^= 0xff;
    EXPECT_NE(brotli_decompress(damaged), std::optional<std::string>(large)) << "damaged";
}

}
}
