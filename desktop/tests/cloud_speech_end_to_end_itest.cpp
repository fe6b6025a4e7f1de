// Speech-to-text end to end through the program's own objects: the program's services and command
// bodies behind a fake shell, a real websocket to a loopback fake cloud, and the speech stand-ins
// installed as downloaded models. The cloud streams a realtime session (update, appends, commit);
// the device answers with progress messages and the final "transcription_result".
#include "desktop/app/program_services.h"

#include "common/async/runtime.h"
#include "common/http/http_client.h"
#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/text/base64.h"
#include "desktop/app/command_registry.h"
#include "desktop/cloud/speech_runtime_runner.h"
#include "desktop/config/generated_context.h"
#include "desktop/dispatcher/dispatcher.h"
#include "edge-stt/jobs/job.h"
#include "edge-stt/tests/speech_stand_in_models.h"
#include "platform/audio/capture_facility_fake.h"
#include "platform/audio/microphone_use_fake.h"
#include "platform/credentials/credential_store_fake.h"
#include "platform/opener/opener_fake.h"
#include "platform/screen/screen_capture_fake.h"
#include "platform/shell/shell_fake.h"
#include "platform/tray/tray_fake.h"
#include "platform/windows/window_list_fake.h"
#include "testing/fake_cloud.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace zarn::desktop {
namespace {

using common::json::Value;
using namespace std::chrono_literals;

class CloudSpeechEndToEnd : public ::testing::Test {
protected:
    void start(bool with_nemotron)
    {
        auto built = config::build_generated_context_on_large_stack();
        ASSERT_TRUE(built) << built.error();
        context_.emplace(std::move(*built));
        auto cloud = zarn::test::FakeCloud::start();
        ASSERT_TRUE(cloud) << cloud.error();
        cloud_ = std::move(*cloud);

        platform::shell::ShellHooks hooks;
        hooks.invoke
            = [this](platform::shell::InvokeCall call) { return dispatcher_->invoke_handler(std::move(call)); };
        shell_ = std::make_unique<platform::shell::ShellFake>(std::move(hooks));
        ASSERT_TRUE(shell_->create_window({ .label = "main", .page = "index.html" }));

        auto folders = common::files::DataFolders::create(
            "dev.zarn.test", [this](std::string_view name) -> std::optional<std::string> {
                if (name == "XDG_STATE_HOME")
                    return (temp_ / "state").string();
                if (name == "XDG_DATA_HOME")
                    return (temp_ / "data").string();
                if (name == "XDG_CONFIG_HOME")
                    return (temp_ / "config").string();
                return std::nullopt;
            });
        ASSERT_TRUE(folders) << folders.error();
        roaming_ = folders->roaming_path();
        auto http = common::http::HttpClient::create();
        ASSERT_TRUE(http) << http.error();
        PlatformServices platform {
            .make_tray = platform::shell::fake_tray_factory(trays_),
            .credential_store = std::make_shared<platform::credentials::CredentialStoreFake>(),
            .capture = std::make_shared<platform::audio::FakeCaptureFacility>(),
            .screen = std::make_shared<platform::screen::ScreenCaptureFake>(),
            .opener = std::make_shared<platform::opener::OpenerFake>(),
            .microphone_use = std::make_shared<platform::audio::MicrophoneUseProbeFake>(),
            .window_list = std::make_shared<platform::windows::WindowListFake>(),
        };
        auto program = make_program_services(*context_, runtime_, *shell_, std::move(*folders),
            std::make_shared<const common::http::HttpClient>(std::move(*http)), std::move(platform));
        ASSERT_TRUE(program) << program.error();
        program_ = std::move(*program);
        // The stand-ins, as if downloaded; the program's catalogue describes them instead of the
        // published models (whose digests the user pins).
        program_->speech_model_catalog = std::make_shared<stt::SpeechModelCatalog const>(
            stt::test::install_stand_in_models(roaming_, with_nemotron, false));
        program_->speech_runtime
            = desktop_speech_runtime_services(runtime_, program_->speech_model_catalog, program_->clock);
        auto bodies = program_command_bodies(program_);
        ASSERT_TRUE(bodies) << bodies.error();
        dispatcher_.emplace(DispatchContext { runtime_ }, std::move(*bodies));
    }

    ~CloudSpeechEndToEnd() override
    {
        if (dispatcher_) {
            (void)call("edge_transcription_stop", Value::object());
            (void)call("ws_disconnect", Value::object());
        }
        runtime_.shutdown();
    }

    Value call(std::string command, Value arguments)
    {
        auto sent = shell_->invoke("main", std::move(command), std::move(arguments));
        for (int round = 0; round < 2000 && !sent->is_settled(); ++round) {
            shell_->run_posted();
            if (!sent->is_settled())
                std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(sent->is_settled());
        return sent->is_settled() ? sent->body() : Value("<unsettled>");
    }

    std::vector<std::string> emitted(std::string const& event) const
    {
        std::vector<std::string> payloads;
        for (auto const& e : shell_->emitted())
            if (e.event == event)
                payloads.push_back(e.payload.is_string() ? e.payload.get<std::string>() : e.payload.dump());
        return payloads;
    }

    bool wait_for_emitted(std::string const& event, std::size_t count)
    {
        for (int round = 0; round < 6000; ++round) {
            if (emitted(event).size() >= count)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // The "transcription_result" messages the cloud received, parsed.
    std::vector<Value> results() const
    {
        std::vector<Value> out;
        for (auto const& text : cloud_->received_without_pings()) {
            auto value = common::json::parse(text);
            if (value && value->is_object() && value->value("action", "") == "transcription_result")
                out.push_back(std::move(*value));
        }
        return out;
    }

    // Streams 3 s of a tone at 16 kHz in three appends, then commits.
    void stream_session(std::string const& request_id, bool diarize)
    {
        std::string pcm;
        for (int i = 0; i < 48000; ++i) {
            auto const v = static_cast<std::int16_t>(9000.0 * std::sin(0.07 * i) * std::sin(0.0005 * i));
            pcm += static_cast<char>(v & 0xff);
            pcm += static_cast<char>((v >> 8) & 0xff);
        }
        Value update { { "type", "transcription_session.update" }, { "request_id", request_id },
            { "session", Value { { "input_sample_rate", 16000 }, { "diarize", diarize } } } };
        ASSERT_TRUE(cloud_->send_text(update.dump()));
        for (std::size_t part = 0; part < 3; ++part) {
            Value append { { "type", "input_audio_buffer.append" }, { "request_id", request_id },
                { "audio", common::text::base64_encode(std::string_view(pcm).substr(part * 32000, 32000)) } };
            ASSERT_TRUE(cloud_->send_text(append.dump()));
        }
        ASSERT_TRUE(
            cloud_->send_text(Value { { "type", "input_audio_buffer.commit" }, { "request_id", request_id } }.dump()));
    }

    void run_scenario(bool diarize)
    {
        EXPECT_EQ(call("ws_connect", Value { { "url", cloud_->url() }, { "token", "t" } }), Value(nullptr));
        ASSERT_TRUE(cloud_->wait_until(
            [](auto const& connections) { return !connections.empty() && connections[0].is_upgraded; }, 10s));
        EXPECT_EQ(call("edge_transcription_start", Value { { "model", "parakeet-test" } }), Value(nullptr));
        ASSERT_TRUE(wait_for_emitted("zarn://transcribe-status", 2));
        EXPECT_EQ(emitted("zarn://transcribe-status"),
            (std::vector<std::string> { "⟳ warming (parakeet-test)", "✓ loaded (parakeet-test, CPU)" }));

        stream_session("req-1", diarize);
        // The condition runs under the fake cloud's lock: it reads the frames it is given.
        ASSERT_TRUE(cloud_->wait_until(
            [](auto const& connections) {
                for (auto const& connection : connections)
                    for (auto const& text : connection.received)
                        if (text.find(R"("action":"transcription_result")") != std::string::npos
                            && (text.find(R"("done":true)") != std::string::npos
                                || text.find(R"("error":)") != std::string::npos))
                            return true;
                return false;
            },
            60s));

        // One job folder with the audio and a completed record.
        auto const jobs = roaming_ / "transcribe";
        std::vector<std::string> ids;
        for (auto const& entry : std::filesystem::directory_iterator(jobs))
            ids.push_back(entry.path().filename().string());
        ASSERT_EQ(ids.size(), 1u);
        EXPECT_TRUE(ids[0].starts_with("ws_"));
        EXPECT_EQ(std::filesystem::file_size(jobs / ids[0] / "audio.wav"), 44u + 96000u);
        auto job = stt::read_job_json(jobs, ids[0]);
        ASSERT_TRUE(job) << job.error();
        EXPECT_EQ(job->status, stt::JobStatus::Completed);
        EXPECT_EQ(job->ws_request_id, "req-1");
        EXPECT_EQ(job->params.diarize, diarize);

        auto const all = results();
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0]["request_id"], "req-1");
        EXPECT_EQ(all[0]["done"], false);
        EXPECT_EQ(all[0]["progress"], (Value { { "chunk", 1u }, { "total", 1u }, { "seconds", 3.0 } }));
        auto const& final = all[1];
        EXPECT_EQ(final["transcript"], "zarn edge");
        EXPECT_EQ(final["result"]["text"], "zarn edge");
        EXPECT_EQ(final["result"]["duration"], 3.0);
        ASSERT_FALSE(final["result"]["segments"].empty());
        // With diarization the stand-in diarizer finds speech, so every segment has a speaker.
        for (auto const& segment : final["result"]["segments"]) {
            EXPECT_EQ(segment.contains("speaker"), diarize);
            EXPECT_FALSE(segment.contains("words"));
        }
        EXPECT_EQ(final["result"].contains("speakers"), diarize);
        EXPECT_EQ(job->diarization.empty(), !diarize);

        ASSERT_TRUE(wait_for_emitted("zarn://transcribe-log", 1));
        EXPECT_EQ(emitted("zarn://transcribe-start").size(), 1u);
        auto const log = zarn::test::read_file(roaming_ / "logs.jsonl");
        EXPECT_NE(log.find(R"("kind":"transcribe")"), std::string::npos) << log;
        EXPECT_NE(log.find(R"("status":"ok")"), std::string::npos) << log;
    }

    zarn::test::TempFolder temp_ { "zarn-speech-e2e" };
    std::filesystem::path roaming_;
    std::optional<config::GeneratedContext> context_;
    std::unique_ptr<zarn::test::FakeCloud> cloud_;
    std::shared_ptr<platform::shell::FakeTrays> trays_ = std::make_shared<platform::shell::FakeTrays>();
    common::async::Runtime runtime_;
    std::unique_ptr<platform::shell::ShellFake> shell_;
    std::shared_ptr<ProgramServices> program_;
    std::optional<Dispatcher> dispatcher_;
};

TEST_F(CloudSpeechEndToEnd, ARealtimeSessionBecomesATranscriptWithoutDiarization)
{
    start(false);
    run_scenario(false);
}

TEST_F(CloudSpeechEndToEnd, ARealtimeSessionBecomesATranscriptWithSpeakers)
{
    start(true);
    run_scenario(true);
}

}
}
