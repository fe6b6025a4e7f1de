#include "edge-stt/audio/ffmpeg_library.h"

#include <dlfcn.h>

namespace zarn::stt::ffmpeg {

namespace {

#define ZARN_FFMPEG_SONAME(library, major) "lib" #library ".so." AV_STRINGIFY(major)

struct Loaded {
    Library functions;
    std::string error;
};

Loaded load()
{
    Loaded loaded;
    // In dependency order, each kept loaded for the life of the process.
    void* handles[3] = {};
    char const* const names[3] = {
        ZARN_FFMPEG_SONAME(avutil, LIBAVUTIL_VERSION_MAJOR),
        ZARN_FFMPEG_SONAME(avcodec, LIBAVCODEC_VERSION_MAJOR),
        ZARN_FFMPEG_SONAME(avformat, LIBAVFORMAT_VERSION_MAJOR),
    };
    for (int i = 0; i < 3; ++i) {
        handles[i] = ::dlopen(names[i], RTLD_NOW | RTLD_LOCAL);
        if (handles[i] == nullptr) {
            char const* why = ::dlerror();
            loaded.error = std::string("load FFmpeg: ") + (why != nullptr ? why : names[i]);
            return loaded;
        }
    }
    auto find = [&](char const* name) -> void* {
        for (void* handle : handles)
            if (void* symbol = ::dlsym(handle, name))
                return symbol;
        if (loaded.error.empty())
            loaded.error = std::string("load FFmpeg: no function ") + name;
        return nullptr;
    };
#define ZARN_FFMPEG_FIND(name) loaded.functions.name = reinterpret_cast<decltype(&::name)>(find(#name));
    ZARN_FFMPEG_FUNCTIONS(ZARN_FFMPEG_FIND)
#undef ZARN_FFMPEG_FIND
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
