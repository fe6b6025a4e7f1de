// The default window icon: the image the shell gives every window that sets none of its own.
// Plain value; any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace zarn::desktop::config {

struct WindowIcon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Rows from the top, four bytes a pixel: red, green, blue, alpha (not premultiplied).
    std::vector<std::uint8_t> rgba;
};

// The product's mark, 32 by 32: a white "Z" on a dark purple rounded tile.
WindowIcon default_window_icon();

}
