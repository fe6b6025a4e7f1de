/*
 * Draws the default window icon in code as rows of four-byte RGBA pixels. Sample points in each
 * pixel are tested against a rounded tile and, inside it, against a mark of two bars joined by a
 * diagonal. Tile hits set the opacity, and the mark's share of them sets how far the colour moves
 * towards white.
 */
#include "desktop/config/window_icon.h"

#include <algorithm>
#include <cmath>

namespace zarn::desktop::config {

namespace {

constexpr std::uint32_t icon_size = 32;
constexpr int samples_per_axis = 4;

// The brand's accent colour.
constexpr std::uint8_t tile_red = 0x53;
constexpr std::uint8_t tile_green = 0x35;
constexpr std::uint8_t tile_blue = 0x89;

// Measures the distance to an inner square from 7 to 25 on both axes. The point (0.5, 0.5) is
// about 9.2 from its corner and falls outside; (16, 0.5) is 6.5 from its edge and falls inside.
bool inside_tile(double x, double y)
{
    constexpr double radius = 7.0;
    auto nearest_x = std::clamp(x, radius, icon_size - radius);
    auto nearest_y = std::clamp(y, radius, icon_size - radius);
    return std::hypot(x - nearest_x, y - nearest_y) <= radius;
}

bool inside_mark(double x, double y)
{
    constexpr double left = 9;
    constexpr double right = 23;
    constexpr double top = 8;
    constexpr double bottom = 24;
    constexpr double bar = 3;
    if (x < left || x > right || y < top || y > bottom)
        return false;
    if (y <= top + bar || y >= bottom - bar)
        return true;
    // The diagonal from the top bar's right end to the bottom bar's left end.
    auto t = (y - top) / (bottom - top);
    // The centre runs from 23 at the top to 9 at the bottom and is 16 at y = 16; the stroke
    // reaches 2.25 to either side, measured horizontally.
    auto centre = right - t * (right - left);
    return std::abs(x - centre) <= bar * 0.75;
}

}

WindowIcon default_window_icon()
{
    // The buffer starts as zeros, so pixels the tile never touches stay fully transparent.
    WindowIcon icon { icon_size, icon_size, std::vector<std::uint8_t>(icon_size * icon_size * 4) };
    // Each pixel averages a grid of samples, which smooths the tile's corners and the mark's edges.
    for (std::uint32_t row = 0; row < icon_size; ++row) {
        for (std::uint32_t column = 0; column < icon_size; ++column) {
            int tile_hits = 0;
            int mark_hits = 0;
            for (int sy = 0; sy < samples_per_axis; ++sy) {
                for (int sx = 0; sx < samples_per_axis; ++sx) {
                    // The half step puts samples at the centres of their cells: 0.125, 0.375,
                    // 0.625 and 0.875 within a pixel.
                    auto x = column + (sx + 0.5) / samples_per_axis;
                    auto y = row + (sy + 0.5) / samples_per_axis;
                    if (inside_tile(x, y)) {
                        ++tile_hits;
                        mark_hits += inside_mark(x, y) ? 1 : 0;
                    }
                }
            }
            constexpr double samples = samples_per_axis * samples_per_axis;
            auto* pixel = &icon.rgba[(row * icon_size + column) * 4];
            // Skipping here also keeps the division by tile_hits below from dividing by zero.
            if (tile_hits == 0)
                continue;
            // Colour over the covered part: white where the mark is, the tile's colour elsewhere.
            auto white = mark_hits / static_cast<double>(tile_hits);
            // With half the tile hits in the mark, red goes from 83 to 169.
            auto mix = [&](std::uint8_t base) {
                return static_cast<std::uint8_t>(std::lround(base + (255 - base) * white));
            };
            pixel[0] = mix(tile_red);
            pixel[1] = mix(tile_green);
            pixel[2] = mix(tile_blue);
            // Coverage goes into alpha alone and does not darken the colour: 8 hits of 16 give
            // 127.5, rounded to 128.
            pixel[3] = static_cast<std::uint8_t>(std::lround(255 * tile_hits / samples));
        }
    }
    return icon;
}

}
