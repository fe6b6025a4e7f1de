// What a recording needs from outside the recording state: the shell (events, the UI thread), the
// tray and recorder bar hooks, the capture thread bodies, the upload queue, the clock, the folders,
// the meeting detector's snapshot, the screen, and the detector's debug log.
//
// Start-up builds one RecordingServices and shares it with the recording commands; tests build
// their own with fakes. Every member is used from the threads of the recording commands (the UI
// thread and the blocking pool), so each must be safe from any thread.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/recording/microphone_recorder.h"
#include "desktop/recording/recording_session.h"
#include "desktop/recording/recording_ui.h"
#include "desktop/recording/system_audio_capture.h"

namespace zarn::common {
class Clock;
}

namespace zarn::platform::shell {
class Shell;
}

namespace zarn::platform::screen {
class ScreenCapture;
}

namespace zarn::desktop {
class UploadQueue;
}

namespace zarn::desktop::recording {

// The bodies of a recording's two capture threads. The recording code makes the threads (the
// system-audio one joinable, the microphone one detached) and runs these in them.
struct CaptureBodies {
    // The body of the "zarn-sys-audio" thread: captures until stopped; the result is the thread's.
    std::function<std::expected<void, std::string>(SystemAudioInputs)> system_audio;
    // The body of the microphone recorder thread: reports through its two channels only.
    std::function<void(MicRecorderInputs)> microphone;
};

// The production bodies: system_audio_thread_main and run_mic_recorder on the given facility, with
// the store's mute flags.
CaptureBodies capture_bodies(std::shared_ptr<platform::audio::CaptureFacility> facility, RecordingStore const& store,
    SystemAudioTimings timings = {});

// The meeting that the detector sees at the moment a recording starts.
struct DetectedMeeting {
    std::optional<std::string> platform;
    std::optional<std::string> title;
};

// Where recordings go when recording_start names no folder.
struct RecordingFolders {
    // The user's Documents folder; its error is the resolver's text.
    std::function<std::expected<std::filesystem::path, std::string>()> documents_dir;
    // The application's local data folder (its "recordings" folder is the fallback).
    std::function<std::expected<std::filesystem::path, std::string>()> local_data_dir;
    // The first word of the product name: the subfolder of Documents ("Zarn").
    std::string product_short_name = "Zarn";
};

struct RecordingServices {
    platform::shell::Shell* shell = nullptr;
    RecordingUi ui;
    CaptureBodies capture;
    std::shared_ptr<UploadQueue> upload_queue;
    std::shared_ptr<common::Clock const> clock;
    RecordingFolders folders;
    // Empty: no meeting detected.
    std::function<DetectedMeeting()> take_detector_snapshot;
    std::shared_ptr<platform::screen::ScreenCapture> screen;
    // Appends a line to the detector's debug log when that log is on. Empty: nothing is logged.
    std::function<void(std::string const&)> append_detector_debug_log;
};

// The process-wide state and the services together: what the recording commands hold.
struct RecordingContext {
    std::shared_ptr<RecordingStore> store;
    RecordingServices services;
};

// Queues on the UI thread the emission of "recording:state" with `state`; returns at once.
void post_recording_state(RecordingServices const& services, RecordingState state);

// Emits "recording:state" with `state` (on the UI thread); a failure is ignored.
void emit_recording_state(platform::shell::Shell& shell, RecordingState const& state);

// Queues on the UI thread: the reset hook, then the idle "recording:state". Returns at once.
void post_reset_recording_ui(RecordingServices const& services);

}
