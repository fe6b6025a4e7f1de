/*
 * Answers the calls of a page whose command has the form "plugin:module|name".
 * ShellModules::handle splits the command and picks the module's function, which checks the JSON
 * arguments and then settles the call's responder: at once, from a dialog or notification
 * callback, or from a pool task. A command outside its lists returns false with the responder
 * still in place. The calls share a read-only ShellModuleServices, built at start-up by
 * program_shell_module_services, and one OpenFiles table that carries file handles from "open" to
 * later "write" and "close" calls. Pool tasks hold both through shared pointers.
 */
#include "desktop/app/shell_modules.h"

#include <boost/asio/post.hpp>

#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "common/async/runtime.h"
#include "common/files/user_dirs.h"
#include "common/files/xdg_base.h"
#include "common/http/http_client.h"
#include "common/logging/logger.h"
#include "common/logging/logging.h"
#include "common/text/base64.h"
#include "desktop/app/program_services.h"
#include "desktop/brand/brand_naming.h"
#include "desktop/config/generated_context.h"
#include "platform/dialogs/dialogs.h"
#include "platform/notifications/notifications.h"
#include "platform/shell/shell.h"

#include <fmt/format.h>

namespace zarn::desktop {

namespace {

using common::json::Value;
using platform::shell::InvokeCall;
using platform::shell::Responder;
using Reply = std::expected<Value, std::string>;

// The logger is looked up on first use and then kept. Pool threads may get here too, and C++
// guarantees that a function's static is initialised only once.
common::logging::Logger const& modules_log()
{
    static auto& log = common::logging::logger("zarn_desktop_lib::shell_modules");
    return log;
}

// ---- Arguments ----

Value const& arguments_of(InvokeCall const& call)
{
    // Static because the function returns a reference. A payload that is not a JSON object reads
    // as an empty one, so a required field is then reported as missing. Otherwise the result
    // points into `call`, which must outlive it.
    static Value const empty = Value::object();
    auto const* value = std::get_if<Value>(&call.payload);
    return value != nullptr && value->is_object() ? *value : empty;
}

// For example, set_size without a width gives "invalid args `width` for command
// `plugin:window|set_size`: missing field `width`".
std::string argument_error(InvokeCall const& call, std::string_view name, std::string_view why)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", name, call.command, why);
}

// Treats a JSON null like an absent field and accepts a non-object, so callers may pass unchecked
// list elements. The pointer leads into `object` and is valid only while that lives unchanged.
Value const* member(Value const& object, std::string_view name)
{
    if (!object.is_object())
        return nullptr;
    auto found = object.find(std::string(name));
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

// Absent and null both count as missing, while a value of another type gets its own message. An
// empty string is accepted.
std::expected<std::string, std::string> required_text(
    InvokeCall const& call, Value const& object, std::string_view name)
{
    Value const* value = member(object, name);
    if (value == nullptr)
        return std::unexpected(argument_error(call, name, fmt::format("missing field `{}`", name)));
    if (!value->is_string())
        return std::unexpected(argument_error(call, name, "expected a string"));
    return value->get<std::string>();
}

// A value of the wrong type is ignored without an error: a title of 5 reads as no title, and the
// caller's default applies.
std::optional<std::string> optional_text(Value const& object, std::string_view name)
{
    Value const* value = member(object, name);
    return value != nullptr && value->is_string() ? std::optional(value->get<std::string>()) : std::nullopt;
}

// Only a JSON true counts. The text "true" and the number 1 read as false, as does an absent
// field.
bool optional_flag(Value const& object, std::string_view name)
{
    Value const* value = member(object, name);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::expected<std::uint64_t, std::string> required_count(
    InvokeCall const& call, Value const& object, std::string_view name)
{
    Value const* value = member(object, name);
    if (value == nullptr)
        return std::unexpected(argument_error(call, name, fmt::format("missing field `{}`", name)));
    // A non-negative number can be held as unsigned or as signed, so both forms are tried. With 7
    // either test succeeds; -1 and 1.5 pass neither and reach the error.
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::unexpected(argument_error(call, name, "expected a non-negative integer"));
}

// The returned string holds raw bytes, not necessarily text: "aGk=" gives the two bytes "hi".
// Callers decode before they queue file work, so malformed input is refused before a file is
// touched.
std::expected<std::string, std::string> base64_argument(
    InvokeCall const& call, Value const& object, std::string_view name)
{
    auto text = required_text(call, object, name);
    if (!text)
        return text;
    auto bytes = common::text::base64_decode(*text);
    if (!bytes)
        return std::unexpected(argument_error(call, name, "expected standard Base64 text"));
    return std::move(*bytes);
}

// The error text becomes a JSON string. This answers the call, so a path that ends here must not
// use the responder again.
void settle(Responder& responder, Reply reply)
{
    if (reply)
        responder.resolve(std::move(*reply));
    else
        responder.reject(Value(std::move(reply).error()));
}

// Runs `work` on `executor` (the blocking pool for files, the transfer pool for a network fetch)
// and settles the call with its reply there.
void settle_on_pool(common::async::Executor const& executor, InvokeCall& call, std::function<Reply()> work)
{
    // This empties `call.responder`, so the caller must not answer the call after handing it over.
    // The task takes its own copy of the command name because `call` may be gone when it runs.
    std::shared_ptr<Responder> responder(std::move(call.responder));
    boost::asio::post(executor, [responder, command = call.command, work = std::move(work)] {
        Reply reply = std::unexpected(std::string());
        try {
            // An exception from the work is turned into a rejection. If it left the task instead,
            // the page would get no reply from here.
            reply = work();
        } catch (std::exception const& failure) {
            ZARN_LOG_ERROR(modules_log(), "command {} panicked", command);
            reply = std::unexpected(fmt::format("command {} panicked: {}", command, failure.what()));
        }
        settle(*responder, std::move(reply));
    });
}

// ---- window ----

Reply window_command(platform::shell::Shell& shell, InvokeCall const& call, std::string_view name)
{
    // The target is the window that made the call; the arguments cannot name another one.
    auto const& label = call.window_label;
    auto done = [](std::expected<void, std::string> outcome) -> Reply {
        if (!outcome)
            return std::unexpected(std::move(outcome).error());
        return Value(nullptr);
    };
    // `handle` lets only five names through, so whatever is not matched by the tests below is
    // set_size. A new window command needs its own branch before that last part.
    if (name == "is_visible") {
        auto visible = shell.is_window_visible(label);
        return visible ? Reply(Value(*visible)) : std::unexpected(visible.error());
    }
    if (name == "is_minimized") {
        auto minimized = shell.is_window_minimized(label);
        return minimized ? Reply(Value(*minimized)) : std::unexpected(minimized.error());
    }
    if (name == "minimize")
        return done(shell.minimize_window(label));
    if (name == "start_dragging")
        return done(shell.start_window_drag(label));
    // set_size
    Value const& args = arguments_of(call);
    auto width = required_count(call, args, "width");
    if (!width)
        return std::unexpected(width.error());
    auto height = required_count(call, args, "height");
    if (!height)
        return std::unexpected(height.error());
    // The range is checked on the 64-bit values, before the casts to int: 4294967396 would
    // otherwise shrink to 100. The error names the width if that is out of range, else the height,
    // so 800 by 0 blames "height".
    if (*width == 0 || *height == 0 || *width > 100'000 || *height > 100'000)
        return std::unexpected(argument_error(call, *width == 0 || *width > 100'000 ? "width" : "height",
            "expected a size from 1 to 100000 logical pixels"));
    return done(
        shell.set_window_size(label, { .width = static_cast<int>(*width), .height = static_cast<int>(*height) }));
}

// ---- path ----

Reply path_command(ShellModuleServices const& services, InvokeCall const& call, std::string_view name)
{
    Value const& args = arguments_of(call);
    if (name == "join") {
        Value const* parts = member(args, "paths");
        if (parts == nullptr || !parts->is_array())
            return std::unexpected(argument_error(call, "paths", "expected a list of strings"));
        std::filesystem::path joined;
        for (auto const& part : *parts) {
            if (!part.is_string())
                return std::unexpected(argument_error(call, "paths", "expected a list of strings"));
            // An absolute part replaces what came before it: "a" and "/b" give "/b".
            joined /= part.get<std::string>();
        }
        // Normalising works on the text alone, without reading the disk or following links:
        // "/home", "x" and "../y" give "/home/y". An empty list gives an empty string.
        return Value(joined.lexically_normal().string());
    }
    // resolve_directory
    auto directory = required_text(call, args, "directory");
    if (!directory)
        return std::unexpected(directory.error());
    std::filesystem::path const* folder = nullptr;
    auto const& folders = services.scope_folders;
    if (*directory == "document")
        folder = &folders.document;
    else if (*directory == "download")
        folder = &folders.download;
    else if (*directory == "desktop")
        folder = &folders.desktop;
    else if (*directory == "home")
        folder = &folders.home;
    else
        return std::unexpected(fmt::format("{}: unknown directory `{}`", call.command, *directory));
    // An empty path marks a folder that could not be found at start-up (see
    // program_shell_module_services). It is reported as an error so that the page does not take an
    // empty string for a folder.
    if (folder->empty())
        return std::unexpected(fmt::format("{}: the {} folder is unknown", call.command, *directory));
    return Value(folder->string());
}

// ---- dialog ----

platform::dialogs::FileDialogOptions file_dialog_options(Value const& options, std::string const& parent)
{
    // Reading is lenient: fields of the wrong type are skipped and leave the default, so this step
    // cannot fail.
    platform::dialogs::FileDialogOptions read;
    read.title = optional_text(options, "title").value_or("");
    if (auto path = optional_text(options, "defaultPath"))
        read.default_path = std::filesystem::path(*path);
    read.picks_folders = optional_flag(options, "directory");
    read.allows_multiple = optional_flag(options, "multiple");
    read.parent_label = parent;
    if (Value const* filters = member(options, "filters"); filters != nullptr && filters->is_array()) {
        for (auto const& filter : *filters) {
            platform::dialogs::FileFilter entry;
            entry.name = optional_text(filter, "name").value_or("");
            if (Value const* extensions = member(filter, "extensions");
                extensions != nullptr && extensions->is_array()) {
                for (auto const& extension : *extensions) {
                    if (extension.is_string())
                        entry.extensions.push_back(extension.get<std::string>());
                }
            }
            // The filter is added even when it has no name or no usable extension, so the dialog
            // gets as many filters as the page listed, in the same order.
            read.filters.push_back(std::move(entry));
        }
    }
    return read;
}

void dialog_command(platform::shell::Shell& shell, InvokeCall& call, std::string_view name)
{
    Value const& args = arguments_of(call);
    // The dialog answers after this function has returned, so its callback has to own the
    // responder. From here on `call.responder` is empty, and the early rejection below must use
    // the local one as well.
    std::shared_ptr<Responder> responder(std::move(call.responder));
    if (name == "message") {
        auto text = required_text(call, args, "message");
        if (!text) {
            responder->reject(Value(text.error()));
            return;
        }
        platform::dialogs::MessageDialogOptions options;
        options.message = std::move(*text);
        options.title = optional_text(args, "title").value_or("");
        // An unrecognised kind falls back to Info, and unrecognised buttons fall back to Ok,
        // rather than failing the call.
        auto const kind = optional_text(args, "kind").value_or("info");
        options.level = kind == "warning" ? platform::dialogs::MessageLevel::Warning
            : kind == "error"             ? platform::dialogs::MessageLevel::Error
                                          : platform::dialogs::MessageLevel::Info;
        auto const buttons = optional_text(args, "buttons").value_or("Ok");
        options.buttons = buttons == "OkCancel" ? platform::dialogs::MessageButtons::OkCancel
            : buttons == "YesNo"                ? platform::dialogs::MessageButtons::YesNo
                                                : platform::dialogs::MessageButtons::Ok;
        options.parent_label = call.window_label;
        shell.dialogs().show_message(
            options, [responder](bool is_accepted) { responder->resolve(Value(is_accepted)); });
        return;
    }
    Value const* options_value = member(args, "options");
    // Missing options become an empty object, which gives a single-file dialog with no title,
    // start path or filters.
    Value const options = options_value != nullptr ? *options_value : Value::object();
    auto const options_read = file_dialog_options(options, call.window_label);
    if (name == "save") {
        shell.dialogs().show_save(options_read, [responder](std::optional<std::filesystem::path> path) {
            // A cancelled dialog is a normal outcome: it resolves with null and does not reject.
            responder->resolve(path ? Value(path->string()) : Value(nullptr));
        });
        return;
    }
    // Copied out because the callback can run after `options_read` is gone. The reply's shape
    // follows what was asked, not how much was picked: with "multiple", one file still comes back
    // as a list of one. Cancelling gives null in both modes.
    bool const is_multiple = options_read.allows_multiple;
    shell.dialogs().show_open(options_read, [responder, is_multiple](std::vector<std::filesystem::path> paths) {
        if (paths.empty()) {
            responder->resolve(Value(nullptr));
            return;
        }
        if (!is_multiple) {
            responder->resolve(Value(paths.front().string()));
            return;
        }
        Value list = Value::array();
        for (auto const& path : paths)
            list.push_back(path.string());
        responder->resolve(std::move(list));
    });
}

// ---- notification ----

// What the freedesktop notification service has no counterpart for: the module's scheduling,
// Android's channels, and the mobile action types and listeners (the service's own actions and
// clicks are not reported to the page).
std::optional<std::string_view> notification_without_linux_meaning(std::string_view name)
{
    if (name == "cancel" || name == "get_pending")
        return "scheduled notifications are not supported on Linux: a notification shows when it is sent";
    if (name == "create_channel" || name == "delete_channel" || name == "list_channels")
        return "notification channels are not supported on Linux";
    if (name == "register_action_types")
        return "notification action types are not supported on Linux";
    if (name == "register_listener")
        return "notification listeners are not supported on Linux: clicks and actions are not reported";
    return std::nullopt;
}

// The application name comes from the program's settings, not from the page. Only the title is
// required; a missing or non-text body becomes empty. A batch entry that is not an object fails
// here for want of a title.
std::expected<platform::notifications::Notification, std::string> notification_from(
    ShellModuleServices const& services, InvokeCall const& call, Value const* options, std::string_view name)
{
    if (options == nullptr)
        return std::unexpected(argument_error(call, name, fmt::format("missing field `{}`", name)));
    auto title = required_text(call, *options, "title");
    if (!title)
        return std::unexpected(title.error());
    return platform::notifications::Notification {
        .application_name = services.notification_application_name,
        .title = std::move(*title),
        .body = optional_text(*options, "body").value_or(""),
    };
}

void notification_command(ShellModuleServices const& services, InvokeCall& call, std::string_view name)
{
    // The permission commands get constant answers without asking the notification service: a
    // boolean for this one, the text "granted" for the other three.
    if (name == "is_permission_granted") {
        call.responder->resolve(Value(true));
        return;
    }
    if (name == "request_permission" || name == "permission_state" || name == "check_permissions") {
        call.responder->resolve(Value("granted"));
        return;
    }
    // Refused before the notification service is fetched, so these answers do not depend on it.
    if (auto why = notification_without_linux_meaning(name)) {
        call.responder->reject(Value(fmt::format("{}: {}", call.command, *why)));
        return;
    }
    auto& notifications_service = services.shell.notifications();
    // The ids listed here are the ones that remove_active takes.
    if (name == "get_active") {
        Value shown = Value::array();
        for (auto const& entry : notifications_service.shown())
            shown.push_back(Value {
                { "id", entry.id }, { "title", entry.notification.title }, { "body", entry.notification.body } });
        call.responder->resolve(std::move(shown));
        return;
    }
    // remove_active {notifications?: [{id}…]}: those of ours that are shown, or all of them.
    std::vector<std::uint32_t> to_close;
    if (name == "remove_active") {
        Value const* list = member(arguments_of(call), "notifications");
        // No list means closing everything shown. An empty list is different: it closes nothing
        // and resolves at once through the zero count below.
        if (list == nullptr) {
            for (auto const& entry : notifications_service.shown())
                to_close.push_back(entry.id);
        } else if (!list->is_array()) {
            call.responder->reject(Value(argument_error(call, "notifications", "expected a list of {id}")));
            return;
        } else {
            for (auto const& entry : *list) {
                Value const* id = member(entry, "id");
                // The id is checked as a 64-bit number before it is narrowed, since 4294967296
                // would otherwise become 0. One bad entry rejects the whole call, and no
                // notification has been closed by then.
                if (id == nullptr || !id->is_number_integer() || id->get<std::int64_t>() < 0
                    || id->get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max()) {
                    call.responder->reject(Value(argument_error(call, "notifications", "expected a list of {id}")));
                    return;
                }
                to_close.push_back(static_cast<std::uint32_t>(id->get<std::int64_t>()));
            }
        }
    }
    // notify and show {options}: one notification; batch {notifications: [options…]}: each in
    // order, answered once all are, with the first failure if any. Nothing is sent when one of
    // them is malformed.
    std::vector<platform::notifications::Notification> notifications;
    if (name == "remove_active") {
        // Answered below, like a batch, once every close is.
    } else if (name == "batch") {
        Value const* list = member(arguments_of(call), "notifications");
        if (list == nullptr || !list->is_array()) {
            call.responder->reject(Value(argument_error(call, "notifications", "expected a list of notifications")));
            return;
        }
        for (auto const& options : *list) {
            auto notification = notification_from(services, call, &options, "notifications");
            if (!notification) {
                call.responder->reject(Value(notification.error()));
                return;
            }
            notifications.push_back(std::move(*notification));
        }
    } else {
        auto notification = notification_from(services, call, member(arguments_of(call), "options"), "options");
        if (!notification) {
            call.responder->reject(Value(notification.error()));
            return;
        }
        notifications.push_back(std::move(*notification));
    }
    // Joins the answers of several sends or closes into one reply. The fields have no lock, which
    // relies on the notification service giving its answers one at a time.
    struct Batch {
        std::shared_ptr<Responder> responder;
        std::size_t waiting = 0;
        std::optional<std::string> failure;
    };
    // The full count is set before the first send, so an answer that arrives during the loop below
    // cannot settle the call early. One of the two sizes is zero, because a call either sends or
    // closes.
    auto batch = std::make_shared<Batch>(Batch {
        .responder = std::shared_ptr<Responder>(std::move(call.responder)),
        .waiting = notifications.size() + to_close.size(),
        .failure = std::nullopt,
    });
    // With nothing to send or close no callback would come, so the call is answered here.
    if (batch->waiting == 0) {
        batch->responder->resolve(Value(nullptr));
        return;
    }
    auto answered = [batch](std::expected<void, std::string> outcome) {
        // Keeps the failure that is reported first, which need not belong to the first entry of
        // the list. A failure does not stop the others. With three notifications the count goes 3,
        // 2, 1, 0, and only the last answer settles the call.
        if (!outcome && !batch->failure)
            batch->failure = outcome.error();
        if (--batch->waiting > 0)
            return;
        settle(*batch->responder, batch->failure ? Reply(std::unexpected(*batch->failure)) : Reply(Value(nullptr)));
    };
    for (auto const& notification : notifications)
        notifications_service.send(notification, answered);
    for (auto const id : to_close)
        notifications_service.close(id, answered);
}

// ---- fs ----

void fs_command(std::shared_ptr<ShellModuleServices const> const& services,
    std::shared_ptr<OpenFiles> const& open_files, InvokeCall& call, std::string_view name)
{
    Value const& args = arguments_of(call);
    // The scope is chosen here by command and window, but the path is checked against it later,
    // inside the pool task.
    auto const* scope = services->permissions.scope_for(call.command, call.window_label);
    std::function<Reply()> work;
    // Copied for the tasks, which may run after `call` is gone.
    std::string command = call.command;
    std::string label = call.window_label;
    // The rid is the number that an earlier "open" returned. The window's label goes with it to
    // the table on "write" and "close", as it did on "open".
    if (name == "close") {
        auto rid = required_count(call, args, "rid");
        if (!rid) {
            call.responder->reject(Value(rid.error()));
            return;
        }
        work = [open_files, command, label, rid = *rid]() -> Reply {
            auto closed = open_files->close(command, label, rid);
            return closed ? Reply(Value(nullptr)) : std::unexpected(closed.error());
        };
    } else if (name == "write") {
        auto rid = required_count(call, args, "rid");
        // A bad rid is carried over into `data`, so the one test below covers both arguments, and
        // `*rid` is read only when both are valid.
        auto data = rid ? base64_argument(call, args, "data") : std::unexpected(rid.error());
        if (!data) {
            call.responder->reject(Value(data.error()));
            return;
        }
        work = [open_files, command, label, rid = *rid, data = std::move(*data)]() -> Reply {
            auto written = open_files->write(command, label, rid, data);
            return written ? Reply(Value(*written)) : std::unexpected(written.error());
        };
    } else {
        auto path_text = required_text(call, args, "path");
        if (!path_text) {
            call.responder->reject(Value(path_text.error()));
            return;
        }
        // Filled for write_file alone; the task reads it only under that name.
        std::optional<std::string> contents;
        if (name == "write_file") {
            auto decoded = base64_argument(call, args, "contents");
            if (!decoded) {
                call.responder->reject(Value(decoded.error()));
                return;
            }
            contents = std::move(*decoded);
        }
        if (name == "open") {
            Value const* options = member(args, "options");
            if (options == nullptr || !optional_flag(*options, "write")) {
                call.responder->reject(Value(command + ": only writing is supported"));
                return;
            }
        }
        // `name` is a view into the call's command text, so the task needs a string of its own;
        // the view could dangle by the time the pool runs it.
        work = [services, open_files, scope, command, label, name = std::string(name),
                   path_text = std::move(*path_text), contents = std::move(contents)]() -> Reply {
            // read_file, write_file and open all pass this check first and then use only the path
            // it returns, not the page's text. A new path command should keep that order.
            auto path = scoped_path(scope, services->scope_folders, command, path_text);
            if (!path)
                return std::unexpected(path.error());
            if (name == "read_file") {
                auto bytes = read_scoped_file(*path);
                return bytes ? Reply(Value(common::text::base64_encode(*bytes))) : std::unexpected(bytes.error());
            }
            if (name == "write_file") {
                auto written = write_scoped_file(*path, *contents);
                return written ? Reply(Value(nullptr)) : std::unexpected(written.error());
            }
            // Reached only for "open", the one remaining name that `handle` lets through with a
            // path.
            auto rid = open_files->open_for_writing(label, *path);
            return rid ? Reply(Value(*rid)) : std::unexpected(rid.error());
        };
    }
    settle_on_pool(services->runtime.blocking_executor(), call, std::move(work));
}

// ---- updater ----

void updater_command(
    std::shared_ptr<ShellModuleServices const> const& services, InvokeCall& call, std::string_view name)
{
    if (name != "check") {
        call.responder->reject(Value(call.command
            + ": installing updates in place is not supported on Linux; install the new version "
              "from the download page"));
        return;
    }
    // The task holds the services, so the HTTP client and the update settings stay alive during
    // the fetch. It uses the transfer pool, which leaves the blocking pool free for file work.
    settle_on_pool(services->runtime.transfer_executor(), call, [services]() -> Reply {
        if (!services->updater)
            return std::unexpected(services->updater.error());
        return check_for_update(*services->http_client, *services->updater);
    });
}

}

ShellModuleServices program_shell_module_services(
    ProgramServices const& program, std::vector<std::string> launch_deep_links)
{
    auto const& config = program.context.config;
    config::ScopeFolders folders;
    folders.app_local_data = program.data_folders.local_path();
    // A folder that cannot be determined is stored as an empty path and does not stop start-up.
    folders.document = common::files::user_documents_dir().value_or(std::filesystem::path());
    folders.download = common::files::user_downloads_dir().value_or(std::filesystem::path());
    folders.desktop = common::files::user_desktop_dir().value_or(std::filesystem::path());
    folders.home = common::files::home_folder(common::files::process_environment).value_or(std::filesystem::path());

    ShellModuleServices services {
        .shell = program.shell,
        .runtime = program.runtime,
        .permissions = program.context.permissions,
        .scope_folders = std::move(folders),
        .notification_application_name = brand_short_name(config),
        .launch_deep_links = std::move(launch_deep_links),
        .http_client = program.http_client,
    };
    // A missing or unusable endpoint does not stop the program either. The error is stored in
    // place of the settings and becomes the answer to each later "check".
    auto endpoint = configured_update_endpoint(config);
    if (endpoint) {
        UpdateCheckSettings updater;
        updater.endpoint = std::move(*endpoint);
        updater.current_version = program.context.package.version;
        // An empty route leaves the default trust and adds no mappings. A mapping with port 443
        // and loopback port 8443 sends connections for that host and port to port 8443 on this
        // machine.
        auto const& route = program.platform.brand_test_route;
        if (route.ca_file)
            updater.trust = common::http::TlsTrustBundleFile { *route.ca_file };
        for (auto const& mapping : route.connect_to)
            updater.connect_to.push_back({ .host = mapping.host,
                .port = mapping.port,
                .connect_host = "127.0.0.1",
                .connect_port = mapping.loopback_port });
        services.updater = std::move(updater);
    } else {
        services.updater = std::unexpected(endpoint.error());
    }
    return services;
}

// The services become shared and const because pool tasks keep them beyond the call that started
// them and read them from other threads. The table of open files is shared in the same way but
// does change.
ShellModules::ShellModules(ShellModuleServices services)
    : services_(std::make_shared<ShellModuleServices const>(std::move(services)))
    , open_files_(std::make_shared<OpenFiles>())
{
}

// True means that the call was taken, not that it has been answered: dialogs, notifications and
// pool work settle it later. The caller must then leave the responder alone.
bool ShellModules::handle(InvokeCall& call)
{
    constexpr std::string_view prefix = "plugin:";
    std::string_view const full = call.command;
    if (!full.starts_with(prefix))
        return false;
    // In "plugin:fs|read_file" the bar is at index 9, so the module is the 2 characters from index
    // 7 and the name is the rest. The prefix has no bar, so the length computed below cannot go
    // negative.
    auto const bar = full.find('|');
    if (bar == std::string_view::npos)
        return false;
    std::string_view const module = full.substr(prefix.size(), bar - prefix.size());
    std::string_view const name = full.substr(bar + 1);
    // These lists are the gate for the functions they lead to, several of which treat their last
    // branch as the one name left. A name added here needs a branch there too.
    auto is_one_of = [name](std::initializer_list<std::string_view> names) {
        return std::ranges::find(names, name) != names.end();
    };
    auto& shell = services_->shell;

    if (module == "window" && is_one_of({ "is_visible", "is_minimized", "set_size", "minimize", "start_dragging" })) {
        settle(*call.responder, window_command(shell, call, name));
    } else if (module == "path" && is_one_of({ "resolve_directory", "join" })) {
        settle(*call.responder, path_command(*services_, call, name));
    } else if (module == "dialog" && is_one_of({ "open", "save", "message" })) {
        dialog_command(shell, call, name);
    } else if (module == "fs" && is_one_of({ "read_file", "write_file", "open", "write" })) {
        fs_command(services_, open_files_, call, name);
    } else if (module == "resources" && name == "close") {
        // Closing a file comes in under "resources", not "fs", yet it shares the open-file table
        // and so the same function.
        fs_command(services_, open_files_, call, name);
    } else if (module == "process" && name == "restart") {
        // Answered before the restart is requested, because the request ends the event loop and
        // the page with it.
        call.responder->resolve(Value(nullptr));
        shell.request_restart();
    } else if (module == "notification"
        && is_one_of({ "notify", "show", "batch", "is_permission_granted", "request_permission", "permission_state",
            "check_permissions", "get_active", "remove_active", "cancel", "get_pending", "create_channel",
            "delete_channel", "list_channels", "register_action_types", "register_listener" })) {
        notification_command(*services_, call, name);
    } else if (module == "deep-link" && name == "get_current") {
        // The page gets null, not an empty list, when the program was started without a deep link.
        Value links = nullptr;
        if (!services_->launch_deep_links.empty())
            links = Value(services_->launch_deep_links);
        call.responder->resolve(std::move(links));
    } else if (module == "updater" && is_one_of({ "check", "download", "install", "download_and_install" })) {
        updater_command(services_, call, name);
    } else {
        return false;
    }
    return true;
}

}
