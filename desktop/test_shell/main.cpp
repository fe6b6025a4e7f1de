// zarn-test-shell: the program's backend behind the loopback test shell, for browser tests. It is
// built only with the tests and never installed.
//
// It assembles the real pieces the way start-up does (desktop/app/run.cpp): the generated
// application context, the command dispatcher, the asset server over the embedded web interface
// (with the test shell's origin as the pages' origin), the access check of shell commands, and the
// main-window and second-launch handlers, with ShellLoopback in place of the GTK shell. No single
// instance is claimed and no setup step runs (but the upload queue's part of it): a test must not touch
// the user's desktop.
//
// A few commands of its own, all named "test:…", give a browser test something to watch; every
// other name goes to the real dispatcher:
//   test:echo {…}                                  -> {"args": {…}, "window": calling window's label}
//   test:fail {"message": text}                    -> the error text
//   test:emit {"event": name, "payload": value}    -> null, once Shell::emit has queued the event
//   test:stream {"count": n, "onMessage": channel} -> n, after {"index": i} for each i < n went out
//                                                     on the channel from a thread of the runtime
//   test:count {}                                  -> the counter, after adding one
//   test:counter {}                                -> the counter
//   test:second_launch {"args": [text…]}           -> null; a second launch's hand-over with these
//                                                     arguments (program path first)
//   test:drop_files {"paths": [text…]}             -> null; the files dropped on the main window
//   test:script_open_dialog {"paths": [text…]}     -> null; the next open dialog answers these
//                                                     paths (one answer per call, in order; an
//                                                     open dialog with none scripted is cancelled)
//   test:script_save_dialog {"path": text|null}    -> null; the same for save dialogs
//   test:script_message_dialog {"accept": bool}    -> null; the same for message dialogs
//   test:dialogs {}                                -> every dialog shown so far, in order:
//                                                     {"kind", "title", "parent", "message"?,
//                                                     "defaultPath"?, "directory"?}
//   test:notifications {}                          -> every notification: {"app", "title", "body"}
//   test:window {"label": text}                    -> what the pages did to that window:
//                                                     {"width", "height", "visible", "minimized",
//                                                     "drags"}
//   test:tray {}                                   -> {"model": the last `update_tray` model as
//                                                     sent, or null; "title"; "menu": [{"id",
//                                                     "text", "kind", "enabled", "checked"}]}
//   test:opened {}                                 -> the URLs and paths given to the opener
//   test:show_recorder_bar {}                      -> null; the recorder bar window as a recording
//                                                     start shows it
//   test:page_url {"label": text}                  -> the window's page address (with its key)
//
// The web interface's bridge gets the shipped network policy, as the program's setup step installs
// it (the keychain allow-list is left as it is). Its test route comes from the arguments:
//   --test-ca FILE                     trust this PEM CA file instead of the system's store
//   --connect-to HOST:PORT=LOCALPORT   send requests for HOST:PORT to 127.0.0.1:LOCALPORT
// so that the shipped hosts ("api.zarn.dev", …) can be served by loopback test servers.
//
// Once the configured windows exist it prints one line of JSON on standard output and flushes it:
//   {"origin":"http://127.0.0.1:P","windows":{"main":"<page address>"},"deepLinkSchemes":["…"]}
// It ends with exit code 0 when its standard input reaches its end (the test closes it) or on
// SIGTERM, SIGINT or SIGHUP (through the program's exit hooks, as the program does), and with 1
// when it cannot start. The upload queue and journal are installed as the setup step does.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <charconv>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/async/runtime.h"
#include "common/files/data_folders.h"
#include "common/http/http_client.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "common/logging/logging.h"
#include "common/process/spawn.h"
#include "common/process/termination_signals.h"
#include "desktop/app/command_registry.h"
#include "desktop/app/exit_hooks.h"
#include "desktop/app/instance_events.h"
#include "desktop/app/main_window.h"
#include "desktop/app/program_services.h"
#include "desktop/app/setup.h"
#include "desktop/assets/asset_server.h"
#include "desktop/brand/brand_test_route.h"
#include "desktop/config/command_permissions.h"
#include "desktop/config/generated_context.h"
#include "desktop/dispatcher/dispatcher.h"
#include "desktop/recorder_bar/recorder_bar_ui.h"
#include "desktop/tray/tray_ui.h"
#include "desktop/upload/upload_journal.h"
#include "desktop/upload/upload_queue.h"
#include "platform/audio/microphone_use_fake.h"
#include "platform/opener/opener_fake.h"
#include "platform/shell/shell_loopback.h"
#include "platform/tray/tray_fake.h"
#include "platform/windows/window_list_fake.h"

namespace {

using namespace zarn;
using common::json::Value;
namespace shell_ns = platform::shell;

constexpr std::string_view test_prefix = "test:";
constexpr std::string_view channel_prefix = "__CHANNEL__:";
// Enough for any timing a test wants; a bound so that a typo cannot flood the page.
constexpr std::uint64_t max_stream_count = 100'000;

int fail(std::string const& message)
{
    std::fprintf(stderr, "zarn-test-shell: %s\n", message.c_str());
    return 1;
}

// The scripted user's answers and what it was shown; UI thread only.
struct ScriptedDialogs {
    std::deque<std::vector<std::filesystem::path>> open;
    std::deque<std::optional<std::filesystem::path>> save;
    std::deque<bool> message;
    Value shown = Value::array();

    void record(std::string_view kind, std::string const& title, std::optional<std::string> const& parent,
        Value details = Value::object())
    {
        details["kind"] = kind;
        details["title"] = title;
        details["parent"] = parent ? Value(*parent) : Value(nullptr);
        shown.push_back(std::move(details));
    }
};

// What the test reads back besides the shell's own records.
struct TestRecords {
    std::shared_ptr<shell_ns::FakeTrays> trays;
    std::shared_ptr<platform::opener::OpenerFake> opener;
    // The model of the last `update_tray` call, as the page sent it.
    Value last_tray_model;
    std::function<void()> show_recorder_bar;
};

// The commands of this executable; state lives on the UI thread, where the shell calls them.

class TestCommands {
public:
    TestCommands(shell_ns::ShellLoopback& shell, common::async::Runtime& runtime,
        std::shared_ptr<ScriptedDialogs> scripted, std::shared_ptr<TestRecords> records)
        : shell_(shell)
        , runtime_(runtime)
        , scripted_(std::move(scripted))
        , records_(std::move(records))
    {
    }

    // True when the call was one of the test commands (it is then settled, now or later).
    bool handle(shell_ns::InvokeCall& call)
    {
        if (!call.command.starts_with(test_prefix))
            return false;
        auto const* args = std::get_if<Value>(&call.payload);
        if (args == nullptr || !args->is_object()) {
            call.responder->reject(Value(call.command + ": expected a JSON object"));
            return true;
        }
        try {
            return run(call, *args);
        } catch (std::exception const& error) {
            call.responder->reject(Value(call.command + ": " + error.what()));
            return true;
        }
    }

private:
    bool run(shell_ns::InvokeCall& call, Value const& args)
    {
        std::string_view const name = std::string_view(call.command).substr(test_prefix.size());
        if (name == "echo") {
            call.responder->resolve(Value { { "args", args }, { "window", call.window_label } });
        } else if (name == "fail") {
            call.responder->reject(Value(args.at("message").get<std::string>()));
        } else if (name == "emit") {
            auto emitted = shell_.emit(args.at("event").get<std::string>(), args.value("payload", Value()));
            if (emitted)
                call.responder->resolve(Value());
            else
                call.responder->reject(Value(emitted.error()));
        } else if (name == "stream") {
            stream(call, args);
        } else if (name == "count") {
            call.responder->resolve(Value(++counter_));
        } else if (name == "counter") {
            call.responder->resolve(Value(counter_));
        } else if (name == "drop_files") {
            shell_.drop_files("main", paths_of(args));
            call.responder->resolve(Value());
        } else if (name == "script_open_dialog") {
            scripted_->open.push_back(paths_of(args));
            call.responder->resolve(Value());
        } else if (name == "script_save_dialog") {
            auto const& path = args.at("path");
            scripted_->save.push_back(
                path.is_null() ? std::nullopt : std::optional(std::filesystem::path(path.get<std::string>())));
            call.responder->resolve(Value());
        } else if (name == "script_message_dialog") {
            scripted_->message.push_back(args.at("accept").get<bool>());
            call.responder->resolve(Value());
        } else if (name == "dialogs") {
            call.responder->resolve(scripted_->shown);
        } else if (name == "notifications") {
            Value sent = Value::array();
            for (auto const& notification : shell_.notifications().sent())
                sent.push_back(Value { { "app", notification.application_name }, { "title", notification.title },
                    { "body", notification.body } });
            call.responder->resolve(std::move(sent));
        } else if (name == "window") {
            auto state = shell_.window_state(args.at("label").get<std::string>());
            if (!state) {
                call.responder->reject(Value(state.error()));
                return true;
            }
            call.responder->resolve(Value { { "width", state->size.width }, { "height", state->size.height },
                { "visible", state->is_visible }, { "minimized", state->is_minimized },
                { "drags", state->drag_count } });
        } else if (name == "tray") {
            call.responder->resolve(tray());
        } else if (name == "show_recorder_bar") {
            records_->show_recorder_bar();
            call.responder->resolve(Value());
        } else if (name == "page_url") {
            auto url = shell_.page_url(args.at("label").get<std::string>());
            if (url)
                call.responder->resolve(Value(*url));
            else
                call.responder->reject(Value(url.error()));
        } else if (name == "opened") {
            call.responder->resolve(Value(records_->opener->opened()));
        } else if (name == "second_launch") {
            shell_.hand_over_second_instance(shell_ns::InstanceMessage {
                .arguments = args.at("args").get<std::vector<std::string>>(), .working_folder = "/" });
            call.responder->resolve(Value());
        } else {
            return false;
        }
        return true;
    }

    void stream(shell_ns::InvokeCall& call, Value const& args)
    {
        auto const count = args.at("count").get<std::uint64_t>();
        auto const reference = args.at("onMessage").get<std::string>();
        if (count > max_stream_count || !reference.starts_with(channel_prefix)) {
            call.responder->reject(Value("test:stream: a count up to 100000 and a channel are needed"));
            return;
        }
        auto channel = call.channels->channel(std::stoull(reference.substr(channel_prefix.size())));
        // From another thread, as the program's streaming commands send.
        boost::asio::post(runtime_.executor(), [channel, count, responder = std::move(call.responder)] {
            for (std::uint64_t index = 0; index < count; ++index)
                channel->send(Value { { "index", index } });
            responder->resolve(Value(count));
        });
    }

    Value tray() const
    {
        Value answer { { "model", records_->last_tray_model }, { "title", nullptr }, { "menu", Value::array() } };
        if (records_->trays->trays.empty())
            return answer;
        auto const& tray = *records_->trays->trays.back();
        answer["title"] = tray.title();
        for (auto const& entry : tray.menu()) {
            std::string_view const kind = entry.kind == platform::shell::TrayMenuEntryKind::Check ? "check"
                : entry.kind == platform::shell::TrayMenuEntryKind::Separator                     ? "separator"
                                                                                                  : "item";
            answer["menu"].push_back(Value { { "id", entry.id }, { "text", entry.text }, { "kind", kind },
                { "enabled", entry.is_enabled }, { "checked", entry.is_checked } });
        }
        return answer;
    }

    static std::vector<std::filesystem::path> paths_of(Value const& args)
    {
        std::vector<std::filesystem::path> paths;
        for (auto const& path : args.at("paths"))
            paths.emplace_back(path.get<std::string>());
        return paths;
    }

    shell_ns::ShellLoopback& shell_;
    common::async::Runtime& runtime_;
    std::shared_ptr<ScriptedDialogs> scripted_;
    std::shared_ptr<TestRecords> records_;
    std::int64_t counter_ = 0;
};

// Ends the shell once standard input reaches its end; stopped through a pipe of its own.
class InputWatch {
public:
    explicit InputWatch(shell_ns::Shell& shell)
    {
        if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
            stop_pipe_[0] = stop_pipe_[1] = -1;
            return;
        }
        thread_ = std::thread([this, &shell] {
            char buffer[256];
            for (;;) {
                pollfd watched[2] = { { .fd = STDIN_FILENO, .events = POLLIN, .revents = 0 },
                    { .fd = stop_pipe_[0], .events = POLLIN, .revents = 0 } };
                if (::poll(watched, 2, -1) < 0)
                    continue;
                if (watched[1].revents != 0)
                    return;
                if (watched[0].revents != 0 && ::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
                    shell.exit(0);
                    return;
                }
            }
        });
    }

    ~InputWatch()
    {
        if (thread_.joinable()) {
            char const stop = 1;
            (void)::write(stop_pipe_[1], &stop, 1);
            thread_.join();
        }
        for (int descriptor : stop_pipe_)
            if (descriptor >= 0)
                ::close(descriptor);
    }

private:
    int stop_pipe_[2] = { -1, -1 };
    std::thread thread_;
};

}

int main(int argc, char** argv)
{
    // As the program: SIGTERM, SIGINT and SIGHUP end it through the Exit run event, with code 0.
    auto termination = common::process::TerminationSignals::install();
    if (!termination)
        return fail(termination.error());
    common::logging::install_logging();
    common::process::ignore_sigpipe_process_wide();
    auto route = desktop::parse_brand_test_route({ argv + 1, static_cast<std::size_t>(argc - 1) });
    if (!route)
        return fail(route.error());

    auto context = desktop::config::build_generated_context_on_large_stack();
    if (!context)
        return fail("application context: " + context.error());

    auto data_folders = common::files::DataFolders::create(context->config.identifier);
    if (!data_folders)
        return fail(data_folders.error());
    auto http_client = common::http::HttpClient::create();
    if (!http_client)
        return fail(http_client.error());
    common::async::Runtime runtime;
    desktop::Dispatcher* dispatcher_for_hooks = nullptr;
    desktop::ShellModules* modules_for_hooks = nullptr;
    auto const schemes = desktop::desktop_deep_link_schemes(context->config.plugin("deep-link"));

    // Made once the shell knows its origin, which the pages' policy and headers name; no page is
    // asked for before then.
    std::shared_ptr<desktop::config::AssetServer const> asset_server;
    std::unique_ptr<TestCommands> test_commands;
    shell_ns::Shell* shell_for_hooks = nullptr;
    desktop::PickedPaths* picked_for_hooks = nullptr;
    auto scripted = std::make_shared<ScriptedDialogs>();
    auto records = std::make_shared<TestRecords>();
    records->trays = std::make_shared<shell_ns::FakeTrays>();
    records->opener = std::make_shared<platform::opener::OpenerFake>();

    shell_ns::ShellLoopbackOptions options;
    options.hooks.invoke = [&](shell_ns::InvokeCall call) {
        if (test_commands && test_commands->handle(call))
            return true;
        // The tray model as the page sent it, for test:tray; the command itself runs as usual.
        if (call.command == "update_tray") {
            if (auto const* args = std::get_if<Value>(&call.payload); args != nullptr && args->is_object())
                records->last_tray_model = args->value("model", Value());
        }
        return desktop::route_program_call(*context, *modules_for_hooks, *dispatcher_for_hooks, std::move(call));
    };
    options.hooks.assets = [&asset_server](std::string_view path) { return asset_server->serve(path); };
    options.hooks.access_check = desktop::config::is_command_allowed;
    options.hooks.window_events
        = [&shell_for_hooks, &picked_for_hooks](std::string_view label, shell_ns::WindowEvent& event) {
              if (shell_for_hooks != nullptr)
                  desktop::on_main_window_event(*shell_for_hooks, picked_for_hooks, label, event);
          };
    // Runs on the UI thread, as the test commands that fill the queue do.
    options.test_hooks.user.open_dialog = [scripted](platform::dialogs::FileDialogOptions const& dialog) {
        scripted->record("open", dialog.title, dialog.parent_label,
            Value { { "directory", dialog.picks_folders },
                { "defaultPath", dialog.default_path ? Value(dialog.default_path->string()) : Value(nullptr) } });
        std::vector<std::filesystem::path> answer;
        if (!scripted->open.empty()) {
            answer = std::move(scripted->open.front());
            scripted->open.pop_front();
        }
        return answer;
    };
    options.test_hooks.user.save_dialog = [scripted](platform::dialogs::FileDialogOptions const& dialog) {
        scripted->record("save", dialog.title, dialog.parent_label,
            Value { { "defaultPath", dialog.default_path ? Value(dialog.default_path->string()) : Value(nullptr) } });
        std::optional<std::filesystem::path> answer;
        if (!scripted->save.empty()) {
            answer = std::move(scripted->save.front());
            scripted->save.pop_front();
        }
        return answer;
    };
    options.test_hooks.user.message_dialog = [scripted](platform::dialogs::MessageDialogOptions const& dialog) {
        scripted->record("message", dialog.title, dialog.parent_label, Value { { "message", dialog.message } });
        bool answer = false;
        if (!scripted->message.empty()) {
            answer = scripted->message.front();
            scripted->message.pop_front();
        }
        return answer;
    };
    options.test_hooks.second_instance = [&shell_for_hooks, &schemes](shell_ns::InstanceMessage message) {
        if (shell_for_hooks != nullptr)
            desktop::on_second_instance(*shell_for_hooks, schemes, message.arguments, message.working_folder);
    };
    auto created = shell_ns::ShellLoopback::create(std::move(options));
    if (!created)
        return fail(created.error());
    auto& shell = **created;
    shell_for_hooks = &shell;
    asset_server = std::make_shared<desktop::config::AssetServer const>(
        context->assets, context->config.security.content_security_policy, shell.origin());
    test_commands = std::make_unique<TestCommands>(shell, runtime, scripted, records);

    // The program's own services, but no tray host and no real opener: a test must not start
    // programs on the machine it runs on. Nor does the meeting detector look at that machine's
    // microphone and windows: its probes answer "idle, no windows".
    auto platform_services = desktop::desktop_platform_services(context->config.identifier);
    platform_services.make_tray = shell_ns::fake_tray_factory(records->trays);
    platform_services.opener = records->opener;
    platform_services.microphone_use = std::make_shared<platform::audio::MicrophoneUseProbeFake>();
    platform_services.window_list = std::make_shared<platform::windows::WindowListFake>();
    platform_services.brand_test_route = std::move(*route);
    auto program = desktop::make_program_services(*context, runtime, shell, *data_folders,
        std::make_shared<const common::http::HttpClient>(std::move(*http_client)), std::move(platform_services));
    if (!program)
        return fail(program.error());
    desktop::install_brand_net_policy(**program);
    picked_for_hooks = (*program)->picked_paths.get();
    records->show_recorder_bar = [ui = (*program)->ui] { desktop::show_recorder_bar(*ui); };
    auto bodies = desktop::program_command_bodies(*program);
    if (!bodies)
        return fail(bodies.error());
    desktop::Dispatcher dispatcher(desktop::DispatchContext { runtime }, std::move(*bodies));
    dispatcher_for_hooks = &dispatcher;
    desktop::ShellModules modules(desktop::program_shell_module_services(**program, {}));
    modules_for_hooks = &modules;

    if (auto watched = (*termination)->watch(desktop::exit_on_termination_signal(shell)); !watched)
        return fail(watched.error());

    int start_failure = 0;
    InputWatch input_watch(shell);
    auto outcome = shell.run([&](shell_ns::RunEvent const& event) {
        if (event.kind == shell_ns::RunEventKind::Exit)
            (*program)->exit_hooks->run();
        if (event.kind != shell_ns::RunEventKind::Ready)
            return;
        // The upload queue and its journal, as the setup step installs them, so that a recording
        // ends in the queue; they live in the data folders the test chose.
        desktop::init_upload_queue(*(*program)->upload_queue, (*program)->data_folders);
        desktop::init_upload_journal(*(*program)->upload_journal, (*program)->data_folders);
        // And a llama-server left running from the file local inference would use.
        desktop::end_orphaned_llama_servers(**program);
        // The tray as the setup step makes it, on the fake tray host, so that test:tray shows the
        // menu the pages' models draw.
        if (auto tray = desktop::create_main_tray(*(*program)->ui); !tray) {
            start_failure = fail("tray: " + tray.error());
            shell.exit(1);
            return;
        }
        Value windows = Value::object();
        for (auto const& window : context->config.windows) {
            if (!window.create)
                continue;
            auto made = shell.create_window(desktop::window_options_from_config(window));
            if (!made) {
                start_failure = fail("window " + window.label + ": " + made.error());
                shell.exit(1);
                return;
            }
            windows[window.label] = *shell.page_url(window.label);
        }
        Value const ready { { "origin", shell.origin() }, { "windows", windows }, { "deepLinkSchemes", schemes } };
        std::string const line = common::json::write(ready) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    });
    (*termination)->stop_watching();
    runtime.shutdown();
    return start_failure != 0 ? start_failure : outcome.exit_code;
}
