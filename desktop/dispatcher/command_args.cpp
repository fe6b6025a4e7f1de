/*
 * Turns a call's JSON payload into the typed values that a command's body reads. read_command_args
 * walks the declared arguments in table order, finds each key's member, hands it to read_value and
 * stores the result under the table's key. The readers return only a cause, which the walk wraps
 * with key and command through argument_error. Reading stops at the first failure, when earlier
 * values may already have been moved out of the payload.
 */
#include "desktop/dispatcher/command_args.h"

#include "common/json/json_messages.h"
#include "common/json/object_reader.h"

#include <charconv>
#include <stdexcept>
#include <system_error>

#include <fmt/core.h>

namespace zarn::desktop {

namespace {

namespace json = common::json;
using common::json::Value;

constexpr std::string_view channel_prefix = "__CHANNEL__:";
constexpr std::string_view channel_expectation = "a channel reference \"__CHANNEL__:<id>\"";

// "__CHANNEL__:42" gives 42 and "__CHANNEL__:007" gives 7. "__CHANNEL__:", "__CHANNEL__:-1",
// "__CHANNEL__:7x" and a number above the 64-bit range all fail with the same expectation text.
std::expected<std::uint64_t, std::string> parse_channel_id(std::string_view reference)
{
    if (!reference.starts_with(channel_prefix))
        return std::unexpected(json::invalid_value(json::unexpected_string(reference), channel_expectation));
    std::string_view digits = reference.substr(channel_prefix.size());
    std::uint64_t id = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // from_chars takes no sign and no blanks, but stops at the first non-digit: demand the whole rest.
    if (digits.empty() || error != std::errc {} || end != digits.data() + digits.size())
        return std::unexpected(json::invalid_value(json::unexpected_string(reference), channel_expectation));
    return id;
}

std::expected<ArgValue, std::string> read_channel(Value const& value, platform::shell::ChannelSource& channels)
{
    auto const* reference = value.get_ptr<std::string const*>();
    if (reference == nullptr)
        return std::unexpected(json::invalid_type(json::describe_unexpected(value), "a string"));
    auto id = parse_channel_id(*reference);
    if (!id)
        return std::unexpected(std::move(id).error());
    // A well-formed reference can still name no channel of this source. Refusing it here is what
    // lets bodies rely on a ChannelPtr that is never null.
    ChannelPtr channel = channels.channel(*id);
    if (!channel)
        return std::unexpected(
            json::invalid_value(json::unexpected_string(*reference), "a channel of the calling page"));
    return ArgValue(std::move(channel));
}

std::expected<ArgValue, std::string> read_text_map(Value& value)
{
    auto members = json::read_map(value);
    if (!members)
        return std::unexpected(std::move(members).error());
    // One member that is not a string refuses the whole map. The object is moved on as a JSON
    // value only after every member has passed.
    for (auto const& [name, member] : **members) {
        if (!member.is_string())
            return std::unexpected(json::invalid_type(json::describe_unexpected(member), "a string"));
    }
    return ArgValue(std::move(value));
}

// T must be exactly the variant alternative meant for the argument, because CommandArgs looks
// values up by type: a U32 argument is stored as std::uint32_t, and get<std::uint64_t> on it
// throws.
template <typename T>
std::expected<ArgValue, std::string> read_copy(Value const& value)
{
    auto read = json::read_as<T>(value);
    if (!read)
        return std::unexpected(std::move(read).error());
    return ArgValue(std::move(*read));
}

// Reads one present, non-absent value as `type`, taking it out of the payload where it is large.
std::expected<ArgValue, std::string> read_value(ArgType type, Value& value, platform::shell::ChannelSource& channels)
{
    switch (type) {
    case ArgType::Text:
        if (auto* text = value.get_ptr<std::string*>())
            return ArgValue(std::move(*text));
        return std::unexpected(json::invalid_type(json::describe_unexpected(value), "a string"));
    case ArgType::Bool:
        return read_copy<bool>(value);
    case ArgType::U32:
        return read_copy<std::uint32_t>(value);
    case ArgType::U64:
        return read_copy<std::uint64_t>(value);
    case ArgType::List: {
        // The result serves only as a check that the value is an array; the JSON value itself is
        // what gets moved into the argument.
        auto array = json::read_array(value);
        if (!array)
            return std::unexpected(std::move(array).error());
        return ArgValue(std::move(value));
    }
    case ArgType::TextMap:
        return read_text_map(value);
    // Nothing is checked, so a required Json argument given as null is present and reaches the
    // body as JSON null.
    case ArgType::Json:
        return ArgValue(std::move(value));
    case ArgType::Channel:
        return read_channel(value, channels);
    }
    // Every ArgType is handled above; a new one must be added there.
    throw std::logic_error("command argument of an unknown type");
}

}

std::string argument_error(std::string_view key, std::string_view command, std::string_view cause)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

namespace {

// The first member repeated inside the argument `key` of the call's top-level object.
json::DuplicateMember const* repeat_inside(std::span<json::DuplicateMember const> duplicates, std::string_view key)
{
    // For {"req": {"url": "a", "url": "b"}} the path starts with "req" and the repeated name is
    // "url", so asking for "req" finds it. Only the first step is compared, so deeper repeats
    // count too. An empty path means a repeat in the top-level object itself, which lies inside no
    // argument.
    for (auto const& duplicate : duplicates) {
        if (duplicate.object_path.empty())
            continue;
        auto const* name = std::get_if<std::string>(&duplicate.object_path.front());
        if (name != nullptr && *name == key)
            return &duplicate;
    }
    return nullptr;
}

}

std::expected<CommandArgs, std::string> read_command_args(CommandSpec const& spec,
    platform::shell::InvokePayload& payload, platform::shell::ChannelSource& channels,
    std::span<json::DuplicateMember const> duplicates)
{
    CommandArgs args;
    auto const& specs = spec.args();
    // Returning here also guarantees that specs.front() below exists.
    if (specs.empty())
        return args;

    // Raw bytes are refused in the name of the first declared argument, even an optional one:
    // device_id called with bytes fails on "fallback".
    auto* object_value = std::get_if<Value>(&payload);
    if (object_value == nullptr) {
        auto const& first = specs.front();
        return std::unexpected(argument_error(first.key, spec.name,
            fmt::format(
                "command {} expected a value for key {} but the IPC call used a bytes payload", spec.name, first.key)));
    }
    // Null when the JSON is not an object. Each key then counts as missing: optional arguments are
    // skipped and the first required one ends the reading.
    auto* members = object_value->get_ptr<json::Object*>();

    for (ArgSpec const& arg : specs) {
        Value* member = nullptr;
        if (members != nullptr) {
            // The members are searched afresh for each argument, so the order in which the page
            // wrote them does not matter and errors follow the table's order.
            for (auto& [name, candidate] : *members) {
                if (name == arg.key) {
                    member = &candidate;
                    break;
                }
            }
        }
        // This must precede the missing-key test, which would otherwise refuse absent optional
        // arguments. A null for a required argument goes on to read_value, which judges it by
        // type.
        if (arg.presence == ArgPresence::Optional && (member == nullptr || member->is_null()))
            continue;
        if (member == nullptr)
            return std::unexpected(argument_error(
                arg.key, spec.name, fmt::format("command {} missing required key {}", spec.name, arg.key)));
        // Checked before the value is read, so a repeated member is reported ahead of a type
        // mismatch.
        if (arg.members == ArgMembers::Unique) {
            if (auto const* repeat = repeat_inside(duplicates, arg.key))
                return std::unexpected(argument_error(arg.key, spec.name, json::duplicate_field(repeat->name)));
        }
        auto value = read_value(arg.type, *member, channels);
        if (!value)
            return std::unexpected(argument_error(arg.key, spec.name, value.error()));
        args.add(arg.key, std::move(*value));
    }
    return args;
}

// The returned pointer refers into values_, so a later add() may invalidate it when the vector
// grows.
ArgValue const* CommandArgs::slot(std::string_view key) const
{
    for (auto const& [name, value] : values_) {
        if (name == key)
            return &value;
    }
    return nullptr;
}

void CommandArgs::throw_not_readable(std::string_view key)
{
    throw std::logic_error(fmt::format("argument `{}` is absent or not declared with this type", key));
}

}
