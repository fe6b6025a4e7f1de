/*
 * Creates the ONNX Runtime environment and loads models into sessions from a file or from memory.
 * Both ways of loading build session options from the settings, let the runtime create the session
 * and hand it to Session::adopt together with a share of the environment. That shared ownership
 * decides when the environment is released, whichever of Runtime and its sessions goes last.
 * Failures travel back as text.
 */
#include "edge-stt/onnx/runtime.h"

#include "common/try.h"
#include "edge-stt/onnx/ort_api.h"

#include <fmt/format.h>

#include <limits>

namespace zarn::stt::onnx::detail {

// The runtime's environment; released when the Runtime and every session are gone.
struct Environment {
    // Kept beside the environment so that the destructor can release it without looking the table
    // up again.
    OrtApi const* api = nullptr;
    OrtEnv* env = nullptr;

    Environment(OrtApi const* api_table, OrtEnv* environment)
        : api(api_table)
        , env(environment)
    {
    }
    // A copy would release the same OrtEnv twice; sharing goes through the shared_ptr instead.
    Environment(Environment const&) = delete;
    Environment& operator=(Environment const&) = delete;
    ~Environment() { api->ReleaseEnv(env); }
};

}

namespace zarn::stt::onnx {

namespace {

using SessionOptionsOwner = std::unique_ptr<OrtSessionOptions, decltype(std::declval<OrtApi>().ReleaseSessionOptions)>;

// Builds the options in order, and the first step that fails ends the call with its name in front
// of the runtime's message. The caller keeps the returned owner until the session has been
// created.
std::expected<SessionOptionsOwner, std::string> make_session_options(OrtApi const& api, SessionSettings const& settings)
{
    OrtSessionOptions* raw = nullptr;
    TRY(detail::check(api, api.CreateSessionOptions(&raw), "session options"));
    // Owned straight after creation, so that an early return from a later step still releases the
    // options.
    SessionOptionsOwner options(raw, api.ReleaseSessionOptions);

    if (settings.intra_op_threads != 0)
        TRY(detail::check(api, api.SetIntraOpNumThreads(options.get(), settings.intra_op_threads), "intra-op threads"));

    if (settings.cuda_device_id) {
        constexpr std::string_view step = "CUDA execution provider";
        OrtCUDAProviderOptionsV2* raw_cuda = nullptr;
        TRY(detail::check(api, api.CreateCUDAProviderOptions(&raw_cuda), step));
        std::unique_ptr<OrtCUDAProviderOptionsV2, decltype(api.ReleaseCUDAProviderOptions)> cuda(
            raw_cuda, api.ReleaseCUDAProviderOptions);
        // Provider options are passed as text, so device 1 becomes "1". The string is a named
        // variable because values holds a pointer into it that must last through the update call.
        const std::string device = std::to_string(*settings.cuda_device_id);
        char const* keys[] = { "device_id" };
        char const* values[] = { device.c_str() };
        TRY(detail::check(api, api.UpdateCUDAProviderOptions(cuda.get(), keys, values, 1), step));
        // Registers the provider on the session options; the provider's own options are released
        // when this block ends, also if this step fails.
        TRY(detail::check(api, api.SessionOptionsAppendExecutionProvider_CUDA_V2(options.get(), cuda.get()), step));
    }
    return options;
}

}

std::string onnx_runtime_version()
{
    auto base = detail::ort_api_base();
    if (!base)
        return {};
    // The returned text belongs to the library, so the caller gets a copy.
    char const* version = (*base)->GetVersionString();
    return version == nullptr ? std::string() : std::string(version);
}

std::expected<Runtime, std::string> Runtime::create()
{
    OrtApi const* api = TRY(detail::ort_api());
    OrtEnv* env = nullptr;
    TRY(detail::check(
        *api, api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "zarn-edge", &env), "create ONNX Runtime environment"));
    return Runtime(std::make_shared<const detail::Environment>(api, env));
}

Runtime::Runtime(std::shared_ptr<const detail::Environment> env)
    : env_(std::move(env))
{
}

std::expected<Session, std::string> Runtime::load_session(
    std::filesystem::path const& model_path, SessionSettings const& settings) const
{
    // A moved-from Runtime has a null env_, so it must not be used to load a session.
    OrtApi const& api = *env_->api;
    // The runtime takes a NUL-terminated path; an embedded NUL would load another file.
    if (model_path.native().find('\0') != std::string::npos)
        return std::unexpected(std::string("model path holds a NUL character"));
    SessionOptionsOwner options = TRY(make_session_options(api, settings));
    OrtSession* session = nullptr;
    TRY(detail::check(api, api.CreateSession(env_->env, model_path.c_str(), options.get(), &session)));
    // Passes a copy of the shared_ptr, which is how the session keeps the environment alive.
    // Adopting also reads the model's inputs and outputs, so loading can still fail here.
    return Session::adopt(env_, session);
}

std::expected<Session, std::string> Runtime::load_session(
    std::span<const std::byte> model_bytes, SessionSettings const& settings) const
{
    OrtApi const& api = *env_->api;
    SessionOptionsOwner options = TRY(make_session_options(api, settings));
    OrtSession* session = nullptr;
    // The size goes along with the pointer, so the model bytes may hold zeros and need no
    // terminator or NUL check, unlike the path above.
    TRY(detail::check(
        api, api.CreateSessionFromArray(env_->env, model_bytes.data(), model_bytes.size(), options.get(), &session)));
    return Session::adopt(env_, session);
}

}
