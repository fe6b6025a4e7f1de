/*
 * Works out from the catalogue and the files on disk which models can be used. installed_model_dir
 * gives a folder only after the files listed for the id have verified; diarization_model_files
 * asks it once per diarization model and turns the folders into paths for model loading. No result
 * is kept here, so a call after a download sees the new files.
 */
#include "edge-stt/model/installed_models.h"

#include "common/error/system_error_text.h"

#include <fmt/format.h>

#include <system_error>

namespace zarn::stt {

std::optional<std::filesystem::path> installed_model_dir(std::filesystem::path const& data_folder, std::string_view id,
    SpeechModelCatalog const& catalog, FileVerificationLimits const& limits)
{
    auto const files = stt_model_files(id, catalog);
    if (!files)
        return std::nullopt;
    auto const models = models_dir(data_folder);
    if (!models)
        return std::nullopt;
    // A file without a configured digest cannot be checked, so it is not installed.
    auto const verified = [&limits](std::filesystem::path const& path, ModelFileSpec const& file) {
        return !file.sha256.empty() && common::download::verify_file_sha256(path, file.size, file.sha256, limits);
    };
    auto folder = *models / files->folder;
    for (auto const& file : files->files) {
        if (!verified(folder / file.name, file))
            return std::nullopt;
    }
    // The voice-activity file lies in the models folder itself, shared by the catalogue models, so
    // the loop over the model's own folder does not cover it.
    if (files->is_catalogue_model && !verified(*models / catalog.voice_activity_file.name, catalog.voice_activity_file))
        return std::nullopt;
    return folder;
}

std::optional<DiarizationModelPaths> diarization_model_files(
    std::filesystem::path const& data_folder, SpeechModelCatalog const& catalog, FileVerificationLimits const& limits)
{
    DiarizationModelPaths paths;
    paths.nemotron_folder = installed_model_dir(data_folder, nemotron_diarization_id, catalog, limits);
    if (auto folder = installed_model_dir(data_folder, speaker_diarization_id, catalog, limits)) {
        // Only the names the catalogue lists were verified; these two are joined without a further
        // check and must match them.
        paths.pyannote = DiarizationModelPaths::Pyannote {
            .segmentation = *folder / "segmentation.onnx",
            .embedding = *folder / "embedding.onnx",
        };
    }
    if (!paths.nemotron_folder && !paths.pyannote)
        return std::nullopt;
    return paths;
}

}
