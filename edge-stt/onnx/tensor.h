// A tensor in ONNX Runtime's memory: built from our data as a session input, or handed back
// by a session run as an output.
//
// Building a tensor copies the data, so the caller's buffer is free again as soon as `create`
// returns. Reading gives a view into the tensor's own memory, valid while the tensor lives.
//
// Ownership: move-only owner of the runtime's value; a moved-from tensor may only be destroyed
// or assigned to. Threads: reading from several threads is fine; nothing here changes a tensor
// after it was made.
#pragma once

#include "edge-stt/onnx/element_type.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct OrtValue;

namespace zarn::stt::onnx {

struct OrtValueDeleter {
    void operator()(OrtValue* value) const;
};

class Tensor {
public:
    // A tensor of `shape` holding a copy of `values`. A shape with no dimensions is a scalar
    // (one value). Fails when a dimension is negative, when the shape's element count differs
    // from the number of values, or when the runtime cannot allocate it.
    static std::expected<Tensor, std::string> create(std::span<const int64_t> shape, std::span<float const> values);
    static std::expected<Tensor, std::string> create(std::span<const int64_t> shape, std::span<const int64_t> values);

    Tensor(Tensor&&) noexcept = default;
    Tensor& operator=(Tensor&&) noexcept = default;
    Tensor(Tensor const&) = delete;
    Tensor& operator=(Tensor const&) = delete;

    // Undefined for a value that is not a tensor (a sequence or a map from a run).
    ElementType element_type() const { return element_type_; }
    std::vector<int64_t> const& shape() const { return shape_; }
    size_t element_count() const { return element_count_; }

    // The values, when the tensor holds that type; otherwise an error naming the type it has.
    std::expected<std::span<float const>, std::string> floats() const;
    std::expected<std::span<const int64_t>, std::string> int64s() const;

private:
    friend class Session;
    // Takes ownership of a value the runtime made; reads its type and shape.
    static std::expected<Tensor, std::string> adopt(OrtValue* value);
    // A new tensor of `shape` with `value_count` values of `value_size` bytes copied from `data`.
    static std::expected<Tensor, std::string> create_copy(
        std::span<const int64_t> shape, void const* data, size_t value_count, size_t value_size, ElementType type);
    Tensor(std::unique_ptr<OrtValue, OrtValueDeleter> value, ElementType element_type, std::vector<int64_t> shape,
        size_t element_count);

    OrtValue const* value() const { return value_.get(); }
    std::expected<void const*, std::string> data_of(ElementType wanted) const;

    std::unique_ptr<OrtValue, OrtValueDeleter> value_;
    ElementType element_type_ = ElementType::Undefined;
    std::vector<int64_t> shape_;
    size_t element_count_ = 0;
};

}
