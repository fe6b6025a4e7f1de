/*
 * Builds the recognizer, then the detector, then the diarizers, and returns them as one
 * LoadedSpeechModels. The first two are required: if either fails, load_stt_models returns an
 * error at once and whatever was already created is destroyed on the way out. The thread count in
 * the compute settings reaches the recognizer and both diarizers, while the detector stays at one
 * thread.
 */
#include "edge-stt/recognizer/loaded_speech_models.h"

#include "common/files/path_text.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace zarn::stt {

namespace {

constexpr std::string_view diarize_target = "zarn_edge_stt::diarize";
constexpr std::string_view nemotron_target = "zarn_edge_stt::diarize::nemotron";
constexpr std::string_view worker_target = "zarn_edge_stt::worker";

}

sherpa::SileroVadSettings silero_vad_config(std::filesystem::path const& model_path)
{
    sherpa::SileroVadSettings settings;
    settings.model_path = model_path.string();
    settings.threshold = 0.5f;
    settings.min_silence_duration_s = 0.1f;
    settings.min_speech_duration_s = 0.25f;
    // At 16 kHz a window of 512 samples lasts 32 ms, so the 0.1 s of silence above spans just over
    // three windows and the 0.25 s of speech just under eight.
    settings.window_size = 512;
    settings.max_speech_duration_s = 30.0f;
    settings.sample_rate_hz = 16000;
    settings.num_threads = 1;
    settings.provider = ""; // the library's default, the CPU
    settings.debug = false;
    // The buffer is twice the longest speech segment (60 s against 30 s); keep it the larger of
    // the two when changing either.
    settings.buffer_size_s = silero_vad_buffer_seconds;
    return settings;
}

sherpa::SpeakerDiarizationSettings pyannote_config(DiarizationModelPaths::Pyannote const& files, std::int32_t threads)
{
    sherpa::SpeakerDiarizationSettings settings;
    settings.segmentation = {
        .model_path = files.segmentation.string(),
        .window_shift_ratio = 0.1f,
        .num_threads = threads,
        .provider = "cpu",
        .debug = false,
    };
    settings.embedding = {
        .model_path = files.embedding.string(),
        .num_threads = threads,
        .provider = "cpu",
        .debug = false,
    };
    // The threshold decides the number of speakers only while num_clusters is not positive; with a
    // fixed count the library clusters to that count instead.
    settings.clustering = { .num_clusters = -1, .threshold = 0.5f, .compute_confidence = false };
    settings.min_duration_on_s = 0.3f;
    settings.min_duration_off_s = 0.5f;
    return settings;
}

std::expected<LoadedSpeechModels, std::string> load_stt_models(std::shared_ptr<std::filesystem::path const> jobs_folder,
    RecognizerFiles const& recognizer_files, ComputeSettings const& compute,
    std::filesystem::path const& vad_model_path, std::optional<DiarizationModelPaths> const& diarization_paths,
    SpeechModelLoadContext const& context)
{
    auto recognizer = create_recognizer(recognizer_files, compute);
    if (!recognizer)
        return std::unexpected(std::move(recognizer.error()));

    auto vad = sherpa::VoiceActivityDetector::create(silero_vad_config(vad_model_path));
    if (!vad)
        return std::unexpected(fmt::format("create Silero VAD from {}", common::files::path_text(vad_model_path)));

    std::shared_ptr<Diarizers> diarizers;
    if (diarization_paths) {
        Diarizers loaded;
        std::vector<std::string> failures;
        // Logs first and moves the text second, because the log line still reads it.
        auto fail = [&](std::string_view backend, std::string text) {
            ZARN_LOG_WARN(context.logger(diarize_target), "diarization: {} failed to load ({})", backend, text);
            failures.push_back(std::move(text));
        };

        if (diarization_paths->nemotron_folder) {
            auto nemotron = load_nemotron_diarizer(
                *diarization_paths->nemotron_folder, compute.threads, context.onnx, context.logger(nemotron_target));
            if (nemotron)
                loaded.nemotron = std::move(*nemotron);
            else
                fail("nemotron", std::move(nemotron.error()));
        }

        if (diarization_paths->pyannote) {
            // Kept in a local because they are needed twice: to create the library object, and
            // then to be stored beside it in the PyannoteDiarizer.
            auto settings = pyannote_config(*diarization_paths->pyannote, compute.threads);
            auto pyannote = sherpa::OfflineSpeakerDiarization::create(settings);
            if (pyannote)
                loaded.pyannote.emplace(PyannoteDiarizer { std::move(*pyannote), std::move(settings) });
            else
                fail("pyannote", "failed to load diarization models");
        }

        // One backend is enough: if nemotron fails and pyannote loads, only nemotron's own warning
        // is logged. If no backend had paths, diarizers stays null and nothing is logged.
        if (loaded.nemotron || loaded.pyannote)
            diarizers = std::make_shared<Diarizers>(std::move(loaded));
        else if (!failures.empty())
            ZARN_LOG_WARN(
                context.logger(worker_target), "transcribe: diarization unavailable ({})", fmt::join(failures, "; "));
    }

    LoadedSpeechModels models;
    models.recognizer_files = recognizer_files;
    // Must stay above the move of *recognizer below, which would leave the language string
    // moved-from.
    models.language = recognizer->language;
    models.compute = compute;
    models.jobs_folder = std::move(jobs_folder);
    models.recognizer = std::move(*recognizer);
    models.vad = std::make_shared<sherpa::VoiceActivityDetector>(std::move(*vad));
    models.diarizers = std::move(diarizers);
    return models;
}

}
