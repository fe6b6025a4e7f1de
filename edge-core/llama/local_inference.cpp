/*
 * Guards the shared state of local inference: a mutex-held configuration handed out as copies, a
 * single-permit slot with a bounded queue, and a device probe run once.
 */
#include "edge-core/llama/local_inference.h"

#include "common/async/timeout.h"

namespace zarn::edge {

void EdgeInferenceConfigSlot::set(EdgeInferenceConfig config)
{
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
}

void EdgeInferenceConfigSlot::clear()
{
    std::lock_guard lock(mutex_);
    config_.reset();
}

std::optional<EdgeInferenceConfig> EdgeInferenceConfigSlot::copy() const
{
    std::lock_guard lock(mutex_);
    return config_;
}

boost::asio::awaitable<std::expected<common::async::Semaphore::Permit, std::string>> InferenceSlot::acquire()
{
    // fetch_add returns the count before this request: with a limit of 4 and four waiting it
    // returns 4, so this one is refused and its count undone. A request counts even when the
    // permit is free, so a limit of 0 would refuse everything.
    if (waiting_.fetch_add(1) >= limits_.max_waiting) {
        waiting_.fetch_sub(1);
        co_return std::unexpected(std::string(INFERENCE_QUEUE_FULL));
    }
    // Uncounted however the wait ends, a cancelled task included.
    struct Uncount {
        std::atomic<std::size_t>& waiting;
        ~Uncount() { waiting.fetch_sub(1); }
    } uncount { waiting_ };
    auto permit = co_await common::async::with_timeout(limits_.wait_limit, permits_.acquire());
    if (!permit)
        co_return std::unexpected(std::string(INFERENCE_WAIT_TIMED_OUT));
    co_return std::move(*permit);
}

std::optional<LlamaDeviceInfo> const& LocalInferenceServices::device_info()
{
    // A failed locate is remembered too: later calls return none without trying again.
    std::call_once(device_once_, [this] {
        auto const executable = launch.locate ? launch.locate() : locate_llama_server();
        if (executable)
            device_ = probe_llama_devices(*executable, device_probe);
    });
    return device_;
}

LlamaLaunchSettings default_llama_launch_settings(std::shared_ptr<common::http::HttpClient const> http_client)
{
    return LlamaLaunchSettings {
        .http_client = std::move(http_client),
        .timings = {},
        .locate = [] { return locate_llama_server(); },
    };
}

}
