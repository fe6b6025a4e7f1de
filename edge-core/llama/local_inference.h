// The process-wide state of local inference, made once at start-up and handed to the desktop
// commands, the cloud's inference handler, the setup step and the exit hook:
//
// - `server_slot`: the one shared llama server (llama_runtime.h);
// - `config`: EdgeInferenceConfig, the model and options the cloud's requests use, set by
//   edge_inference_set_config and cleared by inference_unload;
// - `inference_slot`: admission of the cloud's requests, 1 running and at most 4 waiting, each for
//   at most 120 s;
// - the device probe's result, learned once.
//
// Threads: every member may be used from any thread; the config and the device record lock for a
// copy only; the inference slot is awaited by tasks (common/async/semaphore.h).
#pragma once

#include "common/async/semaphore.h"
#include "edge-core/llama/llama_discovery.h"
#include "edge-core/llama/llama_runtime.h"
#include "edge-core/llama/llm_catalog.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

namespace zarn::edge {

struct EdgeInferenceConfig {
    std::string model;
    ServerOpts opts;
};

class EdgeInferenceConfigSlot {
public:
    void set(EdgeInferenceConfig config);
    void clear();
    std::optional<EdgeInferenceConfig> copy() const;

private:
    // Guards config_, only for one replacement, clearing or copy.
    mutable std::mutex mutex_;
    std::optional<EdgeInferenceConfig> config_;
};

struct InferenceSlotLimits {
    // Requests that may wait while one runs; one more is refused at once.
    std::size_t max_waiting = 4;
    // The longest wait, from the moment a request is counted.
    std::chrono::milliseconds wait_limit { 120'000 };
};

inline constexpr std::string_view INFERENCE_QUEUE_FULL = "edge busy: inference queue full";
inline constexpr std::string_view INFERENCE_WAIT_TIMED_OUT = "edge busy: timed out waiting for the inference slot";

class InferenceSlot {
public:
    explicit InferenceSlot(InferenceSlotLimits limits = {})
        : limits_(limits)
    {
    }

    // The permit, or INFERENCE_QUEUE_FULL / INFERENCE_WAIT_TIMED_OUT. Waiting requests are served in
    // the order they began to wait.
    boost::asio::awaitable<std::expected<common::async::Semaphore::Permit, std::string>> acquire();

    std::size_t waiting() const { return waiting_.load(); }

private:
    InferenceSlotLimits limits_;
    common::async::Semaphore permits_ { 1 };
    std::atomic<std::size_t> waiting_ { 0 };
};

struct LocalInferenceServices {
    explicit LocalInferenceServices(InferenceSlotLimits slot_limits = {})
        : inference_slot(slot_limits)
    {
    }
    LocalInferenceServices(LocalInferenceServices const&) = delete;
    LocalInferenceServices& operator=(LocalInferenceServices const&) = delete;

    LlamaLaunchSettings launch;
    LlmCatalog catalog = default_llm_catalog();
    DeviceProbeLimits device_probe {};
    LlamaServerSlot server_slot;
    EdgeInferenceConfigSlot config;
    InferenceSlot inference_slot;

    // The device probe of the located server, run at the first call only (concurrent first
    // callers wait for it); none when the server cannot be located or reports no device.
    std::optional<LlamaDeviceInfo> const& device_info();

private:
    std::once_flag device_once_;
    std::optional<LlamaDeviceInfo> device_;
};

// The settings of the program's launches: the located executable, the given client, default times.
LlamaLaunchSettings default_llama_launch_settings(std::shared_ptr<common::http::HttpClient const> http_client);

}
