/*
 * Draws the tray and menu icons in code from simple geometry. Each shape is a test that says
 * whether a point is inside; Canvas samples that test across the pixels and blends in one colour,
 * so later fills cover earlier ones. The builder functions choose shapes and colours and take the
 * finished image out of the canvas. The public functions at the end build their pictures on first
 * use, keep them in function statics and hand out the same objects from then on.
 */
#include "desktop/tray/tray_icons.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>

namespace zarn::desktop {

namespace {

using platform::shell::TrayImage;

struct Colour {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
};

constexpr Colour white { 255, 255, 255 };
constexpr Colour recording_red { 220, 38, 38 };
constexpr Colour header_grey { 128, 128, 128 };

// Whether a point (in pixel units, pixel centres at .5) is inside a shape.
using Shape = std::function<bool(double x, double y)>;

// Comparing squares avoids a square root; a point exactly on the edge counts as inside.
bool in_circle(double x, double y, double cx, double cy, double r)
{
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

// The width is measured inwards from r: radius 16 with width 2.5 covers distances 13.5 to 16.
bool in_ring(double x, double y, double cx, double cy, double r, double width)
{
    double const d = std::hypot(x - cx, y - cy);
    return d <= r && d >= r - width;
}

// Clamping finds the nearest point of the inner rectangle that joins the corner centres, so only
// the corners are cut. For 5, 8, 31, 32 with radius 3, the point (5.5, 8.5) clamps to (8, 11),
// about 3.54 away, and is outside. Each side must be at least twice the radius, or std::clamp gets
// its bounds reversed.
bool in_rounded_rect(double x, double y, double x0, double y0, double x1, double y1, double radius)
{
    if (x < x0 || x > x1 || y < y0 || y > y1)
        return false;
    double const cx = std::clamp(x, x0 + radius, x1 - radius);
    double const cy = std::clamp(y, y0 + radius, y1 - radius);
    return in_circle(x, y, cx, cy, radius);
}

// Inside the triangle a, b, c (either winding).
bool in_triangle(double x, double y, std::array<double, 6> const& t)
{
    // The sign tells which side of the edge a-b the point lies on. Mixed signs mean outside; zero,
    // on an edge line, counts for neither side.
    auto side = [&](double ax, double ay, double bx, double by) { return (bx - ax) * (y - ay) - (by - ay) * (x - ax); };
    double const d1 = side(t[0], t[1], t[2], t[3]);
    double const d2 = side(t[2], t[3], t[4], t[5]);
    double const d3 = side(t[4], t[5], t[0], t[1]);
    bool const has_negative = d1 < 0 || d2 < 0 || d3 < 0;
    bool const has_positive = d1 > 0 || d2 > 0 || d3 > 0;
    return !(has_negative && has_positive);
}

// Starts fully transparent. Call take() last, since it moves the pixels out.
class Canvas {
public:
    explicit Canvas(int size)
        : image_ { size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4, 0) }
    {
    }

    // Paints `colour` over the canvas where `shape` covers, with 4 x 4 samples per pixel for the
    // edges.
    void fill(Shape const& shape, Colour colour)
    {
        constexpr int samples = 4;
        for (int py = 0; py < image_.height; ++py) {
            for (int px = 0; px < image_.width; ++px) {
                int covered = 0;
                for (int sy = 0; sy < samples; ++sy)
                    for (int sx = 0; sx < samples; ++sx)
                        covered += shape(px + (sx + 0.5) / samples, py + (sy + 0.5) / samples) ? 1 : 0;
                // Skipping uncovered pixels also keeps blend() from dividing by zero, as zero
                // alpha over a transparent pixel would give out = 0.
                if (covered > 0)
                    blend(px, py, colour, static_cast<double>(covered) / (samples * samples));
            }
        }
    }

    TrayImage take() { return std::move(image_); }

private:
    // "Source over" with straight (not premultiplied) alpha.
    void blend(int px, int py, Colour colour, double alpha)
    {
        auto* pixel = image_.rgba.data() + (static_cast<std::size_t>(py) * image_.width + px) * 4;
        double const below = pixel[3] / 255.0;
        // Dividing by the resulting alpha keeps edge colours true. Red 220 at alpha 0.5 over a
        // transparent pixel stays 220 with alpha byte 128; over opaque white it becomes 237.5,
        // rounded to 238.
        double const out = alpha + below * (1 - alpha);
        auto mix = [&](std::uint8_t top, std::uint8_t bottom) {
            return static_cast<std::uint8_t>(std::lround((top * alpha + bottom * below * (1 - alpha)) / out));
        };
        pixel[0] = mix(colour.r, pixel[0]);
        pixel[1] = mix(colour.g, pixel[1]);
        pixel[2] = mix(colour.b, pixel[2]);
        pixel[3] = static_cast<std::uint8_t>(std::lround(out * 255));
    }

    TrayImage image_;
};

// The pin: a round head with a hole, narrowing to a point at the bottom.
bool in_pin(double x, double y)
{
    // At y = 7.5 the circle is about 4.77 wide on each side and the triangle 4.6, so its upper
    // corners hide inside the head. The hole reaches down to y = 8, into the triangle, so it is
    // cut from the union of both.
    bool const body = in_circle(x, y, 8, 6, 5) || in_triangle(x, y, { 3.4, 7.5, 12.6, 7.5, 8, 15.5 });
    return body && !in_circle(x, y, 8, 6, 2);
}

TrayImage pin_icon(std::optional<std::array<double, 2>> marker_centre)
{
    Canvas canvas(tray_icon_size);
    canvas.fill(in_pin, white);
    if (marker_centre) {
        auto const [cx, cy] = *marker_centre;
        canvas.fill([cx, cy](double x, double y) { return in_circle(x, y, cx, cy, 3); }, recording_red);
    }
    return canvas.take();
}

TrayImage calendar_outline()
{
    Canvas canvas(tray_menu_icon_size);
    // All parts go into one fill, so overlapping parts are not blended twice along their edges.
    // Outer minus inner leaves a frame 2.5 thick.
    canvas.fill(
        [](double x, double y) {
            bool const outer = in_rounded_rect(x, y, 5, 8, 31, 32, 3);
            bool const inner = in_rounded_rect(x, y, 7.5, 10.5, 28.5, 29.5, 1.5);
            bool const header_line = x >= 5 && x <= 31 && y >= 14 && y <= 16.5;
            bool const tabs
                = (x >= 11 && x <= 13.5 && y >= 4.5 && y <= 11) || (x >= 22.5 && x <= 25 && y >= 4.5 && y <= 11);
            return (outer && !inner) || header_line || tabs;
        },
        header_grey);
    return canvas.take();
}

TrayImage person_outline()
{
    Canvas canvas(tray_menu_icon_size);
    canvas.fill(
        [](double x, double y) {
            // The clipping circle of radius 15 ends within the frame's band of 13.5 to 16, so the
            // shoulders run into the frame without a gap.
            bool const frame = in_ring(x, y, 18, 18, 16, 2.5);
            bool const head = in_ring(x, y, 18, 14, 6, 2.5);
            // The shoulders: the top of a ring below the head, kept inside the frame.
            bool const shoulders = in_ring(x, y, 18, 33, 11, 2.5) && y < 30 && in_circle(x, y, 18, 18, 15);
            return frame || head || shoulders;
        },
        header_grey);
    return canvas.take();
}

// A white video camera on a rounded square of the platform's colour.
TrayImage camera_on(Colour ground)
{
    Canvas canvas(tray_menu_icon_size);
    // The ground must be filled before the white camera, or it would cover it.
    canvas.fill([](double x, double y) { return in_rounded_rect(x, y, 1, 1, 35, 35, 8); }, ground);
    canvas.fill(
        [](double x, double y) {
            bool const body = in_rounded_rect(x, y, 7, 11, 23, 25, 2.5);
            // The lens tip at x = 22 overlaps the body, which ends at 23, so the two join.
            bool const lens = in_triangle(x, y, { 22, 18, 30, 12, 30, 24 });
            return body || lens;
        },
        white);
    return canvas.take();
}

std::shared_ptr<TrayImage const> shared(TrayImage image)
{
    return std::make_shared<TrayImage const>(std::move(image));
}

}

TrayImage const& tray_icon(TrayIconKind kind)
{
    // All three icons are drawn on the first call, whichever kind is asked for. The returned
    // reference stays valid until the statics are destroyed at program exit.
    static TrayImage const idle = pin_icon(std::nullopt);
    static TrayImage const recording = pin_icon(std::array<double, 2> { 12.5, 3.5 });
    static TrayImage const link = pin_icon(std::array<double, 2> { 12.5, 12.5 });
    switch (kind) {
    case TrayIconKind::Recording:
        return recording;
    case TrayIconKind::Link:
        return link;
    case TrayIconKind::Idle:
        break;
    }
    return idle;
}

std::shared_ptr<TrayImage const> upcoming_header_icon()
{
    static auto const icon = shared(calendar_outline());
    return icon;
}

std::shared_ptr<TrayImage const> people_header_icon()
{
    static auto const icon = shared(person_outline());
    return icon;
}

// Matches the exact lower-case name; "Teams" or an empty string gives a null pointer, which
// callers must expect.
std::shared_ptr<TrayImage const> join_icon(std::string_view platform)
{
    static auto const teams = shared(camera_on({ 98, 100, 167 }));
    static auto const zoom = shared(camera_on({ 45, 140, 255 }));
    static auto const meet = shared(camera_on({ 0, 137, 123 }));
    if (platform == "teams")
        return teams;
    if (platform == "zoom")
        return zoom;
    if (platform == "meet")
        return meet;
    return nullptr;
}

}
