// Finding the llama-server executable and asking it which graphics device it would use.
//
// Locating: `ZARN_EDGE_LLAMA_SERVER` names the executable when set (and nothing else is tried);
// otherwise "llama-server", then "llama-server-x86_64-unknown-linux-gnu", beside this program's
// own executable (/proc/self/exe). Error texts:
//   "ZARN_EDGE_LLAMA_SERVER points at a missing file: {path}"
//   "locate current exe: {cause}"
//   "main binary has no parent dir"
//   "llama-server binary not found next to {exe} — looked for {plain} and {target}"
//
// The device probe runs "{server} --list-devices" with a time limit and reads the first device
// line of a known back end ("MTL", "CUDA", "Vulkan", "ROCm", "SYCL") that reports a memory size.
// It never fails: anything that goes wrong gives none.
//
// Blocking (file system, a child process): the blocking pool. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::edge {

inline constexpr std::string_view LLAMA_SERVER_ENV = "ZARN_EDGE_LLAMA_SERVER";

// The pure part of locating: `env_value` is the variable's value (none when unset),
// `current_exe` this program's path or the reason it could not be read.
std::expected<std::filesystem::path, std::string> locate_llama_server_from(
    std::optional<std::string> const& env_value, std::expected<std::filesystem::path, std::string> const& current_exe);

// From the process's environment and /proc/self/exe.
std::expected<std::filesystem::path, std::string> locate_llama_server();

struct LlamaDeviceInfo {
    std::string name;
    std::uint64_t memory_bytes = 0;

    friend bool operator==(LlamaDeviceInfo const&, LlamaDeviceInfo const&) = default;
};

// The device of the first qualifying line of a "--list-devices" listing, or none.
std::optional<LlamaDeviceInfo> parse_llama_device_listing(std::string_view listing);

struct DeviceProbeLimits {
    // A hung executable must not hang system_info for good.
    std::chrono::milliseconds time_limit { 30'000 };
};

// Runs the located executable with "--list-devices" and parses what it printed (standard output,
// then standard error).
std::optional<LlamaDeviceInfo> probe_llama_devices(
    std::filesystem::path const& executable, DeviceProbeLimits const& limits = {});

}
