// Offline (whole-utterance) speech recognition through sherpa-onnx: a recognizer built from
// one model's files, and streams, each of which takes one utterance and yields the result as
// the library's JSON text.
//
// Ownership: `OfflineRecognizer` and `OfflineStream` are move-only owners of the library's
// objects. A stream keeps its recognizer's library object alive, so streams may outlive the
// `OfflineRecognizer` they came from; the object is destroyed with the last of them. A
// moved-from object may only be destroyed or assigned to.
//
// Threads: the wrappers add no locking. Use a stream from one thread at a time; the callers
// decode one stream at a time per recognizer.
#pragma once

#include "edge-stt/sherpa/recognizer_settings.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <variant>

struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineStream;

namespace zarn::stt::sherpa {

// Languages are codes such as "fr"; the library refuses a language the model does not know.
struct CanaryModel {
    std::string encoder_path;
    std::string decoder_path;
    std::string source_language;
    std::string target_language;
    bool use_punctuation_and_casing = true; // used as given
};

struct CohereTranscribeModel {
    std::string encoder_path;
    std::string decoder_path;
    std::string language;
    bool use_punctuation = true;                // used as given
    bool use_inverse_text_normalisation = true; // used as given
};

// The model families the speech catalogue holds for offline recognition.
using OfflineModel = std::variant<TransducerModel, CanaryModel, CohereTranscribeModel>;

struct OfflineRecognizerSettings {
    FeatureSettings features;
    OfflineModel model;
    std::string tokens_path;
    std::string model_type;       // e.g. "nemo_transducer"; empty: detected from the model
    int32_t num_threads = 1;      // 0: 1
    std::string provider;         // "cpu", "cuda", "coreml"; empty: "cpu"
    std::string decoding_method;  // empty: "greedy_search"
    int32_t max_active_paths = 0; // beam of modified beam search; 0: 4
    float lm_scale = 0.0f;        // 0: 1
    bool debug = false;           // the library prints its parsed config to stderr
};

struct OfflineStreamDeleter {
    void operator()(SherpaOnnxOfflineStream const* stream) const;
};

class OfflineStream {
public:
    OfflineStream(OfflineStream&&) noexcept = default;
    OfflineStream& operator=(OfflineStream&&) noexcept = default;
    OfflineStream(OfflineStream const&) = delete;
    OfflineStream& operator=(OfflineStream const&) = delete;

    // Mono samples in [-1, 1]; the library resamples when sample_rate_hz differs from the
    // model's. The library takes one utterance per stream, so a second call is an error, and
    // so is a count beyond its 32-bit limit.
    std::expected<void, std::string> accept_waveform(int32_t sample_rate_hz, std::span<float const> samples);

    // Runs recognition on the accepted audio; blocks for as long as the model needs.
    void decode();

    // The library's result as JSON text ("text", "tokens", "timestamps", …).
    std::expected<std::string, std::string> result_json() const;

private:
    friend class OfflineRecognizer;
    OfflineStream(std::shared_ptr<const SherpaOnnxOfflineRecognizer> recognizer,
        std::unique_ptr<const SherpaOnnxOfflineStream, OfflineStreamDeleter> stream);

    // Declared first so that it is destroyed after the stream.
    std::shared_ptr<const SherpaOnnxOfflineRecognizer> recognizer_;
    std::unique_ptr<const SherpaOnnxOfflineStream, OfflineStreamDeleter> stream_;
    bool has_waveform_ = false;
};

class OfflineRecognizer {
public:
    // Loads the model. Blocking (seconds for a large model). Fails when a string holds a NUL,
    // when sherpa-onnx cannot be loaded ("create offline recognizer: load sherpa-onnx: …") or
    // when it refuses the configuration (missing file, unsupported language or provider, …);
    // the library writes its reason to stderr.
    static std::expected<OfflineRecognizer, std::string> create(OfflineRecognizerSettings const& settings);

    OfflineRecognizer(OfflineRecognizer&&) noexcept = default;
    OfflineRecognizer& operator=(OfflineRecognizer&&) noexcept = default;
    OfflineRecognizer(OfflineRecognizer const&) = delete;
    OfflineRecognizer& operator=(OfflineRecognizer const&) = delete;

    std::expected<OfflineStream, std::string> create_stream() const;

private:
    explicit OfflineRecognizer(std::shared_ptr<const SherpaOnnxOfflineRecognizer> recognizer);

    std::shared_ptr<const SherpaOnnxOfflineRecognizer> recognizer_;
};

}
