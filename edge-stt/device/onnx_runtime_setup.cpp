#include "edge-stt/device/onnx_runtime_setup.h"

#include <utility>

namespace zarn::stt {

OnnxRuntimeSetup::OnnxRuntimeSetup(Factory create)
    : create_(std::move(create))
{
}

std::expected<onnx::Runtime, std::string> const& OnnxRuntimeSetup::runtime()
{
    std::call_once(once_, [this] { outcome_.emplace(create_()); });
    return *outcome_;
}

}
