/*
 * Keeps the callables of the commands in two arrays, one per kind, each indexed by the command's
 * table position. Both setters refuse an empty body, then let slot_for check the name, the kind
 * and whether the place is taken; they write only after that, so a failed registration changes
 * nothing. Lookups are then plain index reads.
 */
#include "desktop/dispatcher/command_bodies.h"

#include <fmt/core.h>

#include <utility>

namespace zarn::desktop {

namespace {

std::string_view kind_word(CommandKind kind)
{
    return kind == CommandKind::Sync ? "synchronous" : "asynchronous";
}

}

std::string placeholder_error(std::string_view command)
{
    return fmt::format("{}: not available in this build yet", command);
}

// The name is resolved first because the later checks need the spec. For example,
// set_sync("open_path", body) fails with "command `open_path` is asynchronous, not synchronous".
std::expected<CommandSpec const*, std::string> CommandBodies::slot_for(std::string_view command, CommandKind kind) const
{
    CommandSpec const* spec = find_command(command);
    if (spec == nullptr)
        return std::unexpected(fmt::format("register command body: no command named `{}`", command));
    if (spec->kind != kind)
        return std::unexpected(fmt::format(
            "register command body: command `{}` is {}, not {}", command, kind_word(spec->kind), kind_word(kind)));
    std::size_t index = command_index(*spec);
    if (sync_bodies_[index] || async_bodies_[index])
        return std::unexpected(fmt::format("register command body: command `{}` already has a body", command));
    return spec;
}

std::expected<void, std::string> CommandBodies::set_sync(std::string_view command, SyncCommandBody body)
{
    // An empty std::function is how these arrays mark a missing body, so storing one would look
    // like success and leave the command unregistered.
    if (!body)
        return std::unexpected(fmt::format("register command body: empty body for command `{}`", command));
    auto spec = slot_for(command, CommandKind::Sync);
    if (!spec)
        return std::unexpected(std::move(spec).error());
    sync_bodies_[command_index(**spec)] = std::move(body);
    return {};
}

std::expected<void, std::string> CommandBodies::set_async(std::string_view command, AsyncCommandBody body)
{
    if (!body)
        return std::unexpected(fmt::format("register command body: empty body for command `{}`", command));
    auto spec = slot_for(command, CommandKind::Async);
    if (!spec)
        return std::unexpected(std::move(spec).error());
    async_bodies_[command_index(**spec)] = std::move(body);
    return {};
}

SyncCommandBody const* CommandBodies::sync_body(CommandSpec const& spec) const
{
    auto const& body = sync_bodies_[command_index(spec)];
    // An empty slot is reported as nullptr because calling an empty std::function throws. The
    // pointer refers into this object and is valid only while it lives.
    return body ? &body : nullptr;
}

AsyncCommandBody const* CommandBodies::async_body(CommandSpec const& spec) const
{
    auto const& body = async_bodies_[command_index(spec)];
    return body ? &body : nullptr;
}

std::vector<std::string_view> CommandBodies::unregistered() const
{
    std::vector<std::string_view> names;
    for (CommandSpec const& spec : command_table()) {
        std::size_t index = command_index(spec);
        if (!sync_bodies_[index] && !async_bodies_[index])
            names.push_back(spec.name);
    }
    return names;
}

}
