/*
 * Answers questions about a catalogue by scanning its short vectors; nothing is cached or changed.
 * stt_model_files turns an id into a folder and a span of files, and stt_model_total_size sums
 * that span. Returned pointers and spans refer to the catalogue passed in, so it must outlive them
 * and its vectors must not change meanwhile.
 */
#include "edge-stt/model/speech_model_catalog.h"

namespace zarn::stt {

std::string_view recognizer_kind_name(RecognizerKind kind)
{
    switch (kind) {
    case RecognizerKind::ParakeetTransducer:
        return "ParakeetTransducer";
    case RecognizerKind::Canary:
        return "Canary";
    case RecognizerKind::Cohere:
        return "Cohere";
    case RecognizerKind::NemotronStreaming:
        return "NemotronStreaming";
    }
    // Reached only by a value outside the enumerators, such as a cast 7.
    return "ParakeetTransducer";
}

TranscriptionModelSpec const* stt_catalog_lookup(std::string_view id, SpeechModelCatalog const& catalog)
{
    for (auto const& model : catalog.transcription_models) {
        if (model.id == id)
            return &model;
    }
    return nullptr;
}

std::optional<SttModelFiles> stt_model_files(std::string_view id, SpeechModelCatalog const& catalog)
{
    // Transcription models win if both lists hold the same id.
    if (auto const* model = stt_catalog_lookup(id, catalog))
        return SttModelFiles { .folder = model->dir, .files = model->files, .is_catalogue_model = true };
    for (auto const& model : catalog.diarization_models) {
        if (model.id == id)
            return SttModelFiles { .folder = model.id, .files = model.files, .is_catalogue_model = false };
    }
    return std::nullopt;
}

std::uint64_t stt_model_total_size(std::string_view id, SpeechModelCatalog const& catalog)
{
    auto const files = stt_model_files(id, catalog);
    if (!files)
        return 0;
    std::uint64_t total = 0;
    for (auto const& file : files->files)
        total += file.size;
    if (files->is_catalogue_model)
        total += catalog.voice_activity_file.size;
    return total;
}

}
