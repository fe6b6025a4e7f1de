// An in-memory stand-in for the display, for tests of code that takes screenshots: each capture
// writes a small PNG of one colour (through the real PNG writer), or fails with a text the test
// chose. It counts its captures and can hold a capture until the test releases it, so that a test
// can see what other threads do while a capture runs.
//
// Thread rules: any thread; the settings are guarded by one mutex. The program never constructs it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/screen/screen_capture.h"

namespace zarn::platform::screen {

class ScreenCaptureFake final : public ScreenCapture {
public:
    struct Pixel {
        std::uint8_t red = 0;
        std::uint8_t green = 0;
        std::uint8_t blue = 0;
    };

    explicit ScreenCaptureFake(std::uint32_t width = 4, std::uint32_t height = 3, Pixel colour = { 10, 20, 30 });

    std::expected<void, std::string> capture_png(std::filesystem::path const& path) override;

    // The next captures fail with `error` (the whole text) until it is reset to none.
    void fail_with(std::optional<std::string> error);
    // While held, captures wait before writing; release() lets them go on.
    void hold();
    void release();
    // Captures that have started (including held and failed ones), and the paths written.
    std::size_t started() const;
    std::vector<std::filesystem::path> written() const;

private:
    std::uint32_t width_;
    std::uint32_t height_;
    Pixel colour_;

    mutable std::mutex mutex_;
    std::condition_variable released_;
    // Guarded by mutex_.
    std::optional<std::string> error_;
    bool is_held_ = false;
    std::size_t started_ = 0;
    std::vector<std::filesystem::path> written_;
};

}
