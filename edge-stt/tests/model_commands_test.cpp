/*
 * Checks the replies of the model commands: the catalogue listing, the progress message, the
 * installed state of a model and the download. The fixture builds a small catalogue with real
 * digests of made-up contents, and an application data folder inside a temporary one. A test
 * installs some of the files, asks for the status and compares the JSON or error text. The last
 * test serves the same contents from a loopback server and runs the whole command through a
 * runtime. `contents` ties these together: the digests, the installed files and the served replies
 * are taken from it.
 */
#include "edge-stt/model/model_commands.h"

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/crypto/sha256.h"
#include "common/download/file_verification.h"
#include "common/files/data_folders.h"
#include "common/http/http_client.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "edge-stt/model/installed_models.h"
#include "testing/http_test_server.h"
#include "testing/temp_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zarn::stt {
namespace {

using common::download::verified_marker_path;
using test::read_file;
using test::TempFolder;
using test::write_file;
using testing::ElementsAre;

namespace fs = std::filesystem;

TEST(TranscriptionModelCatalogCommandTest, ReplyMatchesGolden)
{
    auto const golden = read_file(fs::path(ZARN_TEST_DATA_DIR) / "model" / "transcription_model_catalog.json");
    // Stops on an empty read, so that an unreadable golden file shows up as such and not as a
    // difference in the reply.
    ASSERT_FALSE(golden.empty());
    // The writer ends without a line break while the golden file has one, hence the added newline.
    EXPECT_EQ(common::json::write(transcription_model_catalog()) + "\n", golden);
}

// Compares the exact text, so the order of the keys and the absence of spaces are fixed as well as
// the values.
TEST(TranscriptionModelCatalogCommandTest, ProgressMessageShape)
{
    EXPECT_EQ(common::json::write(download_progress_json({ .downloaded = 8388608, .total = 671122626, .done = false })),
        R"({"downloaded":8388608,"total":671122626,"done":false})");
    EXPECT_EQ(common::json::write(download_progress_json({ .downloaded = 643854, .total = 643854, .done = true })),
        R"({"downloaded":643854,"total":643854,"done":true})");
}

ModelFileSpec fake_file(std::string name, std::string const& content)
{
    // Built before the return statement because `name` is moved from there. Braced members are
    // evaluated in order, so an address made inside the braces would read the name after the move.
    auto url = "https://models.invalid/" + name;
    return ModelFileSpec { .name = std::move(name),
        .url = std::move(url),
        .sha256 = common::crypto::sha256_hex(content),
        .size = content.size() };
}

// A catalogue of one transcription model and the two diarization models, with made-up contents.
class ModelStatusTest : public testing::Test {
protected:
    // The order matters: the folders give the `models` path, and `contents` must be filled before
    // the first `spec` call, which hashes what it finds there.
    void SetUp() override
    {
        data_folders.emplace(folders_at(temp / "data"));
        models = data_folders->roaming_path() / "models";

        for (auto const& name : { "encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt" })
            contents[name] = std::string("content of ") + name;
        contents["silero_vad.onnx"] = "voice activity";
        contents["model.int8.onnx"] = "streaming diarizer";
        contents["segmentation.onnx"] = "segmentation";
        contents["embedding.onnx"] = "embedding";

        // The folder, canary-int8, differs from the id on purpose of the checks below: a reply
        // that built its path from the id would not match them.
        catalog.transcription_models.push_back(TranscriptionModelSpec {
            .id = "canary-180m-flash",
            .label = "Canary",
            .dir = "canary-int8",
            .encoder = "encoder.int8.onnx",
            .decoder = "decoder.int8.onnx",
            .tokens = "tokens.txt",
            .files = { spec("encoder.int8.onnx"), spec("decoder.int8.onnx"), spec("tokens.txt") },
            .kind = RecognizerKind::Canary,
        });
        catalog.diarization_models.push_back(
            DiarizationModelSpec { .id = "nemotron-diarization", .files = { spec("model.int8.onnx") } });
        catalog.diarization_models.push_back(DiarizationModelSpec {
            .id = "speaker-diarization", .files = { spec("segmentation.onnx"), spec("embedding.onnx") } });
        catalog.voice_activity_file = spec("silero_vad.onnx");
    }

    // Makes data folders below `data_home` without touching the environment of the process. The
    // lookup answers for two variables and reports the others as unset, so the settings of the
    // machine running the test do not leak in.
    common::files::DataFolders folders_at(fs::path const& data_home)
    {
        // The path is captured by value, so the lookup does not depend on how long the argument
        // lives.
        auto folders = common::files::DataFolders::create(
            "zarn-test", [data_home](std::string_view name) -> std::optional<std::string> {
                if (name == "XDG_DATA_HOME" || name == "XDG_STATE_HOME")
                    return data_home.string();
                return std::nullopt;
            });
        // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a
        // function that returns one.
        EXPECT_TRUE(folders) << folders.error();
        return std::move(*folders);
    }

    // Needs `contents[name]` to be set already: indexing the map with an unknown name would add an
    // empty entry and describe a file of size 0.
    ModelFileSpec spec(std::string const& name) { return fake_file(name, contents[name]); }

    // The target path and the content name are separate, as files lie in a model's folder while
    // `contents` is keyed by bare name. Parent folders are created, but no marker is written, so
    // the first status check has to hash the file.
    void install(fs::path const& relative, std::string const& name)
    {
        fs::create_directories((models / relative).parent_path());
        write_file(models / relative, contents[name]);
    }

    // Installs the model's own files without the voice-activity file, which a test adds when it
    // wants the model complete.
    void install_canary()
    {
        for (auto const& name : { "encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt" })
            install(fs::path("canary-int8") / name, name);
    }

    // Folds success and failure into one string, so that a test can compare either with a single
    // literal. The fixture's catalogue is passed in place of the built-in one.
    std::string status_text(std::string_view id)
    {
        auto const status = transcription_model_status(*data_folders, id, catalog);
        if (!status)
            return "error: " + status.error();
        return common::json::write(*status);
    }

    // Declared first, so it is destroyed last, after the members that hold paths into it.
    TempFolder temp { "zarn-model-status" };
    std::optional<common::files::DataFolders> data_folders;
    fs::path models;
    std::map<std::string, std::string> contents;
    SpeechModelCatalog catalog;
};

// The size is reported even when nothing is installed, which lets a caller show how much a
// download would take.
TEST_F(ModelStatusTest, NothingInstalled)
{
    EXPECT_EQ(status_text("canary-180m-flash"),
        R"({"id":"canary-180m-flash","present":false,"path":null,"size":)"
            + std::to_string(stt_model_total_size("canary-180m-flash", catalog)) + "}");
}

// Two of the four needed files are there, and both are intact. One missing file is enough to make
// the model absent, and no path is given for the partial folder.
TEST_F(ModelStatusTest, PartlyInstalledIsNotPresent)
{
    install("canary-int8/encoder.int8.onnx", "encoder.int8.onnx");
    install("silero_vad.onnx", "silero_vad.onnx");

    auto const status = transcription_model_status(*data_folders, "canary-180m-flash", catalog);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ((*status)["present"], false);
    EXPECT_TRUE((*status)["path"].is_null());
}

TEST_F(ModelStatusTest, EveryFileVerifiedIsPresentWithItsFolder)
{
    install_canary();
    install("silero_vad.onnx", "silero_vad.onnx");

    // 28 + 28 + 21 + 14 = 91 bytes. The voice-activity file counts towards the size although it
    // lies outside the folder that is reported as the path.
    auto const size = contents["encoder.int8.onnx"].size() + contents["decoder.int8.onnx"].size()
        + contents["tokens.txt"].size() + contents["silero_vad.onnx"].size();
    ASSERT_EQ(stt_model_total_size("canary-180m-flash", catalog), size);
    EXPECT_EQ(status_text("canary-180m-flash"),
        R"({"id":"canary-180m-flash","present":true,"path":")" + (models / "canary-int8").string() + R"(","size":)"
            + std::to_string(size) + "}");
    // The check left markers, so the next one reads sizes and markers only.
    EXPECT_TRUE(fs::exists(verified_marker_path(models / "canary-int8" / "tokens.txt")));
    EXPECT_TRUE(fs::exists(verified_marker_path(models / "silero_vad.onnx")));
}

// The model's own folder is complete here, so the absence can come only from the shared file one
// level above it.
TEST_F(ModelStatusTest, MissingVoiceActivityFileMakesATranscriptionModelAbsent)
{
    install_canary();

    EXPECT_EQ(status_text("canary-180m-flash"),
        R"({"id":"canary-180m-flash","present":false,"path":null,"size":)"
            + std::to_string(stt_model_total_size("canary-180m-flash", catalog)) + "}");
}

TEST_F(ModelStatusTest, FileWithOtherContentIsNotPresent)
{
    install_canary();
    install("silero_vad.onnx", "silero_vad.onnx");
    // The replacement has the same 21 bytes of length, so a comparison of sizes would accept it
    // and the digest has to tell the difference.
    write_file(models / "canary-int8" / "tokens.txt", std::string(contents["tokens.txt"].size(), '?'));

    EXPECT_EQ((*transcription_model_status(*data_folders, "canary-180m-flash", catalog))["present"], false);
}

// A file whose digest is not configured cannot be checked: the model is not present, whatever
// lies on disk, its size unchanged.
TEST_F(ModelStatusTest, AFileWithoutAConfiguredDigestIsNotPresent)
{
    install_canary();
    install("silero_vad.onnx", "silero_vad.onnx");
    // Shows that the model counts as present before the digest is removed, so the later result is
    // due to that one change.
    ASSERT_EQ((*transcription_model_status(*data_folders, "canary-180m-flash", catalog))["present"], true);
    auto const complete = catalog;

    catalog.transcription_models[0].files[2].sha256.clear();
    // A marker holds the digest of its file as text. An empty marker therefore equals the cleared
    // digest, and a plain comparison of the two would accept the file.
    write_file(verified_marker_path(models / "canary-int8" / "tokens.txt"), "");
    // The expected size comes from the untouched copy, to show that clearing a digest does not
    // alter it.
    EXPECT_EQ(status_text("canary-180m-flash"),
        R"({"id":"canary-180m-flash","present":false,"path":null,"size":)"
            + std::to_string(stt_model_total_size("canary-180m-flash", complete)) + "}");

    // Restores the digest of tokens.txt first, so that the second half concerns the voice-activity
    // file alone.
    catalog = complete;
    catalog.voice_activity_file.sha256.clear();
    EXPECT_EQ((*transcription_model_status(*data_folders, "canary-180m-flash", catalog))["present"], false);
}

TEST_F(ModelStatusTest, DiarizationModelNeedsNoVoiceActivityFile)
{
    install("speaker-diarization/segmentation.onnx", "segmentation.onnx");
    install("speaker-diarization/embedding.onnx", "embedding.onnx");

    // The size is 12 bytes of "segmentation" plus 9 of "embedding". No voice-activity file is
    // installed, and the model is present all the same.
    EXPECT_EQ(status_text("speaker-diarization"),
        R"({"id":"speaker-diarization","present":true,"path":")" + (models / "speaker-diarization").string()
            + R"(","size":21})");
}

// The error repeats the id as it was given. The name of the voice-activity file is refused too,
// although the catalogue contains that file.
TEST_F(ModelStatusTest, UnknownIdsAreRefused)
{
    EXPECT_EQ(status_text("Canary-180m-flash"), "error: unknown transcription model id: Canary-180m-flash");
    EXPECT_EQ(status_text("silero_vad.onnx"), "error: unknown transcription model id: silero_vad.onnx");
    // The real catalogue's ids are not in this one.
    EXPECT_EQ(status_text("parakeet-tdt-0.6b-v3"), "error: unknown transcription model id: parakeet-tdt-0.6b-v3");
}

TEST_F(ModelStatusTest, UnresolvableDataFolderIsReported)
{
    // A plain file stands where the data home should be. `folders_at` still succeeds, since the
    // folder is not needed until the status call resolves it, and the error comes from there.
    write_file(temp / "not-a-folder", "");
    auto const broken = folders_at(temp / "not-a-folder");

    auto const status = transcription_model_status(broken, "canary-180m-flash", catalog);

    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(),
        "resolve app data dir: create folder " + (temp / "not-a-folder").string() + ": Not a directory (os error 20)");
}

TEST_F(ModelStatusTest, ModelsFolderThatCannotBeMadeMeansNotPresent)
{
    // The parent must exist before the blocking file can be written in it.
    fs::create_directories(data_folders->roaming_path());
    write_file(models, "a file where the models folder goes");

    // The same obstacle gives two answers: the status treats it as a model that is not installed,
    // while `models_dir` returns the error itself.
    EXPECT_EQ((*transcription_model_status(*data_folders, "speaker-diarization", catalog))["present"], false);
    EXPECT_EQ(models_dir(data_folders->roaming_path()).error(), "create models dir: Not a directory (os error 20)");
}

TEST_F(ModelStatusTest, DiarizationFilesReportWhatIsInstalled)
{
    auto const data = data_folders->roaming_path();
    // With neither diarizer installed the result is no value, not a structure with two empty
    // members.
    EXPECT_EQ(diarization_model_files(data, catalog), std::nullopt);

    install("speaker-diarization/segmentation.onnx", "segmentation.onnx");
    install("speaker-diarization/embedding.onnx", "embedding.onnx");
    DiarizationModelPaths::Pyannote const pyannote {
        .segmentation = models / "speaker-diarization" / "segmentation.onnx",
        .embedding = models / "speaker-diarization" / "embedding.onnx",
    };
    // Each diarizer is reported on its own. The pyannote one is given as two file paths and the
    // nemotron one as a folder.
    EXPECT_EQ(diarization_model_files(data, catalog),
        (DiarizationModelPaths { .nemotron_folder = std::nullopt, .pyannote = pyannote }));

    install("nemotron-diarization/model.int8.onnx", "model.int8.onnx");
    EXPECT_EQ(diarization_model_files(data, catalog),
        (DiarizationModelPaths { .nemotron_folder = models / "nemotron-diarization", .pyannote = pyannote }));

    // Losing one of its two files withdraws the whole pyannote entry and leaves the other diarizer
    // as it was.
    fs::remove(models / "speaker-diarization" / "embedding.onnx");
    EXPECT_EQ(diarization_model_files(data, catalog),
        (DiarizationModelPaths { .nemotron_folder = models / "nemotron-diarization", .pyannote = std::nullopt }));
}

TEST_F(ModelStatusTest, InstalledModelDirOfATranscriptionModel)
{
    auto const data = data_folders->roaming_path();
    install_canary();
    // An incomplete model and an unknown id both give no value, so a caller cannot tell them apart
    // from this result. Only `transcription_model_status` names an unknown id.
    EXPECT_EQ(installed_model_dir(data, "canary-180m-flash", catalog), std::nullopt);
    install("silero_vad.onnx", "silero_vad.onnx");
    EXPECT_EQ(installed_model_dir(data, "canary-180m-flash", catalog), models / "canary-int8");
    EXPECT_EQ(installed_model_dir(data, "no-such-model", catalog), std::nullopt);
}

// The command as the dispatcher runs it: the download on the blocking pool, progress forwarded.
TEST_F(ModelStatusTest, DownloadCommandRunsOnTheBlockingPool)
{
    auto server = test::HttpTestServer::start();
    ASSERT_TRUE(server) << server.error();
    for (auto const& [name, bytes] : contents)
        (*server)->on("/" + name, test::HttpTestReply::text(200, bytes, "application/octet-stream"));
    auto client = common::http::HttpClient::create();
    ASSERT_TRUE(client) << client.error();
    auto const downloader
        = std::make_shared<ModelDownloader const>(std::make_shared<common::http::HttpClient const>(std::move(*client)),
            ModelDownloadSettings { .base_url = (*server)->origin() }, catalog);
    common::async::RuntimeOptions options;
    options.worker_threads = 1;
    options.blocking_threads = 2;
    common::async::Runtime runtime(std::move(options));

    // The sink runs on a thread of the blocking pool, not on this one, so adding a message takes
    // the lock. The messages are read after `block_on` has returned.
    std::mutex mutex;
    std::vector<std::string> messages;
    DownloadProgressSink const channel = [&](DownloadProgress const& progress) {
        std::lock_guard lock(mutex);
        messages.push_back(common::json::write(download_progress_json(progress)));
    };

    // The result has two layers: the outer one says whether the task delivered a result, the inner
    // one holds the folder or the error text of the download.
    auto const done = common::async::block_on(runtime,
        download_transcription_model(
            downloader, runtime.blocking_executor(), *data_folders, "speaker-diarization", channel));
    ASSERT_TRUE(done);
    ASSERT_TRUE(*done) << done->error();
    EXPECT_EQ(**done, (models / "speaker-diarization").string());
    // The first file brings the count to 12 bytes, which is too little for a progress step. The
    // second reaches the total of 21, which the closing message alone reports.
    EXPECT_THAT(messages, ElementsAre(R"({"downloaded":21,"total":21,"done":true})"));
    EXPECT_EQ(status_text("speaker-diarization"),
        R"({"id":"speaker-diarization","present":true,"path":")" + (models / "speaker-diarization").string()
            + R"(","size":21})");

    // An unknown id is an ordinary failure: the task completes, and the refusal is found in the
    // inner result.
    auto const refused = common::async::block_on(runtime,
        download_transcription_model(downloader, runtime.blocking_executor(), *data_folders, "whisper", channel));
    ASSERT_TRUE(refused);
    ASSERT_FALSE(*refused);
    EXPECT_EQ(refused->error(), "unknown transcription model id: whisper");
}

}
}
