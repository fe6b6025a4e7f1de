// An in-memory capture facility for tests: scripted devices, configuration ranges and failures at
// each step, and streams whose buffers and errors the test pushes itself.
//
//     auto fake = std::make_shared<FakeCaptureFacility>();
//     fake->add_input_device({ .device = fake_capture_device("mic-1", "USB Mic"),
//                              .configs = { { 1, 16000, 16000, SampleFormat::F32 } } });
//     fake->set_default_input("mic-1");
//     ... start the code under test ...
//     auto stream = fake->wait_for_stream(1s);         // the stream it opened
//     stream->wait_until_playing(1s);
//     stream->deliver(bytes);                          // runs the data callback on this thread
//
// deliver() and fail() play the facility's thread: they call the callbacks on the caller's thread,
// serialised with close(), so no callback runs after close() returns (as with the real facility).
// On a stream from open_caller_stream() they play the server instead: the buffer or error waits
// until the stream's owner takes it in deliver_arrived() or pause(). Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio/capture_facility.h"

namespace zarn::platform::audio {

// A device with an identifier and a description; native format f32 48 kHz stereo.
CaptureDevice fake_capture_device(std::string id, std::string description);

// Interleaved samples as the bytes a stream of that format delivers (little-endian).
std::vector<std::byte> fake_bytes_f32(std::span<float const> samples);
std::vector<std::byte> fake_bytes_i16(std::span<const std::int16_t> samples);
std::vector<std::byte> fake_bytes_u16(std::span<const std::uint16_t> samples);
std::vector<std::byte> fake_bytes_u8(std::span<const std::uint8_t> samples);

struct FakeDeviceScript {
    CaptureDevice device {};
    std::vector<ConfigRange> configs {};
    // A failure text for each step, when the step should fail on this device.
    std::optional<std::string> configs_error {};
    std::optional<std::string> open_error {};
    std::optional<std::string> play_error {};
    std::optional<std::string> pause_error {};
};

// The test's handle on a stream that the code under test opened.
class FakeStreamControl {
public:
    FakeStreamControl(std::string device_id, StreamConfig config, DataCallback on_data, ErrorCallback on_error,
        std::optional<std::string> play_error, std::optional<std::string> pause_error, bool is_caller_stream);

    std::string const& device_id() const { return device_id_; }
    StreamConfig const& config() const { return config_; }
    // Opened with open_caller_stream().
    bool is_caller_stream() const { return is_caller_stream_; }

    bool playing() const;
    bool closed() const;
    // What the stream reports as CaptureStream::is_suspended(); false until set.
    bool suspended() const;
    void set_suspended(bool is_suspended);
    int play_calls() const;
    int pause_calls() const;
    bool wait_until_playing(std::chrono::milliseconds timeout) const;
    bool wait_until_closed(std::chrono::milliseconds timeout) const;
    // A caller stream: waits until its owner has taken every buffer and error delivered so far
    // (their callbacks have returned); false on timeout.
    bool wait_until_taken(std::chrono::milliseconds timeout) const;
    // A caller stream: waits until its owner waits in deliver_arrived() (for the interval or for
    // audio) and no wake has ended that wait yet; false on timeout.
    bool wait_until_waiting(std::chrono::milliseconds timeout) const;

    // Runs the data callback with the buffer (a caller stream: queues it for the owner) when the
    // stream plays and is open; false otherwise.
    bool deliver(std::span<const std::byte> buffer);
    // Runs the error callback (a caller stream: queues it) when the stream is open; false otherwise.
    // From then on the stream delivers nothing, pause() succeeds and play() fails, as a real stream
    // whose device went away.
    bool fail(std::string const& error);

    // Used by the stream object the code under test holds.
    std::expected<void, std::string> play();
    std::expected<void, std::string> pause();
    void close();
    void deliver_arrived(std::chrono::milliseconds limit);
    void wake();
    // See FakeCaptureFacility::set_caller_wait_limit() and set_caller_hand_over_interval().
    void set_wait_limit(std::optional<std::chrono::milliseconds> limit);
    void set_hand_over_interval(std::optional<std::chrono::milliseconds> interval);

private:
    // A caller stream's queued buffers and error, delivered on the calling thread.
    void run_arrived();

    std::string device_id_;
    StreamConfig config_;
    bool is_caller_stream_ = false;
    DataCallback on_data_;
    ErrorCallback on_error_;
    std::optional<std::string> play_error_;
    std::optional<std::string> pause_error_;

    // Held by every callback run and by close(): a closed stream calls nothing.
    std::mutex callback_mutex_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool playing_ = false;
    bool closed_ = false;
    bool suspended_ = false;
    bool is_failed_ = false;
    bool woken_ = false;
    // The owner is running the callbacks of buffers it took from arrived_.
    bool taking_ = false;
    std::optional<std::chrono::milliseconds> wait_limit_;
    std::optional<std::chrono::milliseconds> hand_over_interval_;
    std::optional<std::chrono::steady_clock::time_point> last_pass_;
    // The owner is blocked in deliver_arrived().
    bool waiting_ = false;
    std::deque<std::vector<std::byte>> arrived_;
    std::optional<std::string> arrived_error_;
    int play_calls_ = 0;
    int pause_calls_ = 0;
};

class FakeCaptureFacility : public CaptureFacility {
public:
    void set_host_name(std::string host);
    void add_input_device(FakeDeviceScript script);
    // The default input device by identifier; nullopt (or an unknown id) = no default.
    void set_default_input(std::optional<std::string> id);
    void set_enumerate_error(std::optional<std::string> error);
    void set_default_error(std::optional<std::string> error);
    void set_loopback(FakeDeviceScript script);
    void set_loopback_error(std::optional<std::string> error);
    // The caller streams opened from now on wait this long in deliver_arrived() instead of their
    // owner's limit (nullopt: the owner's), so that a test can tell a wait that was woken from one
    // that ran out.
    void set_caller_wait_limit(std::optional<std::chrono::milliseconds> limit);
    // The caller streams opened from now on hand over at most once an interval, as the real
    // stream does: after a pass, the next one first waits out the interval (a wake ends that wait),
    // while what is delivered meanwhile stays queued. nullopt: every pass takes what is queued.
    void set_caller_hand_over_interval(std::optional<std::chrono::milliseconds> interval);

    // Streams opened so far, oldest first.
    std::vector<std::shared_ptr<FakeStreamControl>> streams() const;
    // Waits until at least `count` streams were opened; the last one, or nullptr on timeout.
    std::shared_ptr<FakeStreamControl> wait_for_stream(std::chrono::milliseconds timeout, std::size_t count = 1) const;
    int input_devices_calls() const;

    std::string host_name() const override;
    std::expected<std::vector<CaptureDevice>, std::string> input_devices() override;
    std::expected<std::optional<CaptureDevice>, std::string> default_input_device() override;
    std::expected<CaptureDevice, std::string> default_output_loopback() override;
    std::expected<std::vector<ConfigRange>, std::string> supported_configs(CaptureDevice const& device) override;
    std::expected<std::unique_ptr<CaptureStream>, std::string> open_stream(
        CaptureDevice const& device, StreamConfig const& config, DataCallback on_data, ErrorCallback on_error) override;
    std::expected<std::unique_ptr<CallerCaptureStream>, std::string> open_caller_stream(
        CaptureDevice const& device, StreamConfig const& config, DataCallback on_data, ErrorCallback on_error) override;

private:
    FakeDeviceScript const* find_script(CaptureDevice const& device) const;
    std::expected<std::unique_ptr<CallerCaptureStream>, std::string> open(CaptureDevice const& device,
        StreamConfig const& config, DataCallback on_data, ErrorCallback on_error, bool is_caller_stream);

    mutable std::mutex mutex_;
    mutable std::condition_variable stream_opened_;
    std::string host_ = "fake";
    std::vector<FakeDeviceScript> devices_;
    std::optional<std::string> default_id_;
    std::optional<std::string> enumerate_error_;
    std::optional<std::string> default_error_;
    std::optional<FakeDeviceScript> loopback_;
    std::optional<std::string> loopback_error_;
    std::optional<std::chrono::milliseconds> caller_wait_limit_;
    std::optional<std::chrono::milliseconds> caller_hand_over_interval_;
    std::vector<std::shared_ptr<FakeStreamControl>> streams_;
    int input_devices_calls_ = 0;
};

}
