// The marker of a running recording: a small JSON file in the local data folder's
// "recordings-in-progress" folder, named "{session id}.json", that says where the recording's
// capture files are and what its upload entry needs (start time, detected meeting, title). The
// start writes it (atomically) once both captures run; the stop removes it once the recording is
// in the upload queue. A marker found at start-up therefore belongs to a recording whose process
// died before its stop finished, wherever its folder is (recording_recovery.h).
//
// File content, one object with these members in this order:
//   "version" 1, "session_id", "started_at_ms" (unsigned), "wav_path", "mic_wav_path",
//   "sys_wav_path", "system_audio" (whether the system-audio capture was running),
//   "detected_platform", "detected_title", "explicit_title" (string or null).
// Paths are byte strings on Linux and need not be UTF-8, so they are written percent-encoded:
// every byte below 0x21, above 0x7E, and "%" itself, as "%XX" (upper-case hex); nothing is lost.
//
// Error texts: "write recording marker: {}" (the atomic writer's text), "read recording marker
// {path}: {}", "recording marker {path}: {}" (the content is not a marker; the reader's text),
// "list recording markers: {}". Blocking file work; safe from any thread; the callers keep one
// writer per marker (the recording start, the stop, the start-up recovery).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::desktop::recording {

inline constexpr std::string_view recording_markers_folder_name = "recordings-in-progress";

struct RecordingMarker {
    std::string session_id {};
    std::uint64_t started_at_ms = 0;
    std::filesystem::path wav_path {};
    std::filesystem::path mic_wav_path {};
    std::filesystem::path sys_wav_path {};
    bool has_system_audio = false;
    std::optional<std::string> detected_platform {};
    std::optional<std::string> detected_title {};
    std::optional<std::string> explicit_title {};

    friend bool operator==(RecordingMarker const&, RecordingMarker const&) = default;
};

// "{local data folder}/recordings-in-progress/{session_id}.json".
std::filesystem::path recording_marker_path(std::filesystem::path const& local_data_dir, std::string_view session_id);

std::string encode_recording_marker(RecordingMarker const& marker);
// Errors: the JSON reader's text with its position, or the member that is missing or wrong.
std::expected<RecordingMarker, std::string> decode_recording_marker(std::string_view bytes);

// Creates the markers' folder (0700) when missing and replaces the marker's file atomically.
// Result: the marker's path.
std::expected<std::filesystem::path, std::string> write_recording_marker(
    std::filesystem::path const& local_data_dir, RecordingMarker const& marker);

std::expected<RecordingMarker, std::string> read_recording_marker(std::filesystem::path const& marker_path);

// The marker files in the folder, sorted by name; none when the folder does not exist.
std::expected<std::vector<std::filesystem::path>, std::string> list_recording_markers(
    std::filesystem::path const& local_data_dir);

}
