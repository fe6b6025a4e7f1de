#include "desktop/app/run.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <boost/asio/post.hpp>

#include "common/async/runtime.h"
#include "common/files/data_folders.h"
#include "common/http/http_client.h"
#include "common/logging/logger.h"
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
#include "desktop/config/command_permissions.h"
#include "desktop/config/generated_context.h"
#include "desktop/dispatcher/dispatcher.h"
#include "platform/shell/shell_gtk.h"
#include "platform/single_instance/single_instance.h"

namespace zarn::desktop {

namespace {

// Fatal start-up failures end the process at once: nothing is running yet that holds data.
[[noreturn]] void fail(std::string const& message)
{
    std::fprintf(stderr, "zarn-edge: %s\n", message.c_str());
    std::fflush(stderr);
    ::_exit(1);
}

std::filesystem::path current_executable(char const* argv0)
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path(argv0) : path;
}

platform::shell::RgbaImage window_icon(config::WindowIcon const& icon)
{
    return { static_cast<int>(icon.width), static_cast<int>(icon.height), icon.rgba };
}

}

int run(int argc, char** argv, BrandTestRoute test_route)
{
    // Before any thread exists; until the shell can take them, requests to end wait in a pipe.
    auto termination = common::process::TerminationSignals::install();
    if (!termination)
        fail(termination.error());
    common::logging::install_logging();
    // A peer that closes a pipe or socket must give an error value, never end the process.
    common::process::ignore_sigpipe_process_wide();
    // OpenSSL 3 needs no process-wide provider installation: its default provider serves every
    // TLS client of the process.

    auto context = config::build_generated_context_on_large_stack();
    if (!context) {
        std::fprintf(stderr, "error while creating the generated application context: %s\n", context.error().c_str());
        return 101;
    }

    std::vector<std::string> arguments(argv, argv + argc);
    std::error_code cwd_error;
    platform::shell::InstanceMessage this_launch { arguments, std::filesystem::current_path(cwd_error).string() };
    auto claim = platform::shell::claim_single_instance({ .identifier = context->config.identifier }, this_launch);
    if (!claim)
        fail(claim.error());
    if (std::holds_alternative<platform::shell::HandedOver>(*claim))
        return 0;
    auto instance = std::move(std::get<std::unique_ptr<platform::shell::SingleInstance>>(*claim));

    auto data_folders = common::files::DataFolders::create(context->config.identifier);
    if (!data_folders)
        fail(data_folders.error());
    auto http_client = common::http::HttpClient::create();
    if (!http_client)
        fail(http_client.error());

    common::async::Runtime runtime;
    auto schemes = desktop_deep_link_schemes(context->config.plugin("deep-link"));

    auto asset_server = std::make_shared<const config::AssetServer>(
        context->assets, context->config.security.content_security_policy, std::string(config::app_origin));
    // The first pages' files are decompressed while the shell and the web process start, not on
    // the UI thread when the page asks for them.
    std::vector<std::string> first_pages;
    for (auto const& window : context->config.windows)
        if (window.create)
            first_pages.push_back(window.url);
    boost::asio::post(runtime.blocking_executor(), [asset_server, first_pages = std::move(first_pages)] {
        for (auto const& page : first_pages)
            asset_server->prepare_page(page);
    });
    // The shell exists before the command bodies, which need it; no call reaches the hooks before
    // the loop runs, and by then both pointers are set.
    platform::shell::Shell* shell_for_hooks = nullptr;
    Dispatcher* dispatcher_for_hooks = nullptr;
    ShellModules* modules_for_hooks = nullptr;
    PickedPaths* picked_for_hooks = nullptr;
    platform::shell::ShellGtkOptions options;
    // The desktop entry's StartupWMClass (setup) names the same class, so taskbar, window and entry agree.
    options.application_name = context->config.product_name;
    options.hooks.invoke = [&dispatcher_for_hooks, &modules_for_hooks, &context](platform::shell::InvokeCall call) {
        return route_program_call(*context, *modules_for_hooks, *dispatcher_for_hooks, std::move(call));
    };
    options.hooks.assets = config::make_asset_handler(asset_server);
    options.hooks.access_check = config::is_command_allowed;
    options.hooks.window_events
        = [&shell_for_hooks, &picked_for_hooks](std::string_view label, platform::shell::WindowEvent& event) {
              if (shell_for_hooks != nullptr)
                  on_main_window_event(*shell_for_hooks, picked_for_hooks, label, event);
          };
    options.window_icon = window_icon(context->default_window_icon);
    // One persistent store for both windows' pages: the recorder bar reads the settings the main
    // page keeps in local storage, and they outlive the process.
    auto local_folder = data_folders->local();
    if (!local_folder)
        fail(local_folder.error());
    options.web_data_folder = *local_folder / "webview";
    auto created = platform::shell::ShellGtk::create(std::move(options));
    if (!created)
        fail("building the application failed: " + created.error());
    auto& shell = **created;
    shell_for_hooks = &shell;

    auto platform_services = desktop_platform_services(context->config.identifier);
    platform_services.brand_test_route = std::move(test_route);
    auto program = make_program_services(*context, runtime, shell, *data_folders,
        std::make_shared<const common::http::HttpClient>(std::move(*http_client)), std::move(platform_services));
    if (!program)
        fail(program.error());
    picked_for_hooks = (*program)->picked_paths.get();
    auto bodies = program_command_bodies(*program);
    if (!bodies)
        fail(bodies.error());
    Dispatcher dispatcher(DispatchContext { runtime }, std::move(*bodies));
    dispatcher_for_hooks = &dispatcher;
    std::vector<std::string> launch_deep_links;
    if (auto link = deep_link_from_arguments(arguments, schemes))
        launch_deep_links.push_back(std::move(*link));
    ShellModules modules(program_shell_module_services(**program, std::move(launch_deep_links)));
    modules_for_hooks = &modules;

    instance->start([&shell](std::function<void()> work) { shell.post(std::move(work)); },
        [&shell, &schemes](platform::shell::InstanceMessage message) {
            on_second_instance(shell, schemes, message.arguments, message.working_folder);
        });

    // SIGTERM (logout, shutdown), SIGINT (Ctrl+C) and SIGHUP end the program as the tray's Quit does.
    if (auto watched = (*termination)->watch(exit_on_termination_signal(shell)); !watched)
        fail(watched.error());

    SetupContext setup {
        .shell = shell,
        .runtime = runtime,
        .identifier = context->config.identifier,
        .product_name = context->config.product_name,
        .deep_link_schemes = schemes,
        .executable = current_executable(argv[0]),
        .program = *program,
    };
    auto outcome = shell.run([&](platform::shell::RunEvent const& event) {
        if (event.kind == platform::shell::RunEventKind::Ready) {
            for (const auto& window : context->config.windows) {
                if (!window.create)
                    continue;
                auto made = shell.create_window(window_options_from_config(window));
                if (!made)
                    fail("error while running setup: " + made.error());
            }
            auto set_up = setup_app(setup);
            if (!set_up)
                fail("error while running setup: " + set_up.error());
            // A deep link given to the first launch is handled like a second launch's.
            if (deep_link_from_arguments(arguments, schemes))
                on_second_instance(shell, schemes, arguments, this_launch.working_folder);
        }
        if (event.kind == platform::shell::RunEventKind::Exit)
            (*program)->exit_hooks->run();
    });

    // The watcher reaches the shell, and tasks still running may reach the shell and the program's
    // objects: end them first.
    (*termination)->stop_watching();
    runtime.shutdown();

    if (outcome.is_restart_requested) {
        instance.reset();
        std::vector<char*> restart_arguments(argv, argv + argc);
        restart_arguments.push_back(nullptr);
        ::execv("/proc/self/exe", restart_arguments.data());
        std::perror("zarn-edge: restart");
    }
    return outcome.exit_code;
}

}
