#include "edge-stt/recognizer/recognizer.h"

#include <system_error>
#include <utility>

namespace zarn::stt {

namespace {

// The library's feature front end runs at 16 kHz with 80 bins unless the model says otherwise
// (several families replace the bin count with their own).
constexpr std::int32_t feature_sample_rate_hz = 16000;
constexpr std::int32_t feature_dim = 80;

// Beam of the modified beam search; the offline families here decode greedily, so this only
// matters if the library's default decoding changes.
constexpr std::int32_t max_active_paths = 4;
constexpr float lm_scale = 1.0f;

// "Can its metadata be read": a path that does not exist, or whose folder cannot be searched,
// counts as missing. Symbolic links are followed, as the library will open the target.
bool can_stat(std::filesystem::path const& path)
{
    std::error_code error;
    auto const status = std::filesystem::status(path, error);
    return !error && std::filesystem::exists(status);
}

bool model_files_exist(RecognizerFiles const& files)
{
    if (!can_stat(files.encoder) || !can_stat(files.decoder) || !can_stat(files.tokens))
        return false;
    return !files.joiner || can_stat(*files.joiner);
}

std::string joiner_path(RecognizerFiles const& files)
{
    return files.joiner ? files.joiner->string() : std::string();
}

}

RecognizerHandle::RecognizerHandle(sherpa::OfflineRecognizer recognizer)
    : recognizer_(std::move(recognizer))
{
}

RecognizerHandle::RecognizerHandle(sherpa::OnlineRecognizer recognizer)
    : recognizer_(std::move(recognizer))
{
}

std::string_view default_recognizer_language(RecognizerKind kind)
{
    switch (kind) {
    case RecognizerKind::Canary:
    case RecognizerKind::Cohere:
        return "fr";
    case RecognizerKind::ParakeetTransducer:
    case RecognizerKind::NemotronStreaming:
        return "auto";
    }
    return "auto";
}

std::int32_t recognizer_threads(std::int32_t threads)
{
    return threads >= 2 ? threads : 1;
}

sherpa::OfflineRecognizerSettings offline_recognizer_settings(
    RecognizerFiles const& files, std::string const& language, std::int32_t threads, ComputeProvider provider)
{
    sherpa::OfflineRecognizerSettings settings;
    settings.features = { .sample_rate_hz = feature_sample_rate_hz, .feature_dim = feature_dim };
    settings.tokens_path = files.tokens.string();
    settings.num_threads = recognizer_threads(threads);
    settings.provider = std::string(compute_provider_text(provider));
    settings.debug = false;
    settings.lm_scale = lm_scale;
    settings.max_active_paths = max_active_paths;
    switch (files.kind) {
    case RecognizerKind::Canary:
        // A joiner given for this family is ignored.
        settings.model = sherpa::CanaryModel {
            .encoder_path = files.encoder.string(),
            .decoder_path = files.decoder.string(),
            .source_language = language,
            .target_language = language,
            .use_punctuation_and_casing = true,
        };
        break;
    case RecognizerKind::Cohere:
        settings.model = sherpa::CohereTranscribeModel {
            .encoder_path = files.encoder.string(),
            .decoder_path = files.decoder.string(),
            .language = language,
            .use_punctuation = true,
            .use_inverse_text_normalisation = true,
        };
        break;
    case RecognizerKind::ParakeetTransducer:
    case RecognizerKind::NemotronStreaming:
        settings.model = sherpa::TransducerModel {
            .encoder_path = files.encoder.string(),
            .decoder_path = files.decoder.string(),
            .joiner_path = joiner_path(files),
        };
        settings.model_type = "nemo_transducer";
        break;
    }
    return settings;
}

sherpa::OnlineRecognizerSettings online_recognizer_settings(
    RecognizerFiles const& files, std::int32_t threads, ComputeProvider provider)
{
    sherpa::OnlineRecognizerSettings settings;
    settings.features = { .sample_rate_hz = feature_sample_rate_hz, .feature_dim = feature_dim };
    settings.transducer = {
        .encoder_path = files.encoder.string(),
        .decoder_path = files.decoder.string(),
        .joiner_path = joiner_path(files),
    };
    settings.tokens_path = files.tokens.string();
    settings.num_threads = recognizer_threads(threads);
    settings.provider = std::string(compute_provider_text(provider));
    settings.decoding_method = "greedy_search";
    settings.enable_endpoint = false;
    settings.debug = false;
    return settings;
}

std::expected<Recognizer, std::string> create_recognizer(RecognizerFiles const& files, ComputeSettings const& settings)
{
    if (!model_files_exist(files))
        return std::unexpected(std::string("missing one or more transcription model files"));

    // An empty language is kept as given: the library then applies its own default.
    std::string language
        = settings.language ? *settings.language : std::string(default_recognizer_language(files.kind));

    if (files.kind == RecognizerKind::NemotronStreaming) {
        // The streaming recognizer takes no language; it is only remembered for the callers.
        auto recognizer
            = sherpa::OnlineRecognizer::create(online_recognizer_settings(files, settings.threads, settings.provider));
        if (!recognizer)
            return std::unexpected(std::string("sherpa-onnx failed to create the online recognizer"));
        return Recognizer {
            .language = std::move(language),
            .handle = std::make_shared<RecognizerHandle const>(std::move(*recognizer)),
            .kind = files.kind,
        };
    }

    auto recognizer = sherpa::OfflineRecognizer::create(
        offline_recognizer_settings(files, language, settings.threads, settings.provider));
    if (!recognizer)
        return std::unexpected(std::string("sherpa-onnx failed to create the recognizer"));
    return Recognizer {
        .language = std::move(language),
        .handle = std::make_shared<RecognizerHandle const>(std::move(*recognizer)),
        .kind = files.kind,
    };
}

}
