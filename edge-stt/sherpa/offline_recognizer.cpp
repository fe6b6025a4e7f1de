/*
 * Turns recognizer settings into the library's C structs, loads sherpa-onnx, and wraps the
 * resulting recognizer and its streams in owning C++ objects. A caller creates a recognizer, asks
 * it for a stream, then on that stream calls `accept_waveform`, `decode` and `result_json` in that
 * order. Each stream holds a share of the recognizer handle, because decoding needs both. Failures
 * that can be detected come back as text naming the step; `decode` has no return value, so it
 * reports none.
 */
#include "edge-stt/sherpa/offline_recognizer.h"

#include "common/try.h"
#include "edge-stt/sherpa/c_string_field.h"
#include "edge-stt/sherpa/sherpa_onnx_library.h"

#include <fmt/format.h>

#include <limits>
#include <type_traits>

namespace zarn::stt::sherpa {

namespace {

constexpr std::string_view create_step = "create offline recognizer";

// Gives each failure in `OfflineRecognizer::create` the same prefix, so a caller can tell which
// step an error from a deeper helper belongs to.
std::string create_error(std::string_view reason)
{
    return fmt::format("{}: {}", create_step, reason);
}

// Fills the family-specific part of the model config; the other families stay zero.
std::expected<void, std::string> fill_model(SherpaOnnxOfflineModelConfig& config, OfflineModel const& model)
{
    // The lambda spells out its return type because it returns both errors and an empty success,
    // and `return {}` alone has no type to deduce. Each variant alternative reaches its own `if
    // constexpr` branch; the others are discarded at compile time, which they must be since the
    // families have different fields.
    return std::visit(
        [&config](auto const& family) -> std::expected<void, std::string> {
            using Family = std::decay_t<decltype(family)>;
            if constexpr (std::is_same_v<Family, TransducerModel>) {
                auto& c = config.transducer;
                c.encoder = TRY(c_string_field("transducer encoder path", family.encoder_path));
                c.decoder = TRY(c_string_field("transducer decoder path", family.decoder_path));
                c.joiner = TRY(c_string_field("transducer joiner path", family.joiner_path));
            } else if constexpr (std::is_same_v<Family, CanaryModel>) {
                auto& c = config.canary;
                c.encoder = TRY(c_string_field("canary encoder path", family.encoder_path));
                c.decoder = TRY(c_string_field("canary decoder path", family.decoder_path));
                c.src_lang = TRY(c_string_field("canary source language", family.source_language));
                c.tgt_lang = TRY(c_string_field("canary target language", family.target_language));
                c.use_pnc = family.use_punctuation_and_casing ? 1 : 0;
            } else {
                // A family added to `OfflineModel` without its own branch stops the build here
                // instead of being handled as a Cohere model.
                static_assert(std::is_same_v<Family, CohereTranscribeModel>);
                auto& c = config.cohere_transcribe;
                c.encoder = TRY(c_string_field("cohere encoder path", family.encoder_path));
                c.decoder = TRY(c_string_field("cohere decoder path", family.decoder_path));
                c.language = TRY(c_string_field("cohere language", family.language));
                c.use_punct = family.use_punctuation ? 1 : 0;
                c.use_itn = family.use_inverse_text_normalisation ? 1 : 0;
            }
            return {};
        },
        model);
}

// The returned struct points into `settings`; it is only valid while `settings` lives.
std::expected<SherpaOnnxOfflineRecognizerConfig, std::string> to_c_config(OfflineRecognizerSettings const& settings)
{
    // Value-initialisation zeroes the whole struct, so each field not assigned below reaches the
    // library as zero or a null pointer. The untouched model families rely on this.
    SherpaOnnxOfflineRecognizerConfig config {};
    config.feat_config.sample_rate = settings.features.sample_rate_hz;
    config.feat_config.feature_dim = settings.features.feature_dim;

    auto& model = config.model_config;
    TRY(fill_model(model, settings.model));
    model.tokens = TRY(c_string_field("tokens path", settings.tokens_path));
    model.num_threads = settings.num_threads;
    // The C struct carries flags as integers, hence the conversions from bool to 1 or 0.
    model.debug = settings.debug ? 1 : 0;
    model.provider = TRY(c_string_field("provider", settings.provider));
    model.model_type = TRY(c_string_field("model type", settings.model_type));

    config.lm_config.scale = settings.lm_scale;
    config.decoding_method = TRY(c_string_field("decoding method", settings.decoding_method));
    config.max_active_paths = settings.max_active_paths;
    return config;
}

}

// Runs only for a non-null stream, and such a stream exists only after loading succeeded, so
// `library()` is usable here.
void OfflineStreamDeleter::operator()(SherpaOnnxOfflineStream const* stream) const
{
    library().SherpaOnnxDestroyOfflineStream(stream);
}

std::expected<OfflineRecognizer, std::string> OfflineRecognizer::create(OfflineRecognizerSettings const& settings)
{
    // Built before the library is loaded, so a bad string is reported without loading anything.
    // The struct borrows character pointers from `settings`, which the caller keeps alive
    // throughout this call.
    auto config = to_c_config(settings);
    if (!config)
        return std::unexpected(create_error(config.error()));
    if (auto loaded = load_sherpa_onnx(); !loaded)
        return std::unexpected(create_error(loaded.error()));
    SherpaOnnxOfflineRecognizer const* raw = library().SherpaOnnxCreateOfflineRecognizer(&*config);
    // Null has to be caught before the `shared_ptr` is made: unlike `unique_ptr`, a `shared_ptr`
    // given a custom deleter calls it even for a null pointer.
    if (raw == nullptr)
        return std::unexpected(create_error("sherpa-onnx refused the configuration"));
    // Shared ownership lets streams keep the recognizer alive. The destroy function is stored with
    // the pointer and runs when the last owner goes, whether that is a stream or the recognizer.
    return OfflineRecognizer(
        std::shared_ptr<const SherpaOnnxOfflineRecognizer>(raw, library().SherpaOnnxDestroyOfflineRecognizer));
}

OfflineRecognizer::OfflineRecognizer(std::shared_ptr<const SherpaOnnxOfflineRecognizer> recognizer)
    : recognizer_(std::move(recognizer))
{
}

std::expected<OfflineStream, std::string> OfflineRecognizer::create_stream() const
{
    std::unique_ptr<const SherpaOnnxOfflineStream, OfflineStreamDeleter> stream(
        library().SherpaOnnxCreateOfflineStream(recognizer_.get()));
    if (!stream)
        return std::unexpected(std::string("create offline stream: sherpa-onnx returned none"));
    // Copies the shared pointer, so the new stream adds an owner instead of taking the
    // recognizer's handle away.
    return OfflineStream(recognizer_, std::move(stream));
}

OfflineStream::OfflineStream(std::shared_ptr<const SherpaOnnxOfflineRecognizer> recognizer,
    std::unique_ptr<const SherpaOnnxOfflineStream, OfflineStreamDeleter> stream)
    : recognizer_(std::move(recognizer))
    , stream_(std::move(stream))
{
}

std::expected<void, std::string> OfflineStream::accept_waveform(int32_t sample_rate_hz, std::span<float const> samples)
{
    // Checked first, so a second call never reaches the library.
    if (has_waveform_)
        return std::unexpected(
            std::string("accept waveform: an offline stream takes one utterance and already has it"));
    // The library takes the count as `int32_t`, so a larger size would not survive the cast below.
    // The limit of 2147483647 samples is about 37 hours at 16 kHz. Since the stream takes a single
    // utterance, the audio cannot be split over several calls as the online stream does.
    if (samples.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        return std::unexpected(fmt::format("accept waveform: {} samples exceed the library's limit of {}",
            samples.size(), std::numeric_limits<int32_t>::max()));
    library().SherpaOnnxAcceptWaveformOffline(
        stream_.get(), sample_rate_hz, samples.data(), static_cast<int32_t>(samples.size()));
    // Set only after the library call, so a span rejected for its length leaves the stream free to
    // accept a shorter one. An empty span counts as the utterance too.
    has_waveform_ = true;
    return {};
}

void OfflineStream::decode()
{
    library().SherpaOnnxDecodeOfflineStream(recognizer_.get(), stream_.get());
}

std::expected<std::string, std::string> OfflineStream::result_json() const
{
    // The library allocates the text and must free it itself, so the deleter is the library's own
    // function. `decltype` only supplies the function's type; the pointer called comes from
    // `library()`.
    std::unique_ptr<char const, decltype(&SherpaOnnxDestroyOfflineStreamResultJson)> json(
        library().SherpaOnnxGetOfflineStreamResultAsJson(stream_.get()),
        library().SherpaOnnxDestroyOfflineStreamResultJson);
    if (!json)
        return std::unexpected(std::string("offline result: sherpa-onnx returned no text"));
    // The copy is made before `json` is destroyed, so the returned string does not depend on
    // library memory.
    return std::string(json.get());
}

}
