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
using platform::audio::SampleFormat;
using test::read_samples;
using zarn::test::PulseDaemon;

// The audible part of a recording: from the first to the last sample above the noise floor.
std::vector<std::int16_t> audible(std::vector<std::int16_t> const& samples)
{
    // The comparison is done in int, so even -32768 has a valid absolute value.
    auto loud = [](std::int16_t v) { return std::abs(v) > 1000; };
    auto first = std::find_if(samples.begin(), samples.end(), loud);
    // Searching backwards and taking base() gives the position just after the last loud sample.
    // For {0, 2000, 5, -3000, 0} the range runs from index 1 to 4 and keeps {2000, 5, -3000}:
    // quiet samples in between stay.
    auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
    // With no loud sample, `first` is the end and `last` the beginning, so the range would run
    // backwards; for empty input the two are equal.
    if (first >= last)
        return {};
    return { first, last };
}

double frequency_of(std::vector<std::int16_t> const& samples)
{
    return zarn::test::tone_frequency(samples, 16000.0);
}

// One server serves the whole suite because starting it is slow work to repeat, while the facility
// and the folder are new for each test. Tests must therefore leave the server's sinks and modules
// as they found them.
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
        // Without a server the tests are skipped here, before a body can use the daemon.
        if (!daemon_.get())
            GTEST_SKIP() << "no PulseAudio server";
        facility_ = platform::audio::make_pulse_capture_facility({}, daemon_->server());
    }

    static inline zarn::test::SuiteDaemon<PulseDaemon> daemon_;
    std::shared_ptr<platform::audio::CaptureFacility> facility_;
    zarn::test::TempFolder files_ { "zarn-pulse-files" };
};

// Runs both recorders side by side as one recording would. The sources differ from the result on
// purpose: 44100 Hz mono for the microphone and 48000 Hz stereo for the speakers must both arrive
// as mono 16 kHz, with each tone in its own file.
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
    // Written by the capture thread without a lock, so it may be read only after the join.
    std::expected<void, std::string> sys_result;
    SystemAudioInputs sys_inputs { std::move(sys_ready.sender), files_ / "rec.sys.wav", stop_flag };
    SystemAudioContext sys_context { facility_, nullptr, {} };
    // Taken before the thread starts, so the elapsed time is an upper bound for the audio the
    // system file can hold.
    auto const sys_started = std::chrono::steady_clock::now();
    // The thread refers to locals of this test, which must stay alive until it is joined. The
    // inputs are moved in, and `mutable` lets the lambda move them on.
    std::thread sys_thread([&, inputs = std::move(sys_inputs)]() mutable {
        sys_result = system_audio_thread_main(sys_context, std::move(inputs));
    });
    // A failed assertion must not leave the thread running past the test.
    struct Joiner {
        std::thread& thread;
        std::atomic<bool>& stop;
        ~Joiner()
        {
            // The flag has to be set before the join, or the join would wait for a thread that
            // nobody has told to stop. After the normal path the thread is no longer joinable and
            // the join is skipped.
            stop.store(true);
            if (thread.joinable())
                thread.join();
        }
    } joiner { sys_thread, *stop_flag };
    // Two layers: the outer value is missing if no message came within ten seconds, the inner one
    // holds the error if the capture reported a failure. Both must be checked before either is
    // used.
    auto sys_readiness = sys_ready.receiver.receive_for(10s);
    ASSERT_TRUE(sys_readiness && *sys_readiness) << (sys_readiness ? sys_readiness->error() : "no readiness");

    auto mic_ready = make_recorder_channel<MicReadiness>();
    // The message on this channel is itself the sending end of a reply channel, so each stop
    // request brings the place for its answer.
    auto mic_stop = make_recorder_channel<MicStopRequest>();
    MicRecorderInputs mic_inputs { std::move(mic_ready.sender), std::move(mic_stop.receiver), files_ / "rec.mic.wav",
        std::nullopt };
    // Detached, so it may outlast the test: it owns its context and inputs and refers to nothing
    // on this stack.
    std::thread([context = MicRecorderContext { facility_, nullptr }, inputs = std::move(mic_inputs)]() mutable {
        run_mic_recorder(context, std::move(inputs));
    }).detach();
    auto mic_readiness = mic_ready.receiver.receive_for(10s);
    ASSERT_TRUE(mic_readiness && *mic_readiness) << (mic_readiness ? mic_readiness->error() : "no readiness");
    EXPECT_EQ(**mic_readiness, 16000u);

    // Well inside the two seconds of tone, so that the middle of the recording isn't silent.
    std::this_thread::sleep_for(1200ms);

    // The recording stop: the microphone's reply, then the system-audio thread's join.
    auto reply = make_recorder_channel<MicStopReply>();
    ASSERT_TRUE(mic_stop.sender.send(std::move(reply.sender)));
    // The detached recorder can't be joined, so this reply is what tells the test that the
    // microphone file may be read.
    auto duration = reply.receiver.receive_for(10s);
    ASSERT_TRUE(duration && *duration) << (duration ? duration->error() : "no reply");
    stop_flag->store(true);
    sys_thread.join();
    double const sys_elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - sys_started).count();
    ASSERT_TRUE(sys_result) << sys_result.error();

    auto mic = read_samples(files_ / "rec.mic.wav");
    // Capture start latency costs at most a few hundred milliseconds of the reported duration.
    EXPECT_LE(static_cast<double>(mic.size()), **duration * 16000.0 + 800.0);
    // For a reported 1.2 s the file must hold between 12800 samples (0.8 s) and 20000 samples (1.2
    // s and a margin of 800).
    EXPECT_GE(static_cast<double>(mic.size()), (**duration - 0.4) * 16000.0);
    auto mic_tone = audible(mic);
    // 8000 samples are half a second, enough periods of the tone for a steady frequency estimate.
    ASSERT_GT(mic_tone.size(), 8000u);
    EXPECT_NEAR(frequency_of(mic_tone), 440.0, 10.0);

    auto sys = read_samples(files_ / "rec.sys.wav");
    // The system file follows the clock from readiness to stop.
    EXPECT_LE(static_cast<double>(sys.size()), sys_elapsed * 16000.0 + 1600.0);
    // The system audio was already ready before the 1.2 s sleep, so at least that much must be
    // there: 19200 samples.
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
    // Half of full scale is about 16383, and the allowed range is 15183 to 17583. Adding the two
    // channels without halving would reach about 32767, and losing one of them would leave about
    // 8192.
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
    // Wakes the speakers first, since the server is shared and a sink left asleep would affect the
    // tests that follow. On the normal path they are already awake and this only repeats the
    // command. Then the flag is set before the join, so that the thread can end.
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
    // Measured around both commands, so the time includes what pactl itself takes and is never
    // shorter than the one-second sleep.
    auto const asleep = std::chrono::steady_clock::now();
    auto suspended = daemon_->pactl({ "suspend-sink", std::string(PulseDaemon::speakers_sink), "1" });
    ASSERT_TRUE(suspended) << suspended.error();
    std::this_thread::sleep_for(1000ms);
    auto resumed = daemon_->pactl({ "suspend-sink", std::string(PulseDaemon::speakers_sink), "0" });
    ASSERT_TRUE(resumed) << resumed.error();
    auto const slept = std::chrono::duration<double>(std::chrono::steady_clock::now() - asleep).count();
    // The tone is made and started only after the speakers wake, so it can't be heard before the
    // sleep. The delay this adds moves the tone later, which is why the check at the end has a
    // lower limit and no upper one.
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
    // Without this check a missing tone would pass as one that starts at the very end of the file.
    ASSERT_NE(first_loud, samples.end()) << "the tone is missing";
    // If the sleep took 1.1 s, the tone must start after 0.3 + 0.88 = 1.18 s. Were the sleep
    // missing from the file, it would start about that much earlier.
    double const tone_at = static_cast<double>(first_loud - samples.begin()) / 16000.0;
    // 0.4 s of running output, then the sleep; the sleep is seen within a wait or two.
    EXPECT_GT(tone_at, 0.3 + slept * 0.8) << "slept " << slept << " s";
}

TEST_F(RecordingMicrophonePulse, MicrophoneThatGoesAwayKeepsItsAudioAndStillStops)
{
    // A microphone of its own (a null sink's monitor remapped as a source), unplugged mid-recording.
    auto module_of = [](std::expected<std::string, std::string> const& loaded) {
        // A failed load becomes an empty index, which the callers check for.
        std::string index = loaded.value_or("");
        // pactl prints the index with a line end, which must go before the index is used as an
        // argument: "27\n" becomes "27".
        while (!index.empty() && (index.back() == '\n' || index.back() == ' '))
            index.pop_back();
        return index;
    };
    auto const feed
        = module_of(daemon_->pactl({ "load-module", "module-null-sink", "sink_name=zarn_gone_feed", "norewinds=1" }));
    ASSERT_FALSE(feed.empty());
    // Loaded after the feed, because it names the feed's monitor as its master.
    auto const source = module_of(daemon_->pactl(
        { "load-module", "module-remap-source", "master=zarn_gone_feed.monitor", "source_name=zarn_gone_mic" }));
    struct Unload {
        PulseDaemon& daemon;
        std::vector<std::string> modules;
        ~Unload()
        {
            // The source comes first in the list because it depends on the feed. In a full run the
            // test has already unloaded it, so the result of the second attempt is ignored. An
            // empty index means that the module never loaded.
            for (auto const& module : modules)
                if (!module.empty())
                    (void)daemon.pactl({ "unload-module", module });
        }
    } unload { *daemon_.get(), { source, feed } };
    // Checked only after the guard exists, so that the feed is unloaded even if the source failed
    // to load.
    ASSERT_FALSE(source.empty());
    // Five seconds of tone outlast the recording, so the audio stops because the source goes and
    // not because the player is done.
    zarn::test::write_file(files_ / "gone.raw", zarn::test::sine_s16le(440.0, 44100, 5.0, 1));
    auto player = daemon_->play_raw("zarn_gone_feed", files_ / "gone.raw", 44100, 1);
    ASSERT_TRUE(player) << player.error();

    auto ready = make_recorder_channel<MicReadiness>();
    auto stop = make_recorder_channel<MicStopRequest>();
    // The identifier has the form the device list gives: the host name, a colon and the source's
    // name.
    MicRecorderInputs inputs { std::move(ready.sender), std::move(stop.receiver), files_ / "gone.mic.wav",
        std::string("pulse:zarn_gone_mic") };
    std::thread recorder([context = MicRecorderContext { facility_, nullptr }, inputs = std::move(inputs)]() mutable {
        run_mic_recorder(context, std::move(inputs));
    });
    struct Joiner {
        std::thread& thread;
        RecorderChannelSender<MicStopRequest>& stop;
        ~Joiner()
        {
            // Closing the channel ends the recorder's wait for a stop request if the test returns
            // early; joining without it could block forever.
            stop.close();
            if (thread.joinable())
                thread.join();
        }
    } joiner { recorder, stop.sender };
    auto readiness = ready.receiver.receive_for(10s);
    ASSERT_TRUE(readiness && *readiness) << (readiness ? readiness->error() : "no readiness");

    // Until the tone is in the file's buffer, then the source goes.
    std::this_thread::sleep_for(1200ms);
    // Only the source goes. The feed and the player carry on, so the recorder loses its device in
    // the middle of the tone.
    auto unloaded = daemon_->pactl({ "unload-module", source });
    ASSERT_TRUE(unloaded) << unloaded.error();
    // Gives the recorder time to meet the loss before it is asked to stop.
    std::this_thread::sleep_for(500ms);

    auto reply = make_recorder_channel<MicStopReply>();
    ASSERT_TRUE(stop.sender.send(std::move(reply.sender)));
    auto stopped = reply.receiver.receive_for(10s);
    // Losing the device must not turn the stop into an error: the reply still has to carry a
    // duration.
    ASSERT_TRUE(stopped && *stopped) << (stopped ? stopped->error() : "no reply");
    recorder.join();
    auto const tone = audible(read_samples(files_ / "gone.mic.wav"));
    // A quarter of a second is asked for, less than in the other tests, since the source vanishes
    // while recording.
    ASSERT_GT(tone.size(), 4000u);
    EXPECT_NEAR(frequency_of(tone), 440.0, 10.0);
}

// The facility as it is, or with devices that offer no float ranges; it notes the formats of the
// streams it opens.
class NotingFacility : public platform::audio::CaptureFacility {
public:
    NotingFacility(std::shared_ptr<platform::audio::CaptureFacility> inner, bool offers_float)
        : inner_(std::move(inner))
        , offers_float_(offers_float)
    {
    }

    std::string host_name() const override { return inner_->host_name(); }
    std::expected<std::vector<platform::audio::CaptureDevice>, std::string> input_devices() override
    {
        return inner_->input_devices();
    }
    std::expected<std::optional<platform::audio::CaptureDevice>, std::string> default_input_device() override
    {
        return inner_->default_input_device();
    }
    std::expected<platform::audio::CaptureDevice, std::string> default_output_loopback() override
    {
        return inner_->default_output_loopback();
    }
    std::expected<std::vector<platform::audio::ConfigRange>, std::string> supported_configs(
        platform::audio::CaptureDevice const& device) override
    {
        // An error from the inner facility passes through unchanged; only a successful list is
        // filtered. Without its float ranges the recorder has to choose another format from what
        // the same device offers.
        auto ranges = inner_->supported_configs(device);
        if (ranges && !offers_float_)
            std::erase_if(*ranges, [](auto const& range) { return range.format == SampleFormat::F32; });
        return ranges;
    }
    std::expected<std::unique_ptr<platform::audio::CaptureStream>, std::string> open_stream(
        platform::audio::CaptureDevice const& device, platform::audio::StreamConfig const& config,
        platform::audio::DataCallback on_data, platform::audio::ErrorCallback on_error) override
    {
        // Noted before the stream is opened, so an attempt that fails is counted too. The list has
        // no lock: it is filled on the recorder's thread and must be read after that thread is
        // joined.
        opened.push_back(config.format);
        return inner_->open_stream(device, config, std::move(on_data), std::move(on_error));
    }
    std::expected<std::unique_ptr<platform::audio::CallerCaptureStream>, std::string> open_caller_stream(
        platform::audio::CaptureDevice const& device, platform::audio::StreamConfig const& config,
        platform::audio::DataCallback on_data, platform::audio::ErrorCallback on_error) override
    {
        // Both ways to open a stream add to the same list, so the test doesn't depend on which one
        // the recorder uses.
        opened.push_back(config.format);
        return inner_->open_caller_stream(device, config, std::move(on_data), std::move(on_error));
    }

    std::vector<SampleFormat> opened;

private:
    std::shared_ptr<platform::audio::CaptureFacility> inner_;
    bool offers_float_;
};

// One microphone recording on its own thread, started at once and stopped by stop().
class MicRecording {
public:
    // Returns once the recorder has reported readiness or ten seconds have passed. The receiving
    // end of the stop channel moves into the thread and the sending end stays here for stop() and
    // the destructor.
    MicRecording(std::shared_ptr<platform::audio::CaptureFacility> facility, std::filesystem::path const& path)
    {
        auto ready = make_recorder_channel<MicReadiness>();
        auto stop = make_recorder_channel<MicStopRequest>();
        stop_ = std::move(stop.sender);
        MicRecorderInputs inputs { std::move(ready.sender), std::move(stop.receiver), path, std::nullopt };
        thread_
            = std::thread([context = MicRecorderContext { std::move(facility), nullptr },
                              inputs = std::move(inputs)]() mutable { run_mic_recorder(context, std::move(inputs)); });
        auto readiness = ready.receiver.receive_for(10s);
        started_ = readiness && *readiness;
        // A constructor can't use ASSERT, so the failure is recorded here and `started_` keeps
        // stop() from asking a recorder that isn't running.
        EXPECT_TRUE(started_) << (readiness ? readiness->error() : "no readiness");
    }
    ~MicRecording()
    {
        // A recorder that was never stopped is still waiting for a request; closing the channel
        // releases it, so the join can finish.
        stop_.close();
        thread_.join();
    }
    MicRecording(MicRecording const&) = delete;
    MicRecording& operator=(MicRecording const&) = delete;

    // Gives false if the recording never started, the request couldn't be delivered, or the answer
    // was missing or an error. The thread itself is joined later, by the destructor.
    bool stop()
    {
        if (!started_)
            return false;
        auto reply = make_recorder_channel<MicStopReply>();
        if (!stop_.send(std::move(reply.sender)))
            return false;
        auto done = reply.receiver.receive_for(10s);
        EXPECT_TRUE(done && *done) << (done ? done->error() : "no reply");
        return done && *done;
    }

private:
    RecorderChannelSender<MicStopRequest> stop_;
    std::thread thread_;
    bool started_ = false;
};

// Noise, so that one offset alone lines two recordings of it up.
std::string noise_s16le(std::size_t samples)
{
    std::string bytes;
    // A fixed start value makes each run play the same noise. The unsigned arithmetic below wraps
    // around by definition.
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < samples; ++i) {
        state = state * 1664525u + 1013904223u;
        // The upper 16 bits run from 0 to 65535; taking off 32768 centres them and halving leaves
        // -16384 to 16383, away from full scale.
        auto const value = static_cast<std::int16_t>(static_cast<std::int32_t>(state >> 16) - 32768) / 2;
        auto const raw = static_cast<std::uint16_t>(value);
        // Low byte first, as the s16le format wants: -2 is 0xfffe and goes out as fe, then ff.
        bytes.push_back(static_cast<char>(raw & 0xff));
        bytes.push_back(static_cast<char>(raw >> 8));
    }
    return bytes;
}

// Needs a server of its own, because the microphone's rate is set when the server starts.
TEST(RecordingMicrophonePulseFormats, SixteenBitAndFloatStreamsWriteTheSameSamples)
{
    // A 16 kHz microphone, so that neither stream is resampled: the server's 16-bit samples and
    // its float ones, brought to 16 bits here, must agree to within one step.
    zarn::test::TempFolder folder { "zarn-pulse-formats" };
    auto daemon = PulseDaemon::start(folder / "pulse", PulseDaemon::Options { .mic_rate = 16000 });
    if (!daemon)
        GTEST_SKIP() << daemon.error();
    // Four seconds of noise, to cover both recordings with their pauses and start-up times.
    zarn::test::write_file(folder / "noise.raw", noise_s16le(16000 * 4));
    auto player = (*daemon)->play_raw(PulseDaemon::mic_feed_sink, folder / "noise.raw", 16000, 1);
    ASSERT_TRUE(player) << player.error();

    auto facility = platform::audio::make_pulse_capture_facility({}, (*daemon)->server());
    // Both wrappers share one facility, so the offered formats are the only difference between the
    // two recordings.
    auto with = std::make_shared<NotingFacility>(facility, true);
    auto without = std::make_shared<NotingFacility>(facility, false);
    {
        // The float recording starts first and stops last, with 300 ms to spare on each side, so
        // the whole 16-bit recording should lie inside it. Leaving this block joins both threads,
        // which the reads of `opened` and of the files rely on.
        MicRecording as_float(with, folder / "float.wav");
        std::this_thread::sleep_for(300ms);
        {
            MicRecording as_sixteen(without, folder / "sixteen.wav");
            std::this_thread::sleep_for(1200ms);
            ASSERT_TRUE(as_sixteen.stop());
        }
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(as_float.stop());
    }
    // The device that offers float records in it; without it, the recorder takes 16-bit.
    EXPECT_EQ(with->opened, std::vector<SampleFormat> { SampleFormat::F32 });
    // Comparing the whole list also shows that exactly one stream was asked for, with no second
    // try in another format.
    EXPECT_EQ(without->opened, std::vector<SampleFormat> { SampleFormat::I16 });

    auto const floats = read_samples(folder / "float.wav");
    // Trimmed at both ends, because leading silence would match at many places and give a wrong
    // offset. The float recording stays whole, since it is the one searched.
    auto const sixteens = audible(read_samples(folder / "sixteen.wav"));
    ASSERT_GT(sixteens.size(), 8000u);
    // Where the 16-bit recording's first 800 samples lie in the float one.
    auto matches_at = [&](std::size_t offset, std::size_t count) {
        // Guards the float samples alone. The callers keep `count` within the 16-bit ones: 800 is
        // below the size asserted above, and the overlap is never larger than that size.
        if (offset + count > floats.size())
            return false;
        for (std::size_t i = 0; i < count; ++i)
            if (std::abs(floats[offset + i] - sixteens[i]) > 1)
                return false;
        return true;
    };
    std::optional<std::size_t> offset;
    // Written as a sum because the sizes are unsigned: subtracting 800 from a shorter recording
    // would wrap to a huge number. The search ends at the first match.
    for (std::size_t at = 0; at + 800 <= floats.size() && !offset; ++at)
        if (matches_at(at, 800))
            offset = at;
    ASSERT_TRUE(offset) << "the 16-bit samples are nowhere in the float recording";
    // With 30000 float samples, an offset of 6000 and 19000 16-bit samples, the overlap is the
    // smaller of 19000 and 24000, so 19000. The match has shown that the offset lies inside the
    // float samples, so the subtraction can't wrap.
    std::size_t const overlap = std::min(sixteens.size(), floats.size() - *offset);
    ASSERT_GT(overlap, 8000u);
    // Goes far beyond the 800 samples used for the search: a sample lost or added later in either
    // stream would shift the noise and break the match.
    EXPECT_TRUE(matches_at(*offset, overlap));
}

TEST_F(RecordingMicrophonePulse, ListedIdentifierSelectsThatSource)
{
    auto listed = list_input_devices_task(*facility_);
    ASSERT_TRUE(listed) << listed.error();
    // The server's sinks have monitor sources as well, and a count of one shows that those aren't
    // offered as microphones. A source left over from another test could upset this count.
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
    // No guard object joins the thread here, so this branch closes the channel and joins by hand
    // before FAIL returns from the test.
    if (!readiness || !*readiness) {
        stop.sender.close();
        recorder.join();
        FAIL() << (readiness ? readiness->error() : "no readiness");
    }
    auto reply = make_recorder_channel<MicStopReply>();
    ASSERT_TRUE(stop.sender.send(std::move(reply.sender)));
    auto stopped = reply.receiver.receive_for(10s);
    // Joined before the reply is checked, so a failed assertion can't leave with a thread that is
    // still joinable.
    recorder.join();
    ASSERT_TRUE(stopped && *stopped) << (stopped ? stopped->error() : "no reply");
    EXPECT_TRUE(WavReader::open(files_ / "chosen.mic.wav"));
}

}
}
