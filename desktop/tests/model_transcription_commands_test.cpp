#include "desktop/model/transcription_model_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/async/runtime.h"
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
    ModelTranscriptionCommands()
    {
        auto folders = common::files::DataFolders::create("dev.zarn.test", [this](std::string_view name) -> std::optional<std::string> {
            if (name == "XDG_DATA_HOME")
                return (temp_ / "data").string();
            if (name == "XDG_STATE_HOME")
                return (temp_ / "state").string();
            return std::nullopt;
        });
        EXPECT_TRUE(folders) << folders.error();
        auto client = common::http::HttpClient::create();
        EXPECT_TRUE(client) << client.error();
        auto services = std::make_shared<const TranscriptionModelServices>(TranscriptionModelServices {
            .data_folders = *folders,
            .downloader = std::make_shared<const stt::ModelDownloader>(
                std::make_shared<const common::http::HttpClient>(std::move(*client))),
        });
        CommandBodies bodies;
        EXPECT_TRUE(register_transcription_model_commands(bodies, services));
        dispatcher_.emplace(DispatchContext { runtime_ }, std::move(bodies));

        platform::shell::ShellHooks hooks;
        hooks.invoke = [this](platform::shell::InvokeCall call) { return dispatcher_->invoke_handler(std::move(call)); };
        shell_ = std::make_unique<ShellFake>(std::move(hooks));
        EXPECT_TRUE(shell_->create_window({ .label = "main", .page = "index.html" }));
    }

    // Sends the call and runs the UI queue until the page has its answer (async commands settle
    // from the runtime's threads).
    std::shared_ptr<const ShellFake::Call> call(std::string command, Value arguments)
    {
        auto sent = shell_->invoke("main", std::move(command), std::move(arguments));
        for (int round = 0; round < 500 && !sent->is_settled(); ++round) {
            shell_->run_posted();
            if (!sent->is_settled())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(sent->is_settled());
        return sent;
    }

    zarn::test::TempFolder temp_ { "zarn-model-commands" };
    common::async::Runtime runtime_;
    std::optional<Dispatcher> dispatcher_;
    std::unique_ptr<ShellFake> shell_;
};

TEST_F(ModelTranscriptionCommands, CatalogListsTheSixModels)
{
    auto reply = call("transcription_model_catalog", Value::object());
    ASSERT_EQ(reply->reply().status, 200) << reply->reply().body_json;
    Value catalog = reply->body();
    ASSERT_TRUE(catalog.is_array());
    EXPECT_EQ(catalog.size(), 6u);
    EXPECT_TRUE(catalog[0].contains("id"));
}

TEST_F(ModelTranscriptionCommands, StatusAnswersFromTheBlockingPool)
{
    auto catalog = call("transcription_model_catalog", Value::object())->body();
    std::string id = catalog[0]["id"].get<std::string>();

    auto missing = call("transcription_model_status", Value { { "id", id } });
    ASSERT_EQ(missing->reply().status, 200) << missing->reply().body_json;
    EXPECT_EQ(missing->body()["present"], false);

    auto unknown = call("transcription_model_status", Value { { "id", "no-such-model" } });
    EXPECT_EQ(unknown->reply().status, 400);
    EXPECT_EQ(unknown->body(), "unknown transcription model id: no-such-model");

    auto no_id = call("transcription_model_status", Value::object());
    EXPECT_EQ(no_id->body(),
        "invalid args `id` for command `transcription_model_status`: command transcription_model_status missing required key id");
}

}
}
