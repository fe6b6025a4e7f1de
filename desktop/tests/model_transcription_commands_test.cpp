/*
 * Sends the speech-model commands through the whole route a page call takes: the fake shell's
 * invoke hook, the dispatcher, the command body, and back as a status and a JSON body. start()
 * builds the services, the dispatcher and the shell, and call() then pumps the UI queue until the
 * answer is there. The data folders lie in a temporary folder, so a model counts as present only
 * when a test has written its files. Together the tests cover the listing, the presence status,
 * the argument errors and a catalogue supplied by the test.
 */
#include "desktop/model/transcription_model_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "common/async/runtime.h"
#include "common/crypto/sha256.h"
#include "common/http/http_client.h"
#include "common/json/json_value.h"
#include "desktop/dispatcher/dispatcher.h"
#include "platform/shell/shell_fake.h"
#include "testing/temp_folder.h"

namespace zarn::desktop {
namespace {

using common::json::Value;
using platform::shell::ShellFake;

// The speech-model commands reached through the page transport and the dispatcher, as the web
// interface calls them.
class ModelTranscriptionCommands : public ::testing::Test {
protected:
    // Registers the commands over `catalog`; each test calls it first.
    void start(stt::SpeechModelCatalog const& catalog = stt::default_speech_model_catalog())
    {
        // The lookup stands in for the process environment: the data and state names lead into the
        // temporary folder and every other name counts as unset, so the user's own settings cannot
        // leak in.
        auto folders = common::files::DataFolders::create(
            "dev.zarn.test", [this](std::string_view name) -> std::optional<std::string> {
                if (name == "XDG_DATA_HOME")
                    return (temp_ / "data").string();
                if (name == "XDG_STATE_HOME")
                    return (temp_ / "state").string();
                return std::nullopt;
            });
        ASSERT_TRUE(folders) << folders.error();
        // Copied rather than moved, since the services below need the folders too; a test reads
        // the roaming path from this copy to place model files where the commands look.
        folders_.emplace(*folders);
        auto client = common::http::HttpClient::create();
        ASSERT_TRUE(client) << client.error();
        // The same catalogue goes to the services and to the downloader, so that the listing and
        // the file specifications agree.
        auto services = std::make_shared<const TranscriptionModelServices>(TranscriptionModelServices {
            .data_folders = *folders,
            .catalog = std::make_shared<const stt::SpeechModelCatalog>(catalog),
            .downloader = std::make_shared<const stt::ModelDownloader>(
                std::make_shared<const common::http::HttpClient>(std::move(*client)), stt::ModelDownloadSettings {},
                catalog),
        });
        // Registration has to fill the bodies before the dispatcher takes them over by move.
        CommandBodies bodies;
        EXPECT_TRUE(register_transcription_model_commands(bodies, services));
        dispatcher_.emplace(DispatchContext { runtime_ }, std::move(bodies));

        platform::shell::ShellHooks hooks;
        // The hook looks up dispatcher_ at the time of each call, so the dispatcher must be in
        // place before the page invokes anything.
        hooks.invoke
            = [this](platform::shell::InvokeCall call) { return dispatcher_->invoke_handler(std::move(call)); };
        shell_ = std::make_unique<ShellFake>(std::move(hooks));
        EXPECT_TRUE(shell_->create_window({ .label = "main", .page = "index.html" }));
    }

    // Sends the call and runs the UI queue until the page has its answer (async commands settle
    // from the runtime's threads).
    std::shared_ptr<const ShellFake::Call> call(std::string command, Value arguments)
    {
        auto sent = shell_->invoke("main", std::move(command), std::move(arguments));
        // Gives up after 500 rounds of 10 ms, about 5 seconds, so a command that never answers
        // fails the test instead of hanging it. The second settled check skips the sleep once the
        // queue has delivered the answer.
        for (int round = 0; round < 500 && !sent->is_settled(); ++round) {
            shell_->run_posted();
            if (!sent->is_settled())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // An EXPECT, because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(sent->is_settled());
        return sent;
    }

    // Members are destroyed in reverse order: the shell goes before the dispatcher its hook uses,
    // and the temporary folder goes last.
    zarn::test::TempFolder temp_ { "zarn-model-commands" };
    std::optional<common::files::DataFolders> folders_;
    common::async::Runtime runtime_;
    std::optional<Dispatcher> dispatcher_;
    std::unique_ptr<ShellFake> shell_;
};

TEST_F(ModelTranscriptionCommands, CatalogListsTheSixModels)
{
    start();
    auto reply = call("transcription_model_catalog", Value::object());
    ASSERT_EQ(reply->reply().status, 200) << reply->reply().body_json;
    Value catalog = reply->body();
    ASSERT_TRUE(catalog.is_array());
    EXPECT_EQ(catalog.size(), 6u);
    EXPECT_TRUE(catalog[0].contains("id"));
}

TEST_F(ModelTranscriptionCommands, StatusAnswersFromTheBlockingPool)
{
    start();
    auto catalog = call("transcription_model_catalog", Value::object())->body();
    // Taking the id from the listing keeps the test independent of the compiled-in names.
    std::string id = catalog[0]["id"].get<std::string>();

    auto missing = call("transcription_model_status", Value { { "id", id } });
    ASSERT_EQ(missing->reply().status, 200) << missing->reply().body_json;
    // A known model without files is a normal answer with status 200, not an error.
    EXPECT_EQ(missing->body()["present"], false);

    // An id outside the catalogue is an error: status 400, with the message itself as the JSON
    // body.
    auto unknown = call("transcription_model_status", Value { { "id", "no-such-model" } });
    EXPECT_EQ(unknown->reply().status, 400);
    EXPECT_EQ(unknown->body(), "unknown transcription model id: no-such-model");

    auto no_id = call("transcription_model_status", Value::object());
    EXPECT_EQ(no_id->body(),
        "invalid args `id` for command `transcription_model_status`: command transcription_model_status missing required key id");
}

// The commands answer from the catalogue they were given (the program's, with its configured
// digests), not from the compiled-in one.
TEST_F(ModelTranscriptionCommands, CommandsUseTheGivenCatalogue)
{
    // Digest and size come from the content, so writing the same text to disk later yields a file
    // that matches its specification.
    auto const file = [](std::string name, std::string const& content) {
        return stt::ModelFileSpec {
            .name = std::move(name),
            .url = "https://models.invalid/" + name,
            .sha256 = common::crypto::sha256_hex(content),
            .size = content.size(),
        };
    };
    stt::SpeechModelCatalog catalog;
    catalog.voice_activity_file = file("silero_vad.onnx", "vad");
    // All three roles name one file, which is listed once in files and therefore counted once in
    // the size.
    catalog.transcription_models.push_back(stt::TranscriptionModelSpec {
        .id = "tiny",
        .label = "Tiny",
        .dir = "tiny-dir",
        .encoder = "model.onnx",
        .decoder = "model.onnx",
        .tokens = "model.onnx",
        .files = { file("model.onnx", "weights") },
    });
    start(catalog);
    // The voice activity file sits directly in the models folder, while a model's own files sit in
    // its dir below it.
    auto const models = folders_->roaming_path() / "models";
    std::filesystem::create_directories(models / "tiny-dir");
    zarn::test::write_file(models / "silero_vad.onnx", "vad");
    zarn::test::write_file(models / "tiny-dir" / "model.onnx", "weights");

    auto listed = call("transcription_model_catalog", Value::object());
    // The size covers the voice activity file as well: 3 bytes of "vad" plus 7 of "weights" make
    // 10.
    EXPECT_EQ(listed->body(), (Value::array({ Value { { "id", "tiny" }, { "label", "Tiny" }, { "size", 10u } } })));
    auto status = call("transcription_model_status", Value { { "id", "tiny" } });
    ASSERT_EQ(status->reply().status, 200) << status->reply().body_json;
    EXPECT_EQ(status->body()["present"], true);
    EXPECT_EQ(status->body()["path"], (models / "tiny-dir").string());
}

}
}
