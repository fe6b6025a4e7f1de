// Where and how a speech model runs: the provider, the thread count and the language the
// recognizer is forced to, plus the text the user sees for a provider choice.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::stt {

enum class ComputeProvider : std::uint8_t {
    Cpu,
    CoreMl,
    Cuda,
};

// The provider text sherpa-onnx takes: "cpu", "coreml", "cuda".
std::string_view compute_provider_text(ComputeProvider provider);

// The name logs use: "Cpu", "CoreMl", "Cuda".
std::string_view compute_provider_name(ComputeProvider provider);

struct ComputeSettings {
    // The language to force; absent: the model kind's default.
    std::optional<std::string> language {};
    // Threads for the model; below 1 the recognizer uses 1.
    std::int32_t threads = 1;
    ComputeProvider provider = ComputeProvider::Cpu;

    friend bool operator==(ComputeSettings const&, ComputeSettings const&) = default;
};

// The text shown for a compute choice: "CPU", "CPU — {note}", "CoreML" or "GPU (CUDA)". The note
// explains a CPU choice (why the GPU is not used) and is shown only with the CPU.
std::string compute_label(std::optional<std::string> const& note, ComputeProvider provider);

}
