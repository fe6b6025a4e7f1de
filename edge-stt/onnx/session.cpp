/*
 * Wraps a session of ONNX Runtime: describes the model's inputs and outputs at load time, reads
 * its metadata on request and runs it. Runtime creates the raw session and passes it to adopt,
 * which takes ownership and stores the descriptions that the accessors later return. Metadata and
 * runs fetch the process-wide API table again instead of keeping a pointer to it. Strings, type
 * information and output values received from the runtime are each given an owner or copied and
 * freed, so that an early error return does not leak them.
 */
#include "edge-stt/onnx/session.h"

#include "common/try.h"
#include "edge-stt/onnx/ort_api.h"

#include <fmt/format.h>

namespace zarn::stt::onnx {

namespace {

// Picks the input or the output getter of the API, so that one reading routine serves both.
enum class Side { Input, Output };

// Reads one input or output in two stages, first its name and then its type. The index must be
// below the count that the runtime reports for the same side.
std::expected<TensorInfo, std::string> read_tensor_info(OrtApi const& api, OrtSession* session, Side side, size_t index)
{
    OrtAllocator* allocator = TRY(detail::default_allocator(api));
    const std::string_view what = side == Side::Input ? "read model input" : "read model output";

    char* raw_name = nullptr;
    TRY(detail::check(api,
        side == Side::Input ? api.SessionGetInputName(session, index, allocator, &raw_name)
                            : api.SessionGetOutputName(session, index, allocator, &raw_name),
        what));
    // The name is taken first so that later errors can include it, as in "read model input
    // 'audio'".
    TensorInfo info { .name = detail::take_allocated_string(api, allocator, raw_name),
        .element_type = ElementType::Undefined,
        .shape = {} };
    const std::string step = fmt::format("{} '{}'", what, info.name);

    OrtTypeInfo* raw_type = nullptr;
    TRY(detail::check(api,
        side == Side::Input ? api.SessionGetInputTypeInfo(session, index, &raw_type)
                            : api.SessionGetOutputTypeInfo(session, index, &raw_type),
        step));
    // The tensor information read below is a view into this object, so the owner has to live until
    // the last getter has run.
    std::unique_ptr<OrtTypeInfo, decltype(api.ReleaseTypeInfo)> type(raw_type, api.ReleaseTypeInfo);

    ONNXType kind = ONNX_TYPE_UNKNOWN;
    TRY(detail::check(api, api.GetOnnxTypeFromTypeInfo(type.get(), &kind), step));
    // A sequence or map has no tensor information to cast to, so reading stops here with the name
    // alone; this is not an error.
    if (kind != ONNX_TYPE_TENSOR)
        return info;

    // Owned by the type info, not released separately.
    OrtTensorTypeAndShapeInfo const* tensor = nullptr;
    TRY(detail::check(api, api.CastTypeInfoToTensorInfo(type.get(), &tensor), step));
    ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    TRY(detail::check(api, api.GetTensorElementType(tensor, &element), step));
    size_t rank = 0;
    TRY(detail::check(api, api.GetDimensionsCount(tensor, &rank), step));
    // GetDimensions writes into memory the caller provides, so the vector must have its full size
    // first: rank 3 gives three slots. A scalar has rank 0 and keeps an empty shape, but unlike a
    // non-tensor it still gets its element type.
    info.shape.resize(rank);
    TRY(detail::check(api, api.GetDimensions(tensor, info.shape.data(), rank), step));
    // A plain cast is enough because element_type.cpp checks that both enums use the same numbers.
    // A number missing from our list is kept as it is and named "unknown".
    info.element_type = static_cast<ElementType>(element);
    return info;
}

// Keeps the model's own order, so position i in the result is the runtime's index i. One
// unreadable entry fails the whole list rather than leaving a gap.
std::expected<std::vector<TensorInfo>, std::string> read_tensor_infos(OrtApi const& api, OrtSession* session, Side side)
{
    size_t count = 0;
    TRY(detail::check(api,
        side == Side::Input ? api.SessionGetInputCount(session, &count) : api.SessionGetOutputCount(session, &count),
        side == Side::Input ? "count model inputs" : "count model outputs"));
    std::vector<TensorInfo> infos;
    infos.reserve(count);
    for (size_t i = 0; i < count; ++i)
        infos.push_back(TRY(read_tensor_info(api, session, side, i)));
    return infos;
}

}

void OrtSessionDeleter::operator()(OrtSession* session) const
{
    // A session exists only if the table was found, so this lookup cannot fail here.
    if (auto api = detail::ort_api())
        (*api)->ReleaseSession(session);
}

std::expected<Session, std::string> Session::adopt(std::shared_ptr<const detail::Environment> env, OrtSession* raw)
{
    // Ownership is taken before the first step that can fail, so an error below releases the raw
    // session, and after it this share of the environment.
    Session session(std::move(env), std::unique_ptr<OrtSession, OrtSessionDeleter>(raw));
    OrtApi const& api = *TRY(detail::ort_api());
    session.inputs_ = TRY(read_tensor_infos(api, raw, Side::Input));
    session.outputs_ = TRY(read_tensor_infos(api, raw, Side::Output));
    return session;
}

Session::Session(std::shared_ptr<const detail::Environment> env, std::unique_ptr<OrtSession, OrtSessionDeleter> session)
    : env_(std::move(env))
    , session_(std::move(session))
{
}

// Reads from the runtime on each call and caches nothing. The first failing getter ends the call,
// so a caller never sees partly filled metadata.
std::expected<ModelMetadata, std::string> Session::metadata() const
{
    OrtApi const& api = *TRY(detail::ort_api());
    OrtAllocator* allocator = TRY(detail::default_allocator(api));
    constexpr std::string_view step = "read model metadata";

    OrtModelMetadata* raw = nullptr;
    TRY(detail::check(api, api.SessionGetModelMetadata(session_.get(), &raw), step));
    std::unique_ptr<OrtModelMetadata, decltype(api.ReleaseModelMetadata)> metadata(raw, api.ReleaseModelMetadata);

    // Each getter hands over a string from `allocator`, which `take` copies and frees.
    auto take = [&](auto getter) -> std::expected<std::string, std::string> {
        // Stays null if the getter has no text to give, which then becomes an empty string. The
        // getter is passed as a pointer to a member of the API table, so the four text fields
        // below share this code.
        char* text = nullptr;
        TRY(detail::check(api, (api.*getter)(metadata.get(), allocator, &text), step));
        return detail::take_allocated_string(api, allocator, text);
    };

    ModelMetadata result;
    result.producer_name = TRY(take(&OrtApi::ModelMetadataGetProducerName));
    result.graph_name = TRY(take(&OrtApi::ModelMetadataGetGraphName));
    result.domain = TRY(take(&OrtApi::ModelMetadataGetDomain));
    result.description = TRY(take(&OrtApi::ModelMetadataGetDescription));
    TRY(detail::check(api, api.ModelMetadataGetVersion(metadata.get(), &result.version), step));

    char** keys = nullptr;
    int64_t key_count = 0;
    TRY(detail::check(
        api, api.ModelMetadataGetCustomMetadataMapKeys(metadata.get(), allocator, &keys, &key_count), step));
    // Every key, and the array itself, belong to us now; take them all before any early return.
    std::vector<std::string> key_texts;
    // Frees each key as it is copied, which must happen before the array that holds the pointers
    // is freed.
    for (int64_t i = 0; i < key_count; ++i)
        key_texts.push_back(detail::take_allocated_string(api, allocator, keys[i]));
    if (keys != nullptr) {
        if (OrtStatus* status = api.AllocatorFree(allocator, keys))
            api.ReleaseStatus(status);
    }

    // Works on the copied keys, since the runtime's strings are gone by now. A null value is
    // stored as an empty string, and if a key came twice, emplace would keep the first entry.
    for (std::string const& key : key_texts) {
        char* value = nullptr;
        TRY(detail::check(
            api, api.ModelMetadataLookupCustomMetadataMap(metadata.get(), allocator, key.c_str(), &value), step));
        result.custom.emplace(key, detail::take_allocated_string(api, allocator, value));
    }
    return result;
}

// Prepares parallel arrays of names and values, runs the model, then takes ownership of the
// results before looking at the errors. The result has one tensor per requested name, at the same
// position, or the call fails as a whole.
std::expected<std::vector<Tensor>, std::string> Session::run(
    std::span<const SessionInput> inputs, std::span<const std::string_view> output_names) const
{
    OrtApi const& api = *TRY(detail::ort_api());

    // The runtime takes NUL-terminated names; keep owned copies for the call.
    auto to_c_names = [](auto names_of, size_t count,
                          std::string_view what) -> std::expected<std::vector<std::string>, std::string> {
        std::vector<std::string> names;
        names.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            std::string_view name = names_of(i);
            // A string_view may hold a NUL, but the runtime would stop reading there: "a\0b" would
            // be looked up as "a" and could match a different input or output.
            if (name.find('\0') != std::string_view::npos)
                return std::unexpected(fmt::format("{} name holds a NUL character", what));
            names.emplace_back(name);
        }
        return names;
    };
    const std::vector<std::string> input_names
        = TRY(to_c_names([&](size_t i) { return inputs[i].name; }, inputs.size(), "input"));
    const std::vector<std::string> wanted_names
        = TRY(to_c_names([&](size_t i) { return output_names[i]; }, output_names.size(), "output"));

    // These pointers refer to characters inside input_names. That vector is complete and const by
    // now, which matters because growing it could move short strings and leave the pointers
    // dangling.
    std::vector<char const*> input_name_pointers;
    std::vector<OrtValue const*> input_values;
    for (size_t i = 0; i < inputs.size(); ++i) {
        input_name_pointers.push_back(input_names[i].c_str());
        input_values.push_back(inputs[i].tensor.value());
    }
    std::vector<char const*> output_name_pointers;
    for (std::string const& name : wanted_names)
        output_name_pointers.push_back(name.c_str());

    // A null slot asks the runtime to allocate that output itself. It also marks, after the run,
    // which outputs were never produced.
    std::vector<OrtValue*> raw_outputs(wanted_names.size(), nullptr);
    // The status is kept rather than returned at once, because the output slots have to be
    // collected first. The null second argument means default run options.
    auto status = detail::check(api,
        api.Run(session_.get(), nullptr, input_name_pointers.data(), input_values.data(), input_values.size(),
            output_name_pointers.data(), output_name_pointers.size(), raw_outputs.data()));

    // Adopt every output the run produced, even after a failure, so that none leaks.
    std::vector<Tensor> outputs;
    // Holds the first adoption error; the loop goes on after it so that the remaining raw values
    // still get an owner.
    std::string adopt_error;
    for (OrtValue* raw : raw_outputs) {
        if (raw == nullptr)
            continue;
        auto tensor = Tensor::adopt(raw);
        if (tensor)
            outputs.push_back(std::move(*tensor));
        else if (adopt_error.empty())
            adopt_error = fmt::format("read run output: {}", tensor.error());
    }
    // The run's own error comes first, since missing or unreadable outputs may just follow from
    // it. Outputs adopted so far are released when the function returns.
    if (!status)
        return std::unexpected(std::move(status).error());
    if (!adopt_error.empty())
        return std::unexpected(std::move(adopt_error));
    // Null slots were skipped above, so a gap would shift the later results: with a, b and c
    // requested and b missing, c would sit at index 1. Comparing the counts turns that into an
    // error.
    if (outputs.size() != wanted_names.size())
        return std::unexpected(std::string("run: the runtime returned fewer outputs than asked"));
    return outputs;
}

}
