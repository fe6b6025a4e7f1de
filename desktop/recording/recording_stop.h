// Stopping a recording (`recording_stop` and its body stop_recording): takes the session out of the
// recording state lock, posts the "finalizing" state, stops the microphone recorder and waits for
// its reply, stops and joins the system-audio thread, produces the final WAV file (the stereo merge
// of the two capture files, or the microphone file alone when there is no usable system audio),
// adds it to the upload queue, removes the recording's marker and brings the tray, the recorder bar
// and the web interface back to idle, also when the stop fails after it took the session. A stop
// that does not get the recording into the queue keeps the marker, so that the next start-up's
// recovery (recording_recovery.h) tries again.
//
// Thread rules: stop_recording blocks (the recorder's reply, the join, the merge); run it on the
// blocking pool. It holds the recording state lock only to take the session out, so a new recording
// may start while this one is still being merged. Every window, tray and event change is posted to
// the UI thread, in order: "finalizing", "upload-queue:changed" (successful stops only), the reset
// and the idle state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json/json_fwd.h"
#include "desktop/recording/recording_services.h"

namespace zarn::desktop::recording {

struct RecordingStopped {
    std::string session_id;
    // The final WAV path as text.
    std::string wav_path;
    // What the microphone recorder reported: seconds since its stream was built.
    double duration_secs = 0.0;
    // The final file's size.
    std::uint64_t bytes = 0;
};

// {"session_id", "wav_path", "duration_secs", "bytes"}.
common::json::Value serialize_recording_stopped(RecordingStopped const& stopped);

// The body of `recording_stop` (and of the tray's stop, which ignores the result). Errors:
// "poisoned lock: another task failed inside", "no recording in progress" (nothing changes), and,
// after the session was taken: "recorder thread is no longer listening", the recorder's stop error,
// "recorder thread dropped the reply channel", the merge's errors (stereo_merge.h) and
// "rename mic → final: {}". On those later failures the capture files stay and nothing is queued.
std::expected<RecordingStopped, std::string> stop_recording(RecordingContext const& context);

// What becomes of the system-audio file when the final file is made.
enum class SystemAudioFile {
    // The capture ran to its end: merge it with the microphone file (both deleted after success).
    Merge,
    // No usable system audio: the microphone file alone, the system-audio file (if any) deleted.
    Discard,
    // The microphone file alone, the system-audio file left as it is.
    Keep,
};

// Makes the final file from the capture files as the stop does: the stereo merge, or the
// microphone file renamed to the final name. Result: the final file's size (0 when a renamed
// file's size cannot be read). Errors: the merge's texts (stereo_merge.h) or
// "rename mic → final: {}"; the capture files then stay.
std::expected<std::uint64_t, std::string> produce_final_wav(std::filesystem::path const& mic_wav_path,
    std::filesystem::path const& sys_wav_path, std::filesystem::path const& wav_path, SystemAudioFile system_audio);

// Adds the finished recording to the upload queue (journal event "enqueued") and posts
// "upload-queue:changed" to the UI thread. An enqueue failure is logged as the error
// "upload_queue enqueue failed: {}", the event is posted all the same, and the failure is returned.
std::expected<void, std::string> finalize_recording(RecordingServices const& services, std::string session_id,
    std::string wav_path, std::uint64_t started_at_ms, double duration_secs, std::uint64_t bytes,
    std::optional<std::string> detected_platform, std::optional<std::string> detected_title,
    std::optional<std::string> explicit_title);

}
