/*
 * Builds the library's diarization object from segmentation, embedding and clustering settings,
 * then runs it over whole recordings and copies the speaker segments out. Audio given to `process`
 * must already be at the rate `sample_rate_hz` reports. Clustering can be swapped between runs
 * through `set_clustering` without reloading the models, because the same conversion serves both
 * creation and later changes. Library results are held by scoped owners, so early error returns
 * free them as well.
 */
#include "edge-stt/sherpa/offline_speaker_diarization.h"

#include "common/try.h"
#include "edge-stt/sherpa/c_string_field.h"
#include "edge-stt/sherpa/sherpa_onnx_library.h"

#include <fmt/format.h>

#include <limits>

namespace zarn::stt::sherpa {

namespace {

// Values pass through unchanged, including the default `num_clusters` of -1, which leaves the
// number of speakers to the threshold.
SherpaOnnxFastClusteringConfig to_c_clustering(ClusteringSettings const& clustering)
{
    SherpaOnnxFastClusteringConfig config {};
    config.num_clusters = clustering.num_clusters;
    config.threshold = clustering.threshold;
    config.compute_confidence = clustering.compute_confidence ? 1 : 0;
    return config;
}

// The returned struct points into `settings`; it is only valid while `settings` lives.
std::expected<SherpaOnnxOfflineSpeakerDiarizationConfig, std::string> to_c_config(
    SpeakerDiarizationSettings const& settings)
{
    // Starts zeroed, so fields not set below reach the library as zero or null.
    SherpaOnnxOfflineSpeakerDiarizationConfig config {};
    auto& segmentation = config.segmentation;
    // The segmentation and embedding strings carry distinct names in their errors, since both
    // models have a path and a provider. `TRY` leaves at the first bad string, so only that one is
    // reported.
    segmentation.pyannote.model = TRY(c_string_field("segmentation model path", settings.segmentation.model_path));
    segmentation.pyannote.window_shift_ratio = settings.segmentation.window_shift_ratio;
    segmentation.num_threads = settings.segmentation.num_threads;
    segmentation.debug = settings.segmentation.debug ? 1 : 0;
    segmentation.provider = TRY(c_string_field("segmentation provider", settings.segmentation.provider));

    auto& embedding = config.embedding;
    embedding.model = TRY(c_string_field("embedding model path", settings.embedding.model_path));
    embedding.num_threads = settings.embedding.num_threads;
    embedding.debug = settings.embedding.debug ? 1 : 0;
    embedding.provider = TRY(c_string_field("embedding provider", settings.embedding.provider));

    config.clustering = to_c_clustering(settings.clustering);
    // Both durations are in seconds on either side; only the `_s` suffix is dropped.
    config.min_duration_on = settings.min_duration_on_s;
    config.min_duration_off = settings.min_duration_off_s;
    return config;
}

}

void OfflineSpeakerDiarizationDeleter::operator()(SherpaOnnxOfflineSpeakerDiarization const* diarization) const
{
    library().SherpaOnnxDestroyOfflineSpeakerDiarization(diarization);
}

std::expected<OfflineSpeakerDiarization, std::string> OfflineSpeakerDiarization::create(
    SpeakerDiarizationSettings const& settings)
{
    // Converting first means a bad string fails before the library is loaded. The struct points
    // into `settings`, which outlives the creation call below.
    auto config = to_c_config(settings);
    if (!config)
        return std::unexpected(fmt::format("create speaker diarization: {}", config.error()));
    if (auto loaded = load_sherpa_onnx(); !loaded)
        return std::unexpected(fmt::format("create speaker diarization: {}", loaded.error()));
    std::unique_ptr<const SherpaOnnxOfflineSpeakerDiarization, OfflineSpeakerDiarizationDeleter> diarization(
        library().SherpaOnnxCreateOfflineSpeakerDiarization(&*config));
    // A null handle is safe to hold in the `unique_ptr` up to this check, because `unique_ptr`
    // skips its deleter for null.
    if (!diarization)
        return std::unexpected(std::string("create speaker diarization: sherpa-onnx refused the configuration"));
    return OfflineSpeakerDiarization(std::move(diarization));
}

OfflineSpeakerDiarization::OfflineSpeakerDiarization(
    std::unique_ptr<const SherpaOnnxOfflineSpeakerDiarization, OfflineSpeakerDiarizationDeleter> diarization)
    : diarization_(std::move(diarization))
{
}

int32_t OfflineSpeakerDiarization::sample_rate_hz() const
{
    return library().SherpaOnnxOfflineSpeakerDiarizationGetSampleRate(diarization_.get());
}

// Replaces the clustering settings as a whole, not field by field. Passing `{ .num_clusters = 3 }`
// after a run with threshold 0.8 also puts the threshold back to 0.5 and turns
// `compute_confidence` off, since those are the struct's defaults.
void OfflineSpeakerDiarization::set_clustering(ClusteringSettings const& clustering)
{
    // The library reads only the clustering part of the struct it is given.
    SherpaOnnxOfflineSpeakerDiarizationConfig config {};
    config.clustering = to_c_clustering(clustering);
    library().SherpaOnnxOfflineSpeakerDiarizationSetConfig(diarization_.get(), &config);
}

std::expected<std::vector<SpeakerSegment>, std::string> OfflineSpeakerDiarization::process(
    std::span<float const> samples)
{
    // The count is handed over as `int32_t`. A longer recording is refused rather than split,
    // because each library call produces its own result and speaker indices from separate calls
    // would not refer to the same people.
    if (samples.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        return std::unexpected(fmt::format("speaker diarization: {} samples exceed the library's limit of {}",
            samples.size(), std::numeric_limits<int32_t>::max()));

    std::unique_ptr<const SherpaOnnxOfflineSpeakerDiarizationResult,
        decltype(&SherpaOnnxOfflineSpeakerDiarizationDestroyResult)>
        result(library().SherpaOnnxOfflineSpeakerDiarizationProcess(
                   diarization_.get(), samples.data(), static_cast<int32_t>(samples.size())),
            library().SherpaOnnxOfflineSpeakerDiarizationDestroyResult);
    if (!result)
        return std::unexpected(std::string("speaker diarization: sherpa-onnx returned no result"));

    // The segment array fetched below carries no length of its own, so this count is its bound.
    // Both come from the same result.
    const int32_t count = library().SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(result.get());
    std::vector<SpeakerSegment> segments;
    // No segments is a success with an empty list. Returning here also means that a null array
    // further down can only be an error.
    if (count <= 0)
        return segments;

    // The sorted array is a separate allocation with its own destroy function, which frees all of
    // it in one call. Being declared after `result`, it is released before it.
    std::unique_ptr<const SherpaOnnxOfflineSpeakerDiarizationSegment,
        decltype(&SherpaOnnxOfflineSpeakerDiarizationDestroySegment)>
        sorted(library().SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(result.get()),
            library().SherpaOnnxOfflineSpeakerDiarizationDestroySegment);
    if (!sorted)
        return std::unexpected(
            fmt::format("speaker diarization: sherpa-onnx reported {} segments but returned none", count));

    segments.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        // Indexed through the raw pointer because the single-object form of `unique_ptr` has no
        // `operator[]`.
        auto const& segment = sorted.get()[i];
        // Fields are copied by value, so the segments stay valid after the library's array and
        // result are freed on return.
        segments.push_back(SpeakerSegment { .start_s = segment.start,
            .end_s = segment.end,
            .speaker = segment.speaker,
            .confidence = segment.confidence });
    }
    return segments;
}

}
