// Starting a recording (`recording_start` and its body start_recording): refuses while recording is
// blocked or already running, picks the folder and the three file names, starts the system-audio
// thread and the microphone recorder thread and waits for each one's readiness, writes the
// recording's marker (recording_marker.h; a failure is only logged), stores the new session, tells
// the tray and the recorder bar, and posts the "recording" state.
//
// A system-audio capture that cannot start does not stop the recording: it then runs
// microphone-only (channels 1).
//
// Thread rules: start_recording blocks (thread starts, device opening, readiness waits); run it on
// the blocking pool. It holds the recording state lock from its check for a running recording until
// the new session is stored, and never waits for the UI thread meanwhile.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/json/json_fwd.h"
#include "desktop/recording/recording_services.h"

namespace zarn::desktop::recording {

struct RecordingStarted {
    std::string session_id;
    // The final WAV path as text (not the microphone file).
    std::string wav_path;
    std::uint32_t sample_rate = 0;
    // 2 when the system-audio capture runs, 1 when the recording is microphone-only.
    std::uint16_t channels = 1;
};

// {"session_id", "wav_path", "sample_rate", "channels"}.
common::json::Value serialize_recording_started(RecordingStarted const& started);

struct RecordingStartRequest {
    // Used unchanged when present and not empty; otherwise Documents/{product short name}, or the
    // local data folder's "recordings" when Documents cannot be resolved.
    std::optional<std::string> output_dir {};
    // An input device identifier of `recording_list_input_devices`.
    std::optional<std::string> input_device {};
    std::optional<std::string> title {};
};

// The three names of a recording in its folder.
struct RecordingFileNames {
    std::string session_id;
    std::filesystem::path wav_path;
    std::filesystem::path mic_wav_path;
    std::filesystem::path sys_wav_path;
};

// "rec-" and the local time of `unix_ms` as "%Y%m%dT%H%M%S".
std::string session_id_for_time(std::int64_t unix_ms);

// The names for a start at `unix_ms` in `folder`. Names have a resolution of one second, so when
// any of the three files already exists in the folder, or `is_taken` says the id was handed out
// before, the time stamp moves forward one second at a time until the names are free: two
// recordings started within one second never share a file.
RecordingFileNames choose_recording_file_names(
    std::filesystem::path const& folder, std::int64_t unix_ms, std::function<bool(std::string const&)> const& is_taken);

// The body of `recording_start`; errors are the system's texts (see recording_start.cpp).
std::expected<RecordingStarted, std::string> start_recording(
    RecordingContext const& context, RecordingStartRequest request);

}
