// Which speech models are installed: the models folder, and the folders of the models whose every
// file verifies (common/download/file_verification.h). The speech runtime finds its files here; the status command
// asks the same question.
//
// Blocking: these functions may create the models folder and may hash files that have no marker
// yet (seconds for a large model). Call them from the blocking pool. Safe from several threads.
#pragma once

#include "common/download/file_verification.h"
#include "common/download/models_dir.h"
#include "edge-stt/model/speech_model_catalog.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarn::stt {

using common::download::FileVerificationLimits;
using common::download::models_dir;

// The model's folder when every file of `id` verifies and, for a transcription model, the
// voice-activity file verifies too; none otherwise (also for an unknown id, when a file has no
// configured digest, and when the models folder cannot be created).
std::optional<std::filesystem::path> installed_model_dir(std::filesystem::path const& data_folder, std::string_view id,
    SpeechModelCatalog const& catalog, FileVerificationLimits const& limits = {});

// The installed diarization models, as the model loading takes them.
struct DiarizationModelPaths {
    struct Pyannote {
        std::filesystem::path segmentation {};
        std::filesystem::path embedding {};

        friend bool operator==(Pyannote const&, Pyannote const&) = default;
    };
    // The "nemotron-diarization" folder (streaming speaker-cache model).
    std::optional<std::filesystem::path> nemotron_folder {};
    // "segmentation.onnx" and "embedding.onnx" of the "speaker-diarization" folder.
    std::optional<Pyannote> pyannote {};

    friend bool operator==(DiarizationModelPaths const&, DiarizationModelPaths const&) = default;
};

// None when neither diarization model is installed.
std::optional<DiarizationModelPaths> diarization_model_files(std::filesystem::path const& data_folder,
    SpeechModelCatalog const& catalog, FileVerificationLimits const& limits = {});

}
