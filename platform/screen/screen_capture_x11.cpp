#include "platform/screen/screen_capture_x11.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/core.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include "platform/screen/png_writer.h"

namespace zarn::platform::screen {

namespace {

// ---- X errors on our own connections ----
//
// Xlib has one error handler per process. Ours records the first error of each connection that a
// capture registered and passes every other error to the handler that was installed before.

struct CapturedErrors {
    Display* display = nullptr;
    std::optional<XErrorEvent> first_error;
};

std::mutex error_registry_mutex;
// Guarded by error_registry_mutex.
std::vector<CapturedErrors*> error_registry;
XErrorHandler previous_error_handler = nullptr;
std::once_flag error_handler_installed;

int on_x_error(Display* display, XErrorEvent* event)
{
    {
        std::lock_guard lock(error_registry_mutex);
        for (CapturedErrors* entry : error_registry) {
            if (entry->display == display) {
                if (!entry->first_error)
                    entry->first_error = *event;
                return 0;
            }
        }
    }
    if (previous_error_handler != nullptr)
        return previous_error_handler(display, event);
    return 0;
}

// Registers a connection's error record for its lifetime.
class ErrorCapture {
public:
    explicit ErrorCapture(Display* display)
    {
        std::call_once(error_handler_installed, [] { previous_error_handler = XSetErrorHandler(on_x_error); });
        errors_.display = display;
        std::lock_guard lock(error_registry_mutex);
        error_registry.push_back(&errors_);
    }
    ~ErrorCapture()
    {
        std::lock_guard lock(error_registry_mutex);
        std::erase(error_registry, &errors_);
    }
    ErrorCapture(ErrorCapture const&) = delete;
    ErrorCapture& operator=(ErrorCapture const&) = delete;

    // The first error's text as the server's error database words it.
    std::optional<std::string> first_error_text(Display* display) const
    {
        std::optional<XErrorEvent> error;
        {
            std::lock_guard lock(error_registry_mutex);
            error = errors_.first_error;
        }
        if (!error)
            return std::nullopt;
        char text[256] = {};
        XGetErrorText(display, error->error_code, text, sizeof text);
        return fmt::format("{} (X error {}, request {})", text, static_cast<int>(error->error_code),
            static_cast<int>(error->request_code));
    }

private:
    CapturedErrors errors_;
};

// ---- Owners of the Xlib handles ----

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayOwner = std::unique_ptr<Display, DisplayCloser>;

struct ImageDestroyer {
    void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImageOwner = std::unique_ptr<XImage, ImageDestroyer>;

// A channel mask of the visual as a shift and a width, to scale the channel to 8 bits.
struct ChannelMask {
    unsigned long mask = 0;
    int shift = 0;
    int bits = 0;

    explicit ChannelMask(unsigned long value)
        : mask(value)
        , shift(value == 0 ? 0 : std::countr_zero(value))
        , bits(std::popcount(value))
    {
    }

    std::uint8_t eight_bits(unsigned long pixel) const
    {
        if (bits == 0)
            return 0;
        unsigned long const channel = (pixel & mask) >> shift;
        if (bits >= 8)
            return static_cast<std::uint8_t>(channel >> (bits - 8));
        unsigned long const max = (1ul << bits) - 1;
        return static_cast<std::uint8_t>((channel * 255 + max / 2) / max);
    }
};

struct ScreenResourcesFree {
    void operator()(XRRScreenResources* resources) const { XRRFreeScreenResources(resources); }
};
struct OutputInfoFree {
    void operator()(XRROutputInfo* info) const { XRRFreeOutputInfo(info); }
};
struct CrtcInfoFree {
    void operator()(XRRCrtcInfo* info) const { XRRFreeCrtcInfo(info); }
};

// Where XRandR shows the primary output on the root window; nullopt when the server has no RandR
// 1.3, no primary output is set, or that output drives no CRTC.
std::optional<ScreenArea> primary_crtc_area(Display* display, Window root)
{
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XRRQueryExtension(display, &event_base, &error_base) || !XRRQueryVersion(display, &major, &minor) || major < 1
        || (major == 1 && minor < 3))
        return std::nullopt;
    RROutput const primary = XRRGetOutputPrimary(display, root);
    if (primary == None)
        return std::nullopt;
    std::unique_ptr<XRRScreenResources, ScreenResourcesFree> resources(XRRGetScreenResourcesCurrent(display, root));
    if (!resources)
        return std::nullopt;
    std::unique_ptr<XRROutputInfo, OutputInfoFree> output(XRRGetOutputInfo(display, resources.get(), primary));
    if (!output || output->crtc == None)
        return std::nullopt;
    std::unique_ptr<XRRCrtcInfo, CrtcInfoFree> crtc(XRRGetCrtcInfo(display, resources.get(), output->crtc));
    if (!crtc)
        return std::nullopt;
    return ScreenArea {
        .x = crtc->x, .y = crtc->y, .width = static_cast<int>(crtc->width), .height = static_cast<int>(crtc->height)
    };
}

// The pixels of `image` as RGB bytes, or the texts of the capture's failure table.
std::expected<std::vector<std::uint8_t>, std::string> rgb_pixels(
    XImage const& image, Visual const& visual, std::uint32_t width, std::uint32_t height)
{
    if (image.data == nullptr || image.format != ZPixmap || visual.c_class != TrueColor)
        return std::unexpected("GetDIBits returned no data");
    std::size_t const bytes_per_line = image.bytes_per_line > 0 ? static_cast<std::size_t>(image.bytes_per_line) : 0;
    std::size_t const needed_row = (std::size_t { width } * static_cast<std::size_t>(image.bits_per_pixel) + 7) / 8;
    if (image.width < static_cast<int>(width) || image.height < static_cast<int>(height) || bytes_per_line < needed_row)
        return std::unexpected("screenshot buffer size mismatch");

    ChannelMask const red(visual.red_mask);
    ChannelMask const green(visual.green_mask);
    ChannelMask const blue(visual.blue_mask);
    std::vector<std::uint8_t> rgb(std::size_t { width } * height * 3);
    std::uint8_t* out = rgb.data();

    // The usual layout (24-bit colour in 32-bit little-endian pixels) is read directly; every other
    // layout goes through XGetPixel, which knows them all.
    bool const is_common_layout = image.bits_per_pixel == 32 && image.byte_order == LSBFirst
        && visual.red_mask == 0xff0000 && visual.green_mask == 0x00ff00 && visual.blue_mask == 0x0000ff;
    for (std::uint32_t y = 0; y < height; ++y) {
        auto const* row = reinterpret_cast<unsigned char const*>(image.data) + bytes_per_line * y;
        for (std::uint32_t x = 0; x < width; ++x) {
            if (is_common_layout) {
                unsigned char const* pixel = row + std::size_t { x } * 4;
                *out++ = pixel[2];
                *out++ = pixel[1];
                *out++ = pixel[0];
            } else {
                unsigned long const pixel
                    = XGetPixel(const_cast<XImage*>(&image), static_cast<int>(x), static_cast<int>(y));
                *out++ = red.eight_bits(pixel);
                *out++ = green.eight_bits(pixel);
                *out++ = blue.eight_bits(pixel);
            }
        }
    }
    return rgb;
}

std::expected<void, std::string> capture(char const* display_name, std::filesystem::path const& path)
{
    DisplayOwner display(XOpenDisplay(display_name));
    if (!display)
        return std::unexpected("GetDC(screen) failed");
    ErrorCapture errors(display.get());

    int const screen = DefaultScreen(display.get());
    Window const root = RootWindow(display.get(), screen);
    ScreenArea const area = primary_capture_area(DisplayWidth(display.get(), screen),
        DisplayHeight(display.get(), screen), primary_crtc_area(display.get(), root));
    int const width = area.width;
    int const height = area.height;
    if (width <= 0 || height <= 0)
        return std::unexpected("primary display has zero size");

    ImageOwner image(XGetImage(display.get(), root, area.x, area.y, static_cast<unsigned>(width),
        static_cast<unsigned>(height), AllPlanes, ZPixmap));
    // Collects an error that the server sent for the request before we look at the record.
    XSync(display.get(), False);
    if (!image) {
        auto text = errors.first_error_text(display.get());
        return std::unexpected(fmt::format("BitBlt: {}", text.value_or("XGetImage returned no image")));
    }

    Visual const* visual = DefaultVisual(display.get(), screen);
    auto rgb = rgb_pixels(*image, *visual, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    image.reset();
    if (!rgb)
        return std::unexpected(std::move(rgb).error());
    auto written = write_rgb_png(path, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), *rgb);
    if (!written)
        return std::unexpected(fmt::format("save png: {}", written.error()));
    return {};
}

}

ScreenArea primary_capture_area(int root_width, int root_height, std::optional<ScreenArea> const& primary_crtc)
{
    ScreenArea const root { .x = 0, .y = 0, .width = std::max(root_width, 0), .height = std::max(root_height, 0) };
    if (!primary_crtc)
        return root;
    // 64-bit sums: a CRTC's place and size come from the server.
    std::int64_t const left = std::max<std::int64_t>(primary_crtc->x, 0);
    std::int64_t const top = std::max<std::int64_t>(primary_crtc->y, 0);
    std::int64_t const right
        = std::min<std::int64_t>(std::int64_t { primary_crtc->x } + primary_crtc->width, root.width);
    std::int64_t const bottom
        = std::min<std::int64_t>(std::int64_t { primary_crtc->y } + primary_crtc->height, root.height);
    if (right <= left || bottom <= top)
        return root;
    return ScreenArea { .x = static_cast<int>(left),
        .y = static_cast<int>(top),
        .width = static_cast<int>(right - left),
        .height = static_cast<int>(bottom - top) };
}

ScreenCaptureX11::ScreenCaptureX11(std::optional<std::string> display_name)
    : display_name_(std::move(display_name))
{
}

std::expected<void, std::string> ScreenCaptureX11::capture_png(std::filesystem::path const& path)
{
    return capture(display_name_ ? display_name_->c_str() : nullptr, path);
}

std::expected<void, std::string> capture_screen_png(std::filesystem::path const& path)
{
    return capture(nullptr, path);
}

}
