/*
 * Binds the two capture thread bodies to an audio facility and the store's mute switches, and
 * sends recording state events by way of the shell's UI thread.
 */
#include "desktop/recording/recording_services.h"

#include "common/json/json_value.h"
#include "platform/shell/shell.h"

namespace zarn::desktop::recording {

CaptureBodies capture_bodies(
    std::shared_ptr<platform::audio::CaptureFacility> facility, RecordingStore const& store, SystemAudioTimings timings)
{
    // Each lambda below keeps its own copy of its context, so the bodies do not depend on these
    // locals.
    SystemAudioContext system_context { facility, store.system_muted, timings };
    MicRecorderContext mic_context { facility, store.mic_muted };
    return CaptureBodies {
        .system_audio
        = [system_context](
              SystemAudioInputs inputs) { return system_audio_thread_main(system_context, std::move(inputs)); },
        .microphone = [mic_context](MicRecorderInputs inputs) { run_mic_recorder(mic_context, std::move(inputs)); },
    };
}

void emit_recording_state(platform::shell::Shell& shell, RecordingState const& state)
{
    (void)shell.emit(recording_state_event, serialize_recording_state(state));
}

void post_recording_state(RecordingServices const& services, RecordingState state)
{
    if (services.shell == nullptr)
        return;
    // The posted callback holds this raw pointer, so the shell must outlive the callbacks queued
    // on it.
    platform::shell::Shell* shell = services.shell;
    shell->post([shell, state = std::move(state)] { emit_recording_state(*shell, state); });
}

void post_reset_recording_ui(RecordingServices const& services)
{
    if (services.shell == nullptr)
        return;
    platform::shell::Shell* shell = services.shell;
    // The hook is copied into the callback, which may run after `services` is gone.
    shell->post([shell, reset = services.ui.reset_recording_ui] {
        if (reset)
            reset();
        emit_recording_state(*shell, idle_recording_state());
    });
}

}
