/*
 * Chooses the product name and the short name from the configuration, falling back in steps. The
 * short name is the trimmed "shortName" of the "brand" section if usable, then the first word of
 * the product name, then a fixed word. Splitting and trimming use Unicode white space, so a name
 * padded with non-ASCII blanks is handled like one padded with spaces.
 */
#include "desktop/brand/brand_naming.h"

#include <cstdint>

#include "common/json/json_value.h"
#include "common/logging/logger.h"
#include "common/logging/logging.h"
#include "common/text/utf8.h"

namespace zarn::desktop {

namespace {

constexpr std::string_view default_product_name = "Zarn Desktop";
constexpr std::string_view default_short_name = "Zarn";

// The pieces of `text` between runs of white space: [begin, end) byte offsets of the first one,
// and of the text trimmed at both ends.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Skips leading white space, then extends the span to the next white space or the end. For "  Acme
// Desk" it returns begin 2 and end 6.
Span first_word(std::string_view text)
{
    std::size_t index = 0;
    while (index < text.size()) {
        auto const [c, length] = common::text::next_code_point(text.substr(index));
        if (!common::text::is_unicode_white_space(c))
            break;
        index += length;
    }
    // When the text is empty or blank, index is already at its end, so the span stays empty.
    // short_name_from_product tests for that.
    Span word { index, index };
    while (word.end < text.size()) {
        // Offsets move by the decoded length, so the span's ends fall between characters and the
        // later substr does not split one.
        auto const [c, length] = common::text::next_code_point(text.substr(word.end));
        if (common::text::is_unicode_white_space(c))
            break;
        word.end += length;
    }
    return word;
}

common::logging::Logger const& brand_log()
{
    return common::logging::logger("zarn_desktop_lib::brand");
}

}

std::string product_name_or_default(std::optional<std::string_view> product_name)
{
    // The default replaces a missing value alone. A present but empty string is returned as it is.
    return std::string(product_name.value_or(default_product_name));
}

// This build's configuration always names its product.
std::string product_name_or_default(config::AppConfig const& config)
{
    return product_name_or_default(std::optional<std::string_view>(config.product_name));
}

std::string short_name_from_product(std::string_view text)
{
    auto const word = first_word(text);
    if (word.begin == word.end)
        return std::string(default_short_name);
    return std::string(text.substr(word.begin, word.end - word.begin));
}

std::string brand_short_name(config::AppConfig const& config)
{
    return brand_short_name(config, brand_log());
}

std::string brand_short_name(config::AppConfig const& config, common::logging::Logger const& log)
{
    auto const* brand = config.plugin("brand");
    // A missing section, or one that is not an object, falls through to the product name without a
    // warning.
    if (brand != nullptr && brand->is_object()) {
        auto const found = brand->find("shortName");
        if (found != brand->end()) {
            if (found->is_string()) {
                auto const trimmed = common::text::trim_unicode_white_space(found->get_ref<std::string const&>());
                if (!trimmed.empty())
                    return std::string(trimmed);
            }
            // Reached for a value of the wrong type and for a string that is blank after trimming.
            // An absent key does not come here.
            ZARN_LOG_WARN(log, "{}.shortName is not a non-empty string — using the product name's first word", "brand");
        }
    }
    return short_name_from_product(product_name_or_default(config));
}

}
