#include "platform/screen/screen_capture_fake.h"

#include "platform/screen/png_writer.h"

#include <fmt/core.h>

namespace zarn::platform::screen {

ScreenCaptureFake::ScreenCaptureFake(std::uint32_t width, std::uint32_t height, Pixel colour)
    : width_(width)
    , height_(height)
    , colour_(colour)
{
}

std::expected<void, std::string> ScreenCaptureFake::capture_png(std::filesystem::path const& path)
{
    {
        std::unique_lock lock(mutex_);
        ++started_;
        released_.wait(lock, [this] { return !is_held_; });
        if (error_)
            return std::unexpected(*error_);
    }
    std::vector<std::uint8_t> rgb;
    rgb.reserve(std::size_t { width_ } * height_ * 3);
    for (std::size_t i = 0; i < std::size_t { width_ } * height_; ++i) {
        rgb.push_back(colour_.red);
        rgb.push_back(colour_.green);
        rgb.push_back(colour_.blue);
    }
    auto written = write_rgb_png(path, width_, height_, rgb);
    if (!written)
        return std::unexpected(fmt::format("save png: {}", written.error()));
    std::lock_guard lock(mutex_);
    written_.push_back(path);
    return {};
}

void ScreenCaptureFake::fail_with(std::optional<std::string> error)
{
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

void ScreenCaptureFake::hold()
{
    std::lock_guard lock(mutex_);
    is_held_ = true;
}

void ScreenCaptureFake::release()
{
    {
        std::lock_guard lock(mutex_);
        is_held_ = false;
    }
    released_.notify_all();
}

std::size_t ScreenCaptureFake::started() const
{
    std::lock_guard lock(mutex_);
    return started_;
}

std::vector<std::filesystem::path> ScreenCaptureFake::written() const
{
    std::lock_guard lock(mutex_);
    return written_;
}

}
