#include "platform/audio/pulse_capture_stream.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/core.h>

namespace zarn::platform::audio {

namespace {

// An input stream with its own connection, whose main loop runs the callbacks: on a thread of
// libpulse's own, or (a caller stream) on the owner's thread inside deliver_arrived() and cork().
class PulseCaptureStream : public CallerCaptureStream {
public:
    PulseCaptureStream(std::unique_ptr<PulseConnection> connection, DataCallback on_data, ErrorCallback on_error)
        : connection_(std::move(connection))
        , on_data_(std::move(on_data))
        , on_error_(std::move(on_error))
    {
    }

    ~PulseCaptureStream() override { close(); }

    std::expected<void, std::string> connect(
        std::string const& source, pa_sample_spec const& spec, std::uint32_t buffer_frames)
    {
        PulseConnection::Locked lock(*connection_);
        pa_context* context = connection_->context();
        stream_ = pa_stream_new(context, "zarn capture", &spec, nullptr);
        if (!stream_)
            return std::unexpected(connection_->last_error());
        pa_stream_set_state_callback(stream_, &PulseCaptureStream::on_state, this);
        pa_stream_set_read_callback(stream_, &PulseCaptureStream::on_read, this);
        pa_stream_set_suspended_callback(stream_, &PulseCaptureStream::on_suspended, this);
        // Silence in the stream's format, for the gaps the server leaves: unsigned 8-bit samples
        // rest at 0x80, the others at all-zero bytes.
        // Whole frames only, so a gap is split on frame boundaries.
        std::size_t const frame_bytes = std::max<std::size_t>(pa_frame_size(&spec), 1);
        silence_.assign(std::max(frame_bytes, silence_chunk_bytes / frame_bytes * frame_bytes),
            spec.format == PA_SAMPLE_U8 ? std::byte { 0x80 } : std::byte { 0 });
        pa_context_set_state_callback(context, &PulseCaptureStream::on_context_state, this);
        pa_buffer_attr attributes;
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = static_cast<std::uint32_t>(-1);
        attributes.prebuf = static_cast<std::uint32_t>(-1);
        attributes.minreq = static_cast<std::uint32_t>(-1);
        // The stream's own buffer size when it asks for one, else the facility's fragment.
        attributes.fragsize = buffer_frames > 0
            ? static_cast<std::uint32_t>(buffer_frames * pa_frame_size(&spec))
            : static_cast<std::uint32_t>(pa_usec_to_bytes(micros(connection_->timings().fragment), &spec));
        auto const flags
            = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream_, source.c_str(), &attributes, flags) < 0)
            return std::unexpected(connection_->last_error());
        auto settled = [&] {
            pa_stream_state_t state = pa_stream_get_state(stream_);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        };
        if (!connection_->wait_until(settled, connection_->timings().operation_timeout))
            return std::unexpected(
                fmt::format("timed out after {} ms", connection_->timings().operation_timeout.count()));
        if (pa_stream_get_state(stream_) != PA_STREAM_READY)
            return std::unexpected(connection_->last_error());
        ready_ = true;
        suspended_.store(pa_stream_is_suspended(stream_) == 1);
        if (connection_->is_caller_loop()) {
            std::lock_guard waking(wake_mutex_);
            woken_loop_ = connection_.get();
        }
        return {};
    }

    std::expected<void, std::string> play() override { return cork(false); }
    std::expected<void, std::string> pause() override { return cork(true); }
    bool is_suspended() const override { return suspended_.load(); }

    void deliver_arrived(std::chrono::milliseconds limit) override
    {
        std::lock_guard closing(close_mutex_);
        if (!connection_ || !connection_->is_caller_loop())
            return;
        // At most one hand-over an interval: a source pushes small pieces (the test microphone, a
        // remapped monitor, about every 45 ms), and a pass for each would wake this thread each
        // time, which costs more than taking them. What arrives meanwhile waits in the connection
        // and comes with the next pass; a wake ends the pause at once.
        auto const now = std::chrono::steady_clock::now();
        auto const due = last_pass_ ? *last_pass_ + connection_->timings().hand_over_interval : now;
        if (now < due)
            connection_->pause_for(std::min(limit, std::chrono::ceil<std::chrono::milliseconds>(due - now)));
        last_pass_ = std::chrono::steady_clock::now();
        // One pass that waits for audio, then passes that do not wait for as long as they still hand
        // audio over: a connection that reads one message a pass catches up within this call. The
        // last of them finds nothing and costs one poll that does not wait.
        for (int pass = 0; pass <= max_catch_up_passes; ++pass) {
            delivered_ = false;
            if (connection_->iterate(pass == 0 ? limit : std::chrono::milliseconds(0)) < 0) {
                report("sound server connection lost: the main loop stopped");
                return;
            }
            if (!delivered_)
                return;
        }
    }

    void wake() override
    {
        std::lock_guard waking(wake_mutex_);
        if (woken_loop_)
            woken_loop_->wake();
    }

    void close() override
    {
        {
            // Before the loop goes: a wake from another thread finds nothing to wake from now on.
            std::lock_guard waking(wake_mutex_);
            woken_loop_ = nullptr;
        }
        std::lock_guard closing(close_mutex_);
        if (!connection_)
            return;
        {
            PulseConnection::Locked lock(*connection_);
            closed_ = true;
            if (stream_) {
                pa_stream_set_state_callback(stream_, nullptr, nullptr);
                pa_stream_set_read_callback(stream_, nullptr, nullptr);
                pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
                pa_stream_disconnect(stream_);
                pa_stream_unref(stream_);
                stream_ = nullptr;
            }
            pa_context_set_state_callback(connection_->context(), nullptr, nullptr);
        }
        // Stops and joins the loop's thread, if it has one: no callback runs after this.
        connection_.reset();
        on_data_ = nullptr;
        on_error_ = nullptr;
    }

private:
    std::expected<void, std::string> cork(bool paused)
    {
        std::lock_guard closing(close_mutex_);
        if (!connection_ || !stream_)
            return std::unexpected(std::string("stream is closed"));
        PulseConnection::Locked lock(*connection_);
        // A stream that failed delivers nothing any more: it is as paused as it can be, and a
        // recording whose device went away can still be stopped and kept.
        if (paused && failed_)
            return {};
        if (failed_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
            return std::unexpected(std::string("stream is not connected"));
        struct State {
            PulseConnection* connection = nullptr;
            bool done = false;
            bool success = false;
        } state;
        state.connection = connection_.get();
        auto on_done = [](pa_stream*, int success, void* userdata) {
            auto* s = static_cast<State*>(userdata);
            s->success = success != 0;
            s->done = true;
            s->connection->signal();
        };
        auto awaited = connection_->await(pa_stream_cork(stream_, paused ? 1 : 0, on_done, &state), state.done);
        if (!awaited)
            return awaited;
        if (!state.success)
            return std::unexpected(connection_->last_error());
        return {};
    }

    void report(std::string const& text)
    {
        if (closed_ || failed_)
            return;
        failed_ = true;
        connection_->signal();
        if (on_error_)
            on_error_(text);
    }

    static void on_state(pa_stream* stream, void* userdata)
    {
        auto* self = static_cast<PulseCaptureStream*>(userdata);
        self->connection_->signal();
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (self->ready_ && !PA_STREAM_IS_GOOD(state))
            self->report(fmt::format("record stream ended: {}", self->connection_->last_error()));
    }

    static void on_context_state(pa_context* context, void* userdata)
    {
        auto* self = static_cast<PulseCaptureStream*>(userdata);
        self->connection_->signal();
        if (self->ready_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
            self->report(fmt::format("sound server connection lost: {}", self->connection_->last_error()));
    }

    static void on_read(pa_stream* stream, size_t, void* userdata)
    {
        auto* self = static_cast<PulseCaptureStream*>(userdata);
        while (pa_stream_readable_size(stream) > 0) {
            void const* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0) {
                self->report(fmt::format("read: {}", self->connection_->last_error()));
                return;
            }
            if (bytes == 0)
                return;
            if (self->on_data_ && !self->closed_) {
                self->delivered_ = true;
                if (data)
                    self->on_data_(std::span<const std::byte>(static_cast<std::byte const*>(data), bytes));
                else
                    self->deliver_silence(bytes);
            }
            pa_stream_drop(stream);
        }
    }

    // A hole (no data) is time the server passed over without audio: it is delivered as silence of
    // the same length, so that what follows stays in its place on the timeline.
    void deliver_silence(std::size_t bytes)
    {
        while (bytes > 0) {
            std::size_t const part = std::min(bytes, silence_.size());
            on_data_(std::span<const std::byte>(silence_.data(), part));
            bytes -= part;
        }
    }

    static void on_suspended(pa_stream* stream, void* userdata)
    {
        auto* self = static_cast<PulseCaptureStream*>(userdata);
        self->suspended_.store(pa_stream_is_suspended(stream) == 1);
    }

    // About the size of the buffers a stream delivers.
    static constexpr std::size_t silence_chunk_bytes = 4096;
    // Bounds the passes of one deliver_arrived() that catch up without waiting.
    static constexpr int max_catch_up_passes = 64;

    std::mutex close_mutex_;
    std::unique_ptr<PulseConnection> connection_;
    // The caller's loop that wake() interrupts, while the stream is open; wake() runs on other
    // threads, so it has a lock of its own (the owner holds close_mutex_ through its waits).
    std::mutex wake_mutex_;
    PulseConnection* woken_loop_ = nullptr;
    DataCallback on_data_;
    ErrorCallback on_error_;
    pa_stream* stream_ = nullptr;
    std::vector<std::byte> silence_;
    std::atomic<bool> suspended_ { false };
    bool ready_ = false;
    bool failed_ = false;
    bool closed_ = false;
    // When the last deliver_arrived() began its first pass, and whether the current pass handed audio over.
    std::optional<std::chrono::steady_clock::time_point> last_pass_;
    bool delivered_ = false;
};

}

std::expected<std::unique_ptr<CallerCaptureStream>, std::string> open_pulse_capture_stream(
    std::unique_ptr<PulseConnection> connection, std::string const& source, pa_sample_spec const& spec,
    std::uint32_t buffer_frames, DataCallback on_data, ErrorCallback on_error)
{
    auto stream = std::make_unique<PulseCaptureStream>(std::move(connection), std::move(on_data), std::move(on_error));
    if (auto connected = stream->connect(source, spec, buffer_frames); !connected)
        return std::unexpected(std::move(connected).error());
    return std::unique_ptr<CallerCaptureStream>(std::move(stream));
}

}
