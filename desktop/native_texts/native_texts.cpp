/*
 * Chooses between English and French from the locale environment and looks up native texts in
 * string tables parsed from JSON. The first lookup through the process-wide function reads the
 * environment, parses the tables and keeps them in a static object; later lookups only search it.
 * Parsing and lookup do not report errors: a bad table becomes an empty one, and a missing text
 * falls through to the next source.
 */
#include "desktop/native_texts/native_texts.h"

#include <cstdlib>

#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/text/ascii.h"

namespace zarn::desktop {

namespace {

using TextMap = std::map<std::string, std::string, std::less<>>;

// A JSON object whose members are all strings; anything else gives an empty table.
TextMap parse_table(std::string_view document)
{
    auto parsed = common::json::parse(document);
    if (!parsed || !parsed->is_object())
        return {};
    TextMap table;
    for (auto const& [key, value] : parsed->items()) {
        // One wrong member discards the whole table, including entries already read: {"a": "x",
        // "b": 1} gives an empty table, not one with "a".
        if (!value.is_string())
            return {};
        table.emplace(key, value.get<std::string>());
    }
    return table;
}

std::optional<std::string> process_variable(std::string_view name)
{
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary
    // copy.
    char const* value = std::getenv(std::string(name).c_str());
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

// The first non-empty entry of LANGUAGE's colon-separated list.
std::string first_language(std::string_view list)
{
    while (!list.empty()) {
        auto const colon = list.find(':');
        // Without a colon the position is npos and substr takes the whole rest. For ":fr:en" the
        // first entry is empty and skipped, and "fr" is returned.
        std::string_view entry = list.substr(0, colon);
        if (!entry.empty())
            return std::string(entry);
        if (colon == std::string_view::npos)
            break;
        list.remove_prefix(colon + 1);
    }
    return {};
}

}

bool ui_language(LocaleEnvironment const& environment)
{
    std::string name;
    for (std::string_view variable : { "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG" }) {
        auto value = environment(variable);
        if (!value)
            continue;
        // A variable that is set but yields no name does not end the search: LANGUAGE=":" gives an
        // empty name, and LC_ALL is tried next.
        name = variable == "LANGUAGE" ? first_language(*value) : *value;
        if (!name.empty())
            break;
    }
    return common::text::ascii_lower(name).starts_with("fr");
}

NativeStrings NativeStrings::load(std::string_view english, std::string_view french, bool is_french)
{
    NativeStrings strings;
    strings.english_ = parse_table(english);
    // When English is selected both tables are equal, so the fallback search in text() finds
    // nothing new.
    strings.selected_ = is_french ? parse_table(french) : strings.english_;
    return strings;
}

std::string NativeStrings::text(std::string_view key) const
{
    if (auto found = selected_.find(key); found != selected_.end())
        return found->second;
    if (auto found = english_.find(key); found != english_.end())
        return found->second;
    return std::string(key);
}

std::string native_text(std::string_view key)
{
    // Initialised once, even with concurrent first callers, so later changes to the environment
    // have no effect.
    static NativeStrings const strings
        = NativeStrings::load(english_native_texts(), french_native_texts(), ui_language(process_variable));
    return strings.text(key);
}

std::string replace_placeholder(std::string_view text, std::string_view placeholder, std::string_view value)
{
    // An empty placeholder would be found at position 0 again and again without shortening the
    // text, and the loop would not end.
    if (placeholder.empty())
        return std::string(text);
    std::string replaced;
    replaced.reserve(text.size());
    while (true) {
        auto const at = text.find(placeholder);
        if (at == std::string_view::npos) {
            replaced += text;
            return replaced;
        }
        replaced += text.substr(0, at);
        replaced += value;
        // The search continues behind the match in the source text, so a value that itself
        // contains the placeholder is not expanded again.
        text.remove_prefix(at + placeholder.size());
    }
}

}
