/*
 * Pins down the built-in speech model catalogue: the ids and their order, folders, recognizer
 * kinds, byte totals and file addresses. The expected values are literals written out by hand, so
 * a changed catalogue row fails here until the matching literal is changed too. Three ways of
 * asking are covered: walking the whole catalogue, looking up one transcription row by id, and
 * asking for the files of an id, which also answers for diarization models. The tests share no
 * state and can run in any order.
 */
#include "edge-stt/model/speech_model_catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace zarn::stt {
namespace {

TEST(SpeechModelCatalogTest, TotalSizesOfEveryModel)
{
    // An id that matches no row totals 0 instead of failing, which the last two rows check with a
    // differently cased id and an empty one.
    struct Row {
        char const* id;
        std::uint64_t total;
    };
    // For the archive models the total is not the size of the download: cohere-transcribe-03-2026
    // totals 2888695890 bytes, while its archive is 1699791751 bytes.
    Row const rows[] = {
        { "parakeet-tdt-0.6b-v3", 671122626 },
        { "canary-180m-flash", 207813900 },
        { "parakeet-tdt-0.6b-v3-fp32", 2550444283 },
        { "cohere-transcribe-03-2026", 2888695890 },
        { "nemotron-3.5-streaming-0.6b", 682859328 },
        { "nemotron-3.5-streaming-0.6b-fp32", 2595017232 },
        // Diarization models do not count the voice-activity file.
        { "nemotron-diarization", 103869029 },
        { "speaker-diarization", 34274077 },
        { "Parakeet-TDT-0.6b-v3", 0 },
        { "", 0 },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(stt_model_total_size(row.id), row.total);
    }
}

// Order is part of what is checked: row i of the table is compared with model i of the catalogue,
// so moving a model fails just as changing it does.
TEST(SpeechModelCatalogTest, RowsInOrderWithTheirFolderAndKind)
{
    struct Row {
        char const* id;
        char const* dir;
        RecognizerKind kind;
        bool has_joiner;
        std::uint64_t archive_size;
    };
    Row const rows[] = {
        { "parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3-int8", RecognizerKind::ParakeetTransducer, true, 0 },
        { "canary-180m-flash", "canary-180m-flash-int8", RecognizerKind::Canary, false, 0 },
        { "parakeet-tdt-0.6b-v3-fp32", "parakeet-tdt-0.6b-v3-fp32", RecognizerKind::ParakeetTransducer, true, 0 },
        { "cohere-transcribe-03-2026", "cohere-transcribe-03-2026-int8", RecognizerKind::Cohere, false, 1699791751 },
        { "nemotron-3.5-streaming-0.6b", "nemotron-3.5-streaming-0.6b-1120ms-int8", RecognizerKind::NemotronStreaming,
            true, 475276334 },
        { "nemotron-3.5-streaming-0.6b-fp32", "nemotron-3.5-streaming-0.6b-1120ms-fp32",
            RecognizerKind::NemotronStreaming, true, 0 },
    };
    auto const& models = default_speech_model_catalog().transcription_models;
    // Must stop the test on a difference, because the loop indexes `rows` by the catalogue's size.
    ASSERT_EQ(models.size(), std::size(rows));
    for (std::size_t i = 0; i < models.size(); ++i) {
        SCOPED_TRACE(rows[i].id);
        auto const& model = models[i];
        EXPECT_EQ(model.id, rows[i].id);
        EXPECT_EQ(model.dir, rows[i].dir);
        EXPECT_EQ(model.kind, rows[i].kind);
        EXPECT_EQ(model.joiner.has_value(), rows[i].has_joiner);
        EXPECT_EQ(model.archive_size, rows[i].archive_size);
        // The address and the size of an archive go together: a size of 0 means that the row has
        // no archive address.
        EXPECT_EQ(model.archive_url.has_value(), rows[i].archive_size != 0);

        // The recognizer's parts are files of the row.
        auto const has_file = [&](std::string const& name) {
            return std::ranges::any_of(model.files, [&](ModelFileSpec const& file) { return file.name == name; });
        };
        EXPECT_TRUE(has_file(model.encoder));
        EXPECT_TRUE(has_file(model.decoder));
        EXPECT_TRUE(has_file(model.tokens));
        if (model.joiner) {
            EXPECT_TRUE(has_file(*model.joiner));
        }
        // The files of an archive row are never fetched one by one: their address is the archive's.
        for (auto const& file : model.files) {
            if (model.archive_url) {
                EXPECT_EQ(file.url, *model.archive_url);
            } else {
                // The last part of the address has to be the name the file gets on disk. The slash
                // keeps a longer remote name that merely ends the same way from passing.
                EXPECT_TRUE(file.url.ends_with("/" + file.name)) << file.url;
            }
        }
    }
}

// No digest is compiled in (they are configured, see speech_model_pins.h); every file has its
// public address and its size.
TEST(SpeechModelCatalogTest, EveryAddressHttpsEverySizeKnownNoDigest)
{
    auto const check = [&](ModelFileSpec const& file) {
        SCOPED_TRACE(file.name);
        // A missing digest has two forms: an empty string for a file, and no value at all for an
        // archive.
        EXPECT_EQ(file.sha256, "");
        EXPECT_TRUE(file.url.starts_with("https://")) << file.url;
        EXPECT_GT(file.size, 0u);
    };
    auto const& catalog = default_speech_model_catalog();
    for (auto const& model : catalog.transcription_models) {
        for (auto const& file : model.files)
            check(file);
        EXPECT_EQ(model.archive_sha256, std::nullopt);
    }
    for (auto const& model : catalog.diarization_models) {
        for (auto const& file : model.files)
            check(file);
    }
    check(catalog.voice_activity_file);
    EXPECT_EQ(catalog.voice_activity_file.name, "silero_vad.onnx");
    EXPECT_EQ(catalog.voice_activity_file.size, 643854u);
}

// The lookup returns a pointer, null for an id without a row. A prefix such as canary-180m does
// not match, and neither does a diarization id, although `stt_model_files` knows that one.
TEST(SpeechModelCatalogTest, LookupIsExactAndCaseSensitive)
{
    auto const* row = stt_catalog_lookup("canary-180m-flash");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->label, "Canary 180m flash (EN/ES/DE/FR, forces language)");
    EXPECT_EQ(stt_catalog_lookup("Canary-180m-flash"), nullptr);
    EXPECT_EQ(stt_catalog_lookup("canary-180m"), nullptr);
    EXPECT_EQ(stt_catalog_lookup("speaker-diarization"), nullptr);
}

TEST(SpeechModelCatalogTest, ModelFilesOfCatalogueAndDiarizationIds)
{
    auto const parakeet = stt_model_files("parakeet-tdt-0.6b-v3");
    ASSERT_TRUE(parakeet);
    EXPECT_EQ(parakeet->folder, "parakeet-tdt-0.6b-v3-int8");
    EXPECT_TRUE(parakeet->is_catalogue_model);
    // Has to hold before `files[3]` is read.
    ASSERT_EQ(parakeet->files.size(), 4u);
    EXPECT_EQ(parakeet->files[0].name, "encoder.int8.onnx");
    EXPECT_EQ(parakeet->files[3].name, "tokens.txt");

    auto const nemotron = stt_model_files("nemotron-diarization");
    ASSERT_TRUE(nemotron);
    // A diarization model is stored under its own id, unlike the parakeet row above, whose folder
    // adds -int8 to the id.
    EXPECT_EQ(nemotron->folder, "nemotron-diarization");
    EXPECT_FALSE(nemotron->is_catalogue_model);
    ASSERT_EQ(nemotron->files.size(), 3u);
    EXPECT_EQ(nemotron->files[2].name, "constants.npz");

    auto const speakers = stt_model_files("speaker-diarization");
    ASSERT_TRUE(speakers);
    ASSERT_EQ(speakers->files.size(), 2u);
    EXPECT_EQ(speakers->files[0].name, "segmentation.onnx");
    EXPECT_EQ(speakers->files[1].name, "embedding.onnx");

    // The voice-activity file belongs to the catalogue but is not a model, so its name gives no
    // file list.
    EXPECT_FALSE(stt_model_files("silero_vad.onnx"));
}

TEST(SpeechModelCatalogTest, KindNames)
{
    EXPECT_EQ(recognizer_kind_name(RecognizerKind::ParakeetTransducer), "ParakeetTransducer");
    EXPECT_EQ(recognizer_kind_name(RecognizerKind::Canary), "Canary");
    EXPECT_EQ(recognizer_kind_name(RecognizerKind::Cohere), "Cohere");
    EXPECT_EQ(recognizer_kind_name(RecognizerKind::NemotronStreaming), "NemotronStreaming");
}

}
}
