// The files of one transcription model as the recognizer takes them: built by the model
// preparation from a catalogue row and the model's folder.
//
// Plain value; safe from any thread.
#pragma once

#include "edge-stt/model/speech_model_catalog.h"

#include <filesystem>
#include <optional>

namespace zarn::stt {

struct RecognizerFiles {
    std::filesystem::path encoder {};
    std::filesystem::path decoder {};
    std::filesystem::path tokens {};
    // Transducer models only; ignored for Canary and Cohere.
    std::optional<std::filesystem::path> joiner {};
    // True when the encoder's file name contains ".int8."; carried for the callers, unused here.
    bool quantized = false;
    RecognizerKind kind = RecognizerKind::ParakeetTransducer;

    friend bool operator==(RecognizerFiles const&, RecognizerFiles const&) = default;
};

}
