/*
 * Keeps a settable answer and a poll count under one mutex for tests.
 */
#include "platform/audio/microphone_use_fake.h"

namespace zarn::platform::audio {

MicrophoneUse MicrophoneUseProbeFake::poll()
{
    std::lock_guard lock(mutex_);
    ++polls_;
    return use_;
}

void MicrophoneUseProbeFake::set(MicrophoneUse use)
{
    std::lock_guard lock(mutex_);
    // {any=false, other=true} is stored as {true, true}.
    use.any = use.any || use.other;
    use_ = use;
}

std::size_t MicrophoneUseProbeFake::poll_count() const
{
    std::lock_guard lock(mutex_);
    return polls_;
}

}
