// What the web interface sees of the recording: the RecordingState payload of the event
// "recording:state" and of `recording_status`, and the MuteState reply of `recording_mute_state`.
//
// Plain values; the usual rules for standard containers apply between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json_fwd.h"

namespace zarn::desktop::recording {

inline constexpr std::string_view recording_state_event = "recording:state";

enum class RecordingPhase {
    Idle,
    Recording,
    Finalizing,
};

// "idle", "recording", "finalizing".
std::string_view recording_phase_name(RecordingPhase phase);

struct RecordingState {
    // True only in the phase Recording.
    bool active = false;
    RecordingPhase phase = RecordingPhase::Idle;
    std::optional<std::uint64_t> started_at_ms;
    std::optional<std::string> session_id;
    // The final WAV path as text (bytes that are not UTF-8 replaced by U+FFFD).
    std::optional<std::string> wav_path;
    std::optional<std::string> detected_platform;
    std::optional<std::string> detected_title;

    friend bool operator==(RecordingState const&, RecordingState const&) = default;
};

// active false, phase "idle", every other member absent.
RecordingState idle_recording_state();

// {"active", "phase", "started_at_ms", "session_id", "wav_path", "detected_platform",
// "detected_title"}: every member always written, an absent one as null.
common::json::Value serialize_recording_state(RecordingState const& state);

struct MuteState {
    bool mic_muted = false;
    bool system_muted = false;
};

// {"mic_muted", "system_muted"}.
common::json::Value serialize_mute_state(MuteState const& state);

}
