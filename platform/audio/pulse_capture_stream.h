// One PulseAudio record stream of the capture facility (pulse_capture_facility.h), on a connection
// of its own whose main loop calls the stream's data and error callbacks: on libpulse's thread, or
// on the owner's thread for a connection opened with PulseLoopThread::Caller (deliver_arrived()
// then runs the loop; it does nothing on the other kind). Private to platform/audio (it includes
// libpulse's headers through pulse_connection.h).
//
// The server converts to the requested format, rate and channels. Gaps the server reports in the
// captured audio are filled with silence in the stream's format, in whole frames; a stream whose
// source goes away reports the error once and then pauses as a no-op, so that a recording can still
// be stopped and kept. Thread rules: those of CaptureStream and CallerCaptureStream
// (capture_facility.h).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/audio/capture_facility.h"
#include "platform/audio/pulse_connection.h"

namespace zarn::platform::audio {

// Connects a record stream from `source` (corked: play() starts it). Errors are libpulse's texts,
// or "timed out after {n} ms" when the server does not make the stream ready in time.
std::expected<std::unique_ptr<CallerCaptureStream>, std::string> open_pulse_capture_stream(
    std::unique_ptr<PulseConnection> connection, std::string const& source, pa_sample_spec const& spec,
    std::uint32_t buffer_frames, DataCallback on_data, ErrorCallback on_error);

}
