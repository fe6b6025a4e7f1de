// The loop of a capture thread that drives its own stream (a CallerCaptureStream of the capture
// facility), as both recording paths do: the thread runs the sound server's client itself, so each
// buffer is converted and written where it arrives, on this thread, with no other thread and no
// hand-off between threads.
//
//     drive_caller_stream(*stream, 100ms, [&] { return stop_flag.load(); });
//
// Each pass runs the callbacks of the audio (and of the error) that arrived, after waiting for it
// up to the limit; then `ends` says whether the capture is over. A wait ends early when another
// thread wakes the stream (CallerCaptureStream::wake()), so a stop that wakes it is seen at once;
// one that only sets a flag is seen within the limit.
#pragma once

#include <chrono>
#include <concepts>

#include "platform/audio/capture_facility.h"

namespace zarn::desktop::recording {

template <std::predicate Ends>
void drive_caller_stream(
    platform::audio::CallerCaptureStream& stream, std::chrono::milliseconds wait_limit, Ends&& ends)
{
    do
        stream.deliver_arrived(wait_limit);
    while (!ends());
}

}
