#include "desktop/app/setup.h"

#include <boost/asio/post.hpp>

#include "common/logging/logger.h"
#include "common/logging/logging.h"
#include "desktop/app/main_window.h"
#include "platform/shell/deep_link_registration.h"

namespace zarn::desktop {

namespace {

auto& log() { return common::logging::logger("zarn_desktop_lib"); }

// Writing the desktop entry and running xdg-mime touch the disk and start child processes, so
// they run on the blocking pool rather than holding up the first paint of the window.
void register_deep_links(const SetupContext& context)
{
    if (context.deep_link_schemes.empty())
        return;
    platform::shell::DeepLinkRegistration registration {
        .identifier = context.identifier,
        .application_name = context.product_name,
        .executable = context.executable,
        .schemes = context.deep_link_schemes,
    };
    boost::asio::post(context.runtime.blocking_executor(), [registration = std::move(registration)] {
        auto registered = platform::shell::register_deep_link_schemes(registration);
        if (!registered)
            ZARN_LOG_WARN(log(), "deep-link scheme registration failed: {}", registered.error());
    });
}

}

std::expected<void, std::string> setup_app(const SetupContext& context)
{
    register_deep_links(context);
    if (context.shell.has_window(main_window_label))
        (void)context.shell.set_window_title(main_window_label, context.product_name);
    return {};
}

}
