// Both capture paths of a recording against a real, private PulseAudio server: a tone played into
// the microphone source and another into the default output end up in the two mono 16 kHz files.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "desktop/recording/input_devices.h"
#include "desktop/recording/microphone_recorder.h"
#include "desktop/recording/system_audio_capture.h"
#include "desktop/recording/wav_file.h"
#include "desktop/tests/recording_samples_support.h"
#include "platform/audio/pulse_capture_facility.h"
#include "testing/pulse_daemon.h"
#include "testing/suite_daemon.h"
#include "testing/temp_folder.h"

namespace zarn::desktop::recording {
namespace {

using namespace std::chrono_literals;
using test::read_samples;
using zarn::test::PulseDaemon;

// The audible part of a recording: from the first to the last sample above the noise floor.
std::vector<std::int16_t> audible(std::vector<std::int16_t> const& samples)
{
    auto loud = [](std::int16_t v) { return std::abs(v) > 1000; };
    auto first = std::find_if(samples.begin(), samples.end(), loud);
    auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
    if (first >= last)
        return {};
    return { first, last };
}

double frequency_of(std::vector<std::int16_t> const& samples)
{
    return zarn::test::tone_frequency(samples, 16000.0);
}

class RecordingMicrophonePulse : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto started = daemon_.start("zarn-pulse-rec");
        ASSERT_TRUE(started) << started.error();
    }

    static void TearDownTestSuite() { daemon_.stop(); }

    void SetUp() override
    {
        if (!daemon_.get())
            GTEST_SKIP() << "no PulseAudio server";
        facility_ = platform::audio::make_pulse_capture_facility({}, daemon_->server());
    }

    static inline zarn::test::SuiteDaemon<PulseDaemon> daemon_;
    std::shared_ptr<platform::audio::CaptureFacility> facility_;
    zarn::test::TempFolder files_ { "zarn-pulse-files" };
};

TEST_F(RecordingMicrophonePulse, MicrophoneAndSystemToneLandInTheirFiles)
{
    zarn::test::write_file(files_ / "mic.raw", zarn::test::sine_s16le(440.0, 44100, 2.0, 1));
    zarn::test::write_file(files_ / "sys.raw", zarn::test::sine_s16le(1000.0, 48000, 2.0, 2));
    auto mic_player = daemon_->play_raw(PulseDaemon::mic_feed_sink, files_ / "mic.raw", 44100, 1);
    ASSERT_TRUE(mic_player) << mic_player.error();
    auto sys_player = daemon_->play_raw(PulseDaemon::speakers_sink, files_ / "sys.raw", 48000, 2);
    ASSERT_TRUE(sys_player) << sys_player.error();

    // The recording start: system audio first, then the microphone.
    auto sys_ready = make_recorder_channel<SystemAudioReadiness>();
    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    std::expected<void, std::string> sys_result;
    SystemAudioInputs sys_inputs { std::move(sys_ready.sender), files_ / "rec.sys.wav", stop_flag };
    SystemAudioContext sys_context { facility_, nullptr, {} };
    auto const sys_started = std::chrono::steady_clock::now();
    std::thread sys_thread([&, inputs = std::move(sys_inputs)]() mutable {
        sys_result = system_audio_thread_main(sys_context, std::move(inputs));
    });
    // A failed assertion must not leave the thread running past the test.
    struct Joiner {
        std::thread& thread;
        std::atomic<bool>& stop;
        ~Joiner()
        {
            stop.store(true);
            if (thread.joinable())
                thread.join();
        }
    } joiner { sys_thread, *stop_flag };
    auto sys_readiness = sys_ready.receiver.receive_for(10s);
    ASSERT_TRUE(sys_readiness && *sys_readiness) << (sys_readiness ? sys_readiness->error() : "no readiness");

    auto mic_ready = make_recorder_channel<MicReadiness>();
    auto mic_stop = make_recorder_channel<MicStopRequest>();
    MicRecorderInputs mic_inputs { std::move(mic_ready.sender), std::move(mic_stop.receiver), files_ / "rec.mic.wav",
        std::nullopt };
    std::thread([context = MicRecorderContext { facility_, nullptr }, inputs = std::move(mic_inputs)]() mutable {
        run_mic_recorder(context, std::move(inputs));
    }).detach();
    auto mic_readiness = mic_ready.receiver.receive_for(10s);
    ASSERT_TRUE(mic_readiness && *mic_readiness) << (mic_readiness ? mic_readiness->error() : "no readiness");
    EXPECT_EQ(**mic_readiness, 16000u);

    std::this_thread::sleep_for(1200ms);

    // The recording stop: the microphone's reply, then the system-audio thread's join.
    auto reply = make_recorder_channel<MicStopReply>();
    ASSERT_TRUE(mic_stop.sender.send(std::move(reply.sender)));
    auto duration = reply.receiver.receive_for(10s);
    ASSERT_TRUE(duration && *duration) << (duration ? duration->error() : "no reply");
    stop_flag->store(true);
    sys_thread.join();
    double const sys_elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - sys_started).count();
    ASSERT_TRUE(sys_result) << sys_result.error();

    auto mic = read_samples(files_ / "rec.mic.wav");
    // Capture start latency costs at most a few hundred milliseconds of the reported duration.
    EXPECT_LE(static_cast<double>(mic.size()), **duration * 16000.0 + 800.0);
    EXPECT_GE(static_cast<double>(mic.size()), (**duration - 0.4) * 16000.0);
    auto mic_tone = audible(mic);
    ASSERT_GT(mic_tone.size(), 8000u);
    EXPECT_NEAR(frequency_of(mic_tone), 440.0, 10.0);

    auto sys = read_samples(files_ / "rec.sys.wav");
    // The system file follows the clock from readiness to stop.
    EXPECT_LE(static_cast<double>(sys.size()), sys_elapsed * 16000.0 + 1600.0);
    EXPECT_GE(static_cast<double>(sys.size()), 1.2 * 16000.0);
    auto sys_tone = audible(sys);
    ASSERT_GT(sys_tone.size(), 8000u);
    EXPECT_NEAR(frequency_of(sys_tone), 1000.0, 15.0);
    // No silence spliced in anywhere: every 200 ms of the tone within 2 % of its frequency.
    auto const windows = zarn::test::tone_window_frequencies(sys_tone, 16000.0);
    for (std::size_t i = 0; i < windows.size(); ++i)
        EXPECT_NEAR(windows[i], 1000.0, 20.0) << "window " << i << " of " << windows.size();
    // A 0.5 full-scale tone on both channels stays about 0.5 in the mono mix.
    auto const peak = *std::max_element(sys_tone.begin(), sys_tone.end());
    EXPECT_NEAR(peak, 16383, 1200);
}

TEST_F(RecordingMicrophonePulse, ASuspendedOutputKeepsItsTimeAsSilence)
{
    // The speakers sleep for a second while the system audio is recorded, then a tone plays: the
    // tone lands after that second of silence, where it belongs, not right after the audio from
    // before the sleep.
    auto ready = make_recorder_channel<SystemAudioReadiness>();
    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    std::expected<void, std::string> result;
    SystemAudioInputs inputs { std::move(ready.sender), files_ / "sleep.sys.wav", stop_flag };
    std::thread capture(
        [&, context = SystemAudioContext { facility_, nullptr, {} }, inputs = std::move(inputs)]() mutable {
            result = system_audio_thread_main(context, std::move(inputs));
        });
    struct Ending {
        std::thread& thread;
        std::atomic<bool>& stop;
        PulseDaemon& daemon;
        ~Ending()
        {
            (void)daemon.pactl({ "suspend-sink", std::string(PulseDaemon::speakers_sink), "0" });
            stop.store(true);
            if (thread.joinable())
                thread.join();
        }
    } ending { capture, *stop_flag, *daemon_.get() };
    auto readiness = ready.receiver.receive_for(10s);
    ASSERT_TRUE(readiness && *readiness) << (readiness ? readiness->error() : "no readiness");

    std::this_thread::sleep_for(400ms);
    auto const asleep = std::chrono::steady_clock::now();
    auto suspended = daemon_->pactl({ "suspend-sink", std::string(PulseDaemon::speakers_sink), "1" });
    ASSERT_TRUE(suspended) << suspended.error();
    std::this_thread::sleep_for(1000ms);
    auto resumed = daemon_->pactl({ "suspend-sink", std::string(PulseDaemon::speakers_sink), "0" });
    ASSERT_TRUE(resumed) << resumed.error();
    auto const slept = std::chrono::duration<double>(std::chrono::steady_clock::now() - asleep).count();
    zarn::test::write_file(files_ / "late.raw", zarn::test::sine_s16le(1000.0, 48000, 1.0, 2));
    auto player = daemon_->play_raw(PulseDaemon::speakers_sink, files_ / "late.raw", 48000, 2);
    ASSERT_TRUE(player) << player.error();
    std::this_thread::sleep_for(1000ms);
    stop_flag->store(true);
    capture.join();
    ASSERT_TRUE(result) << result.error();

    auto const samples = read_samples(files_ / "sleep.sys.wav");
    auto const first_loud
        = std::find_if(samples.begin(), samples.end(), [](std::int16_t v) { return std::abs(v) > 1000; });
    ASSERT_NE(first_loud, samples.end()) << "the tone is missing";
    double const tone_at = static_cast<double>(first_loud - samples.begin()) / 16000.0;
    // 0.4 s of running output, then the sleep; the sleep is seen within a wait or two.
    EXPECT_GT(tone_at, 0.3 + slept * 0.8) << "slept " << slept << " s";
}

TEST_F(RecordingMicrophonePulse, ListedIdentifierSelectsThatSource)
{
    auto listed = list_input_devices_task(*facility_);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, "pulse:zarn_mic");
    EXPECT_EQ((*listed)[0].name, "Test_microphone");
    EXPECT_TRUE((*listed)[0].is_default);

    // Chosen explicitly, the listed identifier records (a stop right after readiness gives a valid file).
    auto ready = make_recorder_channel<MicReadiness>();
    auto stop = make_recorder_channel<MicStopRequest>();
    MicRecorderInputs inputs { std::move(ready.sender), std::move(stop.receiver), files_ / "chosen.mic.wav",
        (*listed)[0].id };
    std::thread recorder([context = MicRecorderContext { facility_, nullptr }, inputs = std::move(inputs)]() mutable {
        run_mic_recorder(context, std::move(inputs));
    });
    auto readiness = ready.receiver.receive_for(10s);
    if (!readiness || !*readiness) {
        stop.sender.close();
        recorder.join();
        FAIL() << (readiness ? readiness->error() : "no readiness");
    }
    auto reply = make_recorder_channel<MicStopReply>();
    ASSERT_TRUE(stop.sender.send(std::move(reply.sender)));
    auto stopped = reply.receiver.receive_for(10s);
    recorder.join();
    ASSERT_TRUE(stopped && *stopped) << (stopped ? stopped->error() : "no reply");
    EXPECT_TRUE(WavReader::open(files_ / "chosen.mic.wav"));
}

}
}
