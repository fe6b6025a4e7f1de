/*
 * Reads a PNG through libpng into a PngImage for the tests to inspect. read_png owns the file and
 * the libpng structures, and read_into does the calls that may fail. The header fields are filled
 * for each format, the pixels only for 8-bit RGB.
 */
#include "platform/tests/screen_png_support.h"

#include <csetjmp>
#include <cstdio>
#include <memory>

#include <png.h>

namespace zarn::platform::screen::test {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

bool read_into(png_structp png, png_infop info, std::FILE* file, PngImage* image, std::vector<png_bytep>* rows)
{
    // libpng reports an error by jumping back here, which skips destructors. The image and the row
    // list therefore belong to the caller, which still frees them and the libpng structures
    // afterwards.
    if (setjmp(png_jmpbuf(png)) != 0)
        return false;
    png_init_io(png, file);
    png_read_info(png, info);
    image->width = png_get_image_width(png, info);
    image->height = png_get_image_height(png, info);
    image->bit_depth = png_get_bit_depth(png, info);
    image->color_type = png_get_color_type(png, info);
    // Another format still counts as read, with `rgb` left empty, so that a test can report the
    // wrong depth or colour type.
    if (image->bit_depth != 8 || image->color_type != PNG_COLOR_TYPE_RGB)
        return true;
    image->rgb.resize(std::size_t { image->width } * image->height * 3);
    rows->resize(image->height);
    for (std::uint32_t y = 0; y < image->height; ++y)
        (*rows)[y] = image->rgb.data() + std::size_t { y } * image->width * 3;
    png_read_image(png, rows->data());
    png_read_end(png, nullptr);
    return true;
}

}

std::expected<PngImage, std::string> read_png(std::filesystem::path const& path)
{
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
    if (!file)
        return std::unexpected("cannot open " + path.string());
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    PngImage image;
    std::vector<png_bytep> rows;
    bool const is_read = read_into(png, info, file.get(), &image, &rows);
    png_destroy_read_struct(&png, &info, nullptr);
    if (!is_read)
        return std::unexpected("not a readable PNG: " + path.string());
    return image;
}

}
