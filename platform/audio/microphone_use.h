// Who records from a microphone right now: the detector's "is a meeting using the microphone" check.
//
// A recording stream counts when it records from a real source (a microphone, a line input), never
// from the monitor of a sink (that is someone recording what the speakers play). `other` says that at
// least one such stream belongs to another program than this one, so our own recordings never look
// like a meeting.
//
// The probe is polled every second by a watcher thread, so one poll must be cheap: the PulseAudio
// probe keeps one server connection for its life and a poll is one round trip on it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace zarn::platform::audio {

struct MicrophoneUse {
    bool any = false;   // some stream records from a real source
    bool other = false; // some such stream belongs to another program (implies any)

    bool operator==(MicrophoneUse const&) const = default;
};

class MicrophoneUseProbe {
public:
    virtual ~MicrophoneUseProbe() = default;
    // Never fails: every error, time-out or missing server counts as not in use.
    virtual MicrophoneUse poll() = 0;
};

struct MicrophoneUseTimings {
    // Connecting to the server (at the first poll and after a failure).
    std::chrono::milliseconds connect_timeout { 1000 };
    // One server call (the source list, the recording streams): a stuck server makes the poll
    // count as not in use instead of holding the watcher.
    std::chrono::milliseconds call_timeout { 500 };
};

// `server`: a server address ("unix:/run/user/1000/pulse/native"); empty = the one libpulse finds.
// Connects lazily at the first poll. Polls are serialised; safe from any thread.
std::shared_ptr<MicrophoneUseProbe> make_pulse_microphone_use_probe(
    MicrophoneUseTimings timings = {}, std::string server = {});

}
