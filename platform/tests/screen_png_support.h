// Reading a PNG file back in tests of the screen capture: its header fields and its pixels as
// 8-bit RGB, through libpng.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace zarn::platform::screen::test {

struct PngImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bit_depth = 0;
    // libpng's colour type (PNG_COLOR_TYPE_RGB = 2).
    int color_type = 0;
    // width × height × 3 bytes, rows top to bottom (only for 8-bit RGB files).
    std::vector<std::uint8_t> rgb;

    struct Rgb {
        std::uint8_t red, green, blue;
        bool operator==(Rgb const&) const = default;
    };
    Rgb pixel(std::uint32_t x, std::uint32_t y) const
    {
        std::size_t const at = (std::size_t { y } * width + x) * 3;
        return { rgb[at], rgb[at + 1], rgb[at + 2] };
    }
};

inline constexpr int png_color_type_rgb = 2;

std::expected<PngImage, std::string> read_png(std::filesystem::path const& path);

}
