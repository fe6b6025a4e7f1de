// The web interface's machine facts: system_info (processors, memory and the GPU that local
// inference would use) and tools_check_runtime (whether `node` or `uv` is installed, and its
// version). Neither ever answers with an error: what cannot be learned is zero, empty, null or
// "not installed". Both are asynchronous commands whose work runs on the blocking pool.
//
// The GPU record is learned once per process, at the first system_info call, from the injected
// probe (the local llama server's device list), and kept even when it found nothing. Processor and
// memory figures are read afresh at each call.
//
// The runtime check runs "{node|uv} --version" directly by argument vector, the program looked up
// on the search path, with a time limit: a query that does not end in time is killed with its
// process group and counts as not installed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json_value.h"
#include "desktop/dispatcher/command_bodies.h"
#include "platform/system/system_snapshot.h"

namespace zarn::desktop {

struct GpuDevice {
    std::string name;
    std::uint64_t budget_bytes = 0;
};

// Finds the GPU local inference would use; nullopt when there is none. Blocking.
using GpuProbe = std::function<std::optional<GpuDevice>()>;

// The process-wide GPU record: the probe's result, computed on the first read and never again.
// Any thread; overlapping first reads wait for the one probe that runs.
class GpuRecord {
public:
    explicit GpuRecord(GpuProbe probe)
        : probe_(std::move(probe))
    {
    }
    std::optional<GpuDevice> const& get();

private:
    GpuProbe probe_;
    std::once_flag once_;
    std::optional<GpuDevice> device_;
};

struct SystemInfo {
    std::string cpu_brand;
    std::uint32_t cpu_cores = 0;
    std::uint64_t ram_total_bytes = 0;
    std::uint64_t ram_available_bytes = 0;
    std::optional<GpuDevice> gpu;
};

// {"cpu_brand", "cpu_cores", "ram_total_bytes", "ram_available_bytes", "gpu_name", "gpu_budget_bytes"}.
common::json::Value system_info_json(SystemInfo const& info);

// Blocking: the snapshot's figures and the GPU record.
SystemInfo collect_system_info(platform::system::SystemSnapshot const& snapshot, GpuRecord& gpu);

struct RuntimeStatus {
    bool installed = false;
    std::optional<std::string> version;
};

// {"installed", "version"}.
common::json::Value runtime_status_json(RuntimeStatus const& status);

struct RuntimeCheckOptions {
    // The search path for the runtime; the process's PATH when unset.
    std::optional<std::string> search_path {};
    std::chrono::milliseconds time_limit { 10'000 };
};

// Blocking: runs the version query of "node" or "uv" (exact, case-sensitive names; anything else
// starts no process and is not installed).
RuntimeStatus check_runtime(std::string_view runtime, RuntimeCheckOptions const& options);

struct SystemServices {
    std::function<platform::system::SystemSnapshot()> read_snapshot
        = [] { return platform::system::read_system_snapshot(); };
    // Shared by every system_info call of the process. Without a probe there is no GPU.
    std::shared_ptr<GpuRecord> gpu = std::make_shared<GpuRecord>(GpuProbe {});
    RuntimeCheckOptions runtime_check {};
};

std::expected<void, std::string> register_system_commands(
    CommandBodies& bodies, std::shared_ptr<const SystemServices> services);

}
