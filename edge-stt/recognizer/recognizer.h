// A ready speech recognizer for one transcription model: a sherpa-onnx offline recognizer for the
// Parakeet, Canary and Cohere kinds, a streaming (online) one for Nemotron, plus the language it
// was built for.
//
// Ownership: `Recognizer` is a cheap copyable value; its handle is shared by the runtime, the
// worker and the pipeline, and the library's object is destroyed once, with the last holder.
//
// Threads: `create_recognizer` is blocking (a large model loads for seconds) and has no shared
// state; call it from the blocking pool. The handle adds no lock: the callers decode one stream
// at a time per recognizer (see the sherpa wrappers).
#pragma once

#include "edge-stt/model/speech_model_catalog.h"
#include "edge-stt/recognizer/compute_settings.h"
#include "edge-stt/recognizer/recognizer_files.h"
#include "edge-stt/sherpa/offline_recognizer.h"
#include "edge-stt/sherpa/online_recognizer.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace zarn::stt {

// The library object behind a recognizer: offline or streaming, never both.
class RecognizerHandle {
public:
    explicit RecognizerHandle(sherpa::OfflineRecognizer recognizer);
    explicit RecognizerHandle(sherpa::OnlineRecognizer recognizer);

    // True for the streaming recognizer of `NemotronStreaming`.
    bool is_online() const { return std::holds_alternative<sherpa::OnlineRecognizer>(recognizer_); }

    // The recognizer of the matching kind, or null.
    sherpa::OfflineRecognizer const* offline() const { return std::get_if<sherpa::OfflineRecognizer>(&recognizer_); }
    sherpa::OnlineRecognizer const* online() const { return std::get_if<sherpa::OnlineRecognizer>(&recognizer_); }

private:
    std::variant<sherpa::OfflineRecognizer, sherpa::OnlineRecognizer> recognizer_;
};

struct Recognizer {
    // The effective language: the one asked for, or the kind's default.
    std::string language {};
    std::shared_ptr<RecognizerHandle const> handle {};
    RecognizerKind kind = RecognizerKind::ParakeetTransducer;
};

// The language a kind is forced to when none is asked for: "fr" for Canary and Cohere, "auto"
// for the transducers (which take no language).
std::string_view default_recognizer_language(RecognizerKind kind);

// The thread count the library gets: `threads` when it is 2 or more, else 1.
std::int32_t recognizer_threads(std::int32_t threads);

// The library configurations create_recognizer uses, exposed so that what the library is told can
// be checked without loading a model. `language` is the effective language.
sherpa::OfflineRecognizerSettings offline_recognizer_settings(
    RecognizerFiles const& files, std::string const& language, std::int32_t threads, ComputeProvider provider);
sherpa::OnlineRecognizerSettings online_recognizer_settings(
    RecognizerFiles const& files, std::int32_t threads, ComputeProvider provider);

// Checks that the model files exist (encoder, decoder, tokens, then the joiner when given), settles
// the language and loads the recognizer. Errors: "missing one or more transcription model files"
// (before any library call); "sherpa-onnx failed to create the online recognizer";
// "sherpa-onnx failed to create the recognizer". The library writes its own reason to stderr.
std::expected<Recognizer, std::string> create_recognizer(RecognizerFiles const& files, ComputeSettings const& settings);

}
