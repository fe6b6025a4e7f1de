#include "platform/screen/png_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <vector>

#include <png.h>

#include "common/error/system_error_text.h"

namespace zarn::platform::screen {

namespace {

// libpng reports errors through a callback that must not return; it jumps back to the setjmp in
// encode(). The message is kept here for the caller.
struct PngFailure {
    std::string message;
};

void on_png_error(png_structp png, png_const_charp message)
{
    auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
    if (failure != nullptr)
        failure->message = message != nullptr ? message : "libpng error";
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) { }

// Runs the whole encoding between setjmp and the end of the function. Only trivially destructible
// locals live here: a longjmp back into this frame must not skip a destructor.
bool encode(
    png_structp png, png_infop info, std::FILE* file, std::uint32_t width, std::uint32_t height, png_bytep* rows)
{
    if (setjmp(png_jmpbuf(png)) != 0)
        return false;
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
        PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, info);
    return true;
}

}

std::expected<void, std::string> write_rgb_png(
    std::filesystem::path const& path, std::uint32_t width, std::uint32_t height, std::span<std::uint8_t const> rgb)
{
    std::size_t const row_bytes = std::size_t { width } * 3;
    if (width == 0 || height == 0)
        return std::unexpected("image has zero size");
    if (rgb.size() < row_bytes * height)
        return std::unexpected("pixel buffer is shorter than the image");

    // libpng takes row pointers to non-const bytes; it only reads them when writing.
    std::vector<png_bytep> rows(height);
    for (std::uint32_t y = 0; y < height; ++y)
        rows[y] = const_cast<png_bytep>(rgb.data() + row_bytes * y);

    PngFailure failure;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, on_png_error, on_png_warning);
    if (png == nullptr)
        return std::unexpected("png_create_write_struct failed");
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return std::unexpected("png_create_info_struct failed");
    }

    // A screen image is private: the file is the owner's alone whatever the umask, and O_EXCL
    // never writes through a file or link that someone else put at the path first.
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    std::FILE* file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
        std::string text = common::system_error_text(common::SystemError::last());
        if (fd >= 0) {
            ::close(fd);
            ::unlink(path.c_str());
        }
        png_destroy_write_struct(&png, &info);
        return std::unexpected(std::move(text));
    }

    bool const encoded = encode(png, info, file, width, height, rows.data());
    png_destroy_write_struct(&png, &info);
    bool const flushed = std::fflush(file) == 0;
    common::SystemError const flush_error = common::SystemError::last();
    bool const closed = std::fclose(file) == 0;
    common::SystemError const close_error = common::SystemError::last();
    if (!encoded)
        return std::unexpected(std::move(failure.message));
    if (!flushed)
        return std::unexpected(common::system_error_text(flush_error));
    if (!closed)
        return std::unexpected(common::system_error_text(close_error));
    return {};
}

}
