// What every CaptureFacility must do, written once and run on the scripted fake
// (audio_capture_facility_test.cpp) and on the PulseAudio facility against a private server
// (audio_pulse_itest.cpp), so that the fake cannot drift from the real capture.
//
// A harness gives the suite a facility and plays the machine's sound:
//   CaptureFacility& facility();
//   std::string microphone()                the one input device, also the default one
//   std::string output_monitor()            the loopback of the default output
//   void play_tone(frequency)               a tone sounds into the microphone from now on
//   std::string add_vanishing_source()      a source that remove_source() can take away
//   void remove_source(id)                  the source goes, as when a device is unplugged
// and may have static set_up_suite() and tear_down_suite(), run around the suite, and a static
// skip_reason() when it cannot run here.
//
// Included by exactly one test file of each binary.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "platform/audio/capture_facility.h"
#include "platform/tests/harness_test.h"
#include "testing/pulse_daemon.h"

namespace zarn::platform::audio::conformance {

using namespace std::chrono_literals;

template <typename Harness>
class CaptureConformance : public platform::test::HarnessTest<Harness> {
protected:
    static void SetUpTestSuite()
    {
        if constexpr (requires { Harness::set_up_suite(); })
            Harness::set_up_suite();
    }
    static void TearDownTestSuite()
    {
        if constexpr (requires { Harness::tear_down_suite(); })
            Harness::tear_down_suite();
    }

    CaptureDevice device(std::string id)
    {
        CaptureDevice found;
        found.id = std::move(id);
        return found;
    }

    // Appends a buffer's little-endian 16-bit samples.
    static void append_i16(std::vector<std::int16_t>& samples, std::span<const std::byte> data)
    {
        for (std::size_t i = 0; i + 1 < data.size(); i += 2)
            samples.push_back(static_cast<std::int16_t>(
                std::to_integer<unsigned>(data[i]) | (std::to_integer<unsigned>(data[i + 1]) << 8)));
    }

    // The samples from the tone's first one on, past the silence before it reached the source.
    static std::vector<std::int16_t> tone_part(std::vector<std::int16_t> const& samples)
    {
        auto first = std::ranges::find_if(samples, [](std::int16_t v) { return std::abs(v) > 1000; });
        return std::vector<std::int16_t>(first, samples.end());
    }

    // Waits (generously: a loaded machine schedules the server late) until `is_done` holds.
    static bool wait_until(std::function<bool()> const& is_done)
    {
        auto const deadline = std::chrono::steady_clock::now() + 10s;
        while (!is_done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

TYPED_TEST_SUITE_P(CaptureConformance);

TYPED_TEST_P(CaptureConformance, ListsTheMicrophoneWithoutMonitorsAndNamesTheDefaults)
{
    auto& facility = this->harness->facility();
    auto devices = facility.input_devices();
    ASSERT_TRUE(devices) << devices.error();
    std::vector<std::string> ids;
    for (auto const& device : *devices)
        ids.push_back(device.id.value_or("?"));
    EXPECT_EQ(ids, (std::vector<std::string> { this->harness->microphone() }));

    auto microphone = facility.default_input_device();
    ASSERT_TRUE(microphone) << microphone.error();
    ASSERT_TRUE(microphone->has_value());
    EXPECT_EQ((*microphone)->id.value_or("?"), this->harness->microphone());

    auto monitor = facility.default_output_loopback();
    ASSERT_TRUE(monitor) << monitor.error();
    EXPECT_EQ(monitor->id.value_or("?"), this->harness->output_monitor());

    auto configs = facility.supported_configs(**microphone);
    ASSERT_TRUE(configs) << configs.error();
    bool const opens_16k_mono = std::ranges::any_of(*configs, [](ConfigRange const& range) {
        return range.format == SampleFormat::I16 && range.channels == 1 && range.min_rate <= 16000
            && range.max_rate >= 16000;
    });
    EXPECT_TRUE(opens_16k_mono);
}

TYPED_TEST_P(CaptureConformance, AStreamStartsPausedRecordsWhileItPlaysAndCallsNothingAfterClose)
{
    auto& h = *this->harness;
    std::mutex mutex;
    std::vector<std::int16_t> samples;
    std::atomic<int> calls = 0;
    std::atomic<bool> has_odd_buffer = false;
    auto stream = h.facility().open_stream(
        this->device(h.microphone()), StreamConfig { 1, 16000, SampleFormat::I16, 0 },
        [&](std::span<const std::byte> data) {
            ++calls;
            has_odd_buffer = has_odd_buffer || data.size() % 2 != 0;
            std::lock_guard lock(mutex);
            TestFixture::append_i16(samples, data);
        },
        [](std::string const& error) { ADD_FAILURE() << error; });
    ASSERT_TRUE(stream) << stream.error();
    h.play_tone(440.0);

    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls, 0) << "a stream starts paused";

    ASSERT_TRUE((*stream)->play());
    // Enough of the tone to measure.
    ASSERT_TRUE(this->wait_until([&] {
        std::lock_guard lock(mutex);
        return TestFixture::tone_part(samples).size() > 8000;
    })) << "calls "
        << calls;
    ASSERT_TRUE((*stream)->pause());
    (*stream)->close();
    int const after_close = calls;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls, after_close);
    EXPECT_FALSE(has_odd_buffer) << "buffers hold whole frames";

    std::lock_guard lock(mutex);
    EXPECT_NEAR(zarn::test::tone_frequency(TestFixture::tone_part(samples), 16000.0), 440.0, 10.0);
}

TYPED_TEST_P(CaptureConformance, ASourceThatGoesAwayReportsOneErrorAfterWhichPauseSucceedsAndPlayFails)
{
    auto& h = *this->harness;
    auto const id = h.add_vanishing_source();
    std::atomic<int> errors = 0;
    auto stream = h.facility().open_stream(
        this->device(id), StreamConfig { 2, 48000, SampleFormat::F32, 0 }, [](std::span<const std::byte>) {},
        [&](std::string const&) { ++errors; });
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->play());

    h.remove_source(id);
    ASSERT_TRUE(this->wait_until([&] { return errors > 0; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(errors, 1);
    // Nothing flows any more: the stream is as paused as it can be, and a recording whose device
    // went away can still be stopped and kept; playing it again cannot work.
    EXPECT_TRUE((*stream)->pause());
    EXPECT_FALSE((*stream)->play());
    (*stream)->close();
}

// A caller stream runs its callbacks on its owner's thread, inside the owner's calls, and nowhere
// else: no other thread touches the data, and a stream nobody drives calls nothing.
TYPED_TEST_P(CaptureConformance, ACallerStreamCallsBackOnlyInsideItsOwnersCalls)
{
    auto& h = *this->harness;
    auto const owner = std::this_thread::get_id();
    std::vector<std::int16_t> samples;
    int calls = 0;
    std::atomic<int> calls_elsewhere = 0;
    auto stream = h.facility().open_caller_stream(
        this->device(h.microphone()), StreamConfig { 1, 16000, SampleFormat::I16, 0 },
        [&](std::span<const std::byte> data) {
            if (std::this_thread::get_id() != owner) {
                ++calls_elsewhere;
                return;
            }
            ++calls;
            TestFixture::append_i16(samples, data);
        },
        [](std::string const& error) { ADD_FAILURE() << error; });
    ASSERT_TRUE(stream) << stream.error();
    h.play_tone(440.0);

    (*stream)->deliver_arrived(200ms);
    EXPECT_EQ(calls, 0) << "a stream starts paused";

    ASSERT_TRUE((*stream)->play());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls, 0) << "nothing runs while the owner does not ask";
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (TestFixture::tone_part(samples).size() <= 8000 && std::chrono::steady_clock::now() < deadline)
        (*stream)->deliver_arrived(50ms);
    ASSERT_GT(TestFixture::tone_part(samples).size(), 8000u) << "calls " << calls;
    ASSERT_TRUE((*stream)->pause());
    (*stream)->close();
    EXPECT_EQ(calls_elsewhere, 0);
    EXPECT_NEAR(zarn::test::tone_frequency(TestFixture::tone_part(samples), 16000.0), 440.0, 10.0);
}

TYPED_TEST_P(CaptureConformance, ACallerStreamReportsItsSourceGoingAwayToItsOwner)
{
    auto& h = *this->harness;
    auto const id = h.add_vanishing_source();
    auto const owner = std::this_thread::get_id();
    std::atomic<int> errors = 0;
    std::atomic<int> errors_elsewhere = 0;
    auto stream = h.facility().open_caller_stream(
        this->device(id), StreamConfig { 2, 48000, SampleFormat::F32, 0 }, [](std::span<const std::byte>) {},
        [&](std::string const&) { ++(std::this_thread::get_id() == owner ? errors : errors_elsewhere); });
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->play());

    h.remove_source(id);
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (errors == 0 && std::chrono::steady_clock::now() < deadline)
        (*stream)->deliver_arrived(50ms);
    ASSERT_EQ(errors, 1);
    (*stream)->deliver_arrived(100ms);
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(errors_elsewhere, 0);
    EXPECT_TRUE((*stream)->pause());
    EXPECT_FALSE((*stream)->play());
    (*stream)->close();
}

// Another thread ends the owner's wait for audio at once, whether the owner waits already or only
// later: a stop need not wait for audio or the limit. Nothing plays, so only the wake can end the
// wait before its limit.
TYPED_TEST_P(CaptureConformance, AWakeFromAnotherThreadEndsTheCallerStreamsWait)
{
    auto& h = *this->harness;
    auto stream = h.facility().open_caller_stream(
        this->device(h.microphone()), StreamConfig { 1, 16000, SampleFormat::I16, 0 },
        [](std::span<const std::byte>) {}, [](std::string const& error) { ADD_FAILURE() << error; });
    ASSERT_TRUE(stream) << stream.error();
    auto timed_wait = [&] {
        auto const before = std::chrono::steady_clock::now();
        (*stream)->deliver_arrived(60s);
        return std::chrono::steady_clock::now() - before;
    };

    (*stream)->wake();
    EXPECT_LT(timed_wait(), 20s) << "a wake before the wait";

    std::thread waker([&] {
        std::this_thread::sleep_for(100ms);
        (*stream)->wake();
    });
    EXPECT_LT(timed_wait(), 20s) << "a wake during the wait";
    waker.join();

    (*stream)->close();
    (*stream)->wake();
}

TYPED_TEST_P(CaptureConformance, AnUnknownSourceHasNoConfigsAndDoesNotOpen)
{
    auto& facility = this->harness->facility();
    EXPECT_FALSE(facility.supported_configs(this->device("zarn_nothing")));
    auto stream = facility.open_stream(this->device("zarn_nothing"), StreamConfig {}, {}, {});
    EXPECT_FALSE(stream);
    EXPECT_FALSE(facility.open_caller_stream(this->device("zarn_nothing"), StreamConfig {}, {}, {}));
}

REGISTER_TYPED_TEST_SUITE_P(CaptureConformance, ListsTheMicrophoneWithoutMonitorsAndNamesTheDefaults,
    AStreamStartsPausedRecordsWhileItPlaysAndCallsNothingAfterClose,
    ASourceThatGoesAwayReportsOneErrorAfterWhichPauseSucceedsAndPlayFails,
    ACallerStreamCallsBackOnlyInsideItsOwnersCalls, ACallerStreamReportsItsSourceGoingAwayToItsOwner,
    AWakeFromAnotherThreadEndsTheCallerStreamsWait, AnUnknownSourceHasNoConfigsAndDoesNotOpen);

}
