// ONNX Runtime, for the models the speech code runs directly (the streaming diarizer and the
// CUDA probe), through the runtime's official C API.
//
// The shipped library is ONNX Runtime 1.28 (the copy beside libsherpa-onnx-c-api.so, so
// sherpa-onnx and this code share one runtime). Its C API is requested as version 28; a
// library that does not offer it is reported as an error by `Runtime::create`, never a crash.
//
// Nothing links the runtime: the first `create` (or `onnx_runtime_version`) loads sherpa-onnx,
// which brings ONNX Runtime with it, and a failed load is `create`'s error value
// ("load sherpa-onnx: …").
//
// Ownership: `Runtime` owns the process's ONNX Runtime environment. It is move-only; sessions
// keep the environment alive, so they may outlive it. Create one on first use (creating it
// loads the libraries) and pass it down.
//
// Threads: `load_session` may be called from several threads at once.
#pragma once

#include "edge-stt/onnx/session.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace zarn::stt::onnx {

// The version text of the loaded library (e.g. "1.28.2"); needs no environment. The first
// call loads the libraries; when they cannot be loaded the text is empty (`Runtime::create`
// says why).
std::string onnx_runtime_version();

struct SessionSettings {
    // Threads for the work inside one operator; 0 leaves the runtime's default.
    int32_t intra_op_threads = 0;
    // Run on this CUDA device. Failing to register the CUDA provider is an error, never a
    // silent fall-back to the CPU.
    std::optional<int32_t> cuda_device_id = std::nullopt;
};

class Runtime {
public:
    static std::expected<Runtime, std::string> create();

    Runtime(Runtime&&) noexcept = default;
    Runtime& operator=(Runtime&&) noexcept = default;
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    // Loads a model file, or a model held in memory (the bytes are only read during the
    // call). A failure of the model load itself gives the runtime's own message; a failure
    // while preparing the options names the step ("intra-op threads: …",
    // "CUDA execution provider: …").
    std::expected<Session, std::string> load_session(
        std::filesystem::path const& model_path, SessionSettings const& settings) const;
    std::expected<Session, std::string> load_session(
        std::span<const std::byte> model_bytes, SessionSettings const& settings) const;

private:
    explicit Runtime(std::shared_ptr<const detail::Environment> env);

    std::shared_ptr<const detail::Environment> env_;
};

}
