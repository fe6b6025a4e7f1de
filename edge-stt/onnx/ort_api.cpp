/*
 * Finds ONNX Runtime's C API table inside the library that sherpa-onnx loaded and turns the
 * runtime's status objects into std::expected errors. The steps build on each other: load
 * sherpa-onnx, look up the API base, then ask the base for the table of the requested version.
 * Both lookups are cached for the process, and the other helpers take the table as an argument
 * instead of fetching it.
 */
#include "edge-stt/onnx/ort_api.h"

#include "common/try.h"
#include "edge-stt/sherpa/sherpa_onnx_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

namespace zarn::stt::onnx::detail {

namespace {

std::expected<OrtApiBase const*, std::string> find_ort_api_base()
{
    TRY(sherpa::load_sherpa_onnx());
    // RTLD_NOLOAD: only the runtime sherpa-onnx already brought in will do. Opening the name
    // afresh could map a second ONNX Runtime from another folder, with its own environment
    // and allocators, beside the one sherpa-onnx uses. The handle is kept for the process.
    void* const handle = ::dlopen(onnx_runtime_library_name, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (handle == nullptr) {
        // dlerror clears its message when read, so it is called once and the pointer kept; it may
        // be null, and then the separator is left out too.
        char const* why = ::dlerror();
        return std::unexpected(fmt::format("load ONNX Runtime: {} is not loaded with sherpa-onnx{}{}",
            onnx_runtime_library_name, why != nullptr ? ": " : "", why != nullptr ? why : ""));
    }
    // A missing symbol and a base function that returns null both end in the same "has no API
    // base" error.
    auto* const get_api_base = reinterpret_cast<decltype(&::OrtGetApiBase)>(::dlsym(handle, "OrtGetApiBase"));
    OrtApiBase const* const base = get_api_base != nullptr ? get_api_base() : nullptr;
    if (base == nullptr)
        return std::unexpected(fmt::format("load ONNX Runtime: {} has no API base", onnx_runtime_library_name));
    return base;
}

std::expected<OrtApi const*, std::string> find_ort_api()
{
    // GetApi answers null for a version the library does not offer, while the base still works, so
    // the error can name the loaded version beside the requested one.
    OrtApiBase const* base = TRY(ort_api_base());
    if (OrtApi const* api = base->GetApi(requested_api_version))
        return api;
    return std::unexpected(fmt::format(
        "ONNX Runtime {} does not offer C API version {}", base->GetVersionString(), requested_api_version));
}

}

std::expected<OrtApiBase const*, std::string> ort_api_base()
{
    // A local static is initialised once even when several threads arrive together. A failure is
    // cached like a success, so later calls return the same error and do not try to load again.
    static std::expected<OrtApiBase const*, std::string> const base = find_ort_api_base();
    return base;
}

std::expected<OrtApi const*, std::string> ort_api()
{
    static std::expected<OrtApi const*, std::string> const api = find_ort_api();
    return api;
}

std::expected<void, std::string> check(OrtApi const& api, OrtStatus* status)
{
    if (status == nullptr)
        return {};
    // The message belongs to the status, so it is copied before the release frees it.
    std::string message = api.GetErrorMessage(status);
    api.ReleaseStatus(status);
    return std::unexpected(std::move(message));
}

std::expected<void, std::string> check(OrtApi const& api, OrtStatus* status, std::string_view step)
{
    auto result = check(api, status);
    if (!result)
        return std::unexpected(fmt::format("{}: {}", step, result.error()));
    return {};
}

std::expected<OrtAllocator*, std::string> default_allocator(OrtApi const& api)
{
    OrtAllocator* allocator = nullptr;
    auto status = check(api, api.GetAllocatorWithDefaultOptions(&allocator), "default allocator");
    if (!status)
        return std::unexpected(std::move(status).error());
    return allocator;
}

std::string take_allocated_string(OrtApi const& api, OrtAllocator* allocator, char* text)
{
    if (text == nullptr)
        return {};
    // The copy must come before the free, because text is the allocator's own memory. A null text
    // has already returned as an empty string.
    std::string copy(text);
    // Freeing returns a status only for a broken allocator; the copy is what matters here.
    if (OrtStatus* status = api.AllocatorFree(allocator, text))
        api.ReleaseStatus(status);
    return copy;
}

}
