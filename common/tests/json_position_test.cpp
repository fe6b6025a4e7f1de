/*
 * Checks that value_end finds the offset just past the value at a path, and that error_at turns an
 * offset into the same line and column that parse reports.
 */
#include "common/json/json_position.h"

#include <gtest/gtest.h>

namespace zarn::common::json {
namespace {

TEST(JsonPosition, FindsTheEndOfTheValueAtAPath)
{
    std::string const text = R"( {"a": [1, {"b": "x}]\"y", "c": [[]]}, true], "d\u0065": {"e": -2.5e3}, "a": 0 } )";
    // ends_with is what the text up to the found offset must end in; no value means the path leads
    // nowhere.
    struct Case {
        std::vector<PathStep> path;
        std::optional<std::string_view> ends_with;
    };
    Case const cases[] = {
        { {}, R"( {"a": [1, {"b": "x}]\"y", "c": [[]]}, true], "d\u0065": {"e": -2.5e3}, "a": 0 })" },
        // A member named twice: the last counts.
        { { std::string("a") }, R"("a": 0)" },
        { { std::string("de"), std::string("e") }, R"(-2.5e3)" },
        { { std::string("d") }, std::nullopt },
        { { std::size_t { 0 } }, std::nullopt },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(::testing::PrintToString(each.ends_with));
        auto const end = value_end(text, each.path);
        ASSERT_EQ(end.has_value(), each.ends_with.has_value());
        if (end) {
            EXPECT_TRUE(text.substr(0, *end).ends_with(*each.ends_with)) << text.substr(0, *end);
        }
    }

    std::string const nested = R"([1, {"b": "x}]\"y", "c": [[]]}, true])";
    auto const second = value_end(nested, { std::size_t { 1 } });
    ASSERT_TRUE(second);
    EXPECT_EQ(nested.substr(0, *second), R"([1, {"b": "x}]\"y", "c": [[]]})");
    // The third element ends right before the closing bracket, which is the last byte.
    EXPECT_EQ(value_end(nested, { std::size_t { 2 } }), nested.size() - 1);
    EXPECT_FALSE(value_end(nested, { std::size_t { 3 } }));
}

TEST(JsonPosition, PlacesAnErrorAsTheReaderDoes)
{
    std::string const text = "{\n  \"a\": [,]\n}";
    auto const parsed = parse(text);
    ASSERT_FALSE(parsed);
    std::size_t const comma = text.find(',');
    EXPECT_EQ(error_at(text, comma + 1, parsed.error().message), parsed.error());
    EXPECT_EQ(error_at(text, 2, "m").to_string(), "m at line 2 column 0");
    EXPECT_EQ(error_at(text, text.size(), "m").to_string(), "m at line 3 column 1");
}

}
}
