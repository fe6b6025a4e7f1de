// What every MicrophoneUseProbe answers, run on the fake and on the PulseAudio probe against a real
// server. A driver per implementation makes the situations happen:
//
//     struct Driver {
//         MicrophoneUseProbe& probe();
//         void other_program_records_microphone();   // another process records the default source
//         void other_program_records_monitor();      // another process records a sink's monitor
//         void we_record_microphone();                // this process records the default source
//         void we_pause_our_recording();              // ... and pauses that stream
//         void stop_all();                            // every recording above ends
//     };
//
// A real server takes a moment to see a recorder come or go, so the suite polls until the answer
// it expects (or a generous limit).
#pragma once

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/audio/microphone_use.h"

namespace zarn::platform::audio::conformance {

inline MicrophoneUse poll_until(
    MicrophoneUseProbe& probe, MicrophoneUse expected, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    MicrophoneUse seen = probe.poll();
    while (!(seen == expected) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        seen = probe.poll();
    }
    return seen;
}

inline std::string describe(MicrophoneUse use)
{
    return std::string("any=") + (use.any ? "true" : "false") + " other=" + (use.other ? "true" : "false");
}

template <typename Driver>
class MicrophoneUseConformance : public ::testing::Test {
protected:
    void TearDown() override { driver_.stop_all(); }
    MicrophoneUse settle(MicrophoneUse expected) { return poll_until(driver_.probe(), expected); }
    Driver driver_;
};

TYPED_TEST_SUITE_P(MicrophoneUseConformance);

TYPED_TEST_P(MicrophoneUseConformance, IdleMicrophoneIsNotInUse)
{
    auto seen = this->driver_.probe().poll();
    EXPECT_EQ(seen, MicrophoneUse {}) << describe(seen);
}

TYPED_TEST_P(MicrophoneUseConformance, AnotherProgramRecordingTheMicrophoneIsOther)
{
    this->driver_.other_program_records_microphone();
    auto seen = this->settle({ true, true });
    EXPECT_EQ(seen, (MicrophoneUse { true, true })) << describe(seen);
    this->driver_.stop_all();
    seen = this->settle({});
    EXPECT_EQ(seen, MicrophoneUse {}) << describe(seen);
}

TYPED_TEST_P(MicrophoneUseConformance, RecordingWhatTheSpeakersPlayIsNoMicrophoneUse)
{
    this->driver_.other_program_records_monitor();
    // Give the server the time it needs to see the recorder, then check it never counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int i = 0; i < 10; ++i) {
        auto seen = this->driver_.probe().poll();
        ASSERT_EQ(seen, MicrophoneUse {}) << describe(seen);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TYPED_TEST_P(MicrophoneUseConformance, OurOwnRecordingIsInUseButNotOther)
{
    this->driver_.we_record_microphone();
    auto seen = this->settle({ true, false });
    EXPECT_EQ(seen, (MicrophoneUse { true, false })) << describe(seen);
    this->driver_.we_pause_our_recording();
    seen = this->settle({});
    EXPECT_EQ(seen, MicrophoneUse {}) << describe(seen);
}

TYPED_TEST_P(MicrophoneUseConformance, AnotherProgramBesideOursIsOther)
{
    this->driver_.we_record_microphone();
    ASSERT_EQ(this->settle({ true, false }), (MicrophoneUse { true, false }));
    this->driver_.other_program_records_microphone();
    auto seen = this->settle({ true, true });
    EXPECT_EQ(seen, (MicrophoneUse { true, true })) << describe(seen);
}

REGISTER_TYPED_TEST_SUITE_P(MicrophoneUseConformance, IdleMicrophoneIsNotInUse,
    AnotherProgramRecordingTheMicrophoneIsOther, RecordingWhatTheSpeakersPlayIsNoMicrophoneUse,
    OurOwnRecordingIsInUseButNotOther, AnotherProgramBesideOursIsOther);

}
