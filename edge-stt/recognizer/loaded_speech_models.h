// Loading everything the speech runtime needs to transcribe, in one blocking step: the recognizer
// of the chosen transcription model, the Silero voice-activity detector, and the diarization
// backends whose files were given. A diarization backend that fails to load never fails the load:
// it is logged and the runtime works without it.
//
// Ownership: the result is shared by reference between the runtime, the worker and the pipeline.
// Threads: `load_stt_models` is blocking (seconds); run it on the blocking pool. The detector and
// the pyannote object have no lock: never use them for two transcriptions at once.
#pragma once

#include "common/async/channel.h"
#include "common/logging/logging.h"
#include "edge-stt/device/onnx_runtime_setup.h"
#include "edge-stt/diarize/diarizers.h"
#include "edge-stt/jobs/job.h"
#include "edge-stt/model/installed_models.h"
#include "edge-stt/recognizer/compute_settings.h"
#include "edge-stt/recognizer/logger_lookup.h"
#include "edge-stt/recognizer/recognizer.h"
#include "edge-stt/recognizer/recognizer_files.h"
#include "edge-stt/sherpa/offline_speaker_diarization.h"
#include "edge-stt/sherpa/voice_activity_detector.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::stt {

// What the model loading uses besides its inputs.
struct SpeechModelLoadContext {
    // The process's ONNX Runtime set-up, shared with the CUDA probe.
    OnnxRuntimeSetup& onnx;
    LoggerLookup logger = process_logger;
};

struct LoadedSpeechModels {
    // Copies of what the load was given.
    RecognizerFiles recognizer_files {};
    // The recognizer's effective language.
    std::string language {};
    ComputeSettings compute {};
    // The runtime's shared context, kept unchanged: the folder of the transcription jobs.
    std::shared_ptr<std::filesystem::path const> jobs_folder {};

    Recognizer recognizer {};
    std::shared_ptr<sherpa::VoiceActivityDetector> vad {};
    // Null when no diarization backend loaded.
    std::shared_ptr<Diarizers> diarizers {};

    // The queues made with the models: job ids from the runtime's scan to the worker, and job
    // events from the worker and its jobs to the forwarder.
    common::async::Channel<std::string> job_queue = common::async::make_channel<std::string>();
    common::async::Channel<JobEvent> job_events = common::async::make_channel<JobEvent>();
};

// Seconds of audio the voice-activity detector can hold.
inline constexpr float silero_vad_buffer_seconds = 60.0f;

// The detector's configuration: threshold 0.5, 0.1 s least silence, 0.25 s least speech,
// 512-sample windows, 30 s longest speech, 16 kHz, one thread on the CPU, a 60 s buffer.
sherpa::SileroVadSettings silero_vad_config(std::filesystem::path const& model_path);

// Pyannote's configuration: window shift ratio 0.1, `threads` (unchanged, even 0) for both models
// on the CPU, open speaker count (-1) with threshold 0.5 and no confidence, 0.3 s least speech,
// 0.5 s least gap.
sherpa::SpeakerDiarizationSettings pyannote_config(DiarizationModelPaths::Pyannote const& files, std::int32_t threads);

// Loads the recognizer (its errors stand as they are; nothing else is created), the detector
// ("create Silero VAD from {path}"), then the diarization backends given: nemotron and pyannote.
// A failing backend logs "diarization: {name} failed to load ({text})" (target
// zarn_edge_stt::diarize); when none loaded but some failed, "transcribe: diarization unavailable
// ({texts joined by "; "})" (target zarn_edge_stt::worker). Only the recognizer uses the compute
// provider; the detector and the diarizers run on the CPU.
std::expected<LoadedSpeechModels, std::string> load_stt_models(std::shared_ptr<std::filesystem::path const> jobs_folder,
    RecognizerFiles const& recognizer_files, ComputeSettings const& compute,
    std::filesystem::path const& vad_model_path, std::optional<DiarizationModelPaths> const& diarization_paths,
    SpeechModelLoadContext const& context);

}
