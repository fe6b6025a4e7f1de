/*
 * Screens tool arguments for secret references and flattens tool results to text. The check calls
 * itself for array elements and member values, and passes the first refusal up unchanged through
 * each level.
 */
#include "edge-core/mcp/tool_arguments.h"

namespace zarn::edge::mcp {

using common::json::Value;

namespace {

constexpr std::string_view secret_scheme = "secret://";

}

std::expected<void, std::string> reject_secret_references(Value const& value)
{
    if (value.is_string()) {
        if (value.get_ref<std::string const&>().find(secret_scheme) != std::string::npos)
            return std::unexpected(std::string(secret_reference_in_value));
        return {};
    }
    if (value.is_array()) {
        for (auto const& element : value) {
            if (auto refused = reject_secret_references(element); !refused)
                return refused;
        }
        return {};
    }
    if (value.is_object()) {
        for (auto const& [name, member] : value.items()) {
            if (name.find(secret_scheme) != std::string::npos)
                return std::unexpected(std::string(secret_reference_in_key));
            if (auto refused = reject_secret_references(member); !refused)
                return refused;
        }
    }
    // Numbers, booleans and null hold no text, so they pass, as does an object whose members all
    // passed.
    return {};
}

std::string join_tool_result_text(Value const& content)
{
    std::string joined;
    if (!content.is_array())
        return joined;
    bool is_first = true;
    for (auto const& item : content) {
        if (!item.is_object())
            continue;
        auto type = item.find("type");
        auto text = item.find("text");
        // The order matters: each iterator is compared with end before it is dereferenced, and the
        // type is known to be a string before its text is read.
        if (type == item.end() || !type->is_string() || type->get_ref<std::string const&>() != "text"
            || text == item.end() || !text->is_string())
            continue;
        // A flag rather than a test for empty text, so that an empty first item still counts: ""
        // and "a" give a line feed followed by "a".
        if (!is_first)
            joined += '\n';
        joined += text->get_ref<std::string const&>();
        is_first = false;
    }
    return joined;
}

}
