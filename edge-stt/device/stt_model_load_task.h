// The blocking task that brings a transcription model into memory for the speech runtime: it
// chooses where the recognizer runs (provider and thread count), checks before choosing the GPU
// that the GPU has room for the model and that ONNX Runtime can really run on CUDA, loads the
// models, and retries on the CPU when a load on another provider fails.
//
// The device checks never fail the task: an absent or failing nvidia-smi skips the memory check,
// and no room or a failed probe turns into a CPU choice with a note that says why. Only the loads
// can fail it.
//
// Threads: run it on the blocking pool, once per model preparation. The services' probe state and
// ONNX Runtime set-up are shared by every task of the process.
#pragma once

#include "edge-stt/device/cuda_probe.h"
#include "edge-stt/device/gpu_memory.h"
#include "edge-stt/device/onnx_runtime_setup.h"
#include "edge-stt/model/installed_models.h"
#include "edge-stt/recognizer/compute_settings.h"
#include "edge-stt/recognizer/loaded_speech_models.h"
#include "edge-stt/recognizer/recognizer_files.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zarn::stt {

// The provider the speech runtime asks for, as one byte. Any other value counts as no preference.
enum class ProviderPreference : std::uint8_t {
    Cpu = 0,
    CoreMl = 1,
    Cuda = 2,
    None = 255,
};

struct SttModelLoadRequest {
    RecognizerFiles recognizer_files {};
    // "silero_vad.onnx".
    std::filesystem::path vad_model_path {};
    std::optional<DiarizationModelPaths> diarization_paths {};
    // The jobs folder ("transcribe" in the data folder), handed on to the load unchanged.
    std::shared_ptr<std::filesystem::path const> jobs_folder {};
    ProviderPreference provider_preference = ProviderPreference::None;
};

struct SttModelLoadResult {
    LoadedSpeechModels models;
    // Where the recognizer finally runs.
    ComputeProvider provider = ComputeProvider::Cpu;
    // Why the CPU was chosen or fallen back to, shown with compute_label.
    std::optional<std::string> note {};
};

using SpeechModelLoader
    = std::function<std::expected<LoadedSpeechModels, std::string>(SttModelLoadRequest const&, ComputeSettings const&)>;

struct SttModelLoadServices {
    // Shared by every model load of the process.
    OnnxRuntimeSetup& onnx;
    CudaProbeState& cuda_probe;
    NvidiaSmiSettings nvidia_smi {};
    // The number of processors; std::thread::hardware_concurrency when empty.
    std::function<unsigned()> processor_count {};
    // Runs the probe; run_cuda_probe with `onnx` when empty.
    std::function<std::expected<void, std::string>()> run_probe {};
    // Loads the models with the chosen settings; load_stt_models when empty.
    SpeechModelLoader load {};
    LoggerLookup logger = process_logger;
};

// Threads for the model from the processor count: 4 when the count is unknown (0), else at most 8.
std::int32_t model_thread_count(unsigned processor_count);

// Decides provider and threads, runs the device checks for CUDA, loads, and falls back to the CPU
// when a CoreML or CUDA load fails ("{label} load failed: {error}" becomes the note). Logs the
// probe failure ("transcribe: CUDA probe failed: {}", target zarn_edge_stt::device) and the
// fall-back ("transcribe: {Cuda|CoreMl} provider load failed ({}) — retrying on CPU", target
// zarn_edge_stt::runtime). Errors: the last load's text.
std::expected<SttModelLoadResult, std::string> stt_model_load_task(
    SttModelLoadRequest const& request, SttModelLoadServices const& services);

}
