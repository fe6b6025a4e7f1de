#include "edge-stt/sherpa/sherpa_onnx_library.h"

#include <dlfcn.h>

namespace zarn::stt::sherpa {

namespace {

struct Loaded {
    Library functions;
    std::string error;
};

Loaded load()
{
    Loaded loaded;
    // Kept loaded for the life of the process: the wrappers' objects and ONNX Runtime's
    // threads and allocators must never see their code unmapped.
    void* const handle = ::dlopen(sherpa_onnx_library_name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        char const* why = ::dlerror();
        loaded.error = std::string("load sherpa-onnx: ") + (why != nullptr ? why : sherpa_onnx_library_name);
        return loaded;
    }
    auto find = [&](char const* name) -> void* {
        void* symbol = ::dlsym(handle, name);
        if (symbol == nullptr && loaded.error.empty())
            loaded.error = std::string("load sherpa-onnx: no function ") + name;
        return symbol;
    };
#define ZARN_SHERPA_ONNX_FIND(name) loaded.functions.name = reinterpret_cast<decltype(&::name)>(find(#name));
    ZARN_SHERPA_ONNX_FUNCTIONS(ZARN_SHERPA_ONNX_FIND)
#undef ZARN_SHERPA_ONNX_FIND
    return loaded;
}

Loaded const& loaded()
{
    static Loaded const once = load();
    return once;
}

}

std::expected<void, std::string> load_sherpa_onnx()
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
