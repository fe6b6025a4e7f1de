/*
 * Picks a compute provider and a thread count, then loads the speech models with them. A CUDA
 * request first goes through a memory check and a probe, either of which can turn it into a CPU
 * choice with a note. The choice then goes to a single load closure, which is called again for the
 * CPU if another provider fails. The result names the provider that was really used.
 */
#include "edge-stt/device/stt_model_load_task.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

namespace zarn::stt {

namespace {

constexpr std::string_view device_target = "zarn_edge_stt::device";
constexpr std::string_view runtime_target = "zarn_edge_stt::runtime";

// Used when the processor count is reported as 0, which is how `std::thread::hardware_concurrency`
// says it does not know.
constexpr std::int32_t unknown_processor_threads = 4;
constexpr unsigned max_model_threads = 8;

ComputeProvider requested_provider(ProviderPreference preference)
{
    switch (preference) {
    case ProviderPreference::CoreMl:
        return ComputeProvider::CoreMl;
    case ProviderPreference::Cuda:
        return ComputeProvider::Cuda;
    case ProviderPreference::Cpu:
    case ProviderPreference::None:
        break;
    }
    return ComputeProvider::Cpu;
}

std::uint64_t saturating_double(std::uint64_t value)
{
    return value > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max()
                                                                 : value * 2;
}

struct Choice {
    ComputeProvider provider = ComputeProvider::Cpu;
    std::optional<std::string> note {};
};

// The CUDA checks: room on GPU 0 for twice the model's folder, then the probe unless one already
// succeeded in this process. Every problem becomes a CPU choice with a note.
Choice check_cuda(SttModelLoadRequest const& request, SttModelLoadServices const& services)
{
    std::uint64_t const model_size = model_folder_size_bytes(request.recognizer_files.encoder.parent_path());
    // An empty answer skips the memory check instead of ruling CUDA out; the probe then decides.
    if (auto const free = query_free_gpu_memory_bytes(services.nvidia_smi)) {
        std::uint64_t const needed = saturating_double(model_size);
        // The comparison is strict: a 3 GiB folder needs 6 GiB, and exactly 6 GiB free is enough.
        if (*free < needed)
            return { ComputeProvider::Cpu,
                fmt::format("CUDA unavailable: {}",
                    fmt::format("{} free on the GPU, the model needs {}", format_gib(*free), format_gib(needed))) };
    }

    // This comes after the memory check, because a past success says nothing about how much memory
    // is free now.
    if (services.cuda_probe.has_succeeded())
        return { ComputeProvider::Cuda, std::nullopt };
    auto const probe = services.run_probe ? services.run_probe() : run_cuda_probe(services.onnx);
    if (probe) {
        // Only success is recorded, so a failed probe is run again on the next CUDA request that
        // gets this far.
        services.cuda_probe.record_success();
        return { ComputeProvider::Cuda, std::nullopt };
    }
    ZARN_LOG_WARN(services.logger(device_target), "transcribe: CUDA probe failed: {}", probe.error());
    return { ComputeProvider::Cpu, fmt::format("CUDA unavailable: {}", shorten_probe_failure(probe.error())) };
}

}

std::int32_t model_thread_count(unsigned processor_count)
{
    if (processor_count == 0)
        return unknown_processor_threads;
    // The cap applies to larger machines only: 6 processors give 6 threads, 32 give 8.
    return static_cast<std::int32_t>(std::min(processor_count, max_model_threads));
}

std::expected<SttModelLoadResult, std::string> stt_model_load_task(
    SttModelLoadRequest const& request, SttModelLoadServices const& services)
{
    unsigned const processors
        = services.processor_count ? services.processor_count() : std::thread::hardware_concurrency();
    std::int32_t const threads = model_thread_count(processors);

    Choice choice { requested_provider(request.provider_preference), std::nullopt };
    if (choice.provider == ComputeProvider::Cuda)
        choice = check_cuda(request, services);

    // Both attempts share the request and thread count and differ only in the provider, so the
    // retry changes nothing else.
    auto load = [&](ComputeProvider provider) {
        ComputeSettings const settings { .language = std::nullopt, .threads = threads, .provider = provider };
        if (services.load)
            return services.load(request, settings);
        return load_stt_models(request.jobs_folder, request.recognizer_files, settings, request.vad_model_path,
            request.diarization_paths, SpeechModelLoadContext { .onnx = services.onnx, .logger = services.logger });
    };

    auto loaded = load(choice.provider);
    // The note may be set here even though loading succeeded: it tells why a CUDA request ended up
    // on the CPU.
    if (loaded)
        return SttModelLoadResult { std::move(*loaded), choice.provider, std::move(choice.note) };
    // The CPU is the last resort, so its failure is final, also when the CUDA checks had chosen
    // it.
    if (choice.provider == ComputeProvider::Cpu)
        return std::unexpected(std::move(loaded.error()));

    ZARN_LOG_WARN(services.logger(runtime_target), "transcribe: {} provider load failed ({}) — retrying on CPU",
        compute_provider_name(choice.provider), loaded.error());
    // `choice.note` is empty here, since the checks set it only together with a CPU choice. The
    // new note keeps the first failure's text for the caller.
    std::string note = fmt::format("{} load failed: {}", compute_label(choice.note, choice.provider), loaded.error());
    auto retried = load(ComputeProvider::Cpu);
    // When both attempts fail, the caller gets the CPU error; the first one is only in the log.
    if (!retried)
        return std::unexpected(std::move(retried.error()));
    return SttModelLoadResult { std::move(*retried), ComputeProvider::Cpu, std::move(note) };
}

}
