/*
 * Pins how the short name is chosen: the configured value, trimmed, if it is a string with
 * something in it, else the first word of the product name, else Zarn. The table builds one
 * configuration per row and checks both the name and whether the warning was logged. The second
 * test calls the product-name helpers directly.
 */
#include "desktop/brand/brand_naming.h"

#include <gtest/gtest.h>

#include "brand_log_capture.h"

namespace zarn::desktop {
namespace {

using common::json::Value;

constexpr std::string_view warning = "brand.shortName is not a non-empty string — using the product name's first word";

// Without a brand value the plugin entry is left out altogether, which is a different case from an
// empty object.
config::AppConfig config_with(std::string product_name, std::optional<Value> brand)
{
    config::AppConfig config;
    config.product_name = std::move(product_name);
    if (brand)
        config.plugins.emplace("brand", std::move(*brand));
    return config;
}

TEST(BrandNaming, ShortNameFromTheConfigurationOrTheProductName)
{
    struct Row {
        std::string_view name;
        std::string product;
        std::optional<Value> brand;
        std::string_view expected;
        bool warns;
    };
    // A shortName that is there but unusable, such as a number or blanks, warns. A missing member,
    // a missing section or a section that is not an object falls back silently.
    std::vector<Row> const rows {
        { "trimmed short name", "Quillomert", Value { { "shortName", "  QzX  " } }, "QzX", false },
        { "Unicode white space trimmed", "Quillomert", Value { { "shortName", "\xE3\x80\x80QzX\xC2\xA0" } }, "QzX",
            false },
        { "blank short name", "Quillomert Desktop", Value { { "shortName", "   " } }, "Quillomert", true },
        { "number", "Quillomert Desktop", Value { { "shortName", 3 } }, "Quillomert", true },
        { "empty", "Quillomert Desktop", Value { { "shortName", "" } }, "Quillomert", true },
        { "member missing", "Quillomert Desktop", Value::object(), "Quillomert", false },
        { "section missing", "Quillomert Desktop", std::nullopt, "Quillomert", false },
        { "section not an object", "Quillomert Desktop", Value("QzX"), "Quillomert", false },
        { "blank product name", "   ", Value { { "shortName", 1 } }, "Zarn", true },
        { "no-break space first", "\xC2\xA0Quillomert Desktop", std::nullopt, "Quillomert", false },
        { "split at any white space",
            "Quillomert\xE2\x80\x83"
            "Desktop",
            std::nullopt, "Quillomert", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // A new capture for each row, so that one row's warning cannot satisfy the next.
        test::LogCapture log("zarn_desktop_lib::brand");
        EXPECT_EQ(brand_short_name(config_with(row.product, row.brand), log.logger()), row.expected);
        EXPECT_EQ(log.has(warning), row.warns) << log.output();
    }
}

TEST(BrandNaming, ProductNameAndItsFirstWord)
{
    EXPECT_EQ(product_name_or_default(std::nullopt), "Zarn Desktop");
    EXPECT_EQ(product_name_or_default(std::optional<std::string_view>("")), "");
    // A blank name is passed on as it is; the fallback to Zarn happens later, in
    // short_name_from_product.
    EXPECT_EQ(product_name_or_default(std::optional<std::string_view>("  ")), "  ");
    EXPECT_EQ(short_name_from_product(product_name_or_default(std::nullopt)), "Zarn");
    EXPECT_EQ(short_name_from_product(""), "Zarn");
    EXPECT_EQ(short_name_from_product("\t\n "), "Zarn");
    EXPECT_EQ(short_name_from_product("Quillomert"), "Quillomert");
    // U+2028 in front is skipped, and U+202F ends the word after Quill.
    EXPECT_EQ(short_name_from_product("\xE2\x80\xA8Quill\xE2\x80\xAFomert"), "Quill");
    // The shipped configuration.
    auto const shipped = config_with("Quillomert", Value { { "shortName", "QzX" } });
    EXPECT_EQ(product_name_or_default(shipped), "Quillomert");
    EXPECT_EQ(brand_short_name(shipped), "QzX");
}

}
}
