// Installs the speech stand-ins (tests/data) into a data folder's "models" folder as if they had
// been downloaded, and gives the catalogue that describes them with their real sizes and digests:
// the transcription model "parakeet-test" (the Parakeet stand-in, which says "zarn edge"), the
// voice-activity file (the energy detector stand-in), and on request the streaming diarizer and
// the pyannote pair. Header-only, so that the speech suites and the program's end-to-end suite
// share it.
#pragma once

#include "common/crypto/sha256.h"
#include "edge-stt/model/speech_model_catalog.h"
#include "edge-stt/recognizer/recognizer_files.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::stt::test {

inline std::filesystem::path speech_test_data_dir()
{
    return ZARN_EDGE_STT_TEST_DATA_DIR;
}

inline constexpr std::string_view stand_in_model_id = "parakeet-test";

// The Parakeet stand-in's files where they lie in the test data.
inline RecognizerFiles parakeet_stand_in_files()
{
    auto const folder = speech_test_data_dir() / "recognizer" / "parakeet";
    return RecognizerFiles {
        .encoder = folder / "encoder.int8.onnx",
        .decoder = folder / "decoder.int8.onnx",
        .tokens = folder / "tokens.txt",
        .joiner = folder / "joiner.int8.onnx",
        .quantized = true,
        .kind = RecognizerKind::ParakeetTransducer,
    };
}

// The catalogue row of a stand-in file; the file is copied into `folder` when `is_installed`.
inline ModelFileSpec install_stand_in_file(std::filesystem::path const& source, std::filesystem::path const& folder,
    std::string const& name, bool is_installed = true)
{
    std::ifstream in(source, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (is_installed) {
        std::filesystem::create_directories(folder);
        std::ofstream(folder / name, std::ios::binary) << bytes;
    }
    return ModelFileSpec { .name = name, .url = "", .sha256 = common::crypto::sha256_hex(bytes), .size = bytes.size() };
}

// `with_nemotron` and `with_pyannote` install the diarization models too; the catalogue always
// describes both, so that calling this again with one of them on installs it as a download would.
inline SpeechModelCatalog install_stand_in_models(
    std::filesystem::path const& data_folder, bool with_nemotron = false, bool with_pyannote = false)
{
    auto const data = speech_test_data_dir();
    auto const models = data_folder / "models";
    SpeechModelCatalog catalog;
    TranscriptionModelSpec model;
    model.id = std::string(stand_in_model_id);
    model.label = "Parakeet stand-in";
    model.dir = "parakeet-test";
    model.encoder = "encoder.int8.onnx";
    model.decoder = "decoder.int8.onnx";
    model.tokens = "tokens.txt";
    model.joiner = "joiner.int8.onnx";
    model.kind = RecognizerKind::ParakeetTransducer;
    for (char const* name : { "encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt" })
        model.files.push_back(install_stand_in_file(data / "recognizer" / "parakeet" / name, models / model.dir, name));
    catalog.transcription_models.push_back(std::move(model));
    catalog.voice_activity_file
        = install_stand_in_file(data / "bindings" / "energy_vad.onnx", models, "silero_vad.onnx");

    DiarizationModelSpec nemotron { .id = std::string(nemotron_diarization_id), .files = {} };
    for (char const* name : { "constants.npz", "preprocessor_core.onnx", "model.int8.onnx" }) {
        auto const source = data / "diarize" / "nemotron" / name;
        nemotron.files.push_back(install_stand_in_file(source, models / nemotron.id, name, with_nemotron));
    }
    DiarizationModelSpec pyannote { .id = std::string(speaker_diarization_id), .files = {} };
    std::pair<char const*, char const*> const pair[]
        = { { "energy_segmentation.onnx", "segmentation.onnx" }, { "modulation_embedding.onnx", "embedding.onnx" } };
    for (auto const& [source, name] : pair)
        pyannote.files.push_back(
            install_stand_in_file(data / "bindings" / source, models / pyannote.id, name, with_pyannote));
    catalog.diarization_models = { std::move(nemotron), std::move(pyannote) };
    return catalog;
}

}
