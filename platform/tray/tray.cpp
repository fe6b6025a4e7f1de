/*
 * Checks tray images and menus before they are shown and prepares text for GTK. The menu check
 * runs the image check on each icon present, stops at the first failure and puts the entry's id in
 * front of the image's error.
 */
#include "platform/tray/tray.h"

#include <fmt/format.h>

namespace zarn::platform::shell {

std::expected<void, std::string> check_tray_image(TrayImage const& image)
{
    if (image.width <= 0 || image.height <= 0)
        return std::unexpected(std::string("tray image: empty"));
    // Widened before multiplying, so the product is not computed in int: 2x3 pixels need 2 * 3 * 4
    // = 24 bytes.
    auto const needed = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4;
    if (image.rgba.size() != needed)
        return std::unexpected(fmt::format(
            "tray image: {}x{} needs {} bytes of RGBA, got {}", image.width, image.height, needed, image.rgba.size()));
    return {};
}

std::expected<void, std::string> check_tray_menu(TrayMenu const& menu)
{
    for (auto const& entry : menu) {
        if (!entry.icon)
            continue;
        if (auto checked = check_tray_image(*entry.icon); !checked)
            return std::unexpected(fmt::format("tray menu entry {}: {}", entry.id, checked.error()));
    }
    return {};
}

std::string escape_mnemonic(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        escaped += c;
        if (c == '_')
            escaped += '_';
    }
    return escaped;
}

}
