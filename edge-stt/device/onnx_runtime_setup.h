// The process's ONNX Runtime set-up, made once on first use and remembered, success or failure:
// the streaming diarizer's sessions and the CUDA probe both go through it, and a set-up that
// failed is not tried again.
//
// Ownership: start-up creates one and passes it down to the model loading; tests create their own.
// Threads: `runtime` may be called from several threads at once; the set-up runs exactly once.
#pragma once

#include "edge-stt/onnx/runtime.h"

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace zarn::stt {

class OnnxRuntimeSetup {
public:
    using Factory = std::function<std::expected<onnx::Runtime, std::string>()>;

    // `create` makes the runtime; the default is ONNX Runtime itself.
    explicit OnnxRuntimeSetup(Factory create = &onnx::Runtime::create);

    OnnxRuntimeSetup(OnnxRuntimeSetup const&) = delete;
    OnnxRuntimeSetup& operator=(OnnxRuntimeSetup const&) = delete;

    // The runtime, or the set-up's error text; the same outcome on every call.
    std::expected<onnx::Runtime, std::string> const& runtime();

private:
    Factory create_;
    std::once_flag once_;
    std::optional<std::expected<onnx::Runtime, std::string>> outcome_; // written once, under once_
};

}
