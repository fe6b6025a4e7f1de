#include "edge-stt/device/onnx_runtime_setup.h"

#include <utility>

#include "common/logging/logger.h"
#include "common/logging/logging.h"
#include "edge-stt/onnx/runtime.h"
#include "edge-stt/sherpa/library_versions.h"

namespace zarn::stt {

namespace {

// Written once per process, when the speech libraries are first put to work, so that a log shows
// which builds of them the process really ran.
void log_library_versions()
{
    auto versions = sherpa::sherpa_onnx_versions();
    auto& log = common::logging::logger("zarn_edge_stt::runtime");
    ZARN_LOG_INFO(log, "speech libraries: sherpa-onnx {} ({}, {}), built for ONNX Runtime {}; ONNX Runtime {} loaded",
        versions.sherpa_onnx, versions.git_sha1, versions.git_date, versions.onnxruntime, onnx::onnx_runtime_version());
}

}

OnnxRuntimeSetup::OnnxRuntimeSetup(Factory create)
    : create_(std::move(create))
{
}

std::expected<onnx::Runtime, std::string> const& OnnxRuntimeSetup::runtime()
{
    std::call_once(once_, [this] {
        log_library_versions();
        outcome_.emplace(create_());
    });
    return *outcome_;
}

}
