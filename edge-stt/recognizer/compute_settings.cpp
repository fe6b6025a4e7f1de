/*
 * Gives a compute provider its lower-case text, its capitalized name and a display label. The
 * switches have no default case; the return after each one treats a value they do not list as the
 * CPU.
 */
#include "edge-stt/recognizer/compute_settings.h"

#include <fmt/format.h>

namespace zarn::stt {

std::string_view compute_provider_text(ComputeProvider provider)
{
    switch (provider) {
    case ComputeProvider::Cpu:
        return "cpu";
    case ComputeProvider::CoreMl:
        return "coreml";
    case ComputeProvider::Cuda:
        return "cuda";
    }
    return "cpu";
}

std::string_view compute_provider_name(ComputeProvider provider)
{
    switch (provider) {
    case ComputeProvider::Cpu:
        return "Cpu";
    case ComputeProvider::CoreMl:
        return "CoreMl";
    case ComputeProvider::Cuda:
        return "Cuda";
    }
    return "Cpu";
}

std::string compute_label(std::optional<std::string> const& note, ComputeProvider provider)
{
    switch (provider) {
    case ComputeProvider::Cpu:
        // The note is used for the CPU alone: "no GPU" gives "CPU — no GPU".
        return note ? fmt::format("CPU — {}", *note) : std::string("CPU");
    case ComputeProvider::CoreMl:
        return "CoreML";
    case ComputeProvider::Cuda:
        return "GPU (CUDA)";
    }
    return "CPU";
}

}
