// The one active recording and the process-wide recording state that every part of the recording
// pipeline shares: the recording state lock around the optional RecordingSession, the recording
// blocked reason, the two mute flags and the lists of screenshots and notes of the current
// recording.
//
// Start-up creates one RecordingStore and passes it (shared) to the recording commands, the tray
// menu and the meeting detector; tests create their own.
//
// Locks (all poisoning locks, common/state/poisoning_mutex.h), each guarding only its own member:
// - `session`: the recording state lock. start_recording holds it from its check for a running
//   recording until the new session is stored, across both capture threads' readiness waits;
//   stop_recording holds it only to take the session out; the screenshot task only to read it.
//   Holders never wait for the UI thread (the synchronous commands on the UI thread take it).
// - `blocked_reason`: taken alone, never while the recording state lock is held.
// - `screenshots`, `notes`: taken one at a time; the start empties them inside the recording state
//   lock, in that order; nothing takes the recording state lock while holding one of them.
// The mutes are switches (mute_switch.h): the page's commands set them, the capture threads read
// them once per buffer or packet.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/state/poisoning_mutex.h"
#include "desktop/recording/microphone_recorder.h"
#include "desktop/recording/recorder_channel.h"
#include "desktop/recording/recording_state.h"

namespace zarn::desktop::recording {

using common::poisoned_lock_error;
using common::PoisoningMutex;

// The running "zarn-sys-audio" thread of a recording: its stop flag and its join handle with the
// slot that receives its result.
class SystemAudioCapture {
public:
    // What the thread leaves behind: its result, or nothing when it ended by an exception.
    struct Outcome {
        std::optional<std::expected<void, std::string>> result;
    };

    SystemAudioCapture(
        std::shared_ptr<std::atomic<bool>> stop_flag, std::thread thread, std::shared_ptr<Outcome> outcome);
    SystemAudioCapture(SystemAudioCapture&&) noexcept = default;
    SystemAudioCapture& operator=(SystemAudioCapture&&) noexcept;
    // A capture that was never joined is stopped and joined here, so that no thread outlives it.
    ~SystemAudioCapture();

    // Asks the thread to stop, waits for it and gives its result: success, its error text, or
    // "system-audio thread panicked" when it ended by a fault.
    std::expected<void, std::string> join();

private:
    std::shared_ptr<std::atomic<bool>> stop_flag_;
    std::thread thread_;
    std::shared_ptr<Outcome> outcome_;
};

// The active recording; owned by the recording state lock, moved out whole by the stop.
struct RecordingSession {
    // "rec-" and the local start time "%Y%m%dT%H%M%S"; also the stem of the file names.
    std::string session_id;
    // Wall-clock Unix milliseconds taken when both capture threads reported readiness.
    std::uint64_t started_at_ms = 0;
    std::filesystem::path wav_path;
    std::filesystem::path mic_wav_path;
    std::filesystem::path sys_wav_path;
    std::optional<std::string> detected_platform;
    std::optional<std::string> detected_title;
    // The "title" given to recording_start.
    std::optional<std::string> explicit_title;
    // Each message is a stop request (the sender of a fresh reply channel). Dropping it without a
    // request makes the recorder close its file and end without a reply.
    RecorderChannelSender<MicStopRequest> stop_sender;
    // Absent when the recording runs microphone-only.
    std::optional<SystemAudioCapture> system_audio;
    // The recording's marker (recording_marker.h); absent when it could not be written.
    std::optional<std::filesystem::path> marker_path;
};

struct RecordingStore {
    RecordingStore() = default;
    RecordingStore(RecordingStore const&) = delete;
    RecordingStore& operator=(RecordingStore const&) = delete;

    PoisoningMutex<std::optional<RecordingSession>> session;
    PoisoningMutex<std::optional<std::string>> blocked_reason;
    // Shared with the capture threads, which read them.
    std::shared_ptr<MuteSwitch> mic_muted = std::make_shared<MuteSwitch>();
    std::shared_ptr<MuteSwitch> system_muted = std::make_shared<MuteSwitch>();
    // Native paths, in capture order.
    PoisoningMutex<std::vector<std::filesystem::path>> screenshots;
    // In the order added.
    PoisoningMutex<std::vector<std::string>> notes;
    // The session ids handed out so far, so that no later start reuses one even when its files are
    // gone, and so that the start-up recovery leaves this process's own markers alone. Guarded by
    // the recording state lock (start_recording adds to it while holding it).
    std::vector<std::string> issued_session_ids;
};

using RecordingStateGuard = PoisoningMutex<std::optional<RecordingSession>>::Guard;

// Blocks until the recording state lock is held; the guard tells whether it is poisoned.
RecordingStateGuard lock_recording_state(RecordingStore& store);

// The state of a running recording: active, phase "recording", the session's members.
RecordingState recording_state_of_session(RecordingSession const& session);

// A copy of the blocked reason (poisoning ignored).
std::optional<std::string> recording_blocked_reason(RecordingStore& store);

// True while a session exists; reads it even when the lock is poisoned. Waits while a start holds
// the lock.
bool is_recording_active(RecordingStore& store);

}
