#include "edge-stt/sherpa/sherpa_onnx_library.h"

#include "common/process/shared_library.h"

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
    common::process::SharedLibraryLoad library("load sherpa-onnx");
    library.open(sherpa_onnx_library_name);
#define ZARN_SHERPA_ONNX_FIND(name) loaded.functions.name = reinterpret_cast<decltype(&::name)>(library.find(#name));
    ZARN_SHERPA_ONNX_FUNCTIONS(ZARN_SHERPA_ONNX_FIND)
#undef ZARN_SHERPA_ONNX_FIND
    loaded.error = library.error();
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
