/*
 * Checks the fake capture facility directly, then offers it to the shared conformance suite
 * through a harness. In the direct tests the test itself plays the sound server: it opens a
 * stream, fetches the matching control and pushes buffers or errors through it, reading from the
 * returned flag whether the stream took them. An ordinary stream runs its callbacks during the
 * push, a caller stream during its owner's later calls. The harness replaces these hand-made
 * pushes with a thread that feeds a tone to the playing streams.
 */
#include "platform/audio/capture_facility_fake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/capture_conformance.h"

namespace zarn::platform::audio {
namespace {

using namespace std::chrono_literals;

// A format outside the known ones reports 0 bytes, so code that divides by the size has to rule it
// out first.
TEST(AudioSampleFormat, NamesAndSizes)
{
    EXPECT_EQ(sample_format_name(SampleFormat::F32), "f32");
    EXPECT_EQ(sample_format_name(SampleFormat::I16), "i16");
    EXPECT_EQ(sample_format_name(SampleFormat::U16), "u16");
    EXPECT_EQ(sample_format_name(SampleFormat::U8), "u8");
    EXPECT_EQ(sample_format_bytes(SampleFormat::F32), 4u);
    EXPECT_EQ(sample_format_bytes(SampleFormat::U16), 2u);
    EXPECT_EQ(sample_format_bytes(SampleFormat::U8), 1u);
    EXPECT_EQ(sample_format_bytes(SampleFormat::Other), 0u);
}

TEST(AudioFakeFacility, StreamDeliversOnlyWhilePlayingAndNeverAfterClose)
{
    FakeCaptureFacility fake;
    fake.add_input_device(
        { .device = fake_capture_device("a", "A"), .configs = { { 1, 16000, 16000, SampleFormat::I16 } } });
    // One of the four deliveries below falls in a playing phase, so the final count is 1; the late
    // failure must not reach the error callback either.
    std::atomic<int> buffers = 0;
    std::atomic<int> errors = 0;
    auto device = fake.input_devices().value().at(0);
    auto stream = fake.open_stream(
        device, StreamConfig { 1, 16000, SampleFormat::I16, 0 }, [&](std::span<const std::byte>) { ++buffers; },
        [&](std::string const&) { ++errors; });
    ASSERT_TRUE(stream);
    // The stream is open by now, so a wait of zero is enough to get its control.
    auto control = fake.wait_for_stream(0ms);
    ASSERT_TRUE(control);
    const std::int16_t samples[] = { 1 };
    EXPECT_FALSE(control->deliver(fake_bytes_i16(samples)));
    ASSERT_TRUE((*stream)->play());
    EXPECT_TRUE(control->deliver(fake_bytes_i16(samples)));
    ASSERT_TRUE((*stream)->pause());
    EXPECT_FALSE(control->deliver(fake_bytes_i16(samples)));
    ASSERT_TRUE((*stream)->play());
    (*stream)->close();
    EXPECT_FALSE(control->deliver(fake_bytes_i16(samples)));
    EXPECT_FALSE(control->fail("late"));
    EXPECT_EQ(buffers, 1);
    EXPECT_EQ(errors, 0);
}

// The test's deliver() and fail() wait for the owner of a caller stream, whose pause() takes what
// arrived before it (as the server's audio before a cork) and whose close() drops the rest.
TEST(AudioFakeFacility, ACallerStreamRunsWhatArrivedInsideItsOwnersCalls)
{
    FakeCaptureFacility fake;
    fake.add_input_device(
        { .device = fake_capture_device("a", "A"), .configs = { { 1, 16000, 16000, SampleFormat::I16 } } });
    std::vector<std::size_t> buffers;
    std::vector<std::string> errors;
    auto stream = fake.open_caller_stream(
        fake.input_devices().value().at(0), StreamConfig { 1, 16000, SampleFormat::I16, 0 },
        [&](std::span<const std::byte> data) { buffers.push_back(data.size()); },
        [&](std::string const& error) { errors.push_back(error); });
    ASSERT_TRUE(stream);
    auto control = fake.wait_for_stream(0ms);
    ASSERT_TRUE(control && control->is_caller_stream());
    const std::int16_t one[] = { 1 };
    const std::int16_t two[] = { 1, 2 };
    // Refused and not kept for later: were it queued, the sizes checked below would start with an
    // extra 2.
    EXPECT_FALSE(control->deliver(fake_bytes_i16(one)));
    ASSERT_TRUE((*stream)->play());
    EXPECT_TRUE(control->deliver(fake_bytes_i16(one)));
    EXPECT_TRUE(control->deliver(fake_bytes_i16(two)));
    EXPECT_TRUE(buffers.empty());
    (*stream)->deliver_arrived(0ms);
    // Sizes are in bytes, two for each sample, and the two buffers arrive separately and in order
    // instead of being joined into one of 6.
    EXPECT_EQ(buffers, (std::vector<std::size_t> { 2, 4 }));
    EXPECT_TRUE(control->deliver(fake_bytes_i16(one)));
    ASSERT_TRUE((*stream)->pause());
    EXPECT_EQ(buffers, (std::vector<std::size_t> { 2, 4, 2 }));

    ASSERT_TRUE((*stream)->play());
    // The failure is accepted at once but waits like audio does, so the error callback stays
    // silent until the owner's next call.
    EXPECT_TRUE(control->fail("gone"));
    EXPECT_TRUE(errors.empty());
    (*stream)->deliver_arrived(0ms);
    EXPECT_EQ(errors, (std::vector<std::string> { "gone" }));
    ASSERT_TRUE((*stream)->pause());
    // A failed stream can be paused but not restarted.
    EXPECT_FALSE((*stream)->play());
    (*stream)->close();
    EXPECT_FALSE(control->deliver(fake_bytes_i16(one)));
    EXPECT_EQ(buffers.size(), 3u);
}

// Device "a" fails before a stream exists, device "b" after. The empty callbacks are fine because
// nothing is delivered here.
TEST(AudioFakeFacility, ScriptedFailuresAtEachStep)
{
    FakeCaptureFacility fake;
    fake.add_input_device({ .device = fake_capture_device("a", "A"), .configs_error = "c", .open_error = "o" });
    fake.add_input_device({ .device = fake_capture_device("b", "B"), .play_error = "p", .pause_error = "s" });
    auto devices = fake.input_devices().value();
    EXPECT_EQ(fake.supported_configs(devices[0]).error(), "c");
    EXPECT_EQ(fake.open_stream(devices[0], {}, {}, {}).error(), "o");
    auto stream = fake.open_stream(devices[1], {}, {}, {});
    ASSERT_TRUE(stream);
    EXPECT_EQ((*stream)->play().error(), "p");
    EXPECT_EQ((*stream)->pause().error(), "s");
    // Having no default input is a success with an empty value, unlike the missing loopback at the
    // end, which is an error.
    EXPECT_FALSE(fake.default_input_device().value().has_value());
    fake.set_default_input("b");
    EXPECT_EQ(*fake.default_input_device().value()->id, "b");
    // Comes after the list was taken, since listing fails from here on.
    fake.set_enumerate_error("e");
    EXPECT_EQ(fake.input_devices().error(), "e");
    EXPECT_EQ(fake.default_output_loopback().error(), "no default output device");
}

// The fake as the conformance suite's machine: the harness plays the sound server's thread,
// handing every playing stream 10 ms of the tone every 10 ms.
class FakeHarness {
public:
    FakeHarness()
    {
        fake_.add_input_device({ .device = fake_capture_device("mic", "Microphone"),
            .configs = { { 1, 16000, 16000, SampleFormat::I16 }, { 2, 48000, 48000, SampleFormat::F32 } } });
        fake_.set_default_input("mic");
        // The monitor is registered as the loopback and not as an input device.
        fake_.set_loopback({ .device = fake_capture_device("speakers.monitor", "Monitor of Speakers") });
    }
    ~FakeHarness()
    {
        // The flag has to be set before the join, or the loop would never end. Joining here also
        // ends the thread's use of the fake before the members are destroyed; a harness that never
        // played a tone has no thread to join.
        is_stopping_ = true;
        if (server_.joinable())
            server_.join();
    }

    CaptureFacility& facility() { return fake_; }
    std::string microphone() const { return "mic"; }
    std::string output_monitor() const { return "speakers.monitor"; }

    void play_tone(double frequency)
    {
        // Call once per harness: assigning over a thread that is still joinable terminates the
        // program.
        server_ = std::thread([this, frequency] {
            std::uint64_t frame = 0;
            while (!is_stopping_) {
                for (auto const& stream : fake_.streams()) {
                    auto const& config = stream->config();
                    if (stream->device_id() != "mic" || config.format != SampleFormat::I16 || !stream->playing())
                        continue;
                    std::vector<std::int16_t> samples;
                    // A pass makes 10 ms of audio, 16000 / 100 = 160 frames at the microphone's
                    // 16000 Hz, with the same value in each channel of a frame.
                    for (std::uint32_t i = 0; i < config.rate / 100; ++i)
                        for (std::uint16_t channel = 0; channel < config.channels; ++channel)
                            samples.push_back(static_cast<std::int16_t>(
                                8000 * std::sin(2 * std::numbers::pi * frequency * double(frame + i) / config.rate)));
                    (void)stream->deliver(fake_bytes_i16(samples));
                }
                // Advances by those 160 frames, so the next buffer continues the sine where this
                // one stopped, without a jump in phase.
                frame += 160;
                std::this_thread::sleep_for(10ms);
            }
        });
    }

    std::string add_vanishing_source()
    {
        fake_.add_input_device({ .device = fake_capture_device("gone.monitor", "Monitor of Gone"),
            .configs = { { 2, 48000, 48000, SampleFormat::F32 } } });
        return "gone.monitor";
    }
    void remove_source(std::string const& id)
    {
        // Fails the streams open on this source; the device itself stays in the fake's list.
        for (auto const& stream : fake_.streams())
            if (stream->device_id() == id)
                (void)stream->fail("record stream ended: the source went away");
    }

private:
    FakeCaptureFacility fake_;
    std::atomic<bool> is_stopping_ = false;
    std::thread server_;
};

}

namespace conformance {
INSTANTIATE_TYPED_TEST_SUITE_P(Fake, CaptureConformance, FakeHarness);
}

}
