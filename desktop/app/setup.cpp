#include "desktop/app/setup.h"

#include <boost/asio/post.hpp>

#include "common/json/json_value.h"
#include "common/logging/logger.h"
#include "common/logging/logging.h"
#include "desktop/app/main_window.h"
#include "desktop/app/program_services.h"
#include "desktop/brand/brand_config.h"
#include "desktop/brand/brand_naming.h"
#include "desktop/brand/brand_net.h"
#include "desktop/commands/keychain_commands.h"
#include "desktop/config/generated_context.h"
#include "desktop/detector/meeting_detector.h"
#include "desktop/native_ui/native_ui.h"
#include "desktop/recorder_bar/recorder_bar_ui.h"
#include "desktop/recording/recording_recovery.h"
#include "desktop/tray/tray_ui.h"
#include "desktop/upload/upload_journal.h"
#include "desktop/upload/upload_queue.h"
#include "edge-core/llama/llama_runtime.h"
#include "edge-core/llama/local_inference.h"
#include "platform/deep_links/deep_link_registration.h"

namespace zarn::desktop {

namespace {

auto& log()
{
    return common::logging::logger("zarn_desktop_lib");
}

// Writing the desktop entry and running xdg-mime touch the disk and start child processes, so
// they run on the blocking pool rather than holding up the first paint of the window.
void register_deep_links(SetupContext const& context)
{
    if (context.deep_link_schemes.empty())
        return;
    platform::shell::DeepLinkRegistration registration {
        .identifier = context.identifier,
        .application_name = context.product_name,
        // The shell names the windows' class after the product (run.cpp).
        .window_class = context.product_name,
        .executable = context.executable,
        .schemes = context.deep_link_schemes,
    };
    boost::asio::post(context.runtime.blocking_executor(), [registration = std::move(registration)] {
        auto registered = platform::shell::register_deep_link_schemes(registration);
        if (!registered)
            ZARN_LOG_WARN(log(), "deep-link scheme registration failed: {}", registered.error());
    });
}

// Recordings that an earlier run left unfinished (crash, kill, power loss) go to the upload queue
// now that it is installed; merging them is file work, so it runs on the blocking pool.
void recover_recordings(SetupContext const& context)
{
    std::shared_ptr<recording::RecordingContext const> recording = context.program->recording;
    if (!recording)
        return;
    boost::asio::post(context.runtime.blocking_executor(), [recording] {
        try {
            (void)recording::recover_interrupted_recordings(*recording);
        } catch (std::exception const& failure) {
            ZARN_LOG_ERROR(log(), "recording recovery failed: {}", failure.what());
        }
    });
}

}

void install_brand_net_policy(ProgramServices& program)
{
    auto policy = brand_net_policy_new(read_brand_guard_config(program.context.config.plugins, "allowedHosts"), false);
    ZARN_LOG_INFO(log(), "{}", brand_net_policy_summary(policy));
    program.brand_net_policy->install(std::move(policy));
}

void install_brand_guard(ProgramServices& program)
{
    install_brand_net_policy(program);
    install_keychain_allowed_keys(
        *program.keychain_allowed_keys, read_brand_guard_config(program.context.config.plugins, "secretKeys"));
}

void end_orphaned_llama_servers(ProgramServices& program)
{
    if (!program.local_inference || !program.local_inference->launch.locate)
        return;
    if (auto const located = program.local_inference->launch.locate())
        edge::kill_orphaned_llama_servers(*located);
}

std::expected<void, std::string> setup_app(SetupContext const& context)
{
    auto& program = *context.program;
    // Before the page is served: the first request of the page meets the shipped policy.
    install_brand_guard(program);
    register_deep_links(context);
    // In place, so that it cannot race with the first launch.
    end_orphaned_llama_servers(program);
    if (auto tray = create_main_tray(*program.ui); !tray)
        return tray;
    if (context.shell.has_window(main_window_label))
        (void)context.shell.set_window_title(main_window_label, product_name_or_default(program.context.config));
    // The purge writes and flushes the manifest: on the blocking pool, not on the UI thread that
    // serves the first page.
    init_upload_queue(*program.upload_queue, program.data_folders,
        [blocking = context.runtime.blocking_executor(), queue = program.upload_queue](std::function<void()> purge) {
            boost::asio::post(blocking, [queue, purge = std::move(purge)] { purge(); });
        });
    init_upload_journal(*program.upload_journal, program.data_folders);
    recover_recordings(context);
    // Last: a meeting that runs already is picked up by the detector's seed.
    if (program.detector) {
        if (auto started = program.detector->start(); !started)
            ZARN_LOG_ERROR(log(), "meeting detector failed to start: {}", started.error());
    }
    return {};
}

}
