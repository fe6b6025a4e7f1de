// System audio capture: records what the machine plays (the loopback of the default output device;
// on PulseAudio the default sink's monitor) into the recording's system-audio WAV file, as mono
// 16-bit samples at 16 kHz. When no audio arrives for a while (an idle or suspended output), the
// thread writes silence up to the elapsed time, so that the file's length follows the clock.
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
//     stop_flag->store(true); thread.join();   // seen within about one poll interval (10 ms)
//     // the thread's result: success, or the error that ended the capture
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

#include "desktop/recording/recorder_channel.h"
#include "platform/audio/capture_facility.h"

namespace zarn::desktop::recording {

using SystemAudioReadiness = std::expected<void, std::string>;

struct SystemAudioTimings {
    // How often the thread looks for audio and for its stop flag while nothing is waiting.
    std::chrono::milliseconds poll_interval { 10 };
    // How far the file may lag behind the clock before the silence fill adds zeros. The sound server
    // delivers monitor audio in fragments some tens of milliseconds late, and a busy machine can hold
    // a delivery back for some hundreds; filling early would splice zeros into audio that is merely
    // on its way. The final fill at stop still brings the file to the elapsed time.
    std::chrono::milliseconds fill_allowance { 1000 };
};

// What every system-audio recording shares: the capture facility, the process-wide system-audio
// mute flag (read once per packet; nullptr = never muted) and the timings.
struct SystemAudioContext {
    std::shared_ptr<platform::audio::CaptureFacility> facility;
    std::shared_ptr<const std::atomic<bool>> muted;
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
    std::span<const std::byte> buffer, const std::function<void(std::int16_t)>& out);

}
