// Reading a call's arguments by a command's declaration, and the read values as bodies see them.
//
// read_command_args takes the command's arguments one after the other, in the table's order, out of
// the call's JSON object: members the command does not read are ignored; a missing required key,
// or a value that does not fit the declared type, ends the reading with the argument error
//
//     invalid args `{key}` for command `{command}`: {cause}
//
// whose cause is "command {command} missing required key {key}" for a missing key, the JSON
// reader's description of the mismatch (json_messages.h) for a wrong value or for a member
// repeated inside a record that refuses repeats, and "command {command}
// expected a value for key {key} but the IPC call used a bytes payload" when the page sent raw bytes
// (a command without arguments runs on such a call). An optional argument that is missing or null
// is absent. A payload that is JSON but not an object has no members.
//
// Values are moved out of the payload rather than copied, so that secrets and large message lists
// exist once; the payload is left partly emptied and must not be read again.
//
// CommandArgs is a plain value: one thread at a time.
#pragma once

#include "common/json/json_value.h"
#include "desktop/dispatcher/command_table.h"
#include "platform/page_transport/invoke.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zarn::desktop {

using ChannelPtr = std::shared_ptr<platform::shell::Channel>;

// A read argument. Text is std::string, Bool bool, U32 std::uint32_t, U64 std::uint64_t,
// Channel ChannelPtr (never null); List, TextMap and Json keep their JSON value (an array, an
// object of strings, anything).
using ArgValue = std::variant<std::string, bool, std::uint32_t, std::uint64_t, common::json::Value, ChannelPtr>;

class CommandArgs {
public:
    // Whether the argument is present (a required one always is once reading succeeded).
    bool has(std::string_view key) const { return slot(key) != nullptr; }

    // The argument's value as T. Asking for a key the command does not declare, for an absent
    // optional argument or for another type than the declared one is a bug in the body: it throws
    // std::logic_error, which the dispatcher turns into the call's rejection.
    template <typename T>
    T const& get(std::string_view key) const
    {
        if (T const* value = find<T>(key))
            return *value;
        throw_not_readable(key);
    }

    template <typename T>
    T& get(std::string_view key)
    {
        return const_cast<T&>(std::as_const(*this).get<T>(key));
    }

    // The argument's value as T, or nullptr when the argument is absent. A type other than the
    // declared one throws std::logic_error as get() does.
    template <typename T>
    T const* find(std::string_view key) const
    {
        ArgValue const* value = slot(key);
        if (value == nullptr)
            return nullptr;
        if (T const* typed = std::get_if<T>(value))
            return typed;
        throw_not_readable(key);
    }

    // Used by the reader; keys refer to the command table and are not copied.
    void add(std::string_view key, ArgValue value) { values_.emplace_back(key, std::move(value)); }

private:
    ArgValue const* slot(std::string_view key) const;
    [[noreturn]] static void throw_not_readable(std::string_view key);

    std::vector<std::pair<std::string_view, ArgValue>> values_;
};

// Reads `spec`'s arguments from `payload`; the error is the whole argument error text.
// `duplicates` are the members the payload's text named twice (platform/page_transport/invoke.h): one inside
// an argument declared ArgMembers::Unique fails that argument with "duplicate field `{name}`".
std::expected<CommandArgs, std::string> read_command_args(CommandSpec const& spec,
    platform::shell::InvokePayload& payload, platform::shell::ChannelSource& channels,
    std::span<common::json::DuplicateMember const> duplicates = {});

// "invalid args `{key}` for command `{command}`: {cause}".
std::string argument_error(std::string_view key, std::string_view command, std::string_view cause);

}
