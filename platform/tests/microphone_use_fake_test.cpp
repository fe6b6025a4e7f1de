// The fake microphone probe passes the same suite as the PulseAudio one, with a driver that plays
// the server: it sets what a real server would show.
#include "platform/audio/microphone_use_fake.h"

#include <gtest/gtest.h>

#include "platform/tests/microphone_use_conformance.h"

namespace zarn::platform::audio {
namespace {

struct FakeDriver {
    MicrophoneUseProbe& probe() { return fake; }
    void other_program_records_microphone()
    {
        other = true;
        update();
    }
    void other_program_records_monitor() { update(); }
    void we_record_microphone()
    {
        ours = true;
        update();
    }
    void we_pause_our_recording()
    {
        ours = false;
        update();
    }
    void stop_all()
    {
        other = ours = false;
        update();
    }
    void update() { fake.set({ other || ours, other }); }

    MicrophoneUseProbeFake fake;
    bool other = false;
    bool ours = false;
};

TEST(MicrophoneUseProbeFake, CountsPollsAndOtherImpliesAny)
{
    MicrophoneUseProbeFake fake;
    fake.set({ false, true });
    EXPECT_EQ(fake.poll(), (MicrophoneUse { true, true }));
    fake.poll();
    EXPECT_EQ(fake.poll_count(), 2u);
}

}
}

namespace zarn::platform::audio::conformance {
using FakeImplementations = ::testing::Types<zarn::platform::audio::FakeDriver>;
INSTANTIATE_TYPED_TEST_SUITE_P(MicrophoneUseFake, MicrophoneUseConformance, FakeImplementations);
}
