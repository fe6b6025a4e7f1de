// The table of the web interface's commands: every command the dispatcher knows, once, with how it
// runs and which arguments it reads. The dispatcher matches a call's name against this table and
// nothing else, so a name missing here is "not found" whatever code exists for it.
//
// Each command lists its argument keys in the order it reads them; that order matters because the
// first argument that cannot be read ends the reading and names the key in the error. A key is
// declared with the type its value must have and whether it may be left out (or given as null).
//
// The table is compiled in and immutable; every function here is safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace zarn::desktop {

// Synchronous commands run on the UI thread inside the dispatcher; asynchronous ones run as a
// detached task of the runtime each.
enum class CommandKind : std::uint8_t {
    Sync,
    Async,
};

// The subsystem that owns a command's behaviour; the dispatcher only routes it.
enum class CommandOwner : std::uint8_t {
    Shell,
    CloudLink,
    MeetingCapture,
    SpeechToText,
    LocalToolServers,
    SecretVault,
    EdgeToolServer,
    LocalInference,
    BrandBridge,
};

// What an argument's JSON value is read as. Records of subsystems whose readers live with their
// owners are read here as Json (any value) or List (an array of any values); the owner checks
// their fields when it reads them.
enum class ArgType : std::uint8_t {
    Text,    // a JSON string
    Bool,    // a JSON boolean
    U32,     // a JSON integer from 0 to 2^32 - 1
    U64,     // a JSON integer from 0 to 2^64 - 1
    List,    // a JSON array, elements of any kind
    TextMap, // a JSON object whose members are all strings
    Json,    // any JSON value
    Channel, // a channel reference "__CHANNEL__:<id>" of the calling page
};

enum class ArgPresence : std::uint8_t {
    Required, // a missing key is an argument error; null is read like any other value
    Optional, // a missing key and a null value both mean "absent"
};

// Whether the value may name a member twice. The page's JSON keeps the last of repeated members,
// as any JSON does; a record whose owner refuses repeats (the tray model) is declared Unique, and a
// member repeated anywhere inside its value is an argument error ("duplicate field `{name}`").
enum class ArgMembers : std::uint8_t {
    MayRepeat,
    Unique,
};

struct ArgSpec {
    std::string_view key;
    ArgType type = ArgType::Json;
    ArgPresence presence = ArgPresence::Required;
    ArgMembers members = ArgMembers::MayRepeat;
};

// The most arguments any command reads (inference_run reads seven).
inline constexpr std::size_t max_command_args = 7;

struct CommandSpec {
    std::string_view name;
    CommandKind kind = CommandKind::Sync;
    CommandOwner owner = CommandOwner::Shell;
    std::array<ArgSpec, max_command_args> arg_slots {};
    std::size_t arg_count = 0;

    constexpr CommandSpec() = default;
    constexpr CommandSpec(
        std::string_view name_, CommandKind kind_, CommandOwner owner_, std::initializer_list<ArgSpec> args_)
        : name(name_)
        , kind(kind_)
        , owner(owner_)
        , arg_count(args_.size())
    {
        std::size_t index = 0;
        for (ArgSpec const& arg : args_)
            arg_slots.at(index++) = arg; // at() makes an over-long list a compile error in constant evaluation
    }

    // The arguments in reading order.
    constexpr std::span<ArgSpec const> args() const { return { arg_slots.data(), arg_count }; }
};

inline constexpr std::size_t command_count = 88;

// Every command, grouped by owner.
std::span<CommandSpec const> command_table();

// The command whose name is exactly `name` (byte for byte, case-sensitive, no trimming), or nullptr.
CommandSpec const* find_command(std::string_view name);

// The position of `spec` in command_table(); `spec` must be an element of it.
std::size_t command_index(CommandSpec const& spec);

}
