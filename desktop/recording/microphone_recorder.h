// The microphone recorder: the body of one recording's microphone thread. It opens the chosen input
// device (or the default one), captures it through the audio capture facility, turns every buffer
// into mono 16-bit samples at 16 kHz and appends them to the microphone WAV file.
//
// How the recording start and stop drive it:
//
//     auto ready = make_recorder_channel<MicReadiness>();
//     auto stop = make_recorder_channel<MicStopRequest>();
//     MicRecorderInputs inputs { std::move(ready.sender), std::move(stop.receiver), mic_path, input_device };
//     std::thread([context, inputs = std::move(inputs)]() mutable {
//         run_mic_recorder(context, std::move(inputs));
//     }).detach();                                   // never joined: it ends after its stop reply
//     std::optional<MicReadiness> r = ready.receiver.receive();
//     // nullopt: the thread ended without reporting; error: a start error text (below); else 16000
//
//     // stop: send a fresh reply channel's sender, then wait for the reply
//     auto reply = make_recorder_channel<MicStopReply>();
//     if (!stop_sender.send(std::move(reply.sender))) ... // "recorder thread is no longer listening"
//     std::optional<MicStopReply> done = reply.receiver.receive();
//     // nullopt: the recorder dropped the reply channel; error: a stop error text; else seconds
//
// Dropping the stop sender without a request makes the recorder close the stream, complete the file
// and end without a reply.
//
// The stream is a caller stream (CallerCaptureStream): the recorder thread runs the sound server's
// client itself, sleeping until audio arrives, and converts and writes each buffer where it arrives;
// no other thread takes part. A stop request (or the stop channel's end) wakes it out of that wait
// at once; the stop's pause writes what the server delivered before it. When the device goes away
// mid-recording, the stream's error is logged, the file keeps what was written and the recorder
// waits for its stop as before.
//
// Readiness error texts: "enumerate input devices: {}", "no default input device",
// "query input configs: {}", "default input device exposes no supported input config",
// "open mic wav: {}", "wav header: {}", "build {f32|i16|u16|u8} input stream: {}", "stream play: {}".
// Stop reply error texts: "stream pause: {}", "poisoned lock: another task failed inside",
// "wav finalize: {}". A file created before a failure stays on disk (a valid WAV when the header was
// written).
//
// The web interface's input device identifier is "{host}:{device id}" ("pulse:{source name}").
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/recording/mute_switch.h"
#include "desktop/recording/recorder_channel.h"
#include "platform/audio/capture_facility.h"

namespace zarn::desktop::recording {

// Success: the WAV sample rate (always 16000).
using MicReadiness = std::expected<std::uint32_t, std::string>;
// Success: the capture's duration in seconds, from the moment its stream was built.
using MicStopReply = std::expected<double, std::string>;
// A stop request is the sending end of the channel on which the recorder answers.
using MicStopRequest = RecorderChannelSender<MicStopReply>;

// What every microphone recording shares: the capture facility and the process-wide microphone
// mute (read once per buffer; nullptr = never muted).
struct MicRecorderContext {
    std::shared_ptr<platform::audio::CaptureFacility> facility;
    std::shared_ptr<MuteSwitch> muted;
};

// The four per-recording inputs, moved into the thread.
struct MicRecorderInputs {
    RecorderChannelSender<MicReadiness> readiness;
    RecorderChannelReceiver<MicStopRequest> stop;
    std::filesystem::path mic_wav_path;
    std::optional<std::string> input_device;
};

// The body of the microphone recorder thread. Reports only through the two channels.
void run_mic_recorder(MicRecorderContext context, MicRecorderInputs inputs);

// "{host}:{id}": the identifier the web interface stores and passes back as "inputDevice".
std::string input_device_identifier(std::string_view host, std::string_view device_id);

// The stream configuration the recorder chooses among a device's ranges: f32/i16/u16/u8 only,
// ranges containing 16000 Hz first, then by format preference (f32, i16, u16, u8), then by fewer
// channels; 16000 Hz when the range has it, else its maximum. nullopt when no range qualifies.
std::optional<platform::audio::StreamConfig> choose_mic_stream_config(std::vector<platform::audio::ConfigRange> ranges);

// Converts one buffer of interleaved samples in `format` (channels per frame; 0 counts as 1) to
// mono 16-bit values, as the recorder does before resampling: per-sample conversion to 16 bits,
// integer mean of the channels (truncating), clamped. Trailing samples of an incomplete frame are
// dropped. `muted` gives zeros at the same rate. Calls out(std::int16_t) once per frame.
void mic_frames_to_mono(platform::audio::SampleFormat format, std::uint16_t channels, std::span<const std::byte> buffer,
    bool muted, std::function<void(std::int16_t)> const& out);

// One sample of each format as a 16-bit value (f32: ×32768, clamped, truncated, NaN → 0;
// u16: x − 32768; u8: (x − 128) × 256).
std::int16_t mic_sample_from_f32(float value);
std::int16_t mic_sample_from_u16(std::uint16_t value);
std::int16_t mic_sample_from_u8(std::uint8_t value);

}
