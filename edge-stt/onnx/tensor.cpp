/*
 * Keeps values in ONNX Runtime's memory and reads them back with a checked element type. Both
 * `create` overloads go through `create_copy`, which checks the shape, lets the runtime allocate
 * and copies the data in. It ends in `adopt`, which takes over a value the runtime made and stores
 * its type, shape and count, so that later reads ask the runtime only for the data pointer. A raw
 * value goes into an owning pointer before the next call that can fail.
 */
#include "edge-stt/onnx/tensor.h"

#include "common/try.h"
#include "edge-stt/onnx/ort_api.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>
#include <limits>

namespace zarn::stt::onnx {

namespace {

// Element count of `shape`, refusing negative dimensions and counts that overflow.
std::expected<size_t, std::string> element_count_of(std::span<const int64_t> shape)
{
    // Starting at 1 gives a shape with no dimensions one element, the scalar; [2, 3, 4] gives 24.
    size_t count = 1;
    for (int64_t dimension : shape) {
        if (dimension < 0)
            return std::unexpected(fmt::format("tensor shape [{}] has a negative dimension", fmt::join(shape, ", ")));
        auto const size = static_cast<uint64_t>(dimension);
        // Dividing the limit tests the product before it is formed, and the zero test keeps the
        // division defined. A zero dimension passes and makes the count 0.
        if (size != 0 && count > std::numeric_limits<size_t>::max() / size)
            return std::unexpected(fmt::format("tensor shape [{}] is too large", fmt::join(shape, ", ")));
        count *= size;
    }
    return count;
}

}

void OrtValueDeleter::operator()(OrtValue* value) const
{
    // A value exists only if the table was found, so this lookup cannot fail here.
    if (auto api = detail::ort_api())
        (*api)->ReleaseValue(value);
}

std::expected<Tensor, std::string> Tensor::create(std::span<const int64_t> shape, std::span<float const> values)
{
    return create_copy(shape, values.data(), values.size(), sizeof(float), ElementType::Float);
}

std::expected<Tensor, std::string> Tensor::create(std::span<const int64_t> shape, std::span<const int64_t> values)
{
    return create_copy(shape, values.data(), values.size(), sizeof(int64_t), ElementType::Int64);
}

std::expected<Tensor, std::string> Tensor::create_copy(
    std::span<const int64_t> shape, void const* data, size_t value_count, size_t value_size, ElementType type)
{
    const size_t count = TRY(element_count_of(shape));
    if (count != value_count)
        return std::unexpected(
            fmt::format("tensor shape [{}] needs {} values, got {}", fmt::join(shape, ", "), count, value_count));
    OrtApi const& api = *TRY(detail::ort_api());
    OrtAllocator* allocator = TRY(detail::default_allocator(api));

    OrtValue* raw = nullptr;
    // The cast passes the number through unchanged, so `ElementType` must keep the runtime's
    // numbering; `adopt` relies on the same when it casts back.
    TRY(detail::check(api,
        api.CreateTensorAsOrtValue(
            allocator, shape.data(), shape.size(), static_cast<ONNXTensorElementDataType>(type), &raw),
        "create tensor"));
    std::unique_ptr<OrtValue, OrtValueDeleter> value(raw);
    // An empty tensor skips the copy: `data` may be null for an empty span, and memcpy asks for
    // valid pointers even for zero bytes.
    if (count > 0) {
        void* destination = nullptr;
        TRY(detail::check(api, api.GetTensorMutableData(value.get(), &destination), "create tensor"));
        std::memcpy(destination, data, count * value_size);
    }
    // Ownership passes straight on, since `adopt` releases the value itself if it fails.
    return adopt(value.release());
}

std::expected<Tensor, std::string> Tensor::adopt(OrtValue* raw)
{
    std::unique_ptr<OrtValue, OrtValueDeleter> value(raw);
    OrtApi const& api = *TRY(detail::ort_api());

    ONNXType kind = ONNX_TYPE_UNKNOWN;
    TRY(detail::check(api, api.GetValueType(value.get(), &kind), "read value type"));
    // A sequence or map has no tensor shape to ask for, so it is kept as an owned value of type
    // Undefined with count 0; `floats` and `int64s` then refuse it.
    if (kind != ONNX_TYPE_TENSOR)
        return Tensor(std::move(value), ElementType::Undefined, {}, 0);

    OrtTensorTypeAndShapeInfo* raw_info = nullptr;
    TRY(detail::check(api, api.GetTensorTypeAndShape(value.get(), &raw_info), "read tensor shape"));
    std::unique_ptr<OrtTensorTypeAndShapeInfo, decltype(api.ReleaseTensorTypeAndShapeInfo)> info(
        raw_info, api.ReleaseTensorTypeAndShapeInfo);

    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    TRY(detail::check(api, api.GetTensorElementType(info.get(), &type), "read tensor type"));
    size_t rank = 0;
    TRY(detail::check(api, api.GetDimensionsCount(info.get(), &rank), "read tensor shape"));
    // The rank is read first because `GetDimensions` fills a buffer the caller has sized.
    std::vector<int64_t> shape(rank);
    TRY(detail::check(api, api.GetDimensions(info.get(), shape.data(), rank), "read tensor shape"));
    size_t count = 0;
    TRY(detail::check(api, api.GetTensorShapeElementCount(info.get(), &count), "read tensor shape"));

    return Tensor(std::move(value), static_cast<ElementType>(type), std::move(shape), count);
}

Tensor::Tensor(std::unique_ptr<OrtValue, OrtValueDeleter> value, ElementType element_type, std::vector<int64_t> shape,
    size_t element_count)
    : value_(std::move(value))
    , element_type_(element_type)
    , shape_(std::move(shape))
    , element_count_(element_count)
{
}

std::expected<void const*, std::string> Tensor::data_of(ElementType wanted) const
{
    if (element_type_ != wanted)
        return std::unexpected(
            fmt::format("tensor holds {} values, not {}", element_type_name(element_type_), element_type_name(wanted)));
    // Null with a count of 0 still makes a valid empty span in the callers. The type check comes
    // first, so even an empty tensor refuses the wrong type.
    if (element_count_ == 0)
        return nullptr;
    OrtApi const& api = *TRY(detail::ort_api());
    void* data = nullptr;
    // The runtime's getter takes a non-const value but does not change it.
    TRY(detail::check(api, api.GetTensorMutableData(const_cast<OrtValue*>(value_.get()), &data), "read tensor data"));
    return data;
}

std::expected<std::span<float const>, std::string> Tensor::floats() const
{
    void const* data = TRY(data_of(ElementType::Float));
    return std::span<float const>(static_cast<float const*>(data), element_count_);
}

std::expected<std::span<const int64_t>, std::string> Tensor::int64s() const
{
    void const* data = TRY(data_of(ElementType::Int64));
    return std::span<const int64_t>(static_cast<int64_t const*>(data), element_count_);
}

}
