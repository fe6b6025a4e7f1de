#include "edge-stt/onnx/ort_api.h"

#include <fmt/format.h>

namespace zarn::stt::onnx::detail {

std::expected<OrtApi const*, std::string> ort_api()
{
    static OrtApi const* const api = OrtGetApiBase()->GetApi(requested_api_version);
    if (api == nullptr)
        return std::unexpected(fmt::format("ONNX Runtime {} does not offer C API version {}",
            OrtGetApiBase()->GetVersionString(), requested_api_version));
    return api;
}

std::expected<void, std::string> check(OrtApi const& api, OrtStatus* status)
{
    if (status == nullptr)
        return {};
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
    std::string copy(text);
    // Freeing returns a status only for a broken allocator; the copy is what matters here.
    if (OrtStatus* status = api.AllocatorFree(allocator, text))
        api.ReleaseStatus(status);
    return copy;
}

}
