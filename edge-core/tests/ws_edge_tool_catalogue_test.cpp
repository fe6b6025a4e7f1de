/*
 * Checks how list_edge_tools merges the tools of local servers with the built-in ones into the
 * listing shown to the cloud. Its arguments are the offered tools, the filters per server, and two
 * flags that switch on the secret tools and the screenshot tool. The result pairs the descriptors,
 * whose order is part of what is checked, with routes, a map from tool name to the server that
 * answers it. Written JSON is compared where wording and member order matter, names alone where
 * just the selection does.
 */
#include "edge-core/ws/edge_tool_catalogue.h"

#include "common/json/json_reader.h"
#include "common/json/json_writer.h"

#include <gtest/gtest.h>

namespace zarn::edge {
namespace {

using common::json::Value;
using mcp::McpToolInfo;
using mcp::ServerToolFilter;

McpToolInfo tool(std::string server, std::string name)
{
    // Built in its own statement because the members in the braces are initialised left to right:
    // written inline, "does " + name would read a string that has already been moved from.
    std::string description = "does " + name;
    return McpToolInfo { std::move(server), std::move(name), std::move(description), Value { { "type", "object" } } };
}

// Keeps the order and the duplicates of the listing, so one expected list checks both the sequence
// and repeated names.
std::vector<std::string> names_of(Value const& descriptors)
{
    std::vector<std::string> names;
    for (auto const& descriptor : descriptors)
        names.push_back(descriptor["name"].get<std::string>());
    return names;
}

// What the cloud reads to decide how to call the built-in tools: byte for byte.
constexpr std::string_view builtin_golden
    = R"([)"
      R"({"name":"secrets_list","description":"List locally configured secret references and their explicit usage grants, never values. An alias without a grant cannot be used.","inputSchema":{"type":"object","properties":{}}},)"
      R"({"name":"secret_http_request","description":"Execute an HTTPS operation using a locally granted secret reference. Edge injects authentication. Only numeric HTTP status and success are returned; service body and headers are discarded. No redirects. Use secrets_list for allowed origins, methods and exact paths.","inputSchema":{"type":"object","additionalProperties":false,"required":["reference","url"],"properties":{"reference":{"type":"string"},"url":{"type":"string"},"method":{"type":"string","default":"GET"},"headers":{"type":"object","additionalProperties":{"type":"string"}},"body":{"type":"string","description":"Optional UTF-8 request body, up to 64 KiB"}}}},)"
      R"({"name":"secret_browser","description":"Use a locally configured protected browser form by secret reference. Operations: login, action (local action name), status, close. Only generated status is returned. No screenshots, page data, scripts or arbitrary navigation. Other tools are blocked until close; sessions expire after five idle minutes. Submission status does not prove authentication.","inputSchema":{"type":"object","additionalProperties":false,"required":["reference"],"properties":{"reference":{"type":"string"},"operation":{"type":"string","enum":["login","action","status","close"],"default":"login"},"action":{"type":"string"}}}},)"
      R"({"name":"screenshot","description":"Capture the user's primary screen and return it as an image, so you can see what is on their display and help with it. Use it when the user refers to something on their screen, asks for help with what they're looking at, or when seeing the screen would let you assist. Captures the whole primary display.","inputSchema":{"type":"object","properties":{}}})"
      R"(])";

TEST(EdgeToolCatalogue, BuiltInToolsMatchTheirGoldenDescriptorsAndFollowTheLocalTools)
{
    auto listing = list_edge_tools({ tool("s", "local") }, {}, true, true);
    // Ends the test on a mismatch, since the lines below index into the array. One local tool plus
    // four built-in ones make five.
    ASSERT_EQ(listing.descriptors.size(), 5u);
    EXPECT_EQ(common::json::write(listing.descriptors[0]),
        R"({"name":"local","description":"does local","inputSchema":{"type":"object"}})");
    // Gathers entries 1 to 4 into one array, so that a single comparison covers their text and
    // their order.
    Value builtins = Value::array();
    for (std::size_t i = 1; i < listing.descriptors.size(); ++i)
        builtins.push_back(listing.descriptors[i]);
    EXPECT_EQ(common::json::write(builtins), builtin_golden);
    EXPECT_EQ(listing.routes, (std::map<std::string, std::string> { { "local", "s" } }))
        << "built-in tools never enter the route table";
}

TEST(EdgeToolCatalogue, SecretToolsFollowActiveAliasesAndScreenshotFollowsConsent)
{
    struct Case {
        bool has_secrets;
        bool is_screenshot_enabled;
        std::vector<std::string> names;
    };
    // The flags act independently: the first adds three tools, the second adds one, and with both
    // set the secret tools come before the screenshot.
    std::vector<Case> const cases {
        { false, false, {} },
        { true, false, { "secrets_list", "secret_http_request", "secret_browser" } },
        { false, true, { "screenshot" } },
        { true, true, { "secrets_list", "secret_http_request", "secret_browser", "screenshot" } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(testing::Message() << test.has_secrets << test.is_screenshot_enabled);
        auto listing = list_edge_tools({}, {}, test.has_secrets, test.is_screenshot_enabled);
        EXPECT_EQ(names_of(listing.descriptors), test.names);
        EXPECT_TRUE(listing.routes.empty());
    }
}

TEST(EdgeToolCatalogue, AllowListsAndTagsDecideWhatIsListedAndRouted)
{
    std::vector<McpToolInfo> const offered { tool("allow-a", "a"), tool("allow-a", "b"), tool("allow-none", "c"),
        tool("no-list", "d"), tool("no-settings", "e"), tool("tagged", "f") };
    // Keyed by server name. "no-settings" has no entry, and its tool e is still listed: a missing
    // entry acts like an absent allow-list, which differs from an empty one.
    std::map<std::string, ServerToolFilter> const settings {
        { "allow-a", ServerToolFilter { {}, std::vector<std::string> { "a", "B" } } },
        { "allow-none", ServerToolFilter { {}, std::vector<std::string> {} } },
        { "no-list", ServerToolFilter { {}, std::nullopt } },
        { "tagged", ServerToolFilter { { "x", "y" }, std::nullopt } },
    };
    auto listing = list_edge_tools(offered, settings, false, false);
    // Allow-lists compare byte for byte: "B" does not let b through; an empty list keeps nothing.
    EXPECT_EQ(names_of(listing.descriptors), (std::vector<std::string> { "a", "d", "e", "f" }));
    // The tools dropped from the listing, b and c, must be missing here too; otherwise a call by
    // name could reach a tool that was never offered.
    EXPECT_EQ(listing.routes,
        (std::map<std::string, std::string> {
            { "a", "allow-a" }, { "d", "no-list" }, { "e", "no-settings" }, { "f", "tagged" } }));
    // Index 3 is f, after a, d and e. Its tags come from the settings of its server, not from the
    // tool, and keep their order.
    EXPECT_EQ(common::json::write(listing.descriptors[3]),
        R"({"name":"f","description":"does f","inputSchema":{"type":"object"},"tags":["x","y"]})");
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_FALSE(listing.descriptors[i].contains("tags")) << "no tags, no member: " << i;
}

TEST(EdgeToolCatalogue, TwoServersOfferingOneNameAreBothListedAndTheLaterIsRouted)
{
    // The third tool shares its name with a built-in one, so this also covers a clash between a
    // local and a built-in tool.
    auto listing = list_edge_tools(
        { tool("first", "search"), tool("second", "search"), tool("x", "screenshot") }, {}, false, true);
    EXPECT_EQ(
        names_of(listing.descriptors), (std::vector<std::string> { "search", "search", "screenshot", "screenshot" }));
    EXPECT_EQ(listing.descriptors[2]["description"], "does screenshot") << "the local one keeps its own text";
    // A map holds one server per name, so the later offer replaces the earlier one in the routes
    // while both descriptors stay listed.
    EXPECT_EQ(listing.routes.at("search"), "second");
}

TEST(EdgeToolCatalogue, OnlyTheFourBuiltInNamesHaveDescriptors)
{
    for (auto name : { "secrets_list", "secret_http_request", "secret_browser", "screenshot" })
        EXPECT_TRUE(builtin_tool_descriptor(name).is_object()) << name;
    // The lookup is exact: another case or a trailing space gives null, not the nearest match.
    for (auto name : { "Screenshot", "", "secrets_list " })
        EXPECT_TRUE(builtin_tool_descriptor(name).is_null()) << name;
}

}
}
