/*
 * Parses TOML text with toml++ and copies the resulting tree into JSON values, calling itself for
 * whatever tables and arrays contain. The result owns its data and keeps nothing of the parser's
 * tree.
 */
#include "edge-core/acp/profile/profile_toml.h"

#include <toml++/toml.h>

namespace zarn::edge::acp {

namespace {

using common::json::Value;

Value to_json(toml::node const& node)
{
    if (auto const* table = node.as_table()) {
        Value out = Value::object();
        // toml++ keeps a table's keys sorted, which is the key order the checks walk.
        for (auto const& [key, item] : *table)
            out[std::string(key.str())] = to_json(item);
        return out;
    }
    if (auto const* array = node.as_array()) {
        Value out = Value::array();
        for (auto const& item : *array)
            out.push_back(to_json(item));
        return out;
    }
    if (auto const* text = node.as_string())
        return Value(text->get());
    if (auto const* integer = node.as_integer())
        return Value(integer->get());
    if (auto const* floating = node.as_floating_point())
        return Value(floating->get());
    if (auto const* boolean = node.as_boolean())
        return Value(boolean->get());
    // Null still fills the key or array slot, so later array elements keep their index.
    return nullptr;
}

}

std::expected<Value, std::string> parse_toml_document(std::string_view text)
{
    // A syntax error arrives as an exception and leaves as a returned text, which holds the
    // description without the position. Other exceptions pass through to the caller.
    try {
        auto const table = toml::parse(text);
        return to_json(table);
    } catch (toml::parse_error const& failure) {
        return std::unexpected(std::string(failure.description()));
    }
}

}
