/*
 * Runs model downloads against a loopback HTTP server: single files, file lists, archives and
 * catalogues with digests from a pins file. The base fixture stores each made-up content once,
 * then serves it and describes it in a small catalogue, so digests and sizes match unless a test
 * breaks them. A download looks at what lies on disk, fetches what is missing into a partial file,
 * checks the digest, and then publishes the file with a marker. The tests observe this through the
 * recorded requests, the files left behind and the progress messages. Settings and catalogue must
 * be changed before `downloader()` is called.
 */
#include "edge-stt/model/model_downloader.h"

#include "common/crypto/sha256.h"
#include "common/download/file_verification.h"
#include "common/download/model_file_fetch.h"
#include "common/files/data_folders.h"
#include "common/http/http_client.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "common/process/run_to_completion.h"
#include "edge-stt/model/installed_models.h"
#include "edge-stt/model/speech_model_pins.h"
#include "testing/http_test_server.h"
#include "testing/temp_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zarn::stt {
namespace {

using namespace std::chrono_literals;
using common::download::download_url;
using common::download::fetch_model_file;
using common::download::partial_download_path;
using common::download::verified_marker_path;
using common::download::verify_file_sha256;
using test::HttpTestReply;
using test::HttpTestServer;
using test::read_file;
using test::TempFolder;
using test::write_file;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

namespace fs = std::filesystem;

// The catalogue's addresses stay on this made-up host; the mirror setting sends every fetch to the
// loopback server instead, keeping the path.
constexpr char const* upstream = "https://models.invalid";

// Repeats the name with the current offset, so that contents differ between names and between
// positions, and a misplaced block changes the digest. For "tokens" and 20 bytes the loop adds
// pieces of 9, 9 and 10 characters, and the cut leaves "tokens:0;tokens:9;to".
std::string content_of(std::string const& name, std::size_t size)
{
    std::string content;
    while (content.size() < size)
        content += name + ":" + std::to_string(content.size()) + ";";
    // The loop stops at or beyond the wanted size; this cuts the last piece to the exact length.
    content.resize(size);
    return content;
}

// The digest and the size come from `content`, while `url_path` is free, so that all the files of
// an archive can carry the archive's address.
ModelFileSpec spec_for(std::string name, std::string const& content, std::string url_path)
{
    return ModelFileSpec {
        .name = std::move(name),
        .url = std::string(upstream) + url_path,
        .sha256 = common::crypto::sha256_hex(content),
        .size = content.size(),
    };
}

// Collects progress from whichever thread reports it. The sink keeps a pointer to the log, so the
// log must stay alive and in place for as long as a download may call it.
struct ProgressLog {
    std::mutex mutex;
    std::vector<DownloadProgress> messages;

    DownloadProgressSink sink()
    {
        return [this](DownloadProgress const& progress) {
            // The lock covers additions. Tests read `messages` directly, after the download call
            // has returned.
            std::lock_guard lock(mutex);
            messages.push_back(progress);
        };
    }
};

// Everything a download test needs: a loopback server, a data folder, a small catalogue of made-up
// files whose real digests are computed here, and a downloader pointed at the server.
class ModelDownloadTest : public testing::Test {
protected:
    // ASSERT leaves this function early on a failure, which is possible because it returns
    // nothing, and a fatal failure here keeps the test body from running.
    void SetUp() override
    {
        auto started = HttpTestServer::start();
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        auto created = common::http::HttpClient::create();
        ASSERT_TRUE(created) << created.error();
        client = std::make_shared<common::http::HttpClient const>(std::move(*created));
        // Data and state get folders of their own inside the temporary one, and other variables
        // are reported as unset, so nothing is taken from the real environment.
        auto folders = common::files::DataFolders::create(
            "zarn-test", [this](std::string_view name) -> std::optional<std::string> {
                if (name == "XDG_DATA_HOME")
                    return (temp / "data").string();
                if (name == "XDG_STATE_HOME")
                    return (temp / "state").string();
                return std::nullopt;
            });
        ASSERT_TRUE(folders) << folders.error();
        data_folders.emplace(std::move(*folders));
        models = data_folders->roaming_path() / "models";

        // The sizes are chosen for the progress checks. With the 60 bytes of voice activity,
        // parakeet totals 4000 + 1500 + 300 + 20 + 60 = 5880 and canary 900 + 30 + 60 = 990, while
        // the diarization model has 700 + 800 = 1500.
        add_content("/parakeet/encoder.int8.onnx", content_of("encoder", 4000));
        add_content("/parakeet/decoder.int8.onnx", content_of("decoder", 1500));
        add_content("/parakeet/joiner.int8.onnx", content_of("joiner", 300));
        add_content("/parakeet/tokens.txt", content_of("tokens", 20));
        add_content("/vad/silero_vad.onnx", content_of("vad", 60));
        add_content("/canary/encoder.int8.onnx", content_of("canary-encoder", 900));
        add_content("/canary/tokens.txt", content_of("canary-tokens", 30));
        add_content("/diar/segmentation.onnx", content_of("segmentation", 700));
        add_content("/diar/embedding.onnx", content_of("embedding", 800));

        // The catalogue is filled after the contents, since every digest and size is computed from
        // them.
        catalog.voice_activity_file
            = spec_for("silero_vad.onnx", contents["/vad/silero_vad.onnx"], "/vad/silero_vad.onnx");
        catalog.transcription_models.push_back(TranscriptionModelSpec {
            .id = "parakeet-tdt-0.6b-v3",
            .label = "Parakeet",
            .dir = "parakeet-int8",
            .encoder = "encoder.int8.onnx",
            .decoder = "decoder.int8.onnx",
            .tokens = "tokens.txt",
            .files = {
                file("encoder.int8.onnx", "/parakeet/encoder.int8.onnx"),
                file("decoder.int8.onnx", "/parakeet/decoder.int8.onnx"),
                file("joiner.int8.onnx", "/parakeet/joiner.int8.onnx"),
                file("tokens.txt", "/parakeet/tokens.txt"),
            },
            .joiner = "joiner.int8.onnx",
            .kind = RecognizerKind::ParakeetTransducer,
        });
        // Encoder and decoder name the same file, which keeps this row at two files. The
        // recognizer's parts are names that refer into `files`, not downloads of their own.
        catalog.transcription_models.push_back(TranscriptionModelSpec {
            .id = "canary-180m-flash",
            .label = "Canary",
            .dir = "canary-int8",
            .encoder = "encoder.int8.onnx",
            .decoder = "encoder.int8.onnx",
            .tokens = "tokens.txt",
            .files
            = { file("encoder.int8.onnx", "/canary/encoder.int8.onnx"), file("tokens.txt", "/canary/tokens.txt") },
            .kind = RecognizerKind::Canary,
        });
        catalog.diarization_models.push_back(DiarizationModelSpec {
            .id = std::string(speaker_diarization_id),
            .files
            = { file("segmentation.onnx", "/diar/segmentation.onnx"), file("embedding.onnx", "/diar/embedding.onnx") },
        });
        // The origin replaces the made-up host, and the path of each address is kept, so the paths
        // given to `add_content` are the ones that are requested.
        settings.base_url = server->origin();
        // A small step, so that files of a few thousand bytes give several progress messages.
        settings.limits.progress_step_bytes = 1000;
    }

    // Remembers the content and serves it. The copy into `contents` comes first because the string
    // is moved into the reply afterwards. A second call for the same path replaces both.
    void add_content(std::string const& path, std::string content)
    {
        contents[path] = content;
        server->on(path, HttpTestReply::text(200, std::move(content), "application/octet-stream"));
    }

    // Describes content that was added earlier under `path`. The file name is given separately and
    // need not be the last part of that path.
    ModelFileSpec file(std::string name, std::string const& path)
    {
        return spec_for(std::move(name), contents[path], path);
    }

    // An archive row whose files come only from `archive_path`, holding `archived` (name -> content)
    // under one top-level folder, as the published archives do.
    void add_archive_model(std::string const& archive_path,
        std::vector<std::pair<std::string, std::string>> const& archived,
        std::vector<std::pair<std::string, std::string>> const& catalogued)
    {
        // Lives until the function returns, by which time the packed bytes have been read into
        // `contents`.
        TempFolder staging("zarn-archive");
        fs::create_directory(staging / "model-2026");
        for (auto const& [name, bytes] : archived)
            write_file(staging / "model-2026" / name, bytes);
        // Placed next to the packed folder and not inside it, so the archive does not try to
        // include itself.
        auto const archive = staging / "model.tar.bz2";
        // The working folder given with -C makes the entries start at model-2026 and keeps the
        // temporary path out of the archive. The machine needs tar with bzip2 support for these
        // tests.
        auto const packed = common::process::run_to_completion(common::process::SpawnOptions {
            .program = "tar",
            .arguments = { "cjf", archive.string(), "-C", staging.path().string(), "model-2026" },
        });
        // Two separate failures: tar could not be started, or it ran and reported an error, in
        // which case its error output is shown.
        ASSERT_TRUE(packed) << packed.error();
        ASSERT_TRUE(packed->status.success()) << packed->stderr_bytes;
        add_content(archive_path, read_file(archive));

        // Must follow `add_content`, because the digest and size of the row are those of the
        // packed bytes.
        TranscriptionModelSpec model {
            .id = "nemotron-3.5-streaming-0.6b",
            .label = "Nemotron",
            .dir = "nemotron-int8",
            .encoder = "encoder.int8.onnx",
            .decoder = "decoder.int8.onnx",
            .tokens = "tokens.txt",
            .joiner = "joiner.int8.onnx",
            .archive_url = std::string(upstream) + archive_path,
            .archive_sha256 = common::crypto::sha256_hex(contents[archive_path]),
            .archive_size = contents[archive_path].size(),
            .kind = RecognizerKind::NemotronStreaming,
        };
        // The row's files come from `catalogued`, not from what was packed, so a test can make the
        // two disagree. Their digests describe the unpacked files, while their address is that of
        // the archive.
        for (auto const& [name, bytes] : catalogued)
            model.files.push_back(spec_for(name, bytes, archive_path));
        // On the base catalogue this becomes the third transcription model, at index 2, which the
        // tests that remove a digest count on.
        catalog.transcription_models.push_back(std::move(model));
    }

    // Makes a new downloader from the current settings and catalogue. When a test calls it twice,
    // the second one can know of the first download only by what lies on disk.
    ModelDownloader downloader() const { return ModelDownloader(client, settings, catalog); }

    // The paths in the order in which the server recorded the requests, so comparing them with a
    // list checks order and repetition as well.
    std::vector<std::string> requested_paths() const
    {
        std::vector<std::string> paths;
        for (auto const& request : server->requests())
            paths.emplace_back(request.path());
        return paths;
    }

    // Puts a file in place as if it had been there before, with its parent folders but without a
    // marker. A test that wants a marker installs it with a second call.
    void install(fs::path const& path, std::string const& bytes)
    {
        fs::create_directories(path.parent_path());
        write_file(path, bytes);
    }

    // Declared first and therefore destroyed last, so the folder outlasts the members that use
    // paths in it.
    TempFolder temp { "zarn-model-download" };
    std::unique_ptr<HttpTestServer> server;
    std::shared_ptr<common::http::HttpClient const> client;
    std::optional<common::files::DataFolders> data_folders;
    fs::path models;
    std::map<std::string, std::string> contents;
    SpeechModelCatalog catalog;
    ModelDownloadSettings settings;
    ProgressLog progress;
};

// ---------------------------------------------------------------------------------------------
// One file

using ModelFileFetchTest = ModelDownloadTest;

TEST_F(ModelFileFetchTest, PublishesTheFileWithItsMarkerAndReportsEachBlock)
{
    auto const spec = file("encoder.int8.onnx", "/parakeet/encoder.int8.onnx");
    auto const destination = temp / "encoder.int8.onnx";
    // 4000 bytes in blocks of 1024 give three full blocks and a last one of 928. The callback
    // receives the running count, not the size of the block, hence 1024, 2048, 3072, 4000.
    settings.limits.block_bytes = 1024;
    std::vector<std::uint64_t> blocks;

    auto const fetched = fetch_model_file(
        *client, settings.fetch_settings(), spec, destination, [&](std::uint64_t bytes) { blocks.push_back(bytes); });

    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(read_file(destination), contents["/parakeet/encoder.int8.onnx"]);
    // The marker's content is the digest itself, so a later check can compare it with the
    // catalogue instead of hashing the file again.
    EXPECT_EQ(read_file(verified_marker_path(destination)), spec.sha256);
    EXPECT_FALSE(fs::exists(partial_download_path(destination)));
    EXPECT_THAT(blocks, ElementsAre(1024, 2048, 3072, 4000));
    EXPECT_THAT(requested_paths(), ElementsAre("/parakeet/encoder.int8.onnx"));
}

TEST_F(ModelFileFetchTest, FollowsFiveRedirectsAndRefusesTheSixth)
{
    auto const spec = file("tokens.txt", "/parakeet/tokens.txt");
    // /hop/N redirects to /hop/N-1; /hop/0 is the file.
    server->on("/hop/0", HttpTestReply::text(200, contents["/parakeet/tokens.txt"]));
    // The number in the path is the number of redirects still to follow: /hop/5 passes 4, 3, 2 and
    // 1 before /hop/0 delivers the file.
    for (int hop = 1; hop <= 6; ++hop)
        server->on("/hop/" + std::to_string(hop), HttpTestReply::redirect(302, "/hop/" + std::to_string(hop - 1)));
    // Without the mirror the addresses below are used as they stand. They already point at the
    // loopback server.
    settings.base_url.reset();

    auto five = spec;
    five.url = server->url("/hop/5");
    auto const followed = fetch_model_file(*client, settings.fetch_settings(), five, temp / "five.txt", {});
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_EQ(read_file(temp / "five.txt"), contents["/parakeet/tokens.txt"]);

    auto six = spec;
    six.url = server->url("/hop/6");
    auto const refused = fetch_model_file(*client, settings.fetch_settings(), six, temp / "six.txt", {});
    ASSERT_FALSE(refused);
    // The error gives the server's origin but not the path. The refusal comes before any partial
    // file is left on disk.
    EXPECT_EQ(
        refused.error(), "download transport: follow redirect from " + server->origin() + ": more than 5 redirects");
    EXPECT_FALSE(fs::exists(temp / "six.txt"));
    EXPECT_FALSE(fs::exists(temp / "six.txt.part"));
}

TEST_F(ModelFileFetchTest, ErrorStatusFailsWithoutWritingAnything)
{
    auto spec = file("tokens.txt", "/parakeet/tokens.txt");
    // No reply is registered for this path, so the server answers 404. The status has to be looked
    // at before the body is taken, or the error text would end up in the file.
    spec.url = std::string(upstream) + "/not-there";
    auto const destination = temp / "tokens.txt";

    auto const fetched = fetch_model_file(*client, settings.fetch_settings(), spec, destination, {});

    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), "download HTTP 404");
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_FALSE(fs::exists(partial_download_path(destination)));
}

TEST_F(ModelFileFetchTest, StalledBodyTimesOutAndDeletesThePartialFile)
{
    auto reply = HttpTestReply::text(200, contents["/parakeet/encoder.int8.onnx"]);
    // The server sends 1000 of the 4000 bytes and then falls silent without closing, so the read
    // timeout has to end the transfer.
    reply.stall_after_bytes = 1000;
    server->on("/parakeet/encoder.int8.onnx", reply);
    settings.limits.read_timeout = 200ms;
    // Blocks of 100 divide the 1000 bytes evenly. All the data that arrived is thus written and
    // reported before the stall, and `written` ends at exactly 1000.
    settings.limits.block_bytes = 100;
    auto const destination = temp / "encoder.int8.onnx";
    std::uint64_t written = 0;

    auto const started = std::chrono::steady_clock::now();
    auto const fetched
        = fetch_model_file(*client, settings.fetch_settings(), file("encoder.int8.onnx", "/parakeet/encoder.int8.onnx"),
            destination, [&](std::uint64_t bytes) { written = bytes; });

    ASSERT_FALSE(fetched);
    EXPECT_THAT(fetched.error(), StartsWith("read body: "));
    // Leaves generous room above the 200 ms timeout for a slow machine, yet still fails if the
    // transfer waits for something much longer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_EQ(written, 1000u);
    EXPECT_FALSE(fs::exists(partial_download_path(destination)));
    EXPECT_FALSE(fs::exists(destination));
}

TEST_F(ModelFileFetchTest, DigestMismatchKeepsThePreviousFileAndItsMarker)
{
    auto spec = file("tokens.txt", "/parakeet/tokens.txt");
    auto const served_digest = spec.sha256;
    // Changes the digest and leaves the size alone, so the transfer completes and the difference
    // appears when the content is hashed.
    spec.sha256 = common::crypto::sha256_hex(std::string("the bytes the catalogue expects"));
    auto const destination = temp / "tokens.txt";
    write_file(destination, "older file");
    write_file(verified_marker_path(destination), "older marker");

    auto const fetched = fetch_model_file(*client, settings.fetch_settings(), spec, destination, {});

    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(),
        "checksum mismatch for " + destination.string() + ": expected " + spec.sha256 + ", got " + served_digest);
    // The old file and its marker survive because the check runs on the partial file, before
    // anything is put in the destination's place.
    EXPECT_EQ(read_file(destination), "older file");
    EXPECT_EQ(read_file(verified_marker_path(destination)), "older marker");
    EXPECT_FALSE(fs::exists(partial_download_path(destination)));
}

TEST_F(ModelFileFetchTest, LeftoverPartialFileIsRewrittenFromTheFirstByte)
{
    auto const spec = file("joiner.int8.onnx", "/parakeet/joiner.int8.onnx");
    auto const destination = temp / "joiner.int8.onnx";
    // What an interrupted run leaves: the first bytes, then garbage, longer than the real file.
    write_file(partial_download_path(destination),
        contents["/parakeet/joiner.int8.onnx"].substr(0, 100) + std::string(5000, '#'));

    auto const fetched = fetch_model_file(*client, settings.fetch_settings(), spec, destination, {});

    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(read_file(destination), contents["/parakeet/joiner.int8.onnx"]);
    EXPECT_FALSE(fs::exists(partial_download_path(destination)));
    ASSERT_EQ(server->requests().size(), 1u);
    // Without a Range header the server sends the whole file, so the 100 correct bytes at the
    // start are not used to resume.
    EXPECT_FALSE(server->requests()[0].header("Range"));
}

TEST_F(ModelFileFetchTest, PartialFileThatCannotBeCreatedIsNamed)
{
    // The parent folder does not exist and fetching one file does not create it. That is up to the
    // caller, and the error names the partial file because it is the first one opened.
    auto const destination = temp / "no-such-folder" / "tokens.txt";

    auto const fetched = fetch_model_file(
        *client, settings.fetch_settings(), file("tokens.txt", "/parakeet/tokens.txt"), destination, {});

    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), "create " + destination.string() + ".part: No such file or directory (os error 2)");
}

TEST_F(ModelFileFetchTest, UnreachableServerIsATransportError)
{
    // Read before the stop, so that the address below belongs to a port on which this server has
    // just ceased to listen.
    auto const port = server->port();
    server->stop();
    auto spec = file("tokens.txt", "/parakeet/tokens.txt");
    settings.base_url = "http://127.0.0.1:" + std::to_string(port);

    auto const fetched = fetch_model_file(*client, settings.fetch_settings(), spec, temp / "tokens.txt", {});

    ASSERT_FALSE(fetched);
    EXPECT_THAT(fetched.error(), StartsWith("download transport: "));
    EXPECT_FALSE(fs::exists(temp / "tokens.txt.part"));
}

TEST(ModelDownloadUrlTest, MirrorKeepsPathAndQuery)
{
    // The expected address keeps everything after the host and takes scheme, host and port from
    // the mirror. Without a mirror the address is unchanged.
    struct Row {
        char const* url;
        std::optional<std::string> base;
        char const* expected;
    };
    // The edge cases: a slash at the end of the mirror is not doubled, and its own path stays in
    // front; port 8443 is dropped with the host; an address without a path gets a slash before its
    // query; text that is not an address comes back as it was.
    Row const rows[] = {
        { "https://huggingface.co/a/b/resolve/main/x.onnx", std::nullopt,
            "https://huggingface.co/a/b/resolve/main/x.onnx" },
        { "https://huggingface.co/a/b/resolve/main/x.onnx", "http://127.0.0.1:9",
            "http://127.0.0.1:9/a/b/resolve/main/x.onnx" },
        { "https://github.com/k/r/releases/download/t/f.tar.bz2", "http://mirror.lan/models/",
            "http://mirror.lan/models/k/r/releases/download/t/f.tar.bz2" },
        { "https://host.example:8443/f?x=1", "http://m", "http://m/f?x=1" },
        { "https://host.example?x=1", "http://m", "http://m/?x=1" },
        { "https://host.example", "http://m", "http://m/" },
        { "not a url", "http://m", "not a url" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(download_url(row.url, row.base), row.expected);
    }
}

// ---------------------------------------------------------------------------------------------
// File lists

TEST_F(ModelDownloadTest, EverythingVerifiedMakesNoRequestAndReportsBySteps)
{
    // The files are installed without markers, so every one of them is hashed during this call,
    // and the marker checked at the end was written by it.
    auto const folder = models / "parakeet-int8";
    for (auto const& name : { "encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt" })
        install(folder / name, contents["/parakeet/" + std::string(name)]);
    install(models / "silero_vad.onnx", contents["/vad/silero_vad.onnx"]);

    auto const installed
        = downloader().download_transcription_model_task(*data_folders, "parakeet-tdt-0.6b-v3", progress.sink());

    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, folder.string());
    // Verified files still count towards progress, so the sink hears of the whole 5880 bytes
    // although nothing was transferred.
    EXPECT_TRUE(server->requests().empty());
    // 4000 and 5500 pass a step of 1000; 5800 and 5820 do not; 5880 is the total, which only the
    // final message reports.
    EXPECT_THAT(progress.messages,
        ElementsAre(DownloadProgress { 4000, 5880, false }, DownloadProgress { 5500, 5880, false },
            DownloadProgress { 5880, 5880, true }));
    EXPECT_EQ(read_file(verified_marker_path(models / "silero_vad.onnx")), catalog.voice_activity_file.sha256);
}

TEST_F(ModelDownloadTest, OnlyTheMissingFileIsFetched)
{
    auto const folder = models / "parakeet-int8";
    for (auto const& name : { "encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx" })
        install(folder / name, contents["/parakeet/" + std::string(name)]);
    install(models / "silero_vad.onnx", contents["/vad/silero_vad.onnx"]);

    auto const installed
        = downloader().download_transcription_model_task(*data_folders, "parakeet-tdt-0.6b-v3", progress.sink());

    ASSERT_TRUE(installed) << installed.error();
    // One request for the 20 missing bytes. The other four files were accepted from disk, and the
    // closing message still counts all five.
    EXPECT_THAT(requested_paths(), ElementsAre("/parakeet/tokens.txt"));
    EXPECT_EQ(read_file(folder / "tokens.txt"), contents["/parakeet/tokens.txt"]);
    ASSERT_FALSE(progress.messages.empty());
    EXPECT_EQ(progress.messages.back(), (DownloadProgress { 5880, 5880, true }));
}

TEST_F(ModelDownloadTest, NothingOnDiskFetchesEveryFileAndTheVoiceActivityFile)
{
    auto const installed
        = downloader().download_transcription_model_task(*data_folders, "parakeet-tdt-0.6b-v3", progress.sink());

    ASSERT_TRUE(installed) << installed.error();
    // The files are fetched one after another in catalogue order, and the shared voice-activity
    // file comes last.
    EXPECT_THAT(requested_paths(),
        ElementsAre("/parakeet/encoder.int8.onnx", "/parakeet/decoder.int8.onnx", "/parakeet/joiner.int8.onnx",
            "/parakeet/tokens.txt", "/vad/silero_vad.onnx"));
    for (auto const& spec : catalog.transcription_models[0].files)
        EXPECT_EQ(read_file(models / "parakeet-int8" / spec.name), contents["/parakeet/" + spec.name]);
    EXPECT_EQ(read_file(models / "silero_vad.onnx"), contents["/vad/silero_vad.onnx"]);
    // Every message is at least a step after the one before and below the total, but the last.
    std::uint64_t last = 0;
    // Written as `i + 1 < size` and not with `size - 1`, which would wrap around to a huge number
    // if there were no messages.
    for (std::size_t i = 0; i + 1 < progress.messages.size(); ++i) {
        EXPECT_FALSE(progress.messages[i].done);
        EXPECT_LT(progress.messages[i].downloaded, 5880u);
        // Measured from the last message sent, not from multiples of 1000, so the distance between
        // two messages can be more than a step.
        EXPECT_GE(progress.messages[i].downloaded - last, 1000u);
        last = progress.messages[i].downloaded;
    }
    EXPECT_EQ(progress.messages.back(), (DownloadProgress { 5880, 5880, true }));
}

TEST_F(ModelDownloadTest, DiarizationModelGetsNoVoiceActivityFile)
{
    auto const installed
        = downloader().download_transcription_model_task(*data_folders, "speaker-diarization", progress.sink());

    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, (models / "speaker-diarization").string());
    // The request list and the missing file on disk both show that the shared file was left out,
    // and the total is 700 + 800 without its 60 bytes.
    EXPECT_THAT(requested_paths(), ElementsAre("/diar/segmentation.onnx", "/diar/embedding.onnx"));
    EXPECT_FALSE(fs::exists(models / "silero_vad.onnx"));
    EXPECT_EQ(progress.messages.back(), (DownloadProgress { 1500, 1500, true }));
}

TEST_F(ModelDownloadTest, FailureInTheMiddleKeepsWhatWasPublished)
{
    // Replaces the reply for the third file, so two files are complete when the download fails and
    // the ones after it are not reached.
    server->on("/parakeet/joiner.int8.onnx", HttpTestReply::text(404, "gone"));

    auto const installed
        = downloader().download_transcription_model_task(*data_folders, "parakeet-tdt-0.6b-v3", progress.sink());

    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "download HTTP 404");
    auto const folder = models / "parakeet-int8";
    // The finished files stay with their markers, so that a new attempt can begin at the one that
    // failed.
    EXPECT_TRUE(
        verify_file_sha256(folder / "encoder.int8.onnx", 4000, catalog.transcription_models[0].files[0].sha256));
    EXPECT_TRUE(fs::exists(verified_marker_path(folder / "decoder.int8.onnx")));
    EXPECT_FALSE(fs::exists(folder / "joiner.int8.onnx"));
    EXPECT_FALSE(fs::exists(folder / "joiner.int8.onnx.part"));
    // A closing message would tell the listener that the model is complete, so a failed download
    // must not send one.
    for (auto const& message : progress.messages)
        EXPECT_FALSE(message.done);
}

TEST_F(ModelDownloadTest, UnknownIdIsRefusedBeforeAnythingHappens)
{
    // Differs from a catalogue id in letter case alone. The id is looked up before the models
    // folder is created, which is why that folder must be missing afterwards.
    auto const installed
        = downloader().download_transcription_model_task(*data_folders, "Parakeet-TDT-0.6b-v3", progress.sink());

    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "unknown transcription model id: Parakeet-TDT-0.6b-v3");
    EXPECT_TRUE(server->requests().empty());
    EXPECT_FALSE(fs::exists(models));
}

TEST_F(ModelDownloadTest, ModelFolderThatCannotBeCreatedIsNamed)
{
    // The models folder itself can be made; the obstacle is the file in the place of the model's
    // own folder, and the error names that path.
    fs::create_directories(models);
    write_file(models / "parakeet-int8", "a file where the folder goes");

    auto const installed
        = downloader().download_transcription_model_task(*data_folders, "parakeet-tdt-0.6b-v3", progress.sink());

    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "create " + (models / "parakeet-int8").string() + ": Not a directory (os error 20)");
}

TEST_F(ModelDownloadTest, ProgressSinkThatFailsDoesNotStopTheDownload)
{
    // Stands for a listener that has gone away. An exception from the sink is swallowed, because
    // progress is a courtesy and the files are still wanted.
    DownloadProgressSink const closed_channel
        = [](DownloadProgress const&) { throw std::runtime_error("channel closed"); };

    auto const installed
        = downloader().download_transcription_model_task(*data_folders, "canary-180m-flash", closed_channel);

    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file(models / "canary-int8" / "tokens.txt"), contents["/canary/tokens.txt"]);
}

// Two models share the voice-activity file. Both downloads reach it at about the same time while
// the server trickles it out; the second must wait for the first and then find it verified, not
// write the same partial file at once.
TEST_F(ModelDownloadTest, SharedFileIsFetchedOnceByConcurrentDownloads)
{
    // 60 bytes in pieces of 10, with 40 ms between them, keep the transfer going for about 200 ms.
    // That gives the other thread time to finish its own files and reach this one.
    auto slow_vad = HttpTestReply::text(200, contents["/vad/silero_vad.onnx"], "application/octet-stream");
    slow_vad.piece_bytes = 10;
    slow_vad.piece_interval = 40ms;
    server->on("/vad/silero_vad.onnx", slow_vad);
    // Both threads use this one object, so that the second download can wait for the first.
    auto const shared_downloader = std::make_shared<ModelDownloader const>(client, settings, catalog);

    // Each thread writes one of these, and they are read after both joins, so they need no lock.
    std::expected<std::string, std::string> first;
    std::expected<std::string, std::string> second;
    // An empty sink is accepted and means that nobody listens to the progress.
    std::thread a(
        [&] { first = shared_downloader->download_transcription_model_task(*data_folders, "canary-180m-flash", {}); });
    std::thread b([&] {
        second = shared_downloader->download_transcription_model_task(*data_folders, "parakeet-tdt-0.6b-v3", {});
    });
    a.join();
    b.join();

    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    auto const paths = requested_paths();
    // Counts this path alone, since the order in which the two threads fetch their other files is
    // not fixed.
    EXPECT_EQ(std::ranges::count(paths, std::string("/vad/silero_vad.onnx")), 1);
    EXPECT_EQ(read_file(models / "silero_vad.onnx"), contents["/vad/silero_vad.onnx"]);
    EXPECT_FALSE(fs::exists(models / "silero_vad.onnx.part"));
}

TEST_F(ModelDownloadTest, SameModelDownloadedTwiceAtOnceFetchesEachFileOnce)
{
    // 900 bytes in pieces of 100, 30 ms apart, last about a quarter of a second, so the second
    // download starts while the first is still receiving the encoder.
    auto slow = HttpTestReply::text(200, contents["/canary/encoder.int8.onnx"], "application/octet-stream");
    slow.piece_bytes = 100;
    slow.piece_interval = 30ms;
    server->on("/canary/encoder.int8.onnx", slow);
    auto const shared_downloader = std::make_shared<ModelDownloader const>(client, settings, catalog);

    // Given its final size before the threads start. Each thread writes to its own element by
    // reference, and growing the vector would leave those references dangling.
    std::vector<std::expected<std::string, std::string>> results(2);
    std::vector<std::thread> threads;
    for (auto& result : results)
        threads.emplace_back([&] {
            result = shared_downloader->download_transcription_model_task(*data_folders, "canary-180m-flash", {});
        });
    for (auto& thread : threads)
        thread.join();

    for (auto const& result : results)
        ASSERT_TRUE(result) << result.error();
    // Exactly one request per file. The order can be checked here, unlike with two different
    // models, because both downloads go through the same list.
    EXPECT_THAT(
        requested_paths(), ElementsAre("/canary/encoder.int8.onnx", "/canary/tokens.txt", "/vad/silero_vad.onnx"));
}

// ---------------------------------------------------------------------------------------------
// Archive models

class ModelArchiveDownloadTest : public ModelDownloadTest {
protected:
    void SetUp() override
    {
        // The base must come first, as it starts the server and creates the folders and the
        // catalogue. The archive itself is not made here: each test calls `add_archive_model` with
        // the files it wants.
        ModelDownloadTest::SetUp();
        // This order is relied on by index later: 0 is the encoder, 2 the joiner and the last one
        // tokens.txt.
        for (auto const& name : { "encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt" })
            files.emplace_back(name, content_of(std::string("nemotron-") + name, 1200));
    }

    // Depends on what tar and bzip2 produce on this machine, so the expected messages are computed
    // from it. It is 0 until `add_archive_model` has been called.
    std::uint64_t archive_size() { return contents["/release/nemotron.tar.bz2"].size(); }
    fs::path folder() const { return models / "nemotron-int8"; }

    std::vector<std::pair<std::string, std::string>> files;
};

TEST_F(ModelArchiveDownloadTest, NothingOnDiskFetchesUnpacksAndCleansUp)
{
    add_archive_model("/release/nemotron.tar.bz2", files, files);
    settings.limits.block_bytes = 256;

    auto const installed
        = downloader().download_transcription_model_task(*data_folders, "nemotron-3.5-streaming-0.6b", progress.sink());

    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, folder().string());
    // The archive is requested once, although four files carry its address, and the voice-activity
    // file is fetched separately.
    EXPECT_THAT(requested_paths(), ElementsAre("/release/nemotron.tar.bz2", "/vad/silero_vad.onnx"));
    for (auto const& [name, bytes] : files) {
        EXPECT_EQ(read_file(folder() / name), bytes);
        EXPECT_EQ(read_file(verified_marker_path(folder() / name)), common::crypto::sha256_hex(bytes));
    }
    // Once the files are verified, the archive and its marker are deleted. The markers of the
    // files are enough to recognise the model next time.
    EXPECT_FALSE(fs::exists(folder() / ".model.tar.bz2"));
    EXPECT_FALSE(fs::exists(folder() / ".model.tar.bz2.verified"));

    // A message after every block of the archive, then the archive's final one, then the
    // voice-activity file's own list.
    auto const a = archive_size();
    std::vector<DownloadProgress> expected;
    // The loop stops below `a`, and the full count is added once after it. For an archive of 600
    // bytes the counts would be 256, 512 and 600, then 600 again as finished. The 1000-byte step
    // is not applied to an archive.
    for (std::uint64_t bytes = 256; bytes < a; bytes += 256)
        expected.push_back({ bytes, a, false });
    expected.push_back({ a, a, false });
    expected.push_back({ a, a, true });
    expected.push_back({ 60, 60, true });
    EXPECT_EQ(progress.messages, expected);
}

TEST_F(ModelArchiveDownloadTest, InstalledModelOnlyGetsTheVoiceActivityFile)
{
    add_archive_model("/release/nemotron.tar.bz2", files, files);
    for (auto const& [name, bytes] : files)
        install(folder() / name, bytes);

    auto const installed
        = downloader().download_transcription_model_task(*data_folders, "nemotron-3.5-streaming-0.6b", progress.sink());

    ASSERT_TRUE(installed) << installed.error();
    EXPECT_THAT(requested_paths(), ElementsAre("/vad/silero_vad.onnx"));
    // The archive's size is reported as complete although it was neither fetched nor on disk, so a
    // listener sees the same closing messages as after a real download.
    EXPECT_THAT(progress.messages,
        ElementsAre(DownloadProgress { archive_size(), archive_size(), true }, DownloadProgress { 60, 60, true }));
}

TEST_F(ModelArchiveDownloadTest, VerifiedArchiveIsUnpackedWithoutARequest)
{
    add_archive_model("/release/nemotron.tar.bz2", files, files);
    // What a download leaves when it ends before the unpacking. There is no marker, so the archive
    // is accepted by its digest.
    install(folder() / ".model.tar.bz2", contents["/release/nemotron.tar.bz2"]);
    install(models / "silero_vad.onnx", contents["/vad/silero_vad.onnx"]);

    auto const installed
        = downloader().download_transcription_model_task(*data_folders, "nemotron-3.5-streaming-0.6b", progress.sink());

    ASSERT_TRUE(installed) << installed.error();
    EXPECT_TRUE(server->requests().empty());
    // The archive counts as received from the start, but is reported as finished in a second
    // message after the unpacking.
    EXPECT_THAT(progress.messages,
        ElementsAre(DownloadProgress { archive_size(), archive_size(), false },
            DownloadProgress { archive_size(), archive_size(), true }, DownloadProgress { 60, 60, true }));
    EXPECT_EQ(read_file(folder() / "joiner.int8.onnx"), files[2].second);
}

TEST_F(ModelArchiveDownloadTest, ArchiveWithoutAFileFailsAfterDeletingTheArchive)
{
    auto archived = files;
    archived.erase(archived.begin() + 2); // joiner.int8.onnx
    // The row takes its archive digest from the packed bytes, so the archive itself is accepted
    // and the gap is discovered only among the unpacked files.
    add_archive_model("/release/nemotron.tar.bz2", archived, files);

    auto const installed
        = downloader().download_transcription_model_task(*data_folders, "nemotron-3.5-streaming-0.6b", progress.sink());

    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "tarball is missing 'joiner.int8.onnx' after extraction");
    // The archive matched its digest, so unpacking it again would give the same incomplete set,
    // and nothing is gained by keeping it.
    EXPECT_FALSE(fs::exists(folder() / ".model.tar.bz2"));
    // The files checked before the missing one keep their new markers.
    EXPECT_TRUE(fs::exists(verified_marker_path(folder() / "encoder.int8.onnx")));
    EXPECT_TRUE(fs::exists(verified_marker_path(folder() / "decoder.int8.onnx")));
}

// An old file with a marker is replaced by the archive's copy; the old marker must not vouch for
// the new bytes, which are hashed afresh.
TEST_F(ModelArchiveDownloadTest, MarkersFromBeforeExtractionAreNotTrusted)
{
    auto archived = files;
    // Has the same 1200 bytes of length as the expected encoder, so the size does not give it
    // away.
    archived[0].second = content_of("a different encoder", 1200);
    add_archive_model("/release/nemotron.tar.bz2", archived, files);
    install(folder() / "encoder.int8.onnx", files[0].second);
    // Correct for the file that lies there now, and equal to the catalogue's digest. If it
    // outlived the extraction, the archive's different encoder would pass.
    install(verified_marker_path(folder() / "encoder.int8.onnx"), common::crypto::sha256_hex(files[0].second));

    auto const installed
        = downloader().download_transcription_model_task(*data_folders, "nemotron-3.5-streaming-0.6b", progress.sink());

    ASSERT_FALSE(installed);
    // A file with the wrong content is reported in the same words as one that is absent.
    EXPECT_EQ(installed.error(), "tarball is missing 'encoder.int8.onnx' after extraction");
}

TEST_F(ModelArchiveDownloadTest, FailedExtractionKeepsTheArchiveForTheNextAttempt)
{
    add_archive_model("/release/nemotron.tar.bz2", files, files);
    // Bytes that are not an archive, but are what the catalogue expects.
    std::string const not_an_archive = "this is not bzip2 data at all";
    // Replaces the reply made just above. The row must then be given the new digest and size, or
    // the download would stop at the checksum and not get as far as tar.
    add_content("/release/nemotron.tar.bz2", not_an_archive);
    catalog.transcription_models.back().archive_sha256 = common::crypto::sha256_hex(not_an_archive);
    catalog.transcription_models.back().archive_size = not_an_archive.size();

    auto const installed
        = downloader().download_transcription_model_task(*data_folders, "nemotron-3.5-streaming-0.6b", progress.sink());

    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "tar extraction failed: exit status: 2");
    // A failure of tar says nothing against the archive, whose digest was right. With the archive
    // and its marker kept, the next attempt can go straight to unpacking.
    EXPECT_EQ(read_file(folder() / ".model.tar.bz2"), not_an_archive);
    EXPECT_TRUE(fs::exists(folder() / ".model.tar.bz2.verified"));
}

TEST_F(ModelArchiveDownloadTest, MissingTarIsReported)
{
    add_archive_model("/release/nemotron.tar.bz2", files, files);
    // Affects the downloader alone: the archive was already packed by the helper, which starts tar
    // by name.
    settings.tar_program = (temp / "no-tar-here").string();

    auto const installed
        = downloader().download_transcription_model_task(*data_folders, "nemotron-3.5-streaming-0.6b", progress.sink());

    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "run tar: No such file or directory (os error 2)");
    EXPECT_TRUE(fs::exists(folder() / ".model.tar.bz2"));
}

// ---------------------------------------------------------------------------------------------
// A single file of another catalogue

TEST_F(ModelDownloadTest, SingleFileIsFetchedOnceThenReportedDone)
{
    // The name on disk differs from the last part of the address, and the destination lies outside
    // the models folder, since this call takes both as given.
    auto const spec = file("model.gguf", "/parakeet/encoder.int8.onnx");
    auto const destination = temp / "model.gguf";
    settings.limits.block_bytes = 512;

    auto const fetched = downloader().download_model_file_task(spec, destination, progress.sink());
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(*fetched, destination.string());
    // Blocks of 512 bring the count to 512, 1024, 1536 and so on. With a step of 1000, a message
    // goes out at 1024, 2048 and 3072; 3584 is just 512 further, and 4000 is the total, left to
    // the closing message.
    EXPECT_THAT(progress.messages,
        ElementsAre(DownloadProgress { 1024, 4000, false }, DownloadProgress { 2048, 4000, false },
            DownloadProgress { 3072, 4000, false }, DownloadProgress { 4000, 4000, true }));

    // Cleared so that the last check sees the messages of the second call alone.
    progress.messages.clear();
    auto const again = downloader().download_model_file_task(spec, destination, progress.sink());
    ASSERT_TRUE(again) << again.error();
    // Still the one request of the first call: the file was recognised from disk by a downloader
    // made anew.
    EXPECT_EQ(server->requests().size(), 1u);
    EXPECT_THAT(progress.messages, ElementsAre(DownloadProgress { 4000, 4000, true }));
}

// ---------------------------------------------------------------------------------------------
// Digests configured in the pins file

// The fixture's catalogue with its digests moved into a pins file: what the program has when the
// user pinned every file.
class PinnedModelDownloadTest : public ModelArchiveDownloadTest {
protected:
    // Writes the pins of every file of `catalog` and returns the catalogue without digests plus
    // those pins, as the program builds it.
    SpeechModelCatalog pinned(SpeechModelCatalog const& catalog)
    {
        common::json::Value pins = common::json::Value::object();
        SpeechModelCatalog bare = catalog;
        // Records a digest under its address and then empties it in the catalogue. The order
        // matters, since the string is passed by reference and would otherwise be written to the
        // file empty.
        auto const pin = [&](std::string const& address, std::string& sha256, std::uint64_t size) {
            pins[address] = common::json::Value { { "sha256", sha256 }, { "size", size } };
            sha256.clear();
        };
        for (auto& model : bare.transcription_models) {
            if (model.archive_sha256) {
                pin(*model.archive_url, *model.archive_sha256, model.archive_size);
                // `pin` leaves an empty string behind, but an archive without a digest is
                // expressed by no value, as in the built-in catalogue.
                model.archive_sha256.reset();
            }
            // Files of one archive share its address, so the address alone would let each pin
            // replace the one before. `pin_address` adds the file name for them, as in
            // nemotron.tar.bz2#decoder.int8.onnx.
            for (auto& file : model.files)
                pin(pin_address(file, &model), file.sha256, file.size);
        }
        for (auto& model : bare.diarization_models) {
            for (auto& file : model.files)
                pin(file.url, file.sha256, file.size);
        }
        pin(bare.voice_activity_file.url, bare.voice_activity_file.sha256, bare.voice_activity_file.size);
        // Has to be on disk before the loader runs. From here on the digests exist in this file
        // alone, as `bare` no longer has them.
        write_file(pins_file, common::json::write(pins));
        auto loaded = load_pinned_speech_model_catalog(pins_file, bare);
        // A warning would mean that a pin was not taken as written, and the tests below would then
        // fail for a less obvious reason.
        EXPECT_THAT(loaded.warnings, testing::IsEmpty());
        return std::move(loaded.catalog);
    }

    // Uses `temp`, which belongs to a base class and is therefore constructed before this member
    // is initialised.
    fs::path pins_file = temp / "speech-model-pins.json";
};

TEST_F(PinnedModelDownloadTest, PinnedModelsDownloadAndVerify)
{
    // Added before the pins are written, so that the archive and its files are pinned too.
    add_archive_model("/release/nemotron.tar.bz2", files, files);
    catalog = pinned(catalog);

    for (auto const* id : { "parakeet-tdt-0.6b-v3", "nemotron-3.5-streaming-0.6b" }) {
        SCOPED_TRACE(id);
        auto const installed = downloader().download_transcription_model_task(*data_folders, id, progress.sink());
        ASSERT_TRUE(installed) << installed.error();
        // Looks the model up afresh with the pinned catalogue, which shows that the download and
        // the installed check agree on the digests.
        auto const folder = installed_model_dir(data_folders->roaming_path(), id, catalog);
        ASSERT_TRUE(folder);
        EXPECT_EQ(folder->string(), *installed);
    }
    // The voice-activity file appears once: the first model fetched it, and the second found it
    // verified. That is why the archive is the last request.
    EXPECT_THAT(requested_paths(),
        ElementsAre("/parakeet/encoder.int8.onnx", "/parakeet/decoder.int8.onnx", "/parakeet/joiner.int8.onnx",
            "/parakeet/tokens.txt", "/vad/silero_vad.onnx", "/release/nemotron.tar.bz2"));
    EXPECT_EQ(
        read_file(verified_marker_path(folder() / "tokens.txt")), common::crypto::sha256_hex(files.back().second));
}

// Without a digest a fetched file could not be checked, so nothing is fetched or created; the error
// names the address to pin and the file to pin it in.
TEST_F(PinnedModelDownloadTest, AFileWithoutAPinRefusesTheDownloadBeforeAnyRequest)
{
    add_archive_model("/release/nemotron.tar.bz2", files, files);
    // The loaded catalogue is also what brings the path of the pins file into the error text
    // below, so it cannot be replaced by clearing digests in the fixture's own catalogue.
    catalog = pinned(catalog);
    // Each case takes away one digest and gives the address that the error must then name.
    struct Case {
        char const* name;
        char const* id;
        std::function<void(SpeechModelCatalog&)> unpin;
        std::string address;
    };
    // The indexes follow the order in which the fixture fills its catalogue: transcription model 0
    // is parakeet, 2 is the archive model added above, and the diarization list has one entry.
    Case const cases[] = {
        { "a file of a list", "parakeet-tdt-0.6b-v3",
            [](SpeechModelCatalog& c) { c.transcription_models[0].files[3].sha256.clear(); },
            std::string(upstream) + "/parakeet/tokens.txt" },
        { "the voice-activity file", "canary-180m-flash",
            [](SpeechModelCatalog& c) { c.voice_activity_file.sha256.clear(); },
            std::string(upstream) + "/vad/silero_vad.onnx" },
        { "a diarization file", "speaker-diarization",
            [](SpeechModelCatalog& c) { c.diarization_models[0].files[1].sha256.clear(); },
            std::string(upstream) + "/diar/embedding.onnx" },
        { "the archive", "nemotron-3.5-streaming-0.6b",
            [](SpeechModelCatalog& c) { c.transcription_models[2].archive_sha256.reset(); },
            std::string(upstream) + "/release/nemotron.tar.bz2" },
        { "a file of the archive", "nemotron-3.5-streaming-0.6b",
            [](SpeechModelCatalog& c) { c.transcription_models[2].files[1].sha256.clear(); },
            std::string(upstream) + "/release/nemotron.tar.bz2#decoder.int8.onnx" },
    };
    // Restored at the start of each round, so that exactly one digest is missing at a time and the
    // error can name only that one.
    auto const complete = catalog;
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.name);
        catalog = complete;
        entry.unpin(catalog);

        auto const installed = downloader().download_transcription_model_task(*data_folders, entry.id, progress.sink());

        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(),
            "no SHA-256 digest is configured for " + entry.address + ": add it to " + pins_file.string());
        // The rounds share the server, the disk and the progress log, so these checks also show
        // that no earlier round left anything behind.
        EXPECT_TRUE(server->requests().empty());
        EXPECT_FALSE(fs::exists(models));
        EXPECT_TRUE(progress.messages.empty());
    }
}

// An empty marker beside a file must not vouch for it when no digest is configured.
TEST_F(PinnedModelDownloadTest, AFileWithoutAPinIsNeverInstalled)
{
    auto const folder = models / "speaker-diarization";
    install(folder / "segmentation.onnx", contents["/diar/segmentation.onnx"]);
    install(folder / "embedding.onnx", contents["/diar/embedding.onnx"]);
    auto const data = data_folders->roaming_path();
    // Shows that both files are accepted with their digests in place, so that what follows is the
    // effect of the cleared digest.
    ASSERT_TRUE(installed_model_dir(data, "speaker-diarization", catalog));

    catalog.diarization_models[0].files[0].sha256.clear();
    write_file(verified_marker_path(folder / "segmentation.onnx"), "");
    EXPECT_FALSE(installed_model_dir(data, "speaker-diarization", catalog));
    // The size given is right, so the refusal rests on the empty digest, even with a marker of
    // equal text beside the file.
    EXPECT_FALSE(verify_file_sha256(folder / "segmentation.onnx", contents["/diar/segmentation.onnx"].size(), ""));
}

}
}
