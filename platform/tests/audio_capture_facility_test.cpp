#include "platform/audio/capture_facility_fake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zarn::platform::audio {
namespace {

using namespace std::chrono_literals;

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
    fake.add_input_device({ .device = fake_capture_device("a", "A"), .configs = { { 1, 16000, 16000, SampleFormat::I16 } } });
    std::atomic<int> buffers = 0;
    std::atomic<int> errors = 0;
    auto device = fake.input_devices().value().at(0);
    auto stream = fake.open_stream(device, StreamConfig { 1, 16000, SampleFormat::I16, 0 },
        [&](std::span<const std::byte>) { ++buffers; }, [&](const std::string&) { ++errors; });
    ASSERT_TRUE(stream);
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
    EXPECT_FALSE(fake.default_input_device().value().has_value());
    fake.set_default_input("b");
    EXPECT_EQ(*fake.default_input_device().value()->id, "b");
    fake.set_enumerate_error("e");
    EXPECT_EQ(fake.input_devices().error(), "e");
    EXPECT_EQ(fake.default_output_loopback().error(), "no default output device");
}

}
}
