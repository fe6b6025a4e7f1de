// Offline speaker diarization through sherpa-onnx: a pyannote segmentation model, a speaker
// embedding model and clustering, run over a whole recording to say who spoke when.
//
// Ownership: `OfflineSpeakerDiarization` is a move-only owner of the library's object; a
// moved-from object may only be destroyed or assigned to. Results are plain copies.
//
// Threads: no lock of its own; `set_clustering` changes what the next `process` does, so one
// thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct SherpaOnnxOfflineSpeakerDiarization;

namespace zarn::stt::sherpa {

// Zero values ask sherpa-onnx for its default, noted beside each field.
struct SegmentationModelSettings {
    std::string model_path;
    float window_shift_ratio = 0.1f; // hop as a fraction of the window, in (0, 1]; 0: 0.1
    int32_t num_threads = 1;         // 0: 1
    std::string provider;            // empty: "cpu"
    bool debug = false;              // the library prints its parsed config to stderr
};

struct EmbeddingModelSettings {
    std::string model_path;
    int32_t num_threads = 1; // 0: 1
    std::string provider;    // empty: "cpu"
    bool debug = false;      // the library prints its parsed config to stderr
};

struct ClusteringSettings {
    int32_t num_clusters = -1;       // > 0 fixes the number of speakers and overrides the threshold
    float threshold = 0.5f;          // larger gives fewer speakers; 0: 0.5
    bool compute_confidence = false; // used as given
};

struct SpeakerDiarizationSettings {
    SegmentationModelSettings segmentation;
    EmbeddingModelSettings embedding;
    ClusteringSettings clustering;
    float min_duration_on_s = 0.3f;  // shorter segments are dropped; 0: 0.3
    float min_duration_off_s = 0.5f; // same-speaker gaps shorter than this are merged; 0: 0.5
};

struct SpeakerSegment {
    float start_s = 0.0f;
    float end_s = 0.0f;
    int32_t speaker = 0;     // 0-based cluster index
    float confidence = 0.0f; // meaningful only with `compute_confidence`
};

struct OfflineSpeakerDiarizationDeleter {
    void operator()(SherpaOnnxOfflineSpeakerDiarization const* diarization) const;
};

class OfflineSpeakerDiarization {
public:
    // Loads both models. Fails when a string holds a NUL, when sherpa-onnx cannot be loaded
    // ("create speaker diarization: load sherpa-onnx: …") or when it refuses the configuration;
    // the library writes its reason to stderr.
    static std::expected<OfflineSpeakerDiarization, std::string> create(SpeakerDiarizationSettings const& settings);

    OfflineSpeakerDiarization(OfflineSpeakerDiarization&&) noexcept = default;
    OfflineSpeakerDiarization& operator=(OfflineSpeakerDiarization&&) noexcept = default;
    OfflineSpeakerDiarization(OfflineSpeakerDiarization const&) = delete;
    OfflineSpeakerDiarization& operator=(OfflineSpeakerDiarization const&) = delete;

    // The rate `process` expects (from the segmentation model; it does not resample).
    int32_t sample_rate_hz() const;

    // Replaces the clustering settings for later calls; the models stay as loaded.
    void set_clustering(ClusteringSettings const& clustering);

    // Diarizes a whole recording of mono samples in [-1, 1] at `sample_rate_hz`. Blocking.
    // Segments come sorted by start time; no speech gives an empty list.
    std::expected<std::vector<SpeakerSegment>, std::string> process(std::span<float const> samples);

private:
    explicit OfflineSpeakerDiarization(
        std::unique_ptr<const SherpaOnnxOfflineSpeakerDiarization, OfflineSpeakerDiarizationDeleter> diarization);

    std::unique_ptr<const SherpaOnnxOfflineSpeakerDiarization, OfflineSpeakerDiarizationDeleter> diarization_;
};

}
