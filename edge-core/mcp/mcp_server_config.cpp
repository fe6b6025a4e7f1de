/*
 * Reads server configurations from parsed JSON and derives from them the launch spec, the tool
 * filter and the browser driver's argument. A server or browser configuration may be an object
 * with named members or an array with fixed positions; both forms are first reduced to pointers to
 * the members, then converted by the same code. Conversion follows a fixed order and stops at the
 * first failure, so that order decides which error is reported. The pointers borrow from the input
 * Value, which must stay alive and unchanged during the read.
 */
#include "edge-core/mcp/mcp_server_config.h"

#include "common/json/json_messages.h"
#include "common/json/json_writer.h"
#include "common/json/object_reader.h"

#include <array>

namespace zarn::edge::mcp {

using common::json::Value;

namespace {

constexpr std::string_view server_expectation = "struct McpServerConfig";
// The counts in this text and in the browser's must follow the number of members each positional
// form has.
constexpr std::string_view server_sequence_expectation = "struct McpServerConfig with 9 elements";
constexpr std::string_view browser_expectation = "struct ProtectedBrowserConfig";
constexpr std::string_view browser_sequence_expectation = "struct ProtectedBrowserConfig with 3 elements";
constexpr std::string_view fewer_elements = "fewer elements in array";

std::expected<std::vector<std::string>, std::string> read_texts(Value const& value)
{
    // Holds a pointer to the array inside `value`, hence the double dereference below; the
    // elements are read in place.
    auto array = common::json::read_array(value);
    if (!array)
        return std::unexpected(std::move(array).error());
    std::vector<std::string> texts;
    texts.reserve((*array)->size());
    for (auto const& element : **array) {
        auto text = common::json::read_as<std::string>(element);
        if (!text)
            return std::unexpected(std::move(text).error());
        texts.push_back(std::move(*text));
    }
    return texts;
}

// Absent and null give nullopt, but [] gives an empty list, and the two remain distinct in the
// configuration. "args" and "env" are read without this exception for null.
std::expected<std::optional<std::vector<std::string>>, std::string> read_optional_texts(Value const* value)
{
    if (value == nullptr || value->is_null())
        return std::optional<std::vector<std::string>> {};
    auto texts = read_texts(*value);
    if (!texts)
        return std::unexpected(std::move(texts).error());
    return std::optional<std::vector<std::string>>(std::move(*texts));
}

// Keeps the entries as pairs in the order the map yields them. One value that is not a text fails
// the whole environment.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> read_env(Value const& value)
{
    auto map = common::json::read_map(value);
    if (!map)
        return std::unexpected(std::move(map).error());
    std::vector<std::pair<std::string, std::string>> env;
    for (auto const& [name, entry] : **map) {
        auto text = common::json::read_as<std::string>(entry);
        if (!text)
            return std::unexpected(std::move(text).error());
        env.emplace_back(name, std::move(*text));
    }
    return env;
}

// The nine members in declaration order; nullptr for an absent one.
struct ServerMembers {
    // These point into the Value given to server_members and own nothing.
    Value const* id = nullptr;
    Value const* name = nullptr;
    Value const* command = nullptr;
    Value const* args = nullptr;
    Value const* env = nullptr;
    Value const* enabled = nullptr;
    Value const* protected_browser = nullptr;
    Value const* tools = nullptr;
    Value const* tags = nullptr;
};

// Only locates the members; their types are checked later. A required member missing from an array
// is reported here, one missing from an object stays nullptr until read_required reports it.
std::expected<ServerMembers, std::string> server_members(Value const& value)
{
    ServerMembers members;
    if (value.is_array()) {
        // Also keeps the index below within the nine slots.
        if (value.size() > 9)
            return std::unexpected(common::json::invalid_length(value.size(), fewer_elements));
        // This order is the positional format itself: moving an entry changes what existing arrays
        // mean, and the required indexes below depend on it.
        std::array<Value const**, 9> slots { &members.id, &members.name, &members.command, &members.args, &members.env,
            &members.enabled, &members.protected_browser, &members.tools, &members.tags };
        for (std::size_t index = 0; index < value.size(); ++index)
            *slots[index] = &value[index];
        // The required elements: id, name, command and enabled.
        for (std::size_t required : { 0U, 1U, 2U, 5U }) {
            // The indexes rise, so the first gap is the one reported. An array of 3 passes 0, 1
            // and 2 and fails with length 5; one of 1 fails with length 1. The shortest array
            // accepted has 6 elements.
            if (required >= value.size())
                return std::unexpected(common::json::invalid_length(required, server_sequence_expectation));
        }
        return members;
    }
    auto reader = common::json::ObjectReader::create(value, server_expectation);
    if (!reader)
        return std::unexpected(std::move(reader).error());
    // Names are not compared with a list here, unlike in read_protected_browser_config, which
    // reports a member it does not know.
    members.id = reader->find("id");
    members.name = reader->find("name");
    members.command = reader->find("command");
    members.args = reader->find("args");
    members.env = reader->find("env");
    members.enabled = reader->find("enabled");
    members.protected_browser = reader->find("protected_browser");
    members.tools = reader->find("tools");
    members.tags = reader->find("tags");
    return members;
}

template <typename T>
std::expected<T, std::string> read_required(Value const* member, std::string_view name)
{
    // Only an absent member counts as missing. A null one is present and goes to read_as, which
    // judges it by type.
    if (member == nullptr)
        return std::unexpected(common::json::missing_field(name));
    return common::json::read_as<T>(*member);
}

}

std::expected<ProtectedBrowserConfig, std::string> read_protected_browser_config(Value const& value)
{
    ProtectedBrowserConfig config;
    Value const* module = nullptr;
    Value const* headless = nullptr;
    Value const* pins = nullptr;
    if (value.is_array()) {
        // The module is the one required element, so an empty array is refused and a single
        // element is enough.
        if (value.empty())
            return std::unexpected(common::json::invalid_length(0, browser_sequence_expectation));
        if (value.size() > 3)
            return std::unexpected(common::json::invalid_length(value.size(), fewer_elements));
        module = &value[0];
        // Elements the array does not have stay nullptr, and the defaults of `config` then remain.
        // ["m"] sets the module alone; ["m", true] sets `headless` as well.
        headless = value.size() > 1 ? &value[1] : nullptr;
        pins = value.size() > 2 ? &value[2] : nullptr;
    } else {
        auto reader = common::json::ObjectReader::create(value, browser_expectation);
        if (!reader)
            return std::unexpected(std::move(reader).error());
        // Runs before anything is converted, so an object with an unknown member and no module is
        // reported for the unknown member.
        for (auto const& [name, member] : reader->members()) {
            if (name != "playwright_module" && name != "headless" && name != "certificate_spki")
                return std::unexpected(
                    common::json::unknown_field(name, { "playwright_module", "headless", "certificate_spki" }));
        }
        module = reader->find("playwright_module");
        headless = reader->find("headless");
        pins = reader->find("certificate_spki");
    }
    auto module_text = read_required<std::string>(module, "playwright_module");
    if (!module_text)
        return std::unexpected(std::move(module_text).error());
    config.playwright_module = std::move(*module_text);
    // Tests the pointer only: a null "headless" is handed to read_as<bool> and not treated as
    // absent. The same goes for the pins below.
    if (headless) {
        auto flag = common::json::read_as<bool>(*headless);
        if (!flag)
            return std::unexpected(std::move(flag).error());
        config.headless = *flag;
    }
    if (pins) {
        auto texts = read_texts(*pins);
        if (!texts)
            return std::unexpected(std::move(texts).error());
        config.certificate_spki = std::move(*texts);
    }
    return config;
}

// The checks follow the declaration order: with a bad "args" and a missing "enabled", the error
// names the problem in "args". A new member belongs at its place in this sequence as well as in
// ServerMembers and the slots.
std::expected<McpServerConfig, std::string> read_mcp_server_config(Value const& value)
{
    auto members = server_members(value);
    if (!members)
        return std::unexpected(std::move(members).error());
    McpServerConfig config;
    auto id = read_required<std::string>(members->id, "id");
    if (!id)
        return std::unexpected(std::move(id).error());
    config.id = std::move(*id);
    auto name = read_required<std::string>(members->name, "name");
    if (!name)
        return std::unexpected(std::move(name).error());
    config.name = std::move(*name);
    auto command = read_required<std::string>(members->command, "command");
    if (!command)
        return std::unexpected(std::move(command).error());
    config.command = std::move(*command);
    // Absent arguments leave the member as McpServerConfig initialises it.
    if (members->args) {
        auto args = read_texts(*members->args);
        if (!args)
            return std::unexpected(std::move(args).error());
        config.args = std::move(*args);
    }
    if (members->env) {
        auto env = read_env(*members->env);
        if (!env)
            return std::unexpected(std::move(env).error());
        config.env = std::move(*env);
    }
    auto enabled = read_required<bool>(members->enabled, "enabled");
    if (!enabled)
        return std::unexpected(std::move(enabled).error());
    config.enabled = *enabled;
    // Null means the same as absent: an ordinary server without a browser part.
    if (members->protected_browser && !members->protected_browser->is_null()) {
        auto browser = read_protected_browser_config(*members->protected_browser);
        if (!browser)
            return std::unexpected(std::move(browser).error());
        config.protected_browser = std::move(*browser);
    }
    auto tools = read_optional_texts(members->tools);
    if (!tools)
        return std::unexpected(std::move(tools).error());
    config.tools = std::move(*tools);
    auto tags = read_optional_texts(members->tags);
    if (!tags)
        return std::unexpected(std::move(tags).error());
    config.tags = std::move(*tags);
    return config;
}

// One bad entry fails the whole list, and the entries before it are dropped. Ids are not compared,
// so two entries with the same id both come through.
std::expected<std::vector<McpServerConfig>, std::string> read_mcp_server_configs(Value const& value)
{
    auto array = common::json::read_array(value);
    if (!array)
        return std::unexpected(std::move(array).error());
    std::vector<McpServerConfig> configs;
    configs.reserve((*array)->size());
    for (auto const& element : **array) {
        auto config = read_mcp_server_config(element);
        if (!config)
            return std::unexpected(std::move(config).error());
        configs.push_back(std::move(*config));
    }
    return configs;
}

McpLaunchSpec launch_spec_of(McpServerConfig const& config)
{
    McpLaunchSpec spec { config.command, config.args, config.protected_browser, {} };
    for (auto const& [name, value] : config.env)
        spec.env[name] = value;
    return spec;
}

// Absent tags become an empty list, while `tools` is passed on as an optional, so the filter can
// still tell no list from an empty one.
ServerToolFilter tool_filter_of(McpServerConfig const& config)
{
    return ServerToolFilter { config.tags.value_or(std::vector<std::string> {}), config.tools };
}

// Uses the same member names that read_protected_browser_config accepts, so the text can be read
// back by it.
std::string protected_browser_config_argument(ProtectedBrowserConfig const& config)
{
    Value argument = Value::object();
    argument["playwright_module"] = config.playwright_module;
    argument["headless"] = config.headless;
    // Set before the loop so that a configuration without pins still writes [] and the member is
    // present.
    argument["certificate_spki"] = Value::array();
    for (auto const& pin : config.certificate_spki)
        argument["certificate_spki"].push_back(pin);
    return common::json::write(argument);
}

}
