// The room-on-the-GPU check before a model is loaded with CUDA: the free memory that nvidia-smi
// reports for GPU 0, against twice the size of the model's folder.
//
// Blocking (runs a child process, lists a folder); call from the blocking pool. Safe from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::stt {

struct NvidiaSmiSettings {
    // Looked up on the search path unless it holds a "/".
    std::string program = "nvidia-smi";
    // The search path for `program`; the process's PATH when unset.
    std::optional<std::string> search_path {};
    // A tool that hangs (a wedged driver) is killed after this long and the check is skipped.
    std::chrono::milliseconds time_limit { 5'000 };
};

// The sum of the sizes of the folder's entries (not recursive; an entry whose metadata cannot be
// read counts 0, a folder that cannot be listed gives 0).
std::uint64_t model_folder_size_bytes(std::filesystem::path const& folder);

// Reads the tool's output as a count of MiB: trimmed text that is an optional "+" followed only
// by decimal digits, without overflow. None for anything else (two lines, words, nothing).
std::optional<std::uint64_t> parse_free_memory_mib(std::string_view output);

// Free bytes on GPU 0 from `nvidia-smi --query-gpu=memory.free --format=csv,noheader,nounits -i 0`,
// or none when the tool cannot be started, fails, times out or prints something else.
std::optional<std::uint64_t> query_free_gpu_memory_bytes(NvidiaSmiSettings const& settings = {});

// A byte count as GiB with one decimal: "2.9 GiB".
std::string format_gib(std::uint64_t bytes);

}
