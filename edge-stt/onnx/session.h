// An ONNX model loaded into ONNX Runtime: its inputs and outputs, its metadata, and runs.
//
// Ownership: move-only owner of the runtime's session. A session keeps the runtime's
// environment alive, so it may outlive the `Runtime` that loaded it. A moved-from session may
// only be destroyed or assigned to.
//
// Threads: `run` may be called from several threads at once (ONNX Runtime allows concurrent
// runs of one session); everything else only reads what was fixed at load time.
#pragma once

#include "edge-stt/onnx/element_type.h"
#include "edge-stt/onnx/tensor.h"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct OrtSession;

namespace zarn::stt::onnx {

namespace detail {
struct Environment;
}

// Name, element type and shape of one model input or output, as the model declares them.
// A dimension the model leaves open (symbolic or unknown) is -1. For an input or output that
// is not a tensor, the element type is Undefined and the shape empty.
struct TensorInfo {
    std::string name;
    ElementType element_type = ElementType::Undefined;
    std::vector<int64_t> shape;
};

struct ModelMetadata {
    std::string producer_name;
    std::string graph_name;
    std::string domain;
    std::string description;
    int64_t version = 0;
    std::map<std::string, std::string> custom; // the model's own key/value pairs
};

// One named input of a run; the tensor must outlive the `run` call.
struct SessionInput {
    std::string_view name;
    Tensor const& tensor;
};

struct OrtSessionDeleter {
    void operator()(OrtSession* session) const;
};

class Session {
public:
    Session(Session&&) noexcept = default;
    Session& operator=(Session&&) noexcept = default;
    Session(Session const&) = delete;
    Session& operator=(Session const&) = delete;

    std::vector<TensorInfo> const& inputs() const { return inputs_; }
    std::vector<TensorInfo> const& outputs() const { return outputs_; }

    std::expected<ModelMetadata, std::string> metadata() const;

    // Runs the model on `inputs` and returns the outputs named in `output_names`, in that
    // order. Blocking. A failure of the run itself gives the runtime's own message (unknown
    // name, wrong shape or type, …).
    std::expected<std::vector<Tensor>, std::string> run(
        std::span<const SessionInput> inputs, std::span<const std::string_view> output_names) const;

private:
    friend class Runtime;
    // Takes ownership of a session the runtime made; reads its inputs and outputs.
    static std::expected<Session, std::string> adopt(
        std::shared_ptr<const detail::Environment> env, OrtSession* session);
    Session(std::shared_ptr<const detail::Environment> env, std::unique_ptr<OrtSession, OrtSessionDeleter> session);

    // Declared first so that the environment is released after the session.
    std::shared_ptr<const detail::Environment> env_;
    std::unique_ptr<OrtSession, OrtSessionDeleter> session_;
    std::vector<TensorInfo> inputs_;
    std::vector<TensorInfo> outputs_;
};

}
