// Voice activity detection with a Silero model through sherpa-onnx: feed samples, collect the
// finished speech segments from the detector's queue.
//
// The detector decides speech or not once per `accept_waveform` call (speech when any model
// window in the call was speech), so feed it small chunks, ideally exactly one window
// (`window_size`, 512 samples at 16 kHz): large chunks merge or lose segments.
//
// Ownership: `VoiceActivityDetector` is a move-only owner of the library's detector; a
// moved-from object may only be destroyed or assigned to. Segments are plain copies.
//
// Threads: the detector keeps state between calls and has no lock: one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct SherpaOnnxVoiceActivityDetector;

namespace zarn::stt::sherpa {

// Zero values ask sherpa-onnx for its default, noted beside each field.
struct SileroVadSettings {
    std::string model_path;
    float threshold = 0.5f;              // speech probability threshold; 0: 0.5
    float min_silence_duration_s = 0.5f; // silence that ends a segment; 0: 0.5
    float min_speech_duration_s = 0.25f; // shortest segment kept; 0: 0.25
    int32_t window_size = 512;           // samples per model window; 0: 512
    float max_speech_duration_s = 20.0f; // longer speech is split near this length; 0: 20
    int32_t sample_rate_hz = 16000;      // rate of the fed samples (no resampling); 0: 16000
    int32_t num_threads = 1;             // 0: 1
    std::string provider;                // empty: "cpu"
    float buffer_size_s = 60.0f;         // audio the detector can hold
    bool debug = false;                  // the library prints its parsed config to stderr
};

struct SpeechSegment {
    // Index of the first sample, counted from the first sample fed since creation or `reset`.
    int32_t start_sample = 0;
    std::vector<float> samples;
};

struct VoiceActivityDetectorDeleter {
    void operator()(SherpaOnnxVoiceActivityDetector const* detector) const;
};

class VoiceActivityDetector {
public:
    // Loads the model. Fails when a string holds a NUL, when sherpa-onnx cannot be loaded
    // ("create voice activity detector: load sherpa-onnx: …") or when it refuses the
    // configuration (for example a missing model file); the library writes its reason to stderr.
    static std::expected<VoiceActivityDetector, std::string> create(SileroVadSettings const& settings);

    VoiceActivityDetector(VoiceActivityDetector&&) noexcept = default;
    VoiceActivityDetector& operator=(VoiceActivityDetector&&) noexcept = default;
    VoiceActivityDetector(VoiceActivityDetector const&) = delete;
    VoiceActivityDetector& operator=(VoiceActivityDetector const&) = delete;

    // Mono samples at the configured rate. Fails only for a count beyond the library's
    // 32-bit limit.
    std::expected<void, std::string> accept_waveform(std::span<float const> samples);

    // True when no finished segment is queued.
    bool is_empty() const;
    // A copy of the oldest queued segment, which stays queued until `pop`.
    std::optional<SpeechSegment> front() const;
    // Drops the oldest queued segment; does nothing when the queue is empty.
    void pop();
    // After the last samples: closes and queues a segment that is still open.
    void flush();
    // Back to the initial state: the queue and buffered audio are dropped and sample indices
    // count from 0 again.
    void reset();

private:
    explicit VoiceActivityDetector(
        std::unique_ptr<const SherpaOnnxVoiceActivityDetector, VoiceActivityDetectorDeleter> detector);

    std::unique_ptr<const SherpaOnnxVoiceActivityDetector, VoiceActivityDetectorDeleter> detector_;
};

}
