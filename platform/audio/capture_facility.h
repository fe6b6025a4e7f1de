// Audio capture from the machine's sound server: the input devices (microphones), the default one,
// the loopback of the default output (what the machine plays), and input streams that deliver
// sample buffers to callbacks, either on the facility's own thread or on a thread of the caller's
// that waits for them (open_caller_stream).
//
// The production implementation speaks to PulseAudio (PipeWire serves the same API):
// pulse_capture_facility.h. Tests use the scripted fake of capture_facility_fake.h.
//
// Device identifiers are opaque texts of the facility ("alsa_input.pci-0000_00_1f.3.analog-stereo"
// for PulseAudio); callers that show them to the web interface prefix them with host_name().
//
// Every call that talks to the sound server has a time limit (PulseTimings), so a stuck server makes
// a call fail with an error text instead of hanging the caller. All members are safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::platform::audio {

// Sample formats a stream can deliver. Other stands for every format a device may report that the
// capture code has no converter for (24-bit packed, 32-bit integer, a-law, …).
enum class SampleFormat { F32, I16, U16, U8, Other };

// "f32", "i16", "u16", "u8", "other".
std::string_view sample_format_name(SampleFormat format);
// Bytes of one sample: 4, 2, 2, 1; 0 for Other.
std::size_t sample_format_bytes(SampleFormat format);

// One capture device as the facility lists it. The identifier (and the names) are read per device and
// may fail for one device without failing the listing.
struct CaptureDevice {
    std::expected<std::string, std::string> id {};
    // The device's description ("Built-in Audio Analog Stereo"), when it has one.
    std::optional<std::string> description {};
    // A second, shorter name (the product name), when it has one.
    std::optional<std::string> friendly_name {};
    // The server's own format of the device: what it converts from.
    SampleFormat native_format = SampleFormat::F32;
    std::uint32_t native_rate = 48000;
    std::uint16_t native_channels = 2;
};

// One supported configuration range of a device: any rate in [min_rate, max_rate] at this channel
// count and format.
struct ConfigRange {
    std::uint16_t channels = 0;
    std::uint32_t min_rate = 0;
    std::uint32_t max_rate = 0;
    SampleFormat format = SampleFormat::F32;
    // Buffer size range in frames; 0/0 when the facility does not say.
    std::uint32_t min_buffer_frames = 0;
    std::uint32_t max_buffer_frames = 0;
};

// What to open: interleaved samples of `format`, `channels` per frame, at `rate` Hz; the server
// converts from the device's own format. buffer_frames 0 = the facility's default.
struct StreamConfig {
    std::uint16_t channels = 1;
    std::uint32_t rate = 16000;
    SampleFormat format = SampleFormat::F32;
    std::uint32_t buffer_frames = 0;
};

// Called on the facility's thread (for a caller stream: its owner's) with one buffer of interleaved
// little-endian samples in the stream's format. The span is valid only during the call. A gap in
// the stream (time the server passed over without audio) arrives as silence of the gap's length, so
// that the buffers, one after the other, keep the stream's timeline.
using DataCallback = std::function<void(std::span<const std::byte>)>;
// Called on the data's thread when the stream fails (device gone, server gone); no data follows.
using ErrorCallback = std::function<void(std::string const&)>;

// An open input stream. It starts paused. close() (and the destructor) wait until the facility's
// thread has ended, so no callback runs after it returns.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    virtual std::expected<void, std::string> play() = 0;
    virtual std::expected<void, std::string> pause() = 0;
    virtual void close() = 0;
    // Whether the device is suspended now (an idle output the server put to sleep, another user's
    // session in front): the stream delivers nothing until it resumes, and the time in between had
    // no sound. A device that runs delivers its audio without gaps, late at times. Any thread.
    virtual bool is_suspended() const = 0;
};

// An input stream whose callbacks run only on the one thread that owns it, inside its members: for a
// consumer with a thread of its own, which then takes each buffer where it arrives, without a
// hand-off between threads. All members are called from that thread (is_suspended() and wake()
// from any). pause() and close() first run the callbacks of the audio that arrived before them, so
// a stop sees everything the server delivered.
class CallerCaptureStream : public CaptureStream {
public:
    // Runs the callbacks of the audio (and of the error) that has arrived, one pass of the stream's
    // loop; when nothing has, waits for it up to `limit` first. It may also return without a
    // callback before the limit (the server said something else, or more is still to be taken,
    // which the next call does at once), so callers loop around it. A stream may hand audio over at
    // most once in a while (PulseAudio's: twice a second): a call soon after the last one first
    // waits out the rest of that time, within `limit`, while the audio waits in the connection.
    virtual void deliver_arrived(std::chrono::milliseconds limit) = 0;
    // From any thread: ends the owner's wait in deliver_arrived() at once, or its next one when it
    // is not waiting now, so that a stop asked for by another thread is seen without waiting for
    // audio or the limit. After close() it does nothing.
    virtual void wake() = 0;
};

class CaptureFacility {
public:
    virtual ~CaptureFacility() = default;

    // "pulse" for PulseAudio: the prefix of the identifiers shown to the web interface.
    virtual std::string host_name() const = 0;

    // The active input devices, in the server's order; monitors of output devices are not listed.
    virtual std::expected<std::vector<CaptureDevice>, std::string> input_devices() = 0;
    // The default input device; nullopt when there is none (or the server cannot be reached: the
    // error text is then in the unexpected).
    virtual std::expected<std::optional<CaptureDevice>, std::string> default_input_device() = 0;
    // The loopback of the default output device (PulseAudio: the default sink's monitor source).
    virtual std::expected<CaptureDevice, std::string> default_output_loopback() = 0;

    // The configuration ranges a device can be opened with.
    virtual std::expected<std::vector<ConfigRange>, std::string> supported_configs(CaptureDevice const& device) = 0;

    // Opens a paused input stream on the device. The callbacks run on the facility's thread until
    // close().
    virtual std::expected<std::unique_ptr<CaptureStream>, std::string> open_stream(
        CaptureDevice const& device, StreamConfig const& config, DataCallback on_data, ErrorCallback on_error)
        = 0;

    // Opens a paused input stream whose callbacks run on the calling thread, inside the stream's
    // members (CallerCaptureStream); that thread alone uses the stream.
    virtual std::expected<std::unique_ptr<CallerCaptureStream>, std::string> open_caller_stream(
        CaptureDevice const& device, StreamConfig const& config, DataCallback on_data, ErrorCallback on_error)
        = 0;
};

}
