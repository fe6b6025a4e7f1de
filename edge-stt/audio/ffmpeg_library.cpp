/*
 * Opens the three FFmpeg libraries by versioned file name and fills a table of function pointers
 * from them. Either public function triggers the load through one function-local static, and later
 * calls read the same stored table and error text, so a failed load is not tried again.
 */
#include "edge-stt/audio/ffmpeg_library.h"

#include "common/process/shared_library.h"

namespace zarn::stt::ffmpeg {

namespace {

// The header's major version becomes part of the file name: avutil with major 59 gives
// "libavutil.so.59".
#define ZARN_FFMPEG_SONAME(library, major) "lib" #library ".so." AV_STRINGIFY(major)

struct Loaded {
    Library functions;
    std::string error;
};

Loaded load()
{
    Loaded loaded;
    // In dependency order, each kept loaded for the life of the process.
    common::process::SharedLibraryLoad library("load FFmpeg");
    for (char const* name : {
             ZARN_FFMPEG_SONAME(avutil, LIBAVUTIL_VERSION_MAJOR),
             ZARN_FFMPEG_SONAME(avcodec, LIBAVCODEC_VERSION_MAJOR),
             ZARN_FFMPEG_SONAME(avformat, LIBAVFORMAT_VERSION_MAJOR),
         })
        library.open(name);
#define ZARN_FFMPEG_FIND(name) loaded.functions.name = reinterpret_cast<decltype(&::name)>(library.find(#name));
    ZARN_FFMPEG_FUNCTIONS(ZARN_FFMPEG_FIND)
#undef ZARN_FFMPEG_FIND
    loaded.error = library.error();
    return loaded;
}

Loaded const& loaded()
{
    static Loaded const once = load();
    return once;
}

}

std::expected<void, std::string> load_ffmpeg()
{
    if (!loaded().error.empty())
        return std::unexpected(loaded().error);
    return {};
}

Library const& library()
{
    return loaded().functions;
}

}
