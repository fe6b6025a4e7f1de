// System audio capture: records what the machine plays (the loopback of the default output device;
// on PulseAudio the default sink's monitor) into the recording's system-audio WAV file, as mono
// 16-bit samples at 16 kHz.
//
// The file keeps the recording's timeline: every sample the server delivers is written in order, and
// silence goes only where the server says time passed without audio: a gap in the stream (written
// by the facility as silence of the gap's length), a muted packet (zeros of the packet's length)
// and the time the output device is suspended (zeros at the clock's pace, from the moment the
// suspension is seen). A running monitor delivers continuously, sometimes late on a busy machine,
// so nothing is ever filled in merely because audio is late: that would splice zeros into the
// middle of sound still on its way. At stop the file is brought up to the time elapsed since the
// start, after everything the server delivered.
//
// How the recording start and stop drive it:
//
//     auto ready = make_recorder_channel<SystemAudioReadiness>();
//     auto stop_flag = std::make_shared<std::atomic<bool>>(false);
//     SystemAudioInputs inputs { std::move(ready.sender), sys_path, stop_flag };
//     std::thread thread([context, inputs = std::move(inputs), &result]() mutable {
//         result = system_audio_thread_main(context, std::move(inputs)); // names itself zarn-sys-audio
//     });
//     std::optional<SystemAudioReadiness> r = ready.receiver.receive();
//     // value: capturing; error: a set-up error text (join the thread); nullopt: ended unreported
//     ...
//     stop_flag->store(true); thread.join();   // seen within one wait for audio (wait_limit)
//     // the thread's result: success, or the error that ended the capture
//
// The stream is a caller stream (CallerCaptureStream): the thread itself runs the sound server's
// client, sleeping until audio arrives or the wait limit passes, and converts and writes each packet
// where it arrives; no other thread takes part. The stop's pause writes what the server delivered
// before it.
//
// Set-up error texts (sent on the readiness channel, also the thread's result):
// "default render endpoint: {}",
// "initialize loopback: {}", "start capture: {}", "open system wav: {}", "system wav header: {}".
// Capture error texts (the thread's result): "next packet: {}" (the stream failed: device or server
// gone), "system wav silence: {}", "system wav write: {}", "system wav finalize: {}".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "desktop/recording/mute_switch.h"
#include "desktop/recording/recorder_channel.h"
#include "platform/audio/capture_facility.h"

namespace zarn::desktop::recording {

using SystemAudioReadiness = std::expected<void, std::string>;

struct SystemAudioTimings {
    // How long the thread waits for audio before it looks at its stop flag and at whether the output
    // is suspended. Audio wakes it at once, so while the output plays the thread wakes once per
    // packet; a stop is seen within this time.
    std::chrono::milliseconds wait_limit { 100 };
    // The most audio the sound server hands over at once (it hands over what the output renders,
    // often less). The audio reaches the file this much later at most, well inside the header's
    // update interval.
    std::chrono::milliseconds packet_interval { 100 };
};

// What every system-audio recording shares: the capture facility, the process-wide system-audio
// mute (read once per packet; nullptr = never muted) and the timings.
struct SystemAudioContext {
    std::shared_ptr<platform::audio::CaptureFacility> facility;
    std::shared_ptr<MuteSwitch> muted;
    SystemAudioTimings timings {};
};

// The three per-recording inputs, moved into the thread.
struct SystemAudioInputs {
    RecorderChannelSender<SystemAudioReadiness> readiness;
    std::filesystem::path sys_wav_path;
    std::shared_ptr<std::atomic<bool>> stop_flag;
};

// Captures until the stop flag is set or the capture fails; the result is success or the error.
std::expected<void, std::string> run_system_audio_capture(SystemAudioContext context, SystemAudioInputs inputs);

// The body of the "zarn-sys-audio" thread: names the calling thread and runs the capture.
std::expected<void, std::string> system_audio_thread_main(SystemAudioContext context, SystemAudioInputs inputs);

// One packet's frames as mono values before resampling: the channel values (f32 as is, i16 × 2^-15)
// are summed in single precision, divided by the channel count, clamped to [-1, 1], multiplied by
// 32767 and truncated (NaN → 0). Calls out(std::int16_t) once per whole frame.
void system_frames_to_mono(platform::audio::SampleFormat format, std::uint16_t channels,
    std::span<const std::byte> buffer, std::function<void(std::int16_t)> const& out);

}
