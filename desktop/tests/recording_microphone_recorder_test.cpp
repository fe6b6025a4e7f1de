/*
 * Checks the microphone recorder in two layers. The pure parts are called directly: conversion of
 * raw device bytes to mono 16-bit samples, choice of a stream configuration, the mute switch and
 * the device identifier. The rest runs the recorder on its own thread against a scripted capture
 * facility: a test starts it, waits for readiness, delivers buffers through the opened stream,
 * stops it over a channel and reads back the WAV file. Test thread and recorder share the facility
 * and the mute switch, so tests that depend on timing wait for the stream to report that buffers
 * were taken or that the recorder is waiting.
 */
#include "desktop/recording/microphone_recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "desktop/recording/wav_file.h"
#include "desktop/tests/recording_samples_support.h"
#include "platform/audio/capture_facility_fake.h"
#include "testing/temp_folder.h"

namespace zarn::desktop::recording {
namespace {

using namespace std::chrono_literals;
using platform::audio::ConfigRange;
using platform::audio::fake_capture_device;
using platform::audio::FakeCaptureFacility;
using platform::audio::FakeDeviceScript;
using platform::audio::SampleFormat;
using test::read_samples;

// Collects into a vector the mono samples that the conversion hands one by one to its callback, so
// that a case can compare both their values and their number.
std::vector<std::int16_t> mono_of(
    SampleFormat format, std::uint16_t channels, std::vector<std::byte> const& bytes, bool muted = false)
{
    std::vector<std::int16_t> out;
    mic_frames_to_mono(format, channels, bytes, muted, [&](std::int16_t v) { out.push_back(v); });
    return out;
}

TEST(RecordingMicrophoneConversion, SampleFormatsConvertToSixteenBits)
{
    // The inputs pin the edges: 1.0 and 2.0 clamp to 32767, and NaN becomes 0 rather than an
    // undefined cast. With a scale of 32768, 0.5 gives 16384 and -0.00002 gives about -0.66, which
    // must truncate to 0; rounding would give -1.
    float const f32[] = { 1.0f, -1.0f, 0.5f, std::numeric_limits<float>::quiet_NaN(), 2.0f, -0.00002f };
    EXPECT_EQ(mono_of(SampleFormat::F32, 1, platform::audio::fake_bytes_f32(f32)),
        (std::vector<std::int16_t> { 32767, -32768, 16384, 0, 32767, 0 }));
    // Unsigned bytes are centred on 128 and scaled by 256: 0 gives -128 * 256 = -32768, and 255
    // gives 127 * 256 = 32512, so the top of the range stays short of 32767.
    const std::uint8_t u8[] = { 0, 128, 255 };
    EXPECT_EQ(mono_of(SampleFormat::U8, 1, platform::audio::fake_bytes_u8(u8)),
        (std::vector<std::int16_t> { -32768, 0, 32512 }));
    // Sixteen-bit unsigned samples only shift by 32768, so 65535 becomes 32767 and no precision is
    // lost.
    const std::uint16_t u16[] = { 0, 65535, 32768 };
    EXPECT_EQ(mono_of(SampleFormat::U16, 1, platform::audio::fake_bytes_u16(u16)),
        (std::vector<std::int16_t> { -32768, 32767, 0 }));
    const std::int16_t i16[] = { -32768, 5 };
    EXPECT_EQ(
        mono_of(SampleFormat::I16, 1, platform::audio::fake_bytes_i16(i16)), (std::vector<std::int16_t> { -32768, 5 }));
}

TEST(RecordingMicrophoneConversion, ChannelsAverageWithTruncationAndPartialFramesAreDropped)
{
    // (3 + -4) / 2 truncates toward zero: 0; (-32768 + -32768) / 2 stays in range; the lone 9 of
    // an incomplete frame is dropped.
    const std::int16_t stereo[] = { 3, -4, -32768, -32768, 7, 8, 9 };
    // The third frame shows truncation on a positive sum: (7 + 8) / 2 = 7.5 becomes 7. The sum of
    // two samples of -32768 needs more than 16 bits, so averaging has to happen in a wider type.
    EXPECT_EQ(mono_of(SampleFormat::I16, 2, platform::audio::fake_bytes_i16(stereo)),
        (std::vector<std::int16_t> { 0, -32768, 7 }));
    // Channel count 0 counts as 1; muted gives zeros at the same rate.
    const std::int16_t mono[] = { 100, 200 };
    EXPECT_EQ(
        mono_of(SampleFormat::I16, 0, platform::audio::fake_bytes_i16(mono)), (std::vector<std::int16_t> { 100, 200 }));
    // Muting keeps the frame count: seven stereo samples still give three outputs, so a muted
    // stretch takes as long in the file as it did in reality.
    EXPECT_EQ(mono_of(SampleFormat::I16, 2, platform::audio::fake_bytes_i16(stereo), true),
        (std::vector<std::int16_t> { 0, 0, 0 }));
}

TEST(RecordingMicrophoneConfig, ChoiceFollowsSixteenKilohertzThenFormatThenChannels)
{
    struct Case {
        char const* name;
        std::vector<ConfigRange> ranges;
        // Empty when no range is usable; otherwise channels, rate and format in that order.
        std::optional<std::tuple<std::uint16_t, std::uint32_t, SampleFormat>> chosen;
    };
    // The criteria rank strictly: being able to run at 16 kHz outweighs the format, and the format
    // outweighs the channel count. The ranges are listed with the winner in different positions,
    // so a choice that merely took the first entry would fail.
    const std::vector<Case> cases {
        { "16 kHz f32 wins", { { 2, 48000, 48000, SampleFormat::F32 }, { 2, 16000, 16000, SampleFormat::F32 } },
            std::tuple { 2, 16000, SampleFormat::F32 } },
        { "f32 before i16",
            { { 1, 16000, 16000, SampleFormat::I16 }, { 1, 16000, 16000, SampleFormat::F32 },
                { 1, 16000, 16000, SampleFormat::U8 } },
            std::tuple { 1, 16000, SampleFormat::F32 } },
        { "no f32: i16 before u16 and u8",
            { { 1, 16000, 16000, SampleFormat::U8 }, { 1, 16000, 16000, SampleFormat::U16 },
                { 1, 16000, 16000, SampleFormat::I16 } },
            std::tuple { 1, 16000, SampleFormat::I16 } },
        { "a range around 16 kHz opens at 16 kHz", { { 1, 8000, 96000, SampleFormat::I16 } },
            std::tuple { 1, 16000, SampleFormat::I16 } },
        { "only 48 kHz: its maximum", { { 2, 44100, 48000, SampleFormat::F32 } },
            std::tuple { 2, 48000, SampleFormat::F32 } },
        { "16 kHz in i16 beats 48 kHz in f32",
            { { 1, 48000, 48000, SampleFormat::F32 }, { 1, 16000, 16000, SampleFormat::I16 } },
            std::tuple { 1, 16000, SampleFormat::I16 } },
        { "format preference",
            { { 1, 16000, 16000, SampleFormat::U8 }, { 1, 16000, 16000, SampleFormat::U16 },
                { 1, 16000, 16000, SampleFormat::I16 } },
            std::tuple { 1, 16000, SampleFormat::I16 } },
        { "fewer channels first", { { 4, 16000, 16000, SampleFormat::F32 }, { 2, 16000, 16000, SampleFormat::F32 } },
            std::tuple { 2, 16000, SampleFormat::F32 } },
        { "other formats are never chosen",
            { { 1, 16000, 16000, SampleFormat::Other }, { 2, 44100, 44100, SampleFormat::U8 } },
            std::tuple { 2, 44100, SampleFormat::U8 } },
        { "nothing usable", { { 1, 16000, 16000, SampleFormat::Other } }, std::nullopt },
        { "no ranges", {}, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = choose_mic_stream_config(c.ranges);
        // Must abort rather than continue on a mismatch, because the lines below dereference both
        // optionals.
        ASSERT_EQ(config.has_value(), c.chosen.has_value());
        if (!config)
            continue;
        EXPECT_EQ(config->channels, std::get<0>(*c.chosen));
        EXPECT_EQ(config->rate, std::get<1>(*c.chosen));
        EXPECT_EQ(config->format, std::get<2>(*c.chosen));
        // A buffer size of 0 is expected whichever range wins; the choice never asks for a
        // particular size.
        EXPECT_EQ(config->buffer_frames, 0u);
    }
}

// A recorder thread on a fake facility, as the recording start and stop drive it.
// A change silences what the recorder takes until the end of the pass after the one that saw it:
// a change during a pass's take leaves audio captured before it for the next pass.
TEST(RecordingMuteSwitch, AChangeSilencesUntilThePassAfterTheOneThatSawItAndWakesOnlyOnAChange)
{
    MuteSwitch mute;
    int wakes = 0;
    // The hook stands in for waking the recorder. Counting its calls shows that storing the value
    // already held wakes nobody: two stores of true leave the count at 1.
    mute.on_change([&] { ++wakes; });
    EXPECT_FALSE(mute.silences_buffer());
    mute.store(true);
    mute.store(true);
    EXPECT_EQ(wakes, 1);
    // The result of end_pass tells whether the next pass is still to be silent. Here the switch is
    // on, so it is true.
    EXPECT_TRUE(mute.end_pass());
    mute.store(false);
    EXPECT_EQ(wakes, 2);
    // The plain flag is already false while buffers are still silenced. Code that decides by
    // load() alone would let through audio captured before the unmute.
    EXPECT_FALSE(mute.load());
    // The unmute came during a pass: that pass and the next one stay silent.
    EXPECT_TRUE(mute.silences_buffer());
    EXPECT_TRUE(mute.end_pass());
    EXPECT_TRUE(mute.silences_buffer());
    EXPECT_FALSE(mute.end_pass());
    EXPECT_FALSE(mute.silences_buffer());
    // A new recording starts unmuted with nothing carried over; a recorder gone wakes nothing.
    mute.store(true);
    // The reset drops both the flag and the silence still owed, and does not call the hook: the
    // final count of 3 is the two earlier changes plus the store just above.
    mute.reset();
    EXPECT_FALSE(mute.silences_buffer());
    mute.on_change({});
    mute.store(true);
    // Still 3, because the last store found an empty hook. The store has to check for that, since
    // calling an empty std::function throws.
    EXPECT_EQ(wakes, 3);
}

// Runs one recorder thread at a time against two scripted devices: the default mic-1, stereo 48
// kHz float, which needs mixing and resampling, and mic-2, mono 16 kHz integer, whose samples
// reach the file unchanged. Tests that expect exact sample values mostly use the latter.
class RecordingMicrophoneRecorder : public ::testing::Test {
protected:
    RecordingMicrophoneRecorder()
    {
        fake_->add_input_device({ .device = fake_capture_device("mic-1", "Built-in"),
            .configs = { { 2, 48000, 48000, SampleFormat::F32 } } });
        fake_->add_input_device(
            { .device = fake_capture_device("mic-2", "USB"), .configs = { { 1, 16000, 16000, SampleFormat::I16 } } });
        fake_->set_default_input("mic-1");
    }

    // Ends a recorder that a test left running, also after a failed assertion. The channel must
    // close before the join, or the join would wait for a thread that is itself waiting for its
    // stop. The join must come before the members go, as destroying a joinable std::thread
    // terminates the process.
    ~RecordingMicrophoneRecorder() override
    {
        stop_sender_.close();
        if (thread_.joinable())
            thread_.join();
    }

    // Starts the recorder and blocks until it reports readiness, either the rate of the file or an
    // error text. An earlier thread must have been joined first: assigning to a joinable
    // std::thread terminates the process. Without a device argument the recorder uses the default
    // input.
    MicReadiness start(std::optional<std::string> device = std::nullopt)
    {
        auto ready = make_recorder_channel<MicReadiness>();
        auto stop = make_recorder_channel<MicStopRequest>();
        // Kept in the fixture because the sender's lifetime matters: closing it is itself a stop
        // signal, so it has to outlive this call.
        stop_sender_ = std::move(stop.sender);
        MicRecorderInputs inputs { std::move(ready.sender), std::move(stop.receiver), path_, std::move(device) };
        MicRecorderContext context { fake_, muted_ };
        // The lambda is mutable because the inputs hold channel ends that are moved on into the
        // recorder.
        thread_ = std::thread(
            [context, inputs = std::move(inputs)]() mutable { run_mic_recorder(context, std::move(inputs)); });
        auto readiness = ready.receiver.receive_for(5s);
        EXPECT_TRUE(readiness.has_value()) << "no readiness";
        return readiness.value_or(std::unexpected(std::string("no readiness")));
    }

    // Sends a stop request that carries the sender for its own reply. The outer optional is empty
    // when no reply came within five seconds; the inner result holds the duration in seconds or an
    // error. It does not join. Tests read the file straight after a successful reply, so the
    // recorder must finish the file before it answers.
    std::optional<MicStopReply> stop()
    {
        auto reply = make_recorder_channel<MicStopReply>();
        EXPECT_TRUE(stop_sender_.send(std::move(reply.sender)));
        return reply.receiver.receive_for(5s);
    }

    zarn::test::TempFolder folder_ { "zarn-mic" };
    // Initialised from the folder, so it must stay declared after it. A test that wants another
    // path has to set it before start(), which passes it to the recorder.
    std::filesystem::path path_ = folder_ / "rec.mic.wav";
    std::shared_ptr<FakeCaptureFacility> fake_ = std::make_shared<FakeCaptureFacility>();
    std::shared_ptr<MuteSwitch> muted_ = std::make_shared<MuteSwitch>();
    RecorderChannelSender<MicStopRequest> stop_sender_;
    std::thread thread_;
};

TEST_F(RecordingMicrophoneRecorder, RecordsTheDefaultDeviceResampledAndRepliesWithTheDuration)
{
    auto ready = start();
    ASSERT_TRUE(ready) << ready.error();
    // Readiness reports the rate of the file, not the 48000 at which the device runs.
    EXPECT_EQ(*ready, 16000u);
    auto stream = fake_->wait_for_stream(1s);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->device_id(), "mic-1");
    EXPECT_EQ(stream->config().rate, 48000u);
    EXPECT_EQ(stream->config().channels, 2);
    EXPECT_TRUE(stream->playing());
    // Stereo frames (0.25, 0.25), (0.5, 0.5), (0.75, 0.75) then three of -0.5: two boxes of three.
    float const first[] = { 0.25f, 0.25f, 0.5f, 0.5f };
    float const second[] = { 0.75f, 0.75f, -0.5f, -0.5f, -0.5f, -0.5f, -0.5f, -0.5f };
    ASSERT_TRUE(stream->deliver(platform::audio::fake_bytes_f32(first)));
    ASSERT_TRUE(stream->deliver(platform::audio::fake_bytes_f32(second)));
    // Gives the duration check below something to measure. The two samples written last only 0.125
    // ms at 16 kHz, so a duration above 0.004 s can only come from elapsed time, not from the
    // sample count.
    std::this_thread::sleep_for(5ms);

    auto reply = stop();
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(*reply) << reply->error();
    EXPECT_GT(**reply, 0.004);
    EXPECT_LT(**reply, 5.0);
    EXPECT_TRUE(stream->closed());
    EXPECT_EQ(read_samples(path_), (std::vector<std::int16_t> { 16384, -16384 }));
}

TEST_F(RecordingMicrophoneRecorder, ChosenDeviceIsFoundByItsExactIdentifier)
{
    // Identifiers have the form host, colon, device, and "fake" is the host name of the scripted
    // facility.
    ASSERT_TRUE(start("fake:mic-2"));
    auto stream = fake_->wait_for_stream(1s);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->device_id(), "mic-2");
    EXPECT_EQ(stream->config().rate, 16000u);
    const std::int16_t samples[] = { 10, -20, 30 };
    ASSERT_TRUE(stream->deliver(platform::audio::fake_bytes_i16(samples)));
    auto reply = stop();
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ(read_samples(path_), (std::vector<std::int16_t> { 10, -20, 30 }));
}

TEST_F(RecordingMicrophoneRecorder, IdentifierDifferingInCaseFallsBackToTheDefault)
{
    // An identifier that matches no device is not a start error: recording goes on with the
    // default input.
    ASSERT_TRUE(start("fake:MIC-2"));
    auto stream = fake_->wait_for_stream(1s);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->device_id(), "mic-1");
}

TEST_F(RecordingMicrophoneRecorder, MutedBuffersWriteZerosAtTheSameRate)
{
    ASSERT_TRUE(start("fake:mic-2"));
    auto stream = fake_->wait_for_stream(1s);
    ASSERT_TRUE(stream);
    const std::int16_t samples[] = { 10, 20 };
    // The flag is read when the recorder takes a buffer in; a change silences what the pass it
    // wakes takes, so each buffer is delivered after that pass.
    ASSERT_TRUE(stream->deliver(platform::audio::fake_bytes_i16(samples)));
    // Needed before the change: a buffer still queued when the mute arrives would be silenced too,
    // and the leading 10, 20 would be lost.
    ASSERT_TRUE(stream->wait_until_taken(5s));
    muted_->store(true);
    ASSERT_TRUE(stream->wait_until_waiting(5s));
    ASSERT_TRUE(stream->deliver(platform::audio::fake_bytes_i16(samples)));
    ASSERT_TRUE(stream->wait_until_taken(5s));
    muted_->store(false);
    ASSERT_TRUE(stream->wait_until_waiting(5s));
    ASSERT_TRUE(stream->deliver(platform::audio::fake_bytes_i16(samples)));
    // The last buffer may still be queued here. Its samples are expected in the file, so a stop
    // has to drain what was delivered before it.
    ASSERT_TRUE(stop());
    EXPECT_EQ(read_samples(path_), (std::vector<std::int16_t> { 10, 20, 0, 0, 10, 20 }));
}

// The recorder takes audio up to half a second after it was captured: what was captured while muted
// and still waits when the user unmutes is silence, however short the mute, and what comes after
// the unmute is kept.
TEST_F(RecordingMicrophoneRecorder, AudioCapturedWhileMutedStaysSilentWhenTakenAfterTheUnmute)
{
    // Every pass after the first waits for a wake: buffers stay queued until a change or the stop.
    fake_->set_caller_hand_over_interval(1h);
    fake_->set_caller_wait_limit(1h);
    ASSERT_TRUE(start("fake:mic-2"));
    auto stream = fake_->wait_for_stream(1s);
    ASSERT_TRUE(stream);
    // Lets the first pass finish, so that the mute below arrives as a wake of its own.
    ASSERT_TRUE(stream->wait_until_waiting(5s));
    const std::int16_t loud[] = { 1000, 2000 };
    muted_->store(true);
    ASSERT_TRUE(stream->wait_until_waiting(5s));
    ASSERT_TRUE(stream->deliver(platform::audio::fake_bytes_i16(loud)));
    ASSERT_TRUE(stream->deliver(platform::audio::fake_bytes_i16(loud)));
    muted_->store(false);
    // The unmute's pass takes the two buffers captured before it; then the recorder waits again.
    ASSERT_TRUE(stream->wait_until_taken(5s));
    ASSERT_TRUE(stream->wait_until_waiting(5s));
    ASSERT_TRUE(stream->deliver(platform::audio::fake_bytes_i16(loud)));
    ASSERT_TRUE(stop());
    // The four zeros are the two buffers taken after the flag had already gone back to false. The
    // last pair was delivered after that pass and is taken only because of the stop.
    EXPECT_EQ(read_samples(path_), (std::vector<std::int16_t> { 0, 0, 0, 0, 1000, 2000 }));
}

TEST_F(RecordingMicrophoneRecorder, StartErrorsReachTheReadinessChannel)
{
    struct Case {
        char const* name;
        // Runs after the default device is set up, so a script can replace the default as well as
        // add devices or errors.
        std::function<void(FakeCaptureFacility&)> script;
        std::optional<std::string> device;
        std::string error;
    };
    // Cases follow the order of a start: finding the device, reading its configurations, choosing
    // one, building the stream, playing it. Each stage puts its own prefix before the device's
    // message, except the default lookup, where "refused" is dropped and the text equals that for
    // no default at all.
    const std::vector<Case> cases {
        { "listing fails for a chosen device", [](FakeCaptureFacility& f) { f.set_enumerate_error("server gone"); },
            "fake:mic-2", "enumerate input devices: server gone" },
        { "no default", [](FakeCaptureFacility& f) { f.set_default_input(std::nullopt); }, std::nullopt,
            "no default input device" },
        { "default lookup fails", [](FakeCaptureFacility& f) { f.set_default_error("refused"); }, std::nullopt,
            "no default input device" },
        { "configs fail",
            [](FakeCaptureFacility& f) {
                f.add_input_device({ .device = fake_capture_device("bad", "Bad"), .configs_error = "gone" });
                f.set_default_input("bad");
            },
            std::nullopt, "query input configs: gone" },
        { "no accepted format",
            [](FakeCaptureFacility& f) {
                f.add_input_device({ .device = fake_capture_device("odd", "Odd"),
                    .configs = { { 2, 48000, 48000, SampleFormat::Other } } });
            },
            "fake:odd", "default input device exposes no supported input config" },
        { "stream cannot be built",
            [](FakeCaptureFacility& f) {
                f.add_input_device({ .device = fake_capture_device("busy", "Busy"),
                    .configs = { { 1, 8000, 8000, SampleFormat::U8 } },
                    .open_error = "busy" });
            },
            "fake:busy", "build u8 input stream: busy" },
        { "stream does not play",
            [](FakeCaptureFacility& f) {
                f.add_input_device({ .device = fake_capture_device("mute", "Mute"),
                    .configs = { { 1, 16000, 16000, SampleFormat::I16 } },
                    .play_error = "suspended" });
            },
            "fake:mute", "stream play: suspended" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh facility for each case keeps scripted errors and opened streams from reaching
        // the next one.
        fake_ = std::make_shared<FakeCaptureFacility>();
        fake_->add_input_device({ .device = fake_capture_device("mic-1", "Built-in"),
            .configs = { { 2, 48000, 48000, SampleFormat::F32 } } });
        fake_->set_default_input("mic-1");
        c.script(*fake_);
        auto ready = start(c.device);
        // After a start error the recorder ends by itself, with no stop sent. The join also lets
        // the next case assign a new thread.
        thread_.join();
        ASSERT_FALSE(ready);
        EXPECT_EQ(ready.error(), c.error);
        // Matters most when play fails, where a stream has already been built: the recorder must
        // not leave it open.
        for (auto const& stream : fake_->streams())
            EXPECT_TRUE(stream->closed());
    }
}

TEST_F(RecordingMicrophoneRecorder, FileThatCannotBeCreatedIsAStartError)
{
    // The parent folder does not exist, and the recorder is expected to report that rather than
    // create it.
    path_ = folder_ / "missing" / "rec.mic.wav";
    auto ready = start();
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error(), "open mic wav: No such file or directory (os error 2)");
}

TEST_F(RecordingMicrophoneRecorder, FailedPauseRepliesWithItsErrorAndStillCompletesTheFile)
{
    fake_->add_input_device({ .device = fake_capture_device("sticky", "Sticky"),
        .configs = { { 1, 16000, 16000, SampleFormat::I16 } },
        .pause_error = "device lost" });
    ASSERT_TRUE(start("fake:sticky"));
    auto stream = fake_->wait_for_stream(1s);
    const std::int16_t samples[] = { 1, 2, 3 };
    ASSERT_TRUE(stream->deliver(platform::audio::fake_bytes_i16(samples)));
    auto reply = stop();
    ASSERT_TRUE(reply.has_value());
    ASSERT_FALSE(*reply);
    EXPECT_EQ(reply->error(), "stream pause: device lost");
    // Here the checks wait for the thread's end, not just for the reply, so the stream's closing
    // and the file's completion are certain to have happened.
    thread_.join();
    EXPECT_TRUE(stream->closed());
    EXPECT_EQ(read_samples(path_), (std::vector<std::int16_t> { 1, 2, 3 }));
}

TEST_F(RecordingMicrophoneRecorder, ClosedStopChannelCompletesTheFileWithoutReply)
{
    ASSERT_TRUE(start("fake:mic-2"));
    auto stream = fake_->wait_for_stream(1s);
    const std::int16_t samples[] = { 4, 5 };
    ASSERT_TRUE(stream->deliver(platform::audio::fake_bytes_i16(samples)));
    // Closing without a request is how a vanished owner looks to the recorder. No reply can be
    // awaited, so the join marks the point from which the file may be read.
    stop_sender_.close();
    thread_.join();
    EXPECT_TRUE(stream->closed());
    EXPECT_EQ(read_samples(path_), (std::vector<std::int16_t> { 4, 5 }));
}

TEST_F(RecordingMicrophoneRecorder, StreamErrorKeepsTheRecorderWaitingForItsStop)
{
    ASSERT_TRUE(start("fake:mic-2"));
    auto stream = fake_->wait_for_stream(1s);
    const std::int16_t samples[] = { 9 };
    ASSERT_TRUE(stream->deliver(platform::audio::fake_bytes_i16(samples)));
    // A stream error neither ends the recorder nor turns the later reply into a failure; the
    // sample delivered before it stays in the file.
    ASSERT_TRUE(stream->fail("device unplugged"));
    auto reply = stop();
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ(read_samples(path_), (std::vector<std::int16_t> { 9 }));
}

TEST_F(RecordingMicrophoneRecorder, StopEndsTheWaitForAudioAtOnce)
{
    // The stream's waits last a minute, and no audio comes: only the stop itself can end the
    // recorder's wait, whether it is a request, the channel's end, comes after the device went
    // away, or comes before the recorder began to wait.
    struct Case {
        char const* name;
        bool device_lost;
        bool with_request;
        // Stops without delivering audio or sleeping first, to hit the moment between readiness
        // and the first wait. The file must then be complete with zero samples.
        bool at_once = false;
    };
    const std::vector<Case> cases {
        { "stop request", false, true },
        { "stop channel closed", false, false },
        { "stop request after the device went away", true, true },
        { "stop request right after readiness", false, true, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fake_ = std::make_shared<FakeCaptureFacility>();
        fake_->add_input_device(
            { .device = fake_capture_device("mic-2", "USB"), .configs = { { 1, 16000, 16000, SampleFormat::I16 } } });
        // Longer than the limits below on purpose: a recorder that noticed the stop only when its
        // wait ran out would miss both the 5 s reply limit in stop() and the 20 s check after the
        // join.
        fake_->set_caller_wait_limit(60s);
        ASSERT_TRUE(start("fake:mic-2"));
        auto stream = fake_->wait_for_stream(1s);
        ASSERT_TRUE(stream);
        std::vector<std::int16_t> const samples
            = c.at_once ? std::vector<std::int16_t> {} : std::vector<std::int16_t> { 7, 8 };
        if (!c.at_once) {
            ASSERT_TRUE(stream->deliver(platform::audio::fake_bytes_i16(samples)));
            if (c.device_lost) {
                ASSERT_TRUE(stream->fail("device unplugged"));
            }
            // Let the recorder take what arrived and go back to waiting.
            std::this_thread::sleep_for(20ms);
        }

        auto const before = std::chrono::steady_clock::now();
        if (c.with_request) {
            auto reply = stop();
            ASSERT_TRUE(reply.has_value()) << "no reply";
            EXPECT_TRUE(*reply);
        } else {
            stop_sender_.close();
        }
        // For a closed channel this is the only wait there is, so a late wake would show up as
        // time spent here.
        thread_.join();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
        EXPECT_TRUE(stream->closed());
        EXPECT_EQ(read_samples(path_), samples);
    }
}

TEST_F(RecordingMicrophoneRecorder, FullDiskKeepsRecordingAndFailsTheFinalize)
{
    // The header goes in; every buffer of samples after it finds the disk full.
    test::FileSizeLimit full_disk(44);
    ASSERT_TRUE(start("fake:mic-2"));
    auto stream = fake_->wait_for_stream(1s);
    // 6000 samples take 12000 bytes, more than the 8192 of the buffer, so each delivery forces a
    // write while recording instead of leaving the first failure to the finalize.
    std::vector<std::int16_t> many(6000, 1);
    // Both buffers overflow the 8 KiB buffer: its writes fail, the recording goes on.
    ASSERT_TRUE(stream->deliver(platform::audio::fake_bytes_i16(many)));
    ASSERT_TRUE(stream->deliver(platform::audio::fake_bytes_i16(many)));
    EXPECT_TRUE(stream->playing());
    auto reply = stop();
    ASSERT_TRUE(reply.has_value());
    ASSERT_FALSE(*reply);
    // The limit is one on file size, so the system reports a file too large, not a full device.
    // The error surfaces only in the reply to the stop.
    EXPECT_EQ(reply->error(), "wav finalize: File too large (os error 27)");
}

TEST(RecordingMicrophoneIdentifier, HostAndDeviceJoinWithAColon)
{
    // The device part is kept verbatim, dots and hyphens included, as identifiers are later
    // matched exactly, case and all.
    EXPECT_EQ(input_device_identifier("pulse", "alsa_input.usb-1"), "pulse:alsa_input.usb-1");
}

}
}
