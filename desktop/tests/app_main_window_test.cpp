/*
 * Checks that window_options_from_config turns the first window of the built app configuration
 * into shell options, comparing some with fixed values and the others with the configuration's own
 * fields.
 */
#include "desktop/app/main_window.h"

#include <gtest/gtest.h>

#include "desktop/config/app_config.h"

namespace zarn::desktop {
namespace {

TEST(AppMainWindow, OptionsFollowTheConfiguredMainWindow)
{
    auto config = config::build_app_config();
    ASSERT_TRUE(config) << config.error();
    ASSERT_FALSE(config->windows.empty());
    auto const& window = config->windows.front();
    auto options = window_options_from_config(window);

    EXPECT_EQ(options.label, "main");
    EXPECT_EQ(options.page, "index.html");
    EXPECT_EQ(options.title, config->product_name);
    EXPECT_EQ(options.size, (platform::shell::LogicalSize { 1360, 820 }));
    ASSERT_TRUE(options.min_size.has_value());
    EXPECT_EQ(*options.min_size, (platform::shell::LogicalSize { 880, 560 }));
    EXPECT_EQ(options.is_resizable, window.resizable);
    // The two flags have opposite senses: a window that skips the taskbar gives false here.
    EXPECT_EQ(options.is_in_taskbar, !window.skip_taskbar);
    EXPECT_EQ(options.accepts_file_drops, window.drag_drop_enabled);
}

}
}
