// Streaming speech recognition through sherpa-onnx: a recognizer built from a streaming
// transducer model, and streams that take audio chunk by chunk and are decoded step by step.
//
// Ownership: `OnlineRecognizer` and `OnlineStream` are move-only owners of the library's
// objects. A stream keeps its recognizer's library object alive, so streams may outlive the
// `OnlineRecognizer` they came from; the object is destroyed with the last of them. A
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

struct SherpaOnnxOnlineRecognizer;
struct SherpaOnnxOnlineStream;

namespace zarn::stt::sherpa {

struct OnlineRecognizerSettings {
    FeatureSettings features;
    TransducerModel transducer;
    std::string tokens_path;
    int32_t num_threads = 1;      // 0: 1
    std::string provider;         // "cpu", "cuda", "coreml"; empty: "cpu"
    std::string decoding_method;  // empty: "greedy_search"
    bool enable_endpoint = false; // used as given
    bool debug = false;           // the library prints its parsed config to stderr
};

struct OnlineStreamDeleter {
    void operator()(SherpaOnnxOnlineStream const* stream) const;
};

class OnlineStream {
public:
    OnlineStream(OnlineStream&&) noexcept = default;
    OnlineStream& operator=(OnlineStream&&) noexcept = default;
    OnlineStream(OnlineStream const&) = delete;
    OnlineStream& operator=(OnlineStream const&) = delete;

    // A per-stream option such as "language". Fails when key or value holds a NUL, which the
    // library would cut short.
    std::expected<void, std::string> set_option(std::string const& key, std::string const& value);

    // Appends mono samples in [-1, 1]; may be called repeatedly until `input_finished`.
    void accept_waveform(int32_t sample_rate_hz, std::span<float const> samples);
    void input_finished();

    // True while enough audio is buffered for another `decode` step.
    bool is_ready() const;
    void decode();

    // The current result as the library's JSON text ("text", "tokens", "timestamps", …).
    std::expected<std::string, std::string> result_json() const;

private:
    friend class OnlineRecognizer;
    OnlineStream(std::shared_ptr<const SherpaOnnxOnlineRecognizer> recognizer,
        std::unique_ptr<const SherpaOnnxOnlineStream, OnlineStreamDeleter> stream);

    // Declared first so that it is destroyed after the stream.
    std::shared_ptr<const SherpaOnnxOnlineRecognizer> recognizer_;
    std::unique_ptr<const SherpaOnnxOnlineStream, OnlineStreamDeleter> stream_;
};

class OnlineRecognizer {
public:
    // Loads the model. Blocking. Fails when a string holds a NUL, when sherpa-onnx cannot be
    // loaded ("create online recognizer: load sherpa-onnx: …") or when it refuses the
    // configuration; the library writes its reason to stderr.
    static std::expected<OnlineRecognizer, std::string> create(OnlineRecognizerSettings const& settings);

    OnlineRecognizer(OnlineRecognizer&&) noexcept = default;
    OnlineRecognizer& operator=(OnlineRecognizer&&) noexcept = default;
    OnlineRecognizer(OnlineRecognizer const&) = delete;
    OnlineRecognizer& operator=(OnlineRecognizer const&) = delete;

    std::expected<OnlineStream, std::string> create_stream() const;

private:
    explicit OnlineRecognizer(std::shared_ptr<const SherpaOnnxOnlineRecognizer> recognizer);

    std::shared_ptr<const SherpaOnnxOnlineRecognizer> recognizer_;
};

}
