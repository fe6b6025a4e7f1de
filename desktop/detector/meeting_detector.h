// The meeting detector's threads: the engine, the microphone watcher "zarn-mic-watch" (one probe per
// second, each change sent to the engine) and, when the debug switch is on at start, the
// diagnostics thread. start() runs once from the setup step; stop() ends and joins them (the exit
// path), and the destructor stops what still runs.
//
// Also the detector's three commands of the web interface: detector_log, detector_snapshot and
// detector_other_input_active.
#pragma once

#include <atomic>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "desktop/detector/engine.h"

namespace zarn::platform::audio {
class MicrophoneUseProbe;
}
namespace zarn::platform::windows {
class WindowList;
}

namespace zarn::desktop {
class CommandBodies;
}

namespace zarn::desktop::detector {

struct MeetingDetectorSettings {
    std::shared_ptr<platform::audio::MicrophoneUseProbe> microphone;
    std::shared_ptr<platform::windows::WindowList> windows;
    std::shared_ptr<common::Clock const> clock;
    // The engine's outputs; its scan_meeting_windows and debug_log are filled from the members here.
    EngineHooks hooks;
    DetectorTimings timings {};
    // Appends to the debug log (append_detector_debug_log); empty: nothing is logged.
    std::function<void(std::string_view)> debug_log;
    // Whether the debug switch is on (detector_debug_enabled).
    std::function<bool()> debug_enabled;
};

class MeetingDetector {
public:
    explicit MeetingDetector(MeetingDetectorSettings settings);
    MeetingDetector(MeetingDetector const&) = delete;
    MeetingDetector& operator=(MeetingDetector const&) = delete;
    ~MeetingDetector();

    // Starts the threads; the watcher first seeds "microphone on" when the microphone is in use
    // already. Fails with "spawn mic watcher: {}" when the watcher cannot be started (the engine
    // then ends); a second call does nothing.
    std::expected<void, std::string> start();
    // Ends the threads and waits for them. Any thread but the detector's own; idempotent.
    void stop();

    MeetingEvent snapshot() const;
    bool other_input_active() const;
    void debug_log(std::string_view message) const;

private:
    void watch_mic_activity();
    void run_diagnostics();
    // Sleeps `interval` unless stop() comes first; false once stopping.
    bool sleep_unless_stopped(std::chrono::milliseconds interval);

    MeetingDetectorSettings settings_;
    std::unique_ptr<DetectorEngine> engine_;
    ActivityChannel channel_;
    std::mutex stop_mutex_;
    std::condition_variable stop_changed_;
    bool stopping_ = false;
    bool started_ = false;
    std::thread engine_thread_;
    std::thread watcher_thread_;
    std::thread diagnostics_thread_;
};

// detector_log ("[js] {msg}" to the debug log; null; on the UI thread), detector_snapshot (the
// snapshot's JSON) and detector_other_input_active (a boolean); the last two probe the sound and X
// servers on the blocking pool.
std::expected<void, std::string> register_detector_commands(
    CommandBodies& bodies, std::shared_ptr<MeetingDetector const> detector);

}
