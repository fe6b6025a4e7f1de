// The speech models the system knows: the six transcription models offered to the user, the file
// lists of the two speaker-diarization models and the voice-activity file shared by every
// transcription model, with each file's download address, size and SHA-256 digest.
//
// The compiled-in catalogue (default_speech_model_catalog) is an immutable value built on first use.
// It carries no digest: those are configured by the user (speech_model_pins.h), and start-up builds
// the program's catalogue once from both and passes it down. The lookups here take the catalogue
// as their last argument, defaulting to the compiled-in one (ids, folders and sizes are all they
// read); what verifies or downloads files takes it explicitly, so tests run the same code over a
// catalogue of tiny files.
//
// Layout on disk, under the models folder (installed_models.h): "silero_vad.onnx" directly in it;
// one folder per transcription model, named by its `dir`; the folders "nemotron-diarization" and
// "speaker-diarization". Each file has its ".verified" marker beside it (common/download/file_verification.h).
//
// Plain data and pure functions; safe from any thread.
#pragma once

#include "common/download/model_file_fetch.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::stt {

// One downloadable file (the download loop's own type, shared with the language models).
using common::download::ModelFileSpec;

// The recognizer family a transcription model belongs to. The names are also the kind's text form.
enum class RecognizerKind : std::uint8_t {
    ParakeetTransducer = 0,
    Canary = 1,
    Cohere = 2,
    NemotronStreaming = 3,
};

// "ParakeetTransducer", "Canary", "Cohere", "NemotronStreaming".
std::string_view recognizer_kind_name(RecognizerKind kind);

// One transcription model.
struct TranscriptionModelSpec {
    // The id the commands and the runtime use.
    std::string id {};
    // The name shown to the user.
    std::string label {};
    // The model's folder under the models folder.
    std::string dir {};
    // File names of the recognizer's parts, each one of `files`.
    std::string encoder {};
    std::string decoder {};
    std::string tokens {};
    // Every file of the model, in download order.
    std::vector<ModelFileSpec> files {};
    // Transducer models only.
    std::optional<std::string> joiner {};
    // A compressed tar archive (bzip2) that holds all files, for models published only that way.
    std::optional<std::string> archive_url {};
    // None when no digest is configured for the archive.
    std::optional<std::string> archive_sha256 {};
    // 0 when the model has no archive.
    std::uint64_t archive_size = 0;
    RecognizerKind kind = RecognizerKind::ParakeetTransducer;
};

// A speaker-diarization model: its id is also its folder's name.
struct DiarizationModelSpec {
    std::string id {};
    std::vector<ModelFileSpec> files {};
};

inline constexpr std::string_view nemotron_diarization_id = "nemotron-diarization";
inline constexpr std::string_view speaker_diarization_id = "speaker-diarization";

struct SpeechModelCatalog {
    // In the order the catalogue command lists them.
    std::vector<TranscriptionModelSpec> transcription_models {};
    // "nemotron-diarization" and "speaker-diarization".
    std::vector<DiarizationModelSpec> diarization_models {};
    // "silero_vad.onnx", directly in the models folder.
    ModelFileSpec voice_activity_file {};
    // The file the digests are configured in (speech_model_pins.h), as the errors name it; empty
    // for a catalogue built without one.
    std::string pins_file {};
};

// The catalogue compiled into the program: the public download addresses and the sizes, no digest.
SpeechModelCatalog const& default_speech_model_catalog();

// The transcription model whose id equals `id` exactly (case matters), or null.
TranscriptionModelSpec const* stt_catalog_lookup(
    std::string_view id, SpeechModelCatalog const& catalog = default_speech_model_catalog());

// Where a model's files live and which they are. The span points into the catalogue.
struct SttModelFiles {
    std::string folder {};
    std::span<ModelFileSpec const> files {};
    // True for a transcription model (which also needs the voice-activity file), false for a
    // diarization model.
    bool is_catalogue_model = false;
};

// A transcription model's dir and files, a diarization model's id and files, or none for any other id.
std::optional<SttModelFiles> stt_model_files(
    std::string_view id, SpeechModelCatalog const& catalog = default_speech_model_catalog());

// The bytes of the id's files, plus the voice-activity file for a transcription model; 0 for an
// unknown id.
std::uint64_t stt_model_total_size(
    std::string_view id, SpeechModelCatalog const& catalog = default_speech_model_catalog());

}
