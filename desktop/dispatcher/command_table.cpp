/*
 * Holds the fixed list of commands with their kind, owner and arguments, and finds entries by
 * name. The small functions at the top build argument entries, so that a table row reads as a list
 * of typed keys. The list keeps its written order, which command_table exposes and command_index
 * counts in; a second array of positions, sorted by name, serves find_command. The list, the
 * sorted positions and the check for equal names are all settled at compile time, so lookups need
 * no set-up call and change nothing.
 */
#include "desktop/dispatcher/command_table.h"

#include <algorithm>
#include <cassert>

namespace zarn::desktop {

namespace {

// The key must outlive every call, as a string literal does, because CommandArgs stores the view
// and not a copy. Only the JSON type is checked when the argument is read, so an empty string
// passes while null is refused.
constexpr ArgSpec text(std::string_view key)
{
    return { key, ArgType::Text, ArgPresence::Required, ArgMembers::MayRepeat };
}
// Missing and null look the same to the body: has() is false for both. An empty string is
// different, as it counts as present.
constexpr ArgSpec optional_text(std::string_view key)
{
    return { key, ArgType::Text, ArgPresence::Optional, ArgMembers::MayRepeat };
}
constexpr ArgSpec boolean(std::string_view key)
{
    return { key, ArgType::Bool, ArgPresence::Required, ArgMembers::MayRepeat };
}
// The body sees three states: absent, false and true. find<bool>() returns a pointer, so testing
// that pointer tells whether the flag was sent, not whether it is true.
constexpr ArgSpec optional_boolean(std::string_view key)
{
    return { key, ArgType::Bool, ArgPresence::Optional, ArgMembers::MayRepeat };
}
// Stored as std::uint32_t, so the body must ask for exactly that type; get<std::uint64_t>() throws
// std::logic_error.
constexpr ArgSpec u32(std::string_view key)
{
    return { key, ArgType::U32, ArgPresence::Required, ArgMembers::MayRepeat };
}
constexpr ArgSpec u64(std::string_view key)
{
    return { key, ArgType::U64, ArgPresence::Required, ArgMembers::MayRepeat };
}
// Zero is a present value and differs from absent: with "retentionDays" sent as 0,
// find<std::uint64_t>() returns a pointer to 0, and with null it returns nullptr.
constexpr ArgSpec optional_u64(std::string_view key)
{
    return { key, ArgType::U64, ArgPresence::Optional, ArgMembers::MayRepeat };
}
// The body receives the array as a common::json::Value and has to read its elements itself,
// including their types.
constexpr ArgSpec list(std::string_view key)
{
    return { key, ArgType::List, ArgPresence::Required, ArgMembers::MayRepeat };
}
// Accepts an object whose members are all strings: {"a": "1", "b": 2} is refused because of "b".
// The body gets it as a common::json::Value, not as a C++ map.
constexpr ArgSpec text_map(std::string_view key)
{
    return { key, ArgType::TextMap, ArgPresence::Required, ArgMembers::MayRepeat };
}
// Accepts any JSON, null included, so the body has to check the shape. Use the variants without
// repeats when a member named twice must be refused.
constexpr ArgSpec json(std::string_view key)
{
    return { key, ArgType::Json, ArgPresence::Required, ArgMembers::MayRepeat };
}
// Unlike json(), a null here means absent: "tools" sent as null is skipped, and has("tools") is
// false.
constexpr ArgSpec optional_json(std::string_view key)
{
    return { key, ArgType::Json, ArgPresence::Optional, ArgMembers::MayRepeat };
}
// ArgMembers::Unique makes read_command_args look for repeats at any depth inside the argument:
// {"req": {"url": "a", "url": "b"}} is refused with a duplicate field error for "url". The reader
// does not require the value to be an object, and some rows use this for lists.
constexpr ArgSpec record_without_repeats(std::string_view key)
{
    return { key, ArgType::Json, ArgPresence::Required, ArgMembers::Unique };
}
// A missing or null argument is skipped before the search for repeats; a present one is held to
// the same rule as a required one.
constexpr ArgSpec optional_record_without_repeats(std::string_view key)
{
    return { key, ArgType::Json, ArgPresence::Optional, ArgMembers::Unique };
}
// The page sends a text such as "__CHANNEL__:42", which is resolved to the channel itself while
// the arguments are read. An unknown id therefore fails the call before the body runs. Null is
// refused too, since it is not a string.
constexpr ArgSpec channel(std::string_view key)
{
    return { key, ArgType::Channel, ArgPresence::Required, ArgMembers::MayRepeat };
}

// The kind written in a row must agree with the setter that registers the body: after a change
// from sync to async, set_sync() for that command fails and the body has to move to set_async().
constexpr CommandKind sync = CommandKind::Sync;
constexpr CommandKind async = CommandKind::Async;

using enum CommandOwner;

// Arguments that are records of another subsystem are read here as raw JSON (json / list); each is
// marked "record:" below. The owner's body reads the record first thing and reports a failure as
// argument_error(key, request.command, cause) (command_args.h), so the page sees the same argument
// error as for any other argument and nothing of the body has happened yet.
constexpr std::array<CommandSpec, command_count> commands { {
    // Application shell.
    { "device_id", sync, Shell, { optional_text("fallback") } },
    { "device_info", sync, Shell, {} },
    { "hide_window_to_tray", sync, Shell, {} },
    { "keychain_get", sync, Shell, { text("key") } },
    { "keychain_set", sync, Shell, { text("key"), text("value") } },
    { "keychain_delete", sync, Shell, { text("key") } },
    { "notify", sync, Shell, { text("title"), text("body") } },
    { "recorder_bar_hide", sync, Shell, {} },
    { "recorder_request_manual_start", sync, Shell, {} },
    { "recorder_take_manual_start", sync, Shell, {} },
    { "update_in_place_supported", sync, Shell, {} },
    { "set_authenticated", sync, Shell, { boolean("authed") } },
    { "update_tray", sync, Shell, { record_without_repeats("model") } }, // record: TrayModel
    { "set_tray_title", sync, Shell, { optional_text("title") } },
    { "open_in_default_browser", async, Shell, { text("url") } },
    { "open_path", async, Shell, { text("path") } },
    { "open_screen_recording_settings", async, Shell, {} },
    { "system_info", async, Shell, {} },
    { "tools_check_runtime", async, Shell, { text("runtime") } },

    // Cloud link.
    { "ws_connect", async, CloudLink, { text("url"), text("token") } },
    { "ws_disconnect", async, CloudLink, {} },
    { "ws_notify_tools_changed", async, CloudLink, {} },
    { "edge_transcription_start", async, CloudLink, { text("model") } },
    { "edge_transcription_stop", async, CloudLink, {} },
    { "edge_logs", async, CloudLink, { u64("limit"), optional_text("kind") } },
    { "create_edge_agent", async, CloudLink,
        { text("apiUrl"), text("token"), text("deviceId"), text("name"), text("model"), text("thinking") } },
    { "create_transcription_agent", async, CloudLink,
        { text("apiUrl"), text("token"), text("deviceId"), text("name"), optional_text("language") } },

    // Meeting capture.
    { "recording_start", async, MeetingCapture,
        { optional_text("outputDir"), optional_text("inputDevice"), optional_text("title") } },
    { "recording_stop", async, MeetingCapture, {} },
    { "recording_status", sync, MeetingCapture, {} },
    { "recording_list_input_devices", async, MeetingCapture, {} },
    { "recording_capture_screenshot", async, MeetingCapture, {} },
    { "recording_take_screenshots", sync, MeetingCapture, {} },
    { "recording_take_notes", sync, MeetingCapture, {} },
    { "recording_add_note", sync, MeetingCapture, { text("text") } },
    { "recording_mute_state", sync, MeetingCapture, {} },
    { "recording_set_blocked", sync, MeetingCapture, { optional_text("reason") } },
    { "recording_set_mic_muted", sync, MeetingCapture, { boolean("muted") } },
    { "recording_set_system_muted", sync, MeetingCapture, { boolean("muted") } },
    { "detector_log", sync, MeetingCapture, { text("msg") } },
    { "detector_snapshot", async, MeetingCapture, {} },
    { "detector_other_input_active", async, MeetingCapture, {} },
    { "upload_journal_list", async, MeetingCapture, { optional_u64("limit") } },
    { "upload_queue_list", sync, MeetingCapture, {} },
    { "upload_queue_list_pending", sync, MeetingCapture, {} },
    { "upload_queue_annotate_title", sync, MeetingCapture, { text("id"), text("title") } },
    { "upload_queue_mark_uploaded", sync, MeetingCapture, { text("id"), text("captureId") } },
    { "upload_queue_record_attempt", sync, MeetingCapture, { text("id"), text("error") } },
    { "upload_queue_reset_attempts", sync, MeetingCapture, { text("id") } },
    { "upload_queue_remove", sync, MeetingCapture, { text("id") } },
    { "upload_queue_purge", sync, MeetingCapture, { optional_u64("retentionDays") } },

    // Speech-to-text.
    { "download_transcription_model", async, SpeechToText, { text("id"), channel("onProgress") } },
    { "transcription_model_catalog", sync, SpeechToText, {} },
    // Asynchronous: checking a model may hash a whole file, which must not hold up the UI thread.
    { "transcription_model_status", async, SpeechToText, { text("id") } },

    // Local tool servers.
    { "mcp_sync_servers", async, LocalToolServers, { list("servers") } }, // record: list of McpServerConfig
    { "mcp_list_tools", async, LocalToolServers, {} },
    { "mcp_call_tool", async, LocalToolServers, { text("server"), text("name"), json("args") } },
    { "mcp_server_status", async, LocalToolServers, {} },

    // Secret vault.
    { "secrets_op_status", async, SecretVault, {} },
    { "secrets_list_accounts", async, SecretVault, {} },
    { "secrets_list_vaults", async, SecretVault, { optional_text("account") } },
    { "secrets_list_items", async, SecretVault, { text("vault"), optional_text("account") } },
    { "secrets_list_fields", async, SecretVault, { text("vault"), text("item"), optional_text("account") } },
    { "secrets_native_store", async, SecretVault,
        { text("revision"), text("alias"), optional_text("label"), text_map("values") } },
    { "secrets_native_remove", async, SecretVault, { text("revision"), text("alias") } },
    { "secrets_native_recover", async, SecretVault, { text("revision") } },
    { "secrets_catalog_load", async, SecretVault,
        { record_without_repeats("initial") } }, // record: list of SecretAlias
    { "secrets_catalog_save", async, SecretVault,
        { text("revision"), record_without_repeats("aliases") } }, // record: list of SecretAlias
    { "secrets_set_catalog", async, SecretVault, { boolean("enabled") } },
    { "secrets_validate_catalog", sync, SecretVault,
        { record_without_repeats("aliases") } },                                  // record: list of SecretAlias
    { "secrets_validate_browser_config", sync, SecretVault, { json("config") } }, // record: ProtectedBrowserConfig

    // Edge tool server.
    { "edge_set_screenshot_consent", sync, EdgeToolServer, { boolean("enabled") } },

    // Local inference.
    { "download_model", async, LocalInference, { text("id"), channel("onProgress") } },
    { "inference_warmup", async, LocalInference,
        { text("id"), optional_record_without_repeats("opts") } }, // record: ServerOpts
    { "inference_run", async, LocalInference,
        { text("modelPath"), list("messages"), optional_json("tools"), u32("maxTokens"),
            optional_record_without_repeats("opts"), // record: ServerOpts
            optional_boolean("enableThinking"), channel("onToken") } },
    // Waits for a launch in progress: never on the UI thread.
    { "inference_unload", async, LocalInference, {} },
    { "llama_smoke_test", async, LocalInference, { text("modelPath"), text("prompt") } },
    { "edge_inference_set_config", sync, LocalInference,
        { text("model"), optional_record_without_repeats("opts") } }, // record: ServerOpts
    { "model_catalog", sync, LocalInference, {} },
    // May hash a whole model file: never on the UI thread.
    { "model_status", async, LocalInference, { text("id") } },

    // Brand bridge.
    { "brand_http", async, BrandBridge, { record_without_repeats("req") } },       // record: BrandHttpRequest
    { "brand_http_bytes", async, BrandBridge, { record_without_repeats("req") } }, // record: BrandHttpRequest
    { "brand_upload", async, BrandBridge, { json("req") } },                       // record: BrandUploadRequest
    { "brand_download_url", async, BrandBridge, { text("url"), text_map("headers"), text("suggestedName") } },
    { "brand_fetch_bytes", async, BrandBridge, { text("url"), text_map("headers") } },
    { "brand_save_url", async, BrandBridge, { text("url"), text_map("headers"), text("suggestedName") } },
    { "brand_pick_files", async, BrandBridge,
        { list("filters"), optional_text("title") } }, // record: list of PickFilter
    { "brand_read_picked_file", async, BrandBridge, { text("path") } },
} };

// Positions into `commands`, ordered by name, for a binary search.
constexpr std::array<std::uint8_t, command_count> by_name = [] {
    // One byte per position limits the table to 256 commands. A 257th would have its position 256
    // cast to 0, so the first command would appear twice and the uniqueness assertion below would
    // stop the build, although its message speaks of a shared name.
    std::array<std::uint8_t, command_count> order {};
    for (std::size_t index = 0; index < command_count; ++index)
        order[index] = static_cast<std::uint8_t>(index);
    // Names compare byte by byte, and a prefix sorts first: "brand_http" comes before
    // "brand_http_bytes". find_command must search with this same ordering, or its binary search
    // would miss existing names.
    std::sort(order.begin(), order.end(),
        [](std::uint8_t left, std::uint8_t right) { return commands[left].name < commands[right].name; });
    return order;
}();

// Equal names end up next to each other in by_name, so comparing each entry with the one before it
// finds every repeat without testing all pairs.
constexpr bool names_are_unique()
{
    // Starts at 1 because each step looks back at index - 1.
    for (std::size_t index = 1; index < command_count; ++index) {
        if (commands[by_name[index - 1]].name == commands[by_name[index]].name)
            return false;
    }
    return true;
}

// With two equal names find_command could return only one of the rows, and the other command would
// be unreachable by name.
static_assert(names_are_unique(), "two commands share a name");

}

// The span refers to static data and stays valid for the whole run. Walk it by reference:
// command_index works from an element's address, so a copied CommandSpec has no index.
std::span<CommandSpec const> command_table()
{
    return commands;
}

// The match is exact and case-sensitive, and an unknown name gives nullptr, which slot_for turns
// into a registration error.
CommandSpec const* find_command(std::string_view name)
{
    // Finds the first entry whose name is not less than the wanted one, which need not be equal.
    // Looking for "notify_all" stops at "open_in_default_browser", the next name in order, so the
    // result still has to be compared.
    auto const* position = std::lower_bound(by_name.begin(), by_name.end(), name,
        [](std::uint8_t index, std::string_view wanted) { return commands[index].name < wanted; });
    // The end test must come first: a name after the last entry, such as "zzz", gives end(), which
    // must not be dereferenced.
    if (position == by_name.end() || commands[*position].name != name)
        return nullptr;
    // Returns the element of the table itself and not a copy, so the result can be passed to
    // command_index.
    return &commands[*position];
}

// Gives the row's place in the written order, not in name order: "device_id" is 0 and
// "device_info" is 1. CommandBodies uses it to index its arrays.
std::size_t command_index(CommandSpec const& spec)
{
    // Only elements of the table are handed out, so anything else is a caller's bug.
    assert(&spec >= commands.data() && &spec < commands.data() + commands.size());
    // Subtracting pointers is defined only within one array. The assertion above disappears when
    // NDEBUG is defined, so passing a spec from the table remains the caller's duty.
    return static_cast<std::size_t>(&spec - commands.data());
}

}
