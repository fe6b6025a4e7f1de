/*
 * Checks the configuration built into the program against literal expected values, and then the
 * version parser and its ordering. The context tests share one context, built on first use and
 * only read afterwards, so they can run in any order. Between them they cover identity, the main
 * window, the security policy, plugin sections, packaging, the icon, and the assets and
 * permissions carried along. The version tests use no context and work from tables of text.
 * Changing a configured value means changing its literal here too.
 */
#include "desktop/config/generated_context.h"

#include <regex>

#include <gtest/gtest.h>

#include "common/json/json_value.h"

namespace zarn::desktop::config {
namespace {

// Builds the context once and hands out the same const object to every test that asks. The
// initializer lambda returns a value, which rules out ASSERT_TRUE because that macro returns void
// on failure; hence the EXPECT. The builder reports failure through the result, whose error text
// is printed only if the check fails.
GeneratedContext const& context()
{
    static const GeneratedContext built = [] {
        auto result = build_generated_context_on_large_stack();
        EXPECT_TRUE(result.has_value()) << result.error();
        return std::move(*result);
    }();
    return built;
}

// The version is checked as text and as parsed parts, which have to agree. The identifier pattern
// needs at least three dot-separated parts in lower case: "dev.zarn.desktop" would match, while
// "zarn.desktop" would not, since the middle group must occur at least once before the final
// ".desktop".
TEST(ConfigGeneratedContext, IdentityAndPackage)
{
    auto const& config = context().config;
    EXPECT_EQ(config.product_name, "Quillomert");
    EXPECT_EQ(config.main_executable_name, "Quillomert");
    EXPECT_EQ(config.version, "0.5.1");
    // A reverse-domain name ending in "desktop", usable as one folder name.
    EXPECT_TRUE(std::regex_match(config.identifier, std::regex(R"([a-z0-9-]+(\.[a-z0-9-]+)+\.desktop)")))
        << config.identifier;

    auto const& package = context().package;
    EXPECT_EQ(package.name, "Quillomert");
    EXPECT_EQ(package.version, (SemanticVersion { 0, 5, 1, "", "" }));
    EXPECT_EQ(package.version.to_string(), "0.5.1");
    EXPECT_EQ(package.authors, "Zarn");
    EXPECT_EQ(package.description, "Zarn Desktop");
    EXPECT_EQ(package.package_name, "zarn-desktop");
}

TEST(ConfigGeneratedContext, MainWindowOptions)
{
    // Stops the test unless there is exactly one window, because front() on an empty list is
    // undefined.
    ASSERT_EQ(context().config.windows.size(), 1u);
    auto const& window = context().config.windows.front();
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.url, "index.html");
    EXPECT_EQ(window.title, "Quillomert");
    EXPECT_EQ(window.width, 1360);
    EXPECT_EQ(window.height, 820);
    EXPECT_EQ(window.min_width, 880);
    EXPECT_EQ(window.min_height, 560);
    EXPECT_FALSE(window.max_width);
    EXPECT_FALSE(window.max_height);
    EXPECT_FALSE(window.x);
    EXPECT_FALSE(window.y);
    EXPECT_FALSE(window.center);

    // Options expected to be off are stored negated, with "!" in the name, so one loop can require
    // every entry to be true. A new entry has to follow the same rule, or the loop will demand the
    // opposite value.
    const std::pair<char const*, bool> switches[] = {
        { "create", window.create },
        { "visible", window.visible },
        { "focus", window.focus },
        { "focusable", window.focusable },
        { "resizable", window.resizable },
        { "maximizable", window.maximizable },
        { "minimizable", window.minimizable },
        { "closable", window.closable },
        { "decorations", window.decorations },
        { "shadow", window.shadow },
        { "dragDropEnabled", window.drag_drop_enabled },
        { "allowLinkPreview", window.allow_link_preview },
        { "generalAutofillEnabled", window.general_autofill_enabled },
        { "!transparent", !window.transparent },
        { "!fullscreen", !window.fullscreen },
        { "!maximized", !window.maximized },
        { "!alwaysOnTop", !window.always_on_top },
        { "!alwaysOnBottom", !window.always_on_bottom },
        { "!visibleOnAllWorkspaces", !window.visible_on_all_workspaces },
        { "!contentProtected", !window.content_protected },
        { "!skipTaskbar", !window.skip_taskbar },
        { "!zoomHotkeysEnabled", !window.zoom_hotkeys_enabled },
        { "!incognito", !window.incognito },
        { "!useHttpsScheme", !window.use_https_scheme },
        { "!javascriptDisabled", !window.javascript_disabled },
    };
    for (auto const& [name, holds] : switches)
        EXPECT_TRUE(holds) << name;
    EXPECT_FALSE(window.devtools);
    EXPECT_FALSE(window.theme);
    EXPECT_FALSE(window.background_color);
    EXPECT_FALSE(window.background_throttling);
    EXPECT_FALSE(window.prevent_overflow);
    EXPECT_EQ(window.title_bar_style, TitleBarStyle::Visible);
    EXPECT_FALSE(window.user_agent);
    EXPECT_FALSE(window.additional_browser_args);
    EXPECT_FALSE(window.proxy_url);
    EXPECT_FALSE(window.data_directory);
}

TEST(ConfigGeneratedContext, SecurityPolicyIsExact)
{
    auto const& security = context().config.security;
    // Adjacent literals join with nothing between them, so the space at the end of each piece is
    // part of the policy. Dropping one would fuse two sources or directives and fail the
    // comparison.
    constexpr std::string_view expected
        = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
          "img-src 'self' data: blob: https:; font-src 'self' data:; "
          "media-src 'self' blob: https: http://localhost:* http://127.0.0.1:*; "
          "connect-src 'self' blob: data: ipc: http://ipc.localhost http://localhost:* http://127.0.0.1:* "
          "ws://localhost:* ws://127.0.0.1:* https: wss:; frame-src 'self' blob: https:; worker-src 'self' blob:; "
          "object-src 'none'; base-uri 'self'; form-action 'self'";
    EXPECT_EQ(security.content_security_policy, expected);
    // Once the text above is equal, this pins the length of the literal itself, so an edit to the
    // policy has to be made in both places.
    EXPECT_EQ(security.content_security_policy.size(), 471u);
    EXPECT_FALSE(security.development_content_security_policy);
    EXPECT_TRUE(security.csp_modification_allowed);
    EXPECT_TRUE(security.extra_response_headers.empty());
    EXPECT_FALSE(security.local_file_protocol_enabled);
    EXPECT_TRUE(security.local_file_protocol_scope.empty());
    EXPECT_FALSE(security.freeze_prototype);
    EXPECT_FALSE(security.isolation_enabled);
    EXPECT_TRUE(security.capabilities.empty());
    EXPECT_FALSE(context().config.inject_global_plugin_api);
}

TEST(ConfigGeneratedContext, PluginSections)
{
    auto const& config = context().config;
    std::vector<std::string> names;
    for (auto const& [name, value] : config.plugins)
        names.push_back(name);
    // Compares the names in iteration order, so this fails on a reordering as well as on an added
    // or missing section.
    EXPECT_EQ(names, (std::vector<std::string> { "brand", "brand-guard", "deep-link", "updater" }));
    EXPECT_EQ(config.plugin("missing"), nullptr);

    EXPECT_EQ(config.plugin("brand")->dump(), R"({"shortName":"QzX"})");

    auto const& guard = *config.plugin("brand-guard");
    std::vector<std::string> member_order;
    for (auto const& [key, value] : guard.items())
        member_order.push_back(key);
    EXPECT_EQ(member_order, (std::vector<std::string> { "allowedHosts", "secretKeys" }));
    // The count is asserted first because the checks below index up to 4. Only the last host may
    // be a "*." wildcard; the first four must not begin with "*", so a wildcard added or moved
    // among them fails.
    ASSERT_EQ(guard["allowedHosts"].size(), 5u);
    EXPECT_TRUE(guard["allowedHosts"][4].get<std::string>().starts_with("*."));
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_FALSE(guard["allowedHosts"][i].get<std::string>().starts_with("*")) << i;
    EXPECT_EQ(guard["secretKeys"].dump(),
        R"(["brand_qzx_access","brand_qzx_refresh","brand_qzx_kratos_session","brand_qzx_user_id"])");

    EXPECT_EQ(config.plugin("deep-link")->dump(), R"({"desktop":{"schemes":["qzx-desktop"]}})");

    auto const& updater = *config.plugin("updater");
    member_order.clear();
    for (auto const& [key, value] : updater.items())
        member_order.push_back(key);
    EXPECT_EQ(member_order, (std::vector<std::string> { "endpoints", "pubkey", "windows" }));
    ASSERT_EQ(updater["endpoints"].size(), 1u);
    auto endpoint = updater["endpoints"][0].get<std::string>();
    // Only the scheme and the end of the path are fixed, which leaves the host free to change
    // without touching this test.
    EXPECT_TRUE(endpoint.starts_with("https://"));
    EXPECT_TRUE(endpoint.ends_with("/qzx-desktop-download/latest.json"));
    // Checks the length of the key, not its content: a truncated key fails, but another of the
    // same length passes.
    EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
    EXPECT_EQ(updater["windows"].dump(), R"({"installMode":"passive"})");
}

TEST(ConfigGeneratedContext, BuildPackagingAndIcon)
{
    auto const& config = context().config;
    EXPECT_EQ(config.build.development_server_url, "http://127.0.0.1:1420/");
    EXPECT_EQ(config.build.frontend_output_folder, "../dist");
    EXPECT_EQ(config.packaging.icons,
        (std::vector<std::string> {
            "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico" }));
    EXPECT_EQ(config.packaging.external_programs,
        (std::vector<std::string> { "binaries/zarn-audio-tap", "binaries/llama-server" }));

    auto const& icon = context().default_window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // Four bytes per pixel, row by row: 32 * 32 * 4 = 4096. The size is asserted because the
    // samples below index the buffer directly; pixel (2, 16), for example, starts at byte (16 * 32
    // + 2) * 4 = 2056. Index 0 is the red byte and index 3 is alpha.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // Transparent outside the rounded corners, opaque tile colour near the edge, white in the mark.
    auto pixel = [&](int x, int y) { return &icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4)]; };
    EXPECT_EQ(pixel(0, 0)[3], 0);
    EXPECT_EQ(pixel(2, 16)[0], 0x53);
    EXPECT_EQ(pixel(2, 16)[3], 255);
    EXPECT_EQ(pixel(16, 9)[0], 255);
    EXPECT_EQ(pixel(16, 9)[3], 255);
}

TEST(ConfigGeneratedContext, CarriesAssetsAndPermissions)
{
    // Asset lookups use a leading slash, unlike the window's configured url, which is plain
    // "index.html".
    EXPECT_TRUE(context().assets.find("/index.html"));
    EXPECT_TRUE(context().assets.find("/recorder-bar.html"));
    EXPECT_EQ(context().permissions.grants.size(), 124u);
}

TEST(ConfigSemanticVersion, ParsesAndRefuses)
{
    struct Case {
        char const* text;
        std::optional<SemanticVersion> expected;
    };
    // A leading zero is refused in the core numbers ("01.0.0") and in a numeric pre-release part
    // ("1.0.0-01"), but is kept in build metadata ("1.0.0+001"). A lone zero is fine, as in
    // "0.3.7". Empty parts are refused, whether after "-", after "+" or between dots. The
    // twenty-digit number exceeds 64 bits and must be an error, not a wrapped value.
    const Case cases[] = {
        { "0.5.1", SemanticVersion { 0, 5, 1, "", "" } },
        { "10.20.30", SemanticVersion { 10, 20, 30, "", "" } },
        { "1.0.0-rc.1+build.5", SemanticVersion { 1, 0, 0, "rc.1", "build.5" } },
        { "1.0.0-0.3.7", SemanticVersion { 1, 0, 0, "0.3.7", "" } },
        { "1.0.0+001", SemanticVersion { 1, 0, 0, "", "001" } },
        { "1.0", std::nullopt },
        { "1.0.0.0", std::nullopt },
        { "01.0.0", std::nullopt },
        { "1.0.0-", std::nullopt },
        { "1.0.0-01", std::nullopt },
        { "1.0.0-a..b", std::nullopt },
        { "1.0.0+", std::nullopt },
        { "1.x.0", std::nullopt },
        { "", std::nullopt },
        { "99999999999999999999.0.0", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_semantic_version(c.text);
        if (c.expected) {
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ(*parsed, *c.expected);
            // Printing must give back the input exactly, including the "-" and "+" separators,
            // which appear only when their part is not empty.
            EXPECT_EQ(parsed->to_string(), c.text);
        } else {
            ASSERT_FALSE(parsed);
            // The message repeats the refused text unchanged, so for empty input it ends right
            // after the colon and space.
            EXPECT_EQ(parsed.error(), std::string("invalid semantic version: ") + c.text);
        }
    }
}

TEST(ConfigSemanticVersion, PrecedenceFollowsTheVersionRules)
{
    // Each row is strictly older than the next: the ordering example of the versioning rules, then
    // numbers compared as numbers, not text.
    char const* const ascending[] = { "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
        "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.2.0", "1.10.0", "2.0.0-0", "2.0.0", "10.0.0" };
    // Compares neighbours only, 13 pairs from 14 versions, each in both directions. "beta.2"
    // before "beta.11" and "1.2.0" before "1.10.0" would fail if numbers were compared as text.
    // "2.0.0-0" before "2.0.0" shows that even the lowest pre-release is older than its release.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
        auto older = parse_semantic_version(ascending[i]);
        auto newer = parse_semantic_version(ascending[i + 1]);
        ASSERT_TRUE(older && newer);
        EXPECT_EQ(compare_precedence(*older, *newer), std::strong_ordering::less);
        EXPECT_EQ(compare_precedence(*newer, *older), std::strong_ordering::greater);
    }
    // Build metadata plays no part.
    auto one = parse_semantic_version("0.5.1+a");
    auto two = parse_semantic_version("0.5.1+b");
    ASSERT_TRUE(one && two);
    EXPECT_EQ(compare_precedence(*one, *two), std::strong_ordering::equal);
}

}
}
