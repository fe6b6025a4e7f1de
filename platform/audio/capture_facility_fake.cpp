/*
 * Simulates a capture facility in memory: a test scripts devices and errors, and the code under
 * test opens streams on them. Each opened stream is a thin wrapper round a control object that the
 * facility also keeps, through which the test delivers buffers, fails the stream and waits for
 * state changes. For an ordinary stream the callbacks run inside deliver() and fail(); for a
 * caller stream these only queue, and the owner's deliver_arrived() or pause() runs the callbacks.
 * Where both of a control's mutexes are needed, callback_mutex_ is locked before mutex_, and
 * callbacks run with mutex_ released.
 */
#include "platform/audio/capture_facility_fake.h"

#include <bit>
#include <cstring>
#include <utility>

namespace zarn::platform::audio {

namespace {

// Copies the samples' memory as it stands, which gives little-endian bytes only on a little-endian
// host, hence the assertion. The 16-bit samples 1 and -2 become 01 00 FE FF.
template <typename T>
std::vector<std::byte> little_endian_bytes(std::span<const T> samples)
{
    static_assert(std::endian::native == std::endian::little);
    std::vector<std::byte> bytes(samples.size_bytes());
    // An empty span may have a null data pointer, which memcpy does not allow even for zero bytes.
    if (!samples.empty())
        std::memcpy(bytes.data(), samples.data(), samples.size_bytes());
    return bytes;
}

// What the code under test holds; the test keeps the control.
class FakeStream : public CallerCaptureStream {
public:
    explicit FakeStream(std::shared_ptr<FakeStreamControl> control)
        : control_(std::move(control))
    {
    }
    // A stream dropped without close() still closes its control, which lives on in the facility's
    // list, so a test can read its state and counts afterwards.
    ~FakeStream() override { control_->close(); }

    std::expected<void, std::string> play() override { return control_->play(); }
    std::expected<void, std::string> pause() override { return control_->pause(); }
    void close() override { control_->close(); }
    bool is_suspended() const override { return control_->suspended(); }
    void deliver_arrived(std::chrono::milliseconds limit) override { control_->deliver_arrived(limit); }
    void wake() override { control_->wake(); }

private:
    std::shared_ptr<FakeStreamControl> control_;
};

}

CaptureDevice fake_capture_device(std::string id, std::string description)
{
    CaptureDevice device;
    device.id = std::move(id);
    device.description = std::move(description);
    return device;
}

std::vector<std::byte> fake_bytes_f32(std::span<float const> samples)
{
    return little_endian_bytes(samples);
}
std::vector<std::byte> fake_bytes_i16(std::span<const std::int16_t> samples)
{
    return little_endian_bytes(samples);
}
std::vector<std::byte> fake_bytes_u16(std::span<const std::uint16_t> samples)
{
    return little_endian_bytes(samples);
}
std::vector<std::byte> fake_bytes_u8(std::span<const std::uint8_t> samples)
{
    return little_endian_bytes(samples);
}

FakeStreamControl::FakeStreamControl(std::string device_id, StreamConfig config, DataCallback on_data,
    ErrorCallback on_error, std::optional<std::string> play_error, std::optional<std::string> pause_error,
    bool is_caller_stream)
    : device_id_(std::move(device_id))
    , config_(config)
    , is_caller_stream_(is_caller_stream)
    , on_data_(std::move(on_data))
    , on_error_(std::move(on_error))
    , play_error_(std::move(play_error))
    , pause_error_(std::move(pause_error))
{
}

bool FakeStreamControl::playing() const
{
    std::lock_guard lock(mutex_);
    return playing_;
}

bool FakeStreamControl::suspended() const
{
    std::lock_guard lock(mutex_);
    return suspended_;
}

// The flag is only reported: deliver() does not look at it, so a suspended stream still takes
// buffers while it plays.
void FakeStreamControl::set_suspended(bool is_suspended)
{
    std::lock_guard lock(mutex_);
    suspended_ = is_suspended;
}

bool FakeStreamControl::closed() const
{
    std::lock_guard lock(mutex_);
    return closed_;
}

int FakeStreamControl::play_calls() const
{
    std::lock_guard lock(mutex_);
    return play_calls_;
}

int FakeStreamControl::pause_calls() const
{
    std::lock_guard lock(mutex_);
    return pause_calls_;
}

bool FakeStreamControl::wait_until_playing(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return playing_ || closed_; }) && playing_;
}

bool FakeStreamControl::wait_until_closed(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return closed_; });
}

bool FakeStreamControl::wait_until_taken(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    // taking_ covers the time when run_arrived() has emptied the queue but its callbacks still
    // run. Closing ends the wait too, since buffers left in a closed stream's queue are never run.
    return changed_.wait_for(
        lock, timeout, [&] { return closed_ || (arrived_.empty() && !arrived_error_ && !taking_); });
}

bool FakeStreamControl::wait_until_waiting(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    // After a wake() waiting_ stays true until the owner has the lock again, but that wait is
    // already ending, so it does not count.
    return changed_.wait_for(lock, timeout, [&] { return waiting_ && !woken_; });
}

bool FakeStreamControl::deliver(std::span<const std::byte> buffer)
{
    if (is_caller_stream_) {
        std::lock_guard lock(mutex_);
        if (closed_ || !playing_)
            return false;
        // The owner takes the buffer after this call has returned, so it gets a copy. True means
        // queued, not yet seen by the callback.
        arrived_.emplace_back(buffer.begin(), buffer.end());
        changed_.notify_all();
        return true;
    }
    // Held from the check to the end of the callback, so a close() on another thread waits and no
    // callback starts after it. mutex_ is let go before the callback, which may therefore call
    // members that need only that one, such as playing().
    std::lock_guard callback(callback_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (closed_ || !playing_)
            return false;
    }
    if (on_data_)
        on_data_(buffer);
    return true;
}

bool FakeStreamControl::fail(std::string const& error)
{
    std::lock_guard callback(callback_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return false;
        // A failed stream delivers nothing more, as the real one.
        is_failed_ = true;
        playing_ = false;
        if (is_caller_stream_) {
            // run_arrived() hands over the queued buffers first and this error after them. A
            // second failure before that replaces the first.
            arrived_error_ = error;
            changed_.notify_all();
            return true;
        }
    }
    if (on_error_)
        on_error_(error);
    return true;
}

std::expected<void, std::string> FakeStreamControl::play()
{
    std::lock_guard lock(mutex_);
    // Refused calls count too. A scripted error is reported ahead of the one for a failed stream.
    ++play_calls_;
    if (play_error_)
        return std::unexpected(*play_error_);
    if (is_failed_)
        return std::unexpected(std::string("stream is not connected"));
    playing_ = true;
    changed_.notify_all();
    return {};
}

std::expected<void, std::string> FakeStreamControl::pause()
{
    // What arrived before the pause reaches the owner first, as the real stream's does.
    if (is_caller_stream_)
        run_arrived();
    // Locked only now, because run_arrived() takes callback_mutex_ and then this one itself.
    std::lock_guard lock(mutex_);
    ++pause_calls_;
    // A failed stream pauses without the scripted error; otherwise that error leaves playing_ as
    // it was.
    if (pause_error_ && !is_failed_)
        return std::unexpected(*pause_error_);
    playing_ = false;
    changed_.notify_all();
    return {};
}

void FakeStreamControl::close()
{
    // Declared before the locks and so destroyed after them: whatever the callbacks hold is
    // released with neither mutex held.
    DataCallback on_data;
    ErrorCallback on_error;
    std::lock_guard callback(callback_mutex_);
    std::lock_guard lock(mutex_);
    closed_ = true;
    playing_ = false;
    // A closed stream lets go of its callbacks (and what they hold), as the real one does.
    on_data.swap(on_data_);
    on_error.swap(on_error_);
    changed_.notify_all();
}

void FakeStreamControl::deliver_arrived(std::chrono::milliseconds limit)
{
    if (!is_caller_stream_)
        return;
    {
        std::unique_lock lock(mutex_);
        if (wait_limit_)
            limit = *wait_limit_;
        // One deadline serves both waits. With a limit of 1000 ms, an interval of 500 ms and the
        // last pass 200 ms ago, the first wait lasts up to 300 ms and the second up to the 700 ms
        // left.
        auto const deadline = std::chrono::steady_clock::now() + limit;
        // Set while the lock is let go only inside the waits, so a test sees it only while the
        // owner is blocked.
        waiting_ = true;
        changed_.notify_all();
        // The pause between two hand-overs, which a wake ends (and, kept, the wait below too).
        if (hand_over_interval_ && last_pass_)
            changed_.wait_until(
                lock, std::min(deadline, *last_pass_ + *hand_over_interval_), [&] { return closed_ || woken_; });
        // The condition is checked before blocking, so buffers that came during the wait above, or
        // a wake() from before this call, end this wait at once.
        changed_.wait_until(lock, deadline, [&] { return closed_ || woken_ || !arrived_.empty() || arrived_error_; });
        waiting_ = false;
        // One wake ends one wait, as the real stream's does.
        woken_ = false;
        // Passes that time out or are woken count too, so the interval runs from the last pass,
        // not from the last buffer.
        last_pass_ = std::chrono::steady_clock::now();
    }
    run_arrived();
}

void FakeStreamControl::wake()
{
    std::lock_guard lock(mutex_);
    if (closed_)
        return;
    woken_ = true;
    // Tests and the owner wait on the same condition variable, so notifying just one waiter could
    // wake the wrong thread.
    changed_.notify_all();
}

// Takes effect at the next deliver_arrived(); a wait in progress keeps its end time.
void FakeStreamControl::set_hand_over_interval(std::optional<std::chrono::milliseconds> interval)
{
    std::lock_guard lock(mutex_);
    hand_over_interval_ = interval;
}

void FakeStreamControl::set_wait_limit(std::optional<std::chrono::milliseconds> limit)
{
    std::lock_guard lock(mutex_);
    wait_limit_ = limit;
}

// Takes everything queued in one step and runs it with mutex_ released, so a test can deliver()
// meanwhile; such buffers wait for the next pass. The callbacks are read without mutex_ because
// close() changes them only while it holds callback_mutex_ as well.
void FakeStreamControl::run_arrived()
{
    std::lock_guard callback(callback_mutex_);
    std::deque<std::vector<std::byte>> buffers;
    std::optional<std::string> error;
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return;
        buffers.swap(arrived_);
        error = std::exchange(arrived_error_, std::nullopt);
        taking_ = true;
    }
    for (auto const& buffer : buffers) {
        if (on_data_)
            on_data_(buffer);
    }
    if (error && on_error_)
        on_error_(*error);
    std::lock_guard lock(mutex_);
    taking_ = false;
    changed_.notify_all();
}

void FakeCaptureFacility::set_host_name(std::string host)
{
    std::lock_guard lock(mutex_);
    host_ = std::move(host);
}

void FakeCaptureFacility::add_input_device(FakeDeviceScript script)
{
    std::lock_guard lock(mutex_);
    devices_.push_back(std::move(script));
}

// The identifier is not checked here; one that matches no listed device makes
// default_input_device() report no default.
void FakeCaptureFacility::set_default_input(std::optional<std::string> id)
{
    std::lock_guard lock(mutex_);
    default_id_ = std::move(id);
}

void FakeCaptureFacility::set_enumerate_error(std::optional<std::string> error)
{
    std::lock_guard lock(mutex_);
    enumerate_error_ = std::move(error);
}

void FakeCaptureFacility::set_default_error(std::optional<std::string> error)
{
    std::lock_guard lock(mutex_);
    default_error_ = std::move(error);
}

void FakeCaptureFacility::set_loopback(FakeDeviceScript script)
{
    std::lock_guard lock(mutex_);
    loopback_ = std::move(script);
}

void FakeCaptureFacility::set_loopback_error(std::optional<std::string> error)
{
    std::lock_guard lock(mutex_);
    loopback_error_ = std::move(error);
}

void FakeCaptureFacility::set_caller_wait_limit(std::optional<std::chrono::milliseconds> limit)
{
    std::lock_guard lock(mutex_);
    caller_wait_limit_ = limit;
}

void FakeCaptureFacility::set_caller_hand_over_interval(std::optional<std::chrono::milliseconds> interval)
{
    std::lock_guard lock(mutex_);
    caller_hand_over_interval_ = interval;
}

std::vector<std::shared_ptr<FakeStreamControl>> FakeCaptureFacility::streams() const
{
    std::lock_guard lock(mutex_);
    return streams_;
}

// Waits for the total number opened so far, closed streams included, and returns the newest, which
// may be later than number `count`. `count` must be at least 1 while the list is empty, as back()
// needs an element.
std::shared_ptr<FakeStreamControl> FakeCaptureFacility::wait_for_stream(
    std::chrono::milliseconds timeout, std::size_t count) const
{
    std::unique_lock lock(mutex_);
    if (!stream_opened_.wait_for(lock, timeout, [&] { return streams_.size() >= count; }))
        return nullptr;
    return streams_.back();
}

int FakeCaptureFacility::input_devices_calls() const
{
    std::lock_guard lock(mutex_);
    return input_devices_calls_;
}

std::string FakeCaptureFacility::host_name() const
{
    std::lock_guard lock(mutex_);
    return host_;
}

std::expected<std::vector<CaptureDevice>, std::string> FakeCaptureFacility::input_devices()
{
    std::lock_guard lock(mutex_);
    ++input_devices_calls_;
    if (enumerate_error_)
        return std::unexpected(*enumerate_error_);
    std::vector<CaptureDevice> devices;
    for (auto const& script : devices_)
        devices.push_back(script.device);
    return devices;
}

std::expected<std::optional<CaptureDevice>, std::string> FakeCaptureFacility::default_input_device()
{
    std::lock_guard lock(mutex_);
    if (default_error_)
        return std::unexpected(*default_error_);
    if (!default_id_)
        return std::optional<CaptureDevice>();
    for (auto const& script : devices_) {
        if (script.device.id && *script.device.id == *default_id_)
            return std::optional<CaptureDevice>(script.device);
    }
    return std::optional<CaptureDevice>();
}

std::expected<CaptureDevice, std::string> FakeCaptureFacility::default_output_loopback()
{
    std::lock_guard lock(mutex_);
    if (loopback_error_)
        return std::unexpected(*loopback_error_);
    if (!loopback_)
        return std::unexpected(std::string("no default output device"));
    return loopback_->device;
}

// The caller must hold mutex_ for as long as it uses the pointer, which points into devices_ or
// loopback_, and the setters change both. The loopback wins over an input device with the same
// identifier; among inputs the first match does.
FakeDeviceScript const* FakeCaptureFacility::find_script(CaptureDevice const& device) const
{
    if (!device.id)
        return nullptr;
    if (loopback_ && loopback_->device.id && *loopback_->device.id == *device.id)
        return &*loopback_;
    for (auto const& script : devices_) {
        if (script.device.id && *script.device.id == *device.id)
            return &script;
    }
    return nullptr;
}

std::expected<std::vector<ConfigRange>, std::string> FakeCaptureFacility::supported_configs(CaptureDevice const& device)
{
    std::lock_guard lock(mutex_);
    FakeDeviceScript const* script = find_script(device);
    if (!script)
        return std::unexpected(std::string("device not found"));
    if (script->configs_error)
        return std::unexpected(*script->configs_error);
    return script->configs;
}

std::expected<std::unique_ptr<CaptureStream>, std::string> FakeCaptureFacility::open_stream(
    CaptureDevice const& device, StreamConfig const& config, DataCallback on_data, ErrorCallback on_error)
{
    auto stream = open(device, config, std::move(on_data), std::move(on_error), false);
    if (!stream)
        return std::unexpected(std::move(stream).error());
    return std::unique_ptr<CaptureStream>(std::move(*stream));
}

std::expected<std::unique_ptr<CallerCaptureStream>, std::string> FakeCaptureFacility::open_caller_stream(
    CaptureDevice const& device, StreamConfig const& config, DataCallback on_data, ErrorCallback on_error)
{
    return open(device, config, std::move(on_data), std::move(on_error), true);
}

std::expected<std::unique_ptr<CallerCaptureStream>, std::string> FakeCaptureFacility::open(CaptureDevice const& device,
    StreamConfig const& config, DataCallback on_data, ErrorCallback on_error, bool is_caller_stream)
{
    std::lock_guard lock(mutex_);
    FakeDeviceScript const* script = find_script(device);
    if (!script)
        return std::unexpected(std::string("device not found"));
    if (script->open_error)
        return std::unexpected(*script->open_error);
    auto control = std::make_shared<FakeStreamControl>(*device.id, config, std::move(on_data), std::move(on_error),
        script->play_error, script->pause_error, is_caller_stream);
    // Copied at opening, so later changes to the facility's settings do not reach this stream.
    if (is_caller_stream) {
        control->set_wait_limit(caller_wait_limit_);
        control->set_hand_over_interval(caller_hand_over_interval_);
    }
    // Listed before the caller has its stream, so a test woken by wait_for_stream() must still
    // wait for play() before it can deliver.
    streams_.push_back(control);
    stream_opened_.notify_all();
    return std::make_unique<FakeStream>(std::move(control));
}

}
