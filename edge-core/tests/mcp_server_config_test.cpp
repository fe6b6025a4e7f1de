/*
 * Covers the path of a server configuration from JSON to launch: reading it with exact error
 * texts, filling in defaults, deriving the launch spec that decides a restart, and checking the
 * protected browser part. Most tests are tables in which each row changes one thing, so a failure
 * points to a single rule. Reading and checking are separate steps: read_mcp_server_config looks
 * at shape and types, while validate_protected_browser_config judges paths and pins.
 */
#include "edge-core/mcp/mcp_server_config.h"

#include "common/json/json_reader.h"
#include "edge-core/secrets/catalog_validation.h"

#include <gtest/gtest.h>

#include "edge-core/tests/json_text.h"

namespace zarn::edge::mcp {
namespace {

using common::json::Value;

using edge::test::json;

TEST(McpServerConfig, ReadsObjectsAndArraysOrNamesWhatIsWrong)
{
    struct Row {
        std::string text;
        // No value means that the text has to be accepted.
        std::optional<std::string> error;
    };
    // The array form goes by position: id, name, command, args, env, enabled, then three that may
    // be left out. With ["a","n","c"], args and env at indexes 3 and 4 take their defaults and
    // enabled at index 5 is missing, hence "invalid length 5" for three elements. Leaving args or
    // env out is fine, but null is refused, whereas tools accepts null. Unknown members pass at
    // the top level and are refused in the browser part.
    std::vector<Row> const rows {
        // Accepted forms.
        { R"({"id":"","name":"n","command":"c","enabled":false,"extra":1})", std::nullopt },
        { R"({"id":"a","name":"n","command":"c","enabled":true,"args":["x"],"env":{"K":"v"},"tools":null,"tags":["t"]})",
            std::nullopt },
        { R"(["a","n","c"])", "invalid length 5, expected struct McpServerConfig with 9 elements" },
        { R"(["a","n","c",[],{},true])", std::nullopt },
        { R"(["a","n","c",[],{},true,null,null,null])", std::nullopt },
        // Refusals.
        { R"(["a","n","c",[],{},true,null,null,null,1])", "invalid length 10, expected fewer elements in array" },
        { R"({"id":"a","name":"n","command":"c"})", "missing field `enabled`" },
        { R"({"name":"n","command":"c","enabled":true})", "missing field `id`" },
        { R"({"id":"a","name":"n","command":"c","enabled":true,"args":null})",
            "invalid type: null, expected a sequence" },
        { R"({"id":"a","name":"n","command":"c","enabled":true,"env":null})", "invalid type: null, expected a map" },
        { R"({"id":"a","name":"n","command":"c","enabled":true,"env":{"K":5}})",
            "invalid type: integer `5`, expected a string" },
        { R"({"id":"a","name":"n","command":"c","enabled":"yes"})",
            "invalid type: string \"yes\", expected a boolean" },
        { R"("text")", "invalid type: string \"text\", expected struct McpServerConfig" },
        // The browser part refuses what it does not know.
        { R"({"id":"a","name":"n","command":"c","enabled":true,"protected_browser":{"playwright_module":"/m","channel":"x"}})",
            "unknown field `channel`, expected one of `playwright_module`, `headless`, `certificate_spki`" },
        { R"({"id":"a","name":"n","command":"c","enabled":true,"protected_browser":[]})",
            "invalid length 0, expected struct ProtectedBrowserConfig with 3 elements" },
        { R"({"id":"a","name":"n","command":"c","enabled":true,"protected_browser":["/m",true,[],1]})",
            "invalid length 4, expected fewer elements in array" },
        { R"({"id":"a","name":"n","command":"c","enabled":true,"protected_browser":["/m","yes"]})",
            "invalid type: string \"yes\", expected a boolean" },
        { R"({"id":"a","name":"n","command":"c","enabled":true,"protected_browser":{"headless":true}})",
            "missing field `playwright_module`" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        auto read = read_mcp_server_config(json(row.text));
        if (row.error) {
            ASSERT_FALSE(read);
            // The whole message is compared, so rewording an error in the reader breaks these
            // rows.
            EXPECT_EQ(read.error(), *row.error);
        } else {
            EXPECT_TRUE(read) << read.error();
        }
    }
}

TEST(McpServerConfig, DefaultsAndTheDriverArgument)
{
    auto read = read_mcp_server_config(json(
        R"({"id":"d","name":"driver","command":"x","enabled":true,"protected_browser":{"playwright_module":"/pw"}})"));
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(read->protected_browser);
    // A browser part with nothing but the module path runs headless and has no pins.
    EXPECT_TRUE(read->protected_browser->headless);
    EXPECT_TRUE(read->protected_browser->certificate_spki.empty());
    // The driver's argument spells out the defaults too, with the members in this fixed order.
    EXPECT_EQ(protected_browser_config_argument(*read->protected_browser),
        R"({"playwright_module":"/pw","headless":true,"certificate_spki":[]})");
    EXPECT_EQ(tool_filter_of(*read), (ServerToolFilter { {}, std::nullopt }));
}

// Only what launches the child decides a restart: not the name, the tool lists or the env order.
TEST(McpServerConfig, LaunchSpecsDifferOnlyInWhatLaunchesTheChild)
{
    // Two different args and two different env entries are needed, because the rows below swap
    // them; with equal entries a swap would change nothing and prove nothing.
    McpServerConfig base { .id = "s",
        .name = "n",
        .command = "c",
        .args = { "1", "2" },
        .env = { { "A", "a" }, { "B", "b" } },
        .enabled = true,
        .protected_browser = std::nullopt,
        .tools = std::nullopt,
        .tags = std::nullopt };
    auto const spec = launch_spec_of(base);
    struct Row {
        std::string change;
        std::function<void(McpServerConfig&)> apply;
        // Whether the spec after the change has to differ from that of the base.
        bool restarts;
    };
    // The env is compared as a set of entries and the args as a sequence: A=a, B=b in either order
    // gives the same spec, but "1 2" and "2 1" give different ones.
    std::vector<Row> const rows {
        { "name", [](McpServerConfig& c) { c.name = "other"; }, false },
        { "tools and tags",
            [](McpServerConfig& c) {
                c.tools = std::vector<std::string> { "x" };
                c.tags = std::vector<std::string> { "t" };
            },
            false },
        { "env order", [](McpServerConfig& c) { std::swap(c.env[0], c.env[1]); }, false },
        { "env value", [](McpServerConfig& c) { c.env[0].second = "changed"; }, true },
        { "args order", [](McpServerConfig& c) { std::swap(c.args[0], c.args[1]); }, true },
        { "command", [](McpServerConfig& c) { c.command = "d"; }, true },
        { "browser part",
            [](McpServerConfig& c) {
                // The base has no browser part, so this row goes from absent to present.
                c.protected_browser = ProtectedBrowserConfig { "/m", true, {} };
            },
            true },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.change);
        // Every row starts from a fresh copy; if changes piled up, the rows after the first real
        // difference would all count as restarts.
        McpServerConfig changed = base;
        row.apply(changed);
        EXPECT_EQ(launch_spec_of(changed) != spec, row.restarts);
    }
}

// Pins and module path have limits that are tested on both sides: eight pins pass and nine fail,
// and a path of 1 + 4095 = 4096 bytes passes where 1 + 4096 = 4097 fails. The eight pins are
// copies of one, so repeats are allowed.
TEST(ProtectedBrowserConfigCheck, AcceptsAbsoluteModulesAndThirtyTwoBytePins)
{
    std::string const pin = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="; // 32 bytes
    struct Row {
        std::string name;
        ProtectedBrowserConfig config;
        bool is_valid;
    };
    // In padded base64, 31, 32 and 33 bytes all take 44 characters, ending in two, one and no
    // equals signs. The text length therefore can't tell them apart, and the check has to go by
    // the decoded size. The unpadded pin is refused although its 43 characters hold 32 bytes.
    std::vector<Row> const rows {
        { "absolute module, no pins", { "/usr/lib/node_modules/playwright-core", true, {} }, true },
        { "eight pins", { "/m", false, std::vector<std::string>(8, pin) }, true },
        { "nine pins", { "/m", false, std::vector<std::string>(9, pin) }, false },
        { "relative module", { "node_modules/playwright-core", true, {} }, false },
        { "empty module", { "", true, {} }, false },
        { "Windows path", { "C:\\pw", true, {} }, false },
        { "module of 4096 bytes", { "/" + std::string(4095, 'm'), true, {} }, true },
        { "module of 4097 bytes", { "/" + std::string(4096, 'm'), true, {} }, false },
        { "31-byte pin", { "/m", true, { "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==" } }, false },
        { "33-byte pin", { "/m", true, { "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA" } }, false },
        { "pin without padding", { "/m", true, { "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA" } }, false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto checked = secrets::validate_protected_browser_config(row.config);
        EXPECT_EQ(checked.has_value(), row.is_valid);
        if (!checked) {
            // Every refusal gives this one message, whatever the reason, so the row's name in the
            // trace is what tells which rule was meant.
            EXPECT_EQ(checked.error(), "invalid protected browser configuration");
        }
    }
}

}
}
