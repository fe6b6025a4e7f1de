/*
 * Checks the system audio capture in two layers. The conversion tests call system_frames_to_mono
 * directly and compare it with hand-worked values and a plain reference formula. The fixture tests
 * run system_audio_thread_main on a real thread against a fake capture facility: a test scripts
 * the loopback device, starts the thread and waits for readiness, delivers packets through the
 * fake stream, then stops, joins and reads the WAV file. The stop flag and mute switch are shared
 * with the running thread, while its result may be read only after the join.
 */
#include "desktop/recording/system_audio_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "desktop/recording/wav_file.h"
#include "desktop/tests/recording_samples_support.h"
#include "platform/audio/capture_facility_fake.h"
#include "testing/temp_folder.h"

namespace zarn::desktop::recording {
namespace {

using namespace std::chrono_literals;
using platform::audio::CaptureDevice;
using platform::audio::FakeCaptureFacility;
using platform::audio::SampleFormat;
using test::read_samples;

// Builds a fake loopback device whose native format, rate and channel count the test chooses. The
// device id stays "speakers.monitor", which a later test expects to find on the opened stream.
CaptureDevice monitor(SampleFormat format, std::uint32_t rate, std::uint16_t channels)
{
    CaptureDevice device = platform::audio::fake_capture_device("speakers.monitor", "Monitor of Speakers");
    device.native_format = format;
    device.native_rate = rate;
    device.native_channels = channels;
    return device;
}

TEST(RecordingSystemAudioConversion, FramesAverageInFloatAndScaleBy32767)
{
    std::vector<std::int16_t> out;
    auto collect = [&](std::int16_t v) { out.push_back(v); };
    // Input is divided by 32768 but output multiplied by 32767, so full scale shrinks by one:
    // -32768 becomes -1.0 and then -32767. 16384 becomes 0.5, then 16383.5, which is truncated to
    // 16383.
    const std::int16_t i16[] = { -32768, 16384, 32767 };
    system_frames_to_mono(SampleFormat::I16, 1, platform::audio::fake_bytes_i16(i16), collect);
    EXPECT_EQ(out, (std::vector<std::int16_t> { -32767, 16383, 32766 }));
    out.clear();
    // Read as stereo, the pairs average to 0.75 (24575.25, truncated to 24575), 3.0 (clamped to
    // 1.0, so 32767) and NaN (written as 0). The last value has no partner and is dropped.
    float const f32[] = { 1.0f, 0.5f, 3.0f, 3.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f, -0.25f };
    system_frames_to_mono(SampleFormat::F32, 2, platform::audio::fake_bytes_f32(f32), collect);
    EXPECT_EQ(out, (std::vector<std::int16_t> { 24575, 32767, 0 }));
}

// The per-sample formula, written out plainly: channel values summed in single precision, divided
// by the count, clamped, × 32767, clamped, truncated; NaN 0.
std::vector<std::int16_t> plain_system_mono(
    SampleFormat format, std::uint16_t channels, std::vector<float> const& f32, std::vector<std::int16_t> const& i16)
{
    std::vector<std::int16_t> out;
    std::size_t const count = format == SampleFormat::F32 ? f32.size() : i16.size();
    // The bound admits whole frames only, so leftover values at the end produce no output.
    for (std::size_t frame = 0; frame + channels <= count; frame += channels) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < channels; ++k)
            sum += format == SampleFormat::F32 ? f32[frame + k]
                                               : static_cast<float>(i16[frame + k]) * (1.0f / 32768.0f);
        float value = sum / static_cast<float>(channels);
        // NaN has to be caught before the clamp: std::clamp passes it through, and converting NaN
        // to an integer is undefined. It can also arise from the sum, as when one channel is inf
        // and the other -inf.
        if (std::isnan(value)) {
            out.push_back(0);
            continue;
        }
        value = std::clamp(value, -1.0f, 1.0f);
        out.push_back(static_cast<std::int16_t>(std::clamp(value * 32767.0f, -32768.0f, 32767.0f)));
    }
    return out;
}

// The conversion takes the common layouts (mono, stereo) by shortcuts; every layout must give what
// the plain formula gives, on the values where a shortcut could differ: full scale and beyond
// (clipping), infinities and NaN, signed zeros, the smallest magnitudes, the values right around an
// output step (truncation boundaries) and a trailing partial frame.
TEST(RecordingSystemAudioConversion, EveryLayoutMatchesThePlainFormulaOnEdgeValues)
{
    float const inf = std::numeric_limits<float>::infinity();
    float const nan = std::numeric_limits<float>::quiet_NaN();
    // Order matters here, since neighbours become channels of one frame. In stereo most values
    // meet their own negative and cancel, and inf with -inf gives NaN; in mono each is converted
    // alone, so inf clips to 32767.
    std::vector<float> f32 = { 0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -0.5f, 1.0000001f, -1.0000001f, 3.0f, -3.0f, inf, -inf,
        nan, -nan, std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::min(), 1.0f / 32767.0f,
        -1.0f / 32767.0f, 0.99999994f, -0.99999994f, 16383.5f / 32767.0f, -16383.5f / 32767.0f };
    for (int step = -32768; step <= 32767; step += 4099) {
        float const at = static_cast<float>(step) / 32767.0f;
        // Each output step is tested with its nearest floats above and below, because truncation
        // can give neighbouring results for inputs that differ only in the last bit.
        f32.insert(f32.end(), { at, std::nextafter(at, 2.0f), std::nextafter(at, -2.0f) });
    }
    std::vector<std::int16_t> i16 = { -32768, 32767, 0, 1, -1, 16384, -16384, 16383, -16385, 2, -2, 32766, -32767 };
    // The counter is an int because a 16-bit one could never exceed 32767 to end the loop.
    for (int v = -32768; v <= 32767; v += 97)
        i16.push_back(static_cast<std::int16_t>(v));
    // The lists hold 70 floats and 689 integers, so some layouts end in a partial frame: 70 leaves
    // 1 over with three channels and 4 with six, and 689 leaves 1 over in stereo.
    for (std::uint16_t const channels : { 1, 2, 3, 6 }) {
        for (SampleFormat const format : { SampleFormat::F32, SampleFormat::I16 }) {
            std::vector<std::int16_t> got;
            auto bytes = format == SampleFormat::F32 ? platform::audio::fake_bytes_f32(f32)
                                                     : platform::audio::fake_bytes_i16(i16);
            system_frames_to_mono(format, channels, bytes, [&](std::int16_t v) { got.push_back(v); });
            EXPECT_EQ(got, plain_system_mono(format, channels, f32, i16))
                << platform::audio::sample_format_name(format) << ", " << channels << " channels";
        }
    }
}

// Owns one capture thread and what it works with. A test first sets up fake_, and path_ if needed,
// then calls start(), and ends with stop() or leaves the thread to the destructor. The thread's
// lambda keeps a pointer to the fixture and writes result_ through it, so it must be joined before
// the members go away.
class RecordingSystemAudio : public ::testing::Test {
protected:
    ~RecordingSystemAudio() override
    {
        // An ASSERT that fails midway skips the test's own stop(). Raising the flag here lets the
        // thread finish, and joining is required because destroying a joinable std::thread ends
        // the process.
        stop_flag_->store(true);
        if (thread_.joinable())
            thread_.join();
    }

    // Launches the capture and returns what it reports over the readiness channel, success or a
    // set-up error. If no report comes within 5 seconds, the test is marked failed and an error is
    // returned in its place. An earlier thread must already be joined, since assigning over a
    // joinable std::thread terminates the program.
    SystemAudioReadiness start(SystemAudioTimings timings = {})
    {
        auto ready = make_recorder_channel<SystemAudioReadiness>();
        SystemAudioInputs inputs { std::move(ready.sender), path_, stop_flag_ };
        SystemAudioContext context { fake_, muted_, timings };
        // The lambda is mutable so that the captured inputs, which hold the move-only end of the
        // handover, can be moved on into the thread function. The context is copied when the
        // thread is made, so replacing fake_ later doesn't affect a running capture.
        thread_ = std::thread([this, context, inputs = std::move(inputs)]() mutable {
            result_ = system_audio_thread_main(context, std::move(inputs));
        });
        auto readiness = ready.receiver.receive_for(5s);
        EXPECT_TRUE(readiness.has_value());
        return readiness.value_or(std::unexpected(std::string("no readiness")));
    }

    // Raises the stop flag, waits for the thread and hands back its result. The join is what makes
    // reading result_ free of a data race. Call it once per start(): joining a thread that is no
    // longer joinable throws.
    std::expected<void, std::string> stop()
    {
        stop_flag_->store(true);
        thread_.join();
        return result_;
    }

    zarn::test::TempFolder folder_ { "zarn-sys" };
    // Built from folder_, so it has to stay declared after it.
    std::filesystem::path path_ = folder_ / "rec.sys.wav";
    std::shared_ptr<FakeCaptureFacility> fake_ = std::make_shared<FakeCaptureFacility>();
    std::shared_ptr<MuteSwitch> muted_ = std::make_shared<MuteSwitch>();
    std::shared_ptr<std::atomic<bool>> stop_flag_ = std::make_shared<std::atomic<bool>>(false);
    std::thread thread_;
    std::expected<void, std::string> result_;
};

TEST_F(RecordingSystemAudio, FloatStereoAtFortyEightKilohertzAveragesThreeMonoValues)
{
    fake_->set_loopback({ .device = monitor(SampleFormat::F32, 48000, 2) });
    ASSERT_TRUE(start());
    auto stream = fake_->wait_for_stream(1s);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->device_id(), "speakers.monitor");
    EXPECT_EQ(stream->config().format, SampleFormat::F32);
    EXPECT_EQ(stream->config().rate, 48000u);
    // 4800 frames at 48000 Hz are the 100 ms.
    EXPECT_EQ(stream->config().channels, 2);
    // 100 ms packets: one wake-up of the capture thread per packet.
    EXPECT_EQ(stream->config().buffer_frames, 4800u);
    EXPECT_TRUE(stream->playing());
    // mono 0.5, 0.5, 0.5 | 0.25, 0.25, -0.5: 16383 each, then 8191, 8191, -16383 (mean -0.33 rounds to 0).
    float const packet[] = { 0.5f, 0.5f, 1.0f, 0.0f, 0.5f, 0.5f, 0.25f, 0.25f, 0.0f, 0.5f, -0.5f, -0.5f };
    ASSERT_TRUE(stream->deliver(platform::audio::fake_bytes_f32(packet)));
    // Waiting here keeps the stop from overtaking the packet. The size check further down is only
    // a lower bound, because the file can also gain silence for elapsed time.
    ASSERT_TRUE(stream->wait_until_taken(5s));
    ASSERT_TRUE(stop());
    EXPECT_TRUE(stream->closed());
    auto samples = read_samples(path_);
    ASSERT_GE(samples.size(), 2u);
    EXPECT_EQ(samples[0], 16383);
    EXPECT_EQ(samples[1], 0);
}

TEST_F(RecordingSystemAudio, OtherOutputFormatsAreOpenedAsFloatAndSixteenKilohertzPassesThrough)
{
    // The device's own format is one the capture doesn't read, so the stream must be asked for
    // floats instead. At 16000 Hz mono each input value yields one output sample: 0.5 gives 16383
    // and -1.0 gives -32767.
    fake_->set_loopback({ .device = monitor(SampleFormat::Other, 16000, 1) });
    ASSERT_TRUE(start());
    auto stream = fake_->wait_for_stream(1s);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->config().format, SampleFormat::F32);
    float const packet[] = { 0.5f, -1.0f, 1.0f };
    ASSERT_TRUE(stream->deliver(platform::audio::fake_bytes_f32(packet)));
    ASSERT_TRUE(stream->wait_until_taken(5s));
    ASSERT_TRUE(stop());
    auto samples = read_samples(path_);
    ASSERT_GE(samples.size(), 3u);
    EXPECT_EQ(std::vector<std::int16_t>(samples.begin(), samples.begin() + 3),
        (std::vector<std::int16_t> { 16383, -32767, 32767 }));
}

// A packet captured while muted is silence even when the pass that takes it comes after the unmute.
TEST_F(RecordingSystemAudio, MutedPacketsBecomeSilenceOfTheirOwnLength)
{
    fake_->set_loopback({ .device = monitor(SampleFormat::I16, 16000, 1) });
    // Passes come on a wake or at the capture's wait limit, not when a packet arrives.
    fake_->set_caller_hand_over_interval(1h);
    ASSERT_TRUE(start());
    auto stream = fake_->wait_for_stream(1s);
    ASSERT_TRUE(stream);
    // The capture is parked before the mute and again after it, so the loud packet arrives only
    // once the thread has settled with the new state.
    ASSERT_TRUE(stream->wait_until_waiting(5s));
    const std::int16_t loud[] = { 16384, 16384 };
    muted_->store(true);
    ASSERT_TRUE(stream->wait_until_waiting(5s));
    ASSERT_TRUE(stream->deliver(platform::audio::fake_bytes_i16(loud)));
    // Unmuting before the packet is taken is the point of the test: the mute state at the time of
    // capture counts, not the one when the samples are processed.
    muted_->store(false);
    ASSERT_TRUE(stream->wait_until_taken(5s));
    ASSERT_TRUE(stream->wait_until_waiting(5s));
    ASSERT_TRUE(stream->deliver(platform::audio::fake_bytes_i16(loud)));
    ASSERT_TRUE(stream->wait_until_taken(5s));
    ASSERT_TRUE(stop());
    auto samples = read_samples(path_);
    ASSERT_GE(samples.size(), 4u);
    EXPECT_EQ(std::vector<std::int16_t>(samples.begin(), samples.begin() + 4),
        (std::vector<std::int16_t> { 0, 0, 16383, 16383 }));
    // Exactly two loud samples in the whole file: the muted pair hasn't leaked in later, and the
    // second pair was written once.
    EXPECT_EQ(std::count(samples.begin(), samples.end(), 16383), 2);
}

TEST_F(RecordingSystemAudio, TheFileReachesTheElapsedTimeAtStopWhenNothingArrives)
{
    fake_->set_loopback({ .device = monitor(SampleFormat::F32, 48000, 2) });
    // Four instants bracket the recording. From ready to stopping the thread was surely meant to
    // be running, and from before to after covers its whole life, which gives the lower and upper
    // bounds on the sample count.
    auto const before = std::chrono::steady_clock::now();
    ASSERT_TRUE(start(SystemAudioTimings { .wait_limit = 2ms }));
    auto const ready = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(100ms);
    auto const stopping = std::chrono::steady_clock::now();
    ASSERT_TRUE(stop());
    auto const after = std::chrono::steady_clock::now();
    auto samples = read_samples(path_);
    // The thread takes its start instant after it reported readiness, which a loaded machine may
    // hold back for a while: half the time between readiness and the stop is a bound that holds.
    double const lower = 0.5 * std::chrono::duration<double>(stopping - ready).count() * 16000.0;
    // With a sleep of 100 ms the lower bound is about 800 samples and the upper one at least 1600.
    // The extra sample on either side allows for rounding.
    double const upper = std::chrono::duration<double>(after - before).count() * 16000.0;
    EXPECT_GE(static_cast<double>(samples.size()), lower - 1.0);
    EXPECT_LE(static_cast<double>(samples.size()), upper + 1.0);
    EXPECT_EQ(std::count(samples.begin(), samples.end(), 0), static_cast<long>(samples.size()));
}

TEST_F(RecordingSystemAudio, ASuspendedOutputIsSilenceOfTheTimeItSlept)
{
    // The output sleeps after the first packet: the next packet, once it wakes, lands after as many
    // zeros as the sleep lasted (the thread sees the sleep within its wait, so a little less).
    fake_->set_loopback({ .device = monitor(SampleFormat::I16, 16000, 1) });
    ASSERT_TRUE(start(SystemAudioTimings { .wait_limit = 2ms }));
    auto stream = fake_->wait_for_stream(1s);
    // 160 samples are 10 ms at 16000 Hz. The value 8192 is exactly 0.25 of full scale, and 0.25 ×
    // 32767 = 8191.75 is stored as 8191, the value searched for below.
    const std::vector<std::int16_t> marker(160, 8192);
    ASSERT_TRUE(stream->deliver(platform::audio::fake_bytes_i16(marker)));
    auto const asleep = std::chrono::steady_clock::now();
    stream->set_suspended(true);
    std::this_thread::sleep_for(300ms);
    stream->set_suspended(false);
    auto const awake = std::chrono::steady_clock::now();
    // Ten times the wait limit, so the thread can notice that the output is awake before the next
    // packet. The same pause after the packet lets it be taken before the stop.
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(stream->deliver(platform::audio::fake_bytes_i16(marker)));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(stop());

    auto samples = read_samples(path_);
    // The search starts behind the first marker's 160 samples, so the first hit is the start of
    // the second marker and the distance is the length of the gap.
    auto const second = std::find(samples.begin() + 160, samples.end(), 8191);
    ASSERT_NE(second, samples.end());
    auto const zeros = static_cast<double>(second - samples.begin() - 160);
    EXPECT_EQ(std::count(samples.begin() + 160, second, 0), second - samples.begin() - 160);
    // At least a third of the sleep even on a loaded machine, never more than it lasted.
    EXPECT_GE(zeros, 0.1 * 16000.0);
    EXPECT_LE(zeros, std::chrono::duration<double>(awake - asleep).count() * 16000.0 + 1.0);
}

TEST_F(RecordingSystemAudio, LateAudioIsNeverInterleavedWithSilence)
{
    // A running output delivers in bursts, and on a busy machine sometimes more than a second late:
    // whatever it delivers is written back to back, with no zeros between.
    fake_->set_loopback({ .device = monitor(SampleFormat::I16, 16000, 1) });
    ASSERT_TRUE(start(SystemAudioTimings { .wait_limit = 1ms }));
    auto stream = fake_->wait_for_stream(1s);
    std::vector<std::int16_t> burst(320, 1000); // 20 ms
    // Five bursts of 320 samples make the 1600 checked below. Padding for the 1200 ms pause would
    // put zeros inside that range and fail the comparison.
    for (auto pause : { 20ms, 20ms, 20ms, 1200ms, 5ms }) {
        std::this_thread::sleep_for(pause);
        ASSERT_TRUE(stream->deliver(platform::audio::fake_bytes_i16(burst)));
    }
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(stop());
    auto samples = read_samples(path_);
    ASSERT_GE(samples.size(), 1600u);
    // 1000 / 32768 × 32767 is about 999.97, which truncates to 999.
    const std::int16_t expected = static_cast<std::int16_t>(1000.0f / 32768.0f * 32767.0f);
    for (std::size_t i = 0; i < 1600; ++i)
        ASSERT_EQ(samples[i], expected) << i;
}

TEST_F(RecordingSystemAudio, AStopIsSeenWhileAudioKeepsComing)
{
    fake_->set_loopback({ .device = monitor(SampleFormat::I16, 16000, 1) });
    ASSERT_TRUE(start(SystemAudioTimings { .wait_limit = 50ms }));
    auto stream = fake_->wait_for_stream(1s);
    std::atomic<bool> feeding { true };
    std::thread feeder([&] {
        // 16 samples are 1 ms of audio, sent about every 0.1 ms, so packets arrive faster than
        // real time and the capture may find another one waiting after each it takes.
        const std::vector<std::int16_t> packet(16, 1000);
        while (feeding.load()) {
            stream->deliver(platform::audio::fake_bytes_i16(packet));
            std::this_thread::sleep_for(100us);
        }
    });
    std::this_thread::sleep_for(50ms);
    // stop() blocks in its join, so it runs on another thread and the test can limit how long it
    // waits for it.
    auto stopped = std::async(std::launch::async, [this] { return stop(); });
    bool const in_time = stopped.wait_for(5s) == std::future_status::ready;
    // The feeder is ended before the assertion, because a failing ASSERT returns at once and would
    // destroy a joinable thread. Ending the feed also gives a capture that missed the flag a
    // chance to finish, as the future's destructor waits for stop().
    feeding.store(false);
    feeder.join();
    ASSERT_TRUE(in_time) << "the capture kept going after its stop flag was set";
    EXPECT_TRUE(stopped.get());
}

TEST_F(RecordingSystemAudio, StopBeforeTheLoopLeavesTheHeaderAlone)
{
    fake_->set_loopback({ .device = monitor(SampleFormat::F32, 48000, 2) });
    // Set before the thread exists. Set-up must still complete and report success, but no sample
    // may follow, not even silence for the elapsed time, so the file stays at its 44 header bytes.
    stop_flag_->store(true);
    ASSERT_TRUE(start());
    ASSERT_TRUE(stop());
    EXPECT_EQ(std::filesystem::file_size(path_), 44u);
    EXPECT_TRUE(read_samples(path_).empty());
}

TEST_F(RecordingSystemAudio, SetUpErrorsGoToReadinessAndResult)
{
    struct Case {
        char const* name;
        // Prepares a fresh fake before the capture starts. The first case leaves it untouched,
        // which stands for a machine without a default output.
        std::function<void(FakeCaptureFacility&)> script;
        std::string error;
    };
    const std::vector<Case> cases {
        { "no output", [](FakeCaptureFacility&) {}, "default render endpoint: no default output device" },
        { "lookup fails", [](FakeCaptureFacility& f) { f.set_loopback_error("connection refused"); },
            "default render endpoint: connection refused" },
        { "stream fails",
            [](FakeCaptureFacility& f) {
                f.set_loopback({ .device = monitor(SampleFormat::F32, 48000, 2), .open_error = "no such entity" });
            },
            "initialize loopback: no such entity" },
        { "does not start",
            [](FakeCaptureFacility& f) {
                f.set_loopback({ .device = monitor(SampleFormat::F32, 48000, 2), .play_error = "suspended" });
            },
            "start capture: suspended" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new facility for each case keeps scripted errors and recorded streams from carrying
        // over to the next.
        fake_ = std::make_shared<FakeCaptureFacility>();
        c.script(*fake_);
        auto ready = start();
        // Joined directly and not through stop(), so the flag stays down: the thread has to end by
        // itself after a set-up error. It also makes result_ readable and thread_ free for the
        // next start().
        thread_.join();
        ASSERT_FALSE(ready);
        EXPECT_EQ(ready.error(), c.error);
        ASSERT_FALSE(result_);
        EXPECT_EQ(result_.error(), c.error);
        // Covers failures after a stream was opened, such as the one where play fails: the capture
        // must not leave that stream open.
        for (auto const& stream : fake_->streams())
            EXPECT_TRUE(stream->closed());
    }
    fake_ = std::make_shared<FakeCaptureFacility>();
    fake_->set_loopback({ .device = monitor(SampleFormat::F32, 48000, 2) });
    // The device is good this time and only the folder is absent, so the error has to come from
    // creating the file. The destructor joins this last thread.
    path_ = folder_ / "missing" / "x.wav";
    auto ready = start();
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error(), "open system wav: No such file or directory (os error 2)");
}

TEST_F(RecordingSystemAudio, StreamFailureEndsTheCaptureWithAValidFile)
{
    fake_->set_loopback({ .device = monitor(SampleFormat::I16, 16000, 1) });
    ASSERT_TRUE(start());
    auto stream = fake_->wait_for_stream(1s);
    const std::int16_t some[] = { 100, 200 };
    ASSERT_TRUE(stream->deliver(platform::audio::fake_bytes_i16(some)));
    // Fails the stream with a packet already delivered, whose samples must still reach the file.
    ASSERT_TRUE(stream->fail("output device removed"));
    ASSERT_TRUE(stream->wait_until_closed(2s));
    // The thread has ended on its own by now, so this only collects the result. The cause given to
    // fail() comes back behind the name of the step.
    auto result = stop();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "next packet: output device removed");
    auto samples = read_samples(path_);
    ASSERT_GE(samples.size(), 2u);
    // 100 / 32768 × 32767 is just under 100 and truncates to 99.
    EXPECT_EQ(samples[0], 99);
}

TEST_F(RecordingSystemAudio, WriteFailureEndsTheCapture)
{
    // The header goes in; the first buffer of samples after it finds the disk full.
    test::FileSizeLimit full_disk(44);
    fake_->set_loopback({ .device = monitor(SampleFormat::I16, 16000, 1) });
    ASSERT_TRUE(start());
    auto stream = fake_->wait_for_stream(1s);
    // 6000 samples are 12000 bytes of output, enough to force a write while the capture is still
    // running and not just at the stop.
    std::vector<std::int16_t> many(6000, 1);
    ASSERT_TRUE(stream->deliver(platform::audio::fake_bytes_i16(many)));
    ASSERT_TRUE(stream->wait_until_closed(2s));
    auto result = stop();
    ASSERT_FALSE(result);
    // A file-size limit is reported by the system as error 27, and that text must come through
    // behind the name of the step.
    EXPECT_EQ(result.error(), "system wav write: File too large (os error 27)");
}

}
}
