// The capture facility on the PulseAudio client API (PipeWire's pulse server speaks it too).
//
// - input devices: the server's sources without the monitors of sinks; identifier = source name;
//   description = the source's description; friendly name = its "device.product.name" property;
// - default input device: the server's default source (nullopt when it is unset, missing or a
//   monitor);
// - loopback of the default output: the default sink's monitor source;
// - streams: one record stream each, on a connection of its own whose main loop calls the callbacks:
//   a threaded main loop (open_stream) or a main loop that the owner's thread runs inside the
//   stream's members (open_caller_stream); the server converts to the requested format, rate and
//   channels.
// - connections: the questions above share one connection, which the facility keeps between them
//   (and opens again when the server has gone); a caller stream takes that connection over, so a
//   capture that asked its questions first records on the connection it already has.
//
// Every connection and every request waits at most the time limits below, so a stuck server makes a
// call fail ("connect to sound server: timed out after 5000 ms") instead of holding the caller (and
// the recording lock behind it). The server is the one libpulse finds (PULSE_SERVER, the user's
// runtime folder).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/audio/capture_facility.h"

namespace zarn::platform::audio {

struct PulseTimings {
    // Connecting to the server and getting the context ready.
    std::chrono::milliseconds connect_timeout { 5000 };
    // One request (server info, a listing, stream creation, cork/uncork).
    std::chrono::milliseconds operation_timeout { 5000 };
    // Fragment size asked of record streams: how often the server sends what a source captured,
    // and so about how much the source holds back when a stop corks the stream.
    std::chrono::milliseconds fragment { 100 };
    // The least time between two hand-overs of a caller stream: what the server sends meanwhile
    // waits in the connection and is taken in one pass. Each pass wakes the owner's thread, which
    // costs far more than the audio it takes; a wake (a stop) ends the wait at once, and the
    // caller's limit bounds it.
    std::chrono::milliseconds hand_over_interval { 500 };
};

// `server`: a server address ("unix:/run/user/1000/pulse/native"); empty = the one libpulse finds.
std::shared_ptr<CaptureFacility> make_pulse_capture_facility(PulseTimings timings = {}, std::string server = {});

}
