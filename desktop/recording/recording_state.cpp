/*
 * Turns the recording state and the mute state into the JSON objects the web interface receives.
 * The phase becomes a fixed lower-case word, and an absent optional becomes null instead of a
 * missing key, so the set of keys is the same in each phase.
 */
#include "desktop/recording/recording_state.h"

#include "common/json/json_value.h"

namespace zarn::desktop::recording {

namespace {

template <typename T>
common::json::Value value_or_null(std::optional<T> const& value)
{
    if (!value)
        return nullptr;
    return common::json::Value(*value);
}

}

std::string_view recording_phase_name(RecordingPhase phase)
{
    switch (phase) {
    case RecordingPhase::Idle:
        return "idle";
    case RecordingPhase::Recording:
        return "recording";
    case RecordingPhase::Finalizing:
        return "finalizing";
    }
    // Reached only by a value outside the enumerators; as the switch has no default case, a
    // compiler can warn when a new phase lacks its name.
    return "idle";
}

RecordingState idle_recording_state()
{
    return RecordingState {};
}

common::json::Value serialize_recording_state(RecordingState const& state)
{
    common::json::Value out = common::json::Value::object();
    out["active"] = state.active;
    out["phase"] = std::string(recording_phase_name(state.phase));
    out["started_at_ms"] = value_or_null(state.started_at_ms);
    out["session_id"] = value_or_null(state.session_id);
    out["wav_path"] = value_or_null(state.wav_path);
    out["detected_platform"] = value_or_null(state.detected_platform);
    out["detected_title"] = value_or_null(state.detected_title);
    return out;
}

common::json::Value serialize_mute_state(MuteState const& state)
{
    common::json::Value out = common::json::Value::object();
    out["mic_muted"] = state.mic_muted;
    out["system_muted"] = state.system_muted;
    return out;
}

}
