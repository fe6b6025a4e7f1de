// Speech-to-text end to end through the program's own objects: the program's services and command
// bodies behind a fake shell, a real websocket to a loopback fake cloud, and the speech stand-ins
// installed as downloaded models. The cloud streams a realtime session (update, appends, commit);
// the device answers with progress messages and the final "transcription_result".
#include "desktop/app/program_services.h"

#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/text/base64.h"
#include "desktop/cloud/speech_runtime_runner.h"
#include "desktop/tests/program_commands_harness.h"
#include "edge-stt/jobs/job.h"
#include "edge-stt/tests/speech_stand_in_models.h"
#include "testing/fake_cloud.h"
#include "testing/temp_folder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace zarn::desktop {
namespace {

using common::json::Value;
using namespace std::chrono_literals;

// Each test calls start() and then run_scenario(), which connects, loads the model, streams the
// audio and checks what the cloud, the disk and the web interface got.
class CloudSpeechEndToEnd : public ::testing::Test {
protected:
    void start(bool with_nemotron)
    {
        // The cloud comes up before the program because the scenario needs its address for the
        // connect command.
        auto cloud = zarn::test::FakeCloud::start();
        ASSERT_TRUE(cloud) << cloud.error();
        cloud_ = std::move(*cloud);
        ASSERT_NO_FATAL_FAILURE(harness_.start([this, with_nemotron](ProgramServices& program) {
            // The stand-ins, as if downloaded; the program's catalogue describes them instead of the
            // published models (whose digests the user pins).
            program.speech_model_catalog = std::make_shared<stt::SpeechModelCatalog const>(
                stt::test::install_stand_in_models(harness_.roaming(), with_nemotron, false));
            // Built after the catalogue is replaced, because the runtime services are given the
            // catalogue pointer at this point and would otherwise hold the earlier one.
            program.speech_runtime
                = desktop_speech_runtime_services(harness_.runtime(), program.speech_model_catalog, program.clock);
        }));
        roaming_ = harness_.roaming();
    }

    ~CloudSpeechEndToEnd() override
    {
        // The body runs while the members are still alive, so the commands can be answered. The
        // runtime is stopped first and the socket closed after it. If the harness never started,
        // there is nothing to call.
        if (harness_.is_started()) {
            (void)call("edge_transcription_stop", Value::object());
            (void)call("ws_disconnect", Value::object());
        }
    }

    Value call(std::string command, Value arguments) { return harness_.call(std::move(command), std::move(arguments)); }

    std::vector<std::string> emitted(std::string const& event) const { return harness_.emitted(event); }

    bool wait_for_emitted(std::string const& event, std::size_t count)
    {
        // 6000 rounds of 10 ms allow about a minute. A timeout returns false without recording a
        // failure, so callers have to assert the result.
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
            // The object check comes first so that the action is looked up on objects only. Text
            // that does not parse and messages with other actions are skipped.
            if (value && value->is_object() && value->value("action", "") == "transcription_result")
                out.push_back(std::move(*value));
        }
        return out;
    }

    // Streams 3 s of a tone at 16 kHz in three appends, then commits.
    void stream_session(std::string const& request_id, bool diarize)
    {
        std::string pcm;
        // 48000 samples at 16000 per second make the 3 seconds that the result checks expect.
        for (int i = 0; i < 48000; ++i) {
            // A tone of about 178 Hz whose loudness slowly swells and fades. The product of the
            // sines stays within 1, so the value stays within 9000 and fits 16 bits.
            auto const v = static_cast<std::int16_t>(9000.0 * std::sin(0.07 * i) * std::sin(0.0005 * i));
            // Samples are written low byte first whatever the machine's own order: 258 becomes the
            // bytes 2 and 1, and -2 becomes 0xfe and 0xff.
            pcm += static_cast<char>(v & 0xff);
            pcm += static_cast<char>((v >> 8) & 0xff);
        }
        Value update { { "type", "transcription_session.update" }, { "request_id", request_id },
            { "session", Value { { "input_sample_rate", 16000 }, { "diarize", diarize } } } };
        ASSERT_TRUE(cloud_->send_text(update.dump()));
        for (std::size_t part = 0; part < 3; ++part) {
            // Each part is 32000 bytes, one second of audio, and three of them cover the 96000
            // bytes exactly. The size is even, so no sample is split between two messages.
            Value append { { "type", "input_audio_buffer.append" }, { "request_id", request_id },
                { "audio", common::text::base64_encode(std::string_view(pcm).substr(part * 32000, 32000)) } };
            ASSERT_TRUE(cloud_->send_text(append.dump()));
        }
        // The commit must come last: it marks the audio as complete.
        ASSERT_TRUE(
            cloud_->send_text(Value { { "type", "input_audio_buffer.commit" }, { "request_id", request_id } }.dump()));
    }

    void run_scenario(bool diarize)
    {
        EXPECT_EQ(call("ws_connect", Value { { "url", cloud_->url() }, { "token", "t" } }), Value(nullptr));
        // The cloud can send only once the websocket upgrade is done, so the scenario waits for
        // that itself and does not count on the command's reply.
        ASSERT_TRUE(cloud_->wait_until(
            [](auto const& connections) { return !connections.empty() && connections[0].is_upgraded; }, 10s));
        EXPECT_EQ(call("edge_transcription_start", Value { { "model", "parakeet-test" } }), Value(nullptr));
        // Waiting for both statuses makes sure the model is loaded before audio arrives, and it
        // fixes their order: warming, then loaded.
        ASSERT_TRUE(wait_for_emitted("zarn://transcribe-status", 2));
        EXPECT_EQ(emitted("zarn://transcribe-status"),
            (std::vector<std::string> { "⟳ warming (parakeet-test)", "✓ loaded (parakeet-test, CPU)" }));

        stream_session("req-1", diarize);
        // The condition runs under the fake cloud's lock: it reads the frames it is given.
        ASSERT_TRUE(cloud_->wait_until(
            [](auto const& connections) {
                // Matches either a finished result or an error, so a failed job ends the wait at
                // once and is reported by the checks below instead of running into the 60 second
                // limit. The search is on raw text and so depends on JSON written without spaces
                // after the colons.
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
        // Fatal, because the checks below index the first id.
        ASSERT_EQ(ids.size(), 1u);
        EXPECT_TRUE(ids[0].starts_with("ws_"));
        // A 44 byte WAV header followed by 48000 samples of 2 bytes.
        EXPECT_EQ(std::filesystem::file_size(jobs / ids[0] / "audio.wav"), 44u + 96000u);
        // Read back from disk, so this checks the stored record and not the program's state in
        // memory.
        auto job = stt::read_job_json(jobs, ids[0]);
        ASSERT_TRUE(job) << job.error();
        EXPECT_EQ(job->status, stt::JobStatus::Completed);
        EXPECT_EQ(job->ws_request_id, "req-1");
        EXPECT_EQ(job->params.diarize, diarize);

        auto const all = results();
        // One progress message and one final one: three seconds fit into a single chunk, hence
        // chunk 1 of 1.
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0]["request_id"], "req-1");
        EXPECT_EQ(all[0]["done"], false);
        EXPECT_EQ(all[0]["progress"], (Value { { "chunk", 1u }, { "total", 1u }, { "seconds", 3.0 } }));
        auto const& final = all[1];
        EXPECT_EQ(final["transcript"], "zarn edge");
        EXPECT_EQ(final["result"]["text"], "zarn edge");
        EXPECT_EQ(final["result"]["duration"], 3.0);
        // An empty list would let the loop below pass without checking a segment.
        ASSERT_FALSE(final["result"]["segments"].empty());
        // With diarization the stand-in diarizer finds speech, so every segment has a speaker.
        for (auto const& segment : final["result"]["segments"]) {
            EXPECT_EQ(segment.contains("speaker"), diarize);
            EXPECT_FALSE(segment.contains("words"));
        }
        EXPECT_EQ(final["result"].contains("speakers"), diarize);
        // The stored record must agree with the message sent: it has diarization entries exactly
        // when the session asked for them.
        EXPECT_EQ(job->diarization.empty(), !diarize);

        // The log event need not have been emitted when the cloud gets the result, so it is waited
        // for before the log file is read.
        ASSERT_TRUE(wait_for_emitted("zarn://transcribe-log", 1));
        EXPECT_EQ(emitted("zarn://transcribe-start").size(), 1u);
        auto const log = zarn::test::read_file(roaming_ / "logs.jsonl");
        EXPECT_NE(log.find(R"("kind":"transcribe")"), std::string::npos) << log;
        EXPECT_NE(log.find(R"("status":"ok")"), std::string::npos) << log;
    }

    // Declared before the harness and so destroyed after it, which keeps the cloud's end of the
    // socket up while the program shuts down.
    std::unique_ptr<zarn::test::FakeCloud> cloud_;
    test_support::ProgramCommandsHarness harness_ { "zarn-speech-e2e" };
    std::filesystem::path roaming_;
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
