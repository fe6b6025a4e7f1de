// Writing an 8-bit RGB image as a PNG file with libpng's default settings.
//
// Pure function of its inputs and the file system; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace zarn::platform::screen {

// `rgb` holds width × height pixels of three bytes (red, green, blue), rows top to bottom. The file
// is created with mode 0600 and must not exist yet (O_EXCL: an existing file or link is never
// written through, "File exists (os error 17)"). The error is libpng's message, or the file system's text for a file
// that cannot be opened or closed.
std::expected<void, std::string> write_rgb_png(
    std::filesystem::path const& path, std::uint32_t width, std::uint32_t height, std::span<std::uint8_t const> rgb);

}
