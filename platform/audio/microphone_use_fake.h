// A microphone probe for tests: answers what the test set and counts the polls. Safe from any thread.
#pragma once

#include <cstddef>
#include <mutex>

#include "platform/audio/microphone_use.h"

namespace zarn::platform::audio {

class MicrophoneUseProbeFake final : public MicrophoneUseProbe {
public:
    MicrophoneUse poll() override;

    // What the next polls answer (`other` set implies `any`, as with the real probe).
    void set(MicrophoneUse use);
    std::size_t poll_count() const;

private:
    mutable std::mutex mutex_;
    MicrophoneUse use_ {};
    std::size_t polls_ = 0;
};

}
