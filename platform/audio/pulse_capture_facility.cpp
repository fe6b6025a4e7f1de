#include "platform/audio/pulse_capture_facility.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/core.h>
#include <pulse/pulseaudio.h>

#include "platform/audio/pulse_connection.h"

namespace zarn::platform::audio {

namespace {

SampleFormat from_pulse(pa_sample_format_t format)
{
    switch (format) {
    case PA_SAMPLE_FLOAT32LE:
        return SampleFormat::F32;
    case PA_SAMPLE_S16LE:
        return SampleFormat::I16;
    case PA_SAMPLE_U8:
        return SampleFormat::U8;
    default:
        return SampleFormat::Other;
    }
}

std::optional<pa_sample_format_t> to_pulse(SampleFormat format)
{
    switch (format) {
    case SampleFormat::F32:
        return PA_SAMPLE_FLOAT32LE;
    case SampleFormat::I16:
        return PA_SAMPLE_S16LE;
    case SampleFormat::U8:
        return PA_SAMPLE_U8;
    default:
        return std::nullopt;
    }
}

CaptureDevice device_of(const SourceFacts& facts)
{
    CaptureDevice device;
    device.id = facts.name;
    if (!facts.description.empty())
        device.description = facts.description;
    device.friendly_name = facts.product_name;
    device.native_format = from_pulse(facts.spec.format);
    device.native_rate = facts.spec.rate;
    device.native_channels = facts.spec.channels;
    return device;
}


// An input stream with its own connection: its main loop thread runs the callbacks.
class PulseStream : public CaptureStream {
public:
    PulseStream(std::unique_ptr<PulseConnection> connection, DataCallback on_data, ErrorCallback on_error)
        : connection_(std::move(connection))
        , on_data_(std::move(on_data))
        , on_error_(std::move(on_error))
    {
    }

    ~PulseStream() override { close(); }

    std::expected<void, std::string> connect(const std::string& source, const pa_sample_spec& spec, std::uint32_t buffer_frames)
    {
        PulseConnection::Locked lock(*connection_);
        pa_context* context = connection_->context();
        stream_ = pa_stream_new(context, "zarn capture", &spec, nullptr);
        if (!stream_)
            return std::unexpected(connection_->last_error());
        pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
        pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
        pa_stream_set_suspended_callback(stream_, &PulseStream::on_suspended, this);
        // Silence in the stream's format, for the gaps the server leaves: unsigned 8-bit samples
        // rest at 0x80, the others at all-zero bytes.
        // Whole frames only, so a gap is split on frame boundaries.
        std::size_t const frame_bytes = std::max<std::size_t>(pa_frame_size(&spec), 1);
        silence_.assign(std::max(frame_bytes, silence_chunk_bytes / frame_bytes * frame_bytes),
            spec.format == PA_SAMPLE_U8 ? std::byte { 0x80 } : std::byte { 0 });
        pa_context_set_state_callback(context, &PulseStream::on_context_state, this);
        pa_buffer_attr attributes;
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = static_cast<std::uint32_t>(-1);
        attributes.prebuf = static_cast<std::uint32_t>(-1);
        attributes.minreq = static_cast<std::uint32_t>(-1);
        // The stream's own buffer size when it asks for one, else the facility's fragment.
        attributes.fragsize = buffer_frames > 0
            ? static_cast<std::uint32_t>(buffer_frames * pa_frame_size(&spec))
            : static_cast<std::uint32_t>(pa_usec_to_bytes(micros(connection_->timings().fragment), &spec));
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream_, source.c_str(), &attributes, flags) < 0)
            return std::unexpected(connection_->last_error());
        auto settled = [&] {
            pa_stream_state_t state = pa_stream_get_state(stream_);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        };
        if (!connection_->wait_until(settled, connection_->timings().operation_timeout))
            return std::unexpected(fmt::format("timed out after {} ms", connection_->timings().operation_timeout.count()));
        if (pa_stream_get_state(stream_) != PA_STREAM_READY)
            return std::unexpected(connection_->last_error());
        ready_ = true;
        suspended_.store(pa_stream_is_suspended(stream_) == 1);
        return {};
    }

    std::expected<void, std::string> play() override { return cork(false); }
    std::expected<void, std::string> pause() override { return cork(true); }
    bool is_suspended() const override { return suspended_.load(); }

    void close() override
    {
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
        // Stops and joins the loop thread: no callback runs after this.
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
            pa_threaded_mainloop* loop = nullptr;
            bool done = false;
            bool success = false;
        } state;
        state.loop = connection_->loop();
        auto on_done = [](pa_stream*, int success, void* userdata) {
            auto* s = static_cast<State*>(userdata);
            s->success = success != 0;
            s->done = true;
            pa_threaded_mainloop_signal(s->loop, 0);
        };
        auto awaited = connection_->await(pa_stream_cork(stream_, paused ? 1 : 0, on_done, &state), state.done);
        if (!awaited)
            return awaited;
        if (!state.success)
            return std::unexpected(connection_->last_error());
        return {};
    }

    void report(const std::string& text)
    {
        if (closed_ || failed_)
            return;
        failed_ = true;
        pa_threaded_mainloop_signal(connection_->loop(), 0);
        if (on_error_)
            on_error_(text);
    }

    static void on_state(pa_stream* stream, void* userdata)
    {
        auto* self = static_cast<PulseStream*>(userdata);
        pa_threaded_mainloop_signal(self->connection_->loop(), 0);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (self->ready_ && !PA_STREAM_IS_GOOD(state))
            self->report(fmt::format("record stream ended: {}", self->connection_->last_error()));
    }

    static void on_context_state(pa_context* context, void* userdata)
    {
        auto* self = static_cast<PulseStream*>(userdata);
        pa_threaded_mainloop_signal(self->connection_->loop(), 0);
        if (self->ready_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
            self->report(fmt::format("sound server connection lost: {}", self->connection_->last_error()));
    }

    static void on_read(pa_stream* stream, size_t, void* userdata)
    {
        auto* self = static_cast<PulseStream*>(userdata);
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0) {
                self->report(fmt::format("read: {}", self->connection_->last_error()));
                return;
            }
            if (bytes == 0)
                return;
            if (self->on_data_ && !self->closed_) {
                if (data)
                    self->on_data_(std::span<const std::byte>(static_cast<const std::byte*>(data), bytes));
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
        auto* self = static_cast<PulseStream*>(userdata);
        self->suspended_.store(pa_stream_is_suspended(stream) == 1);
    }

    // About the size of the buffers a stream delivers.
    static constexpr std::size_t silence_chunk_bytes = 4096;

    std::mutex close_mutex_;
    std::unique_ptr<PulseConnection> connection_;
    DataCallback on_data_;
    ErrorCallback on_error_;
    pa_stream* stream_ = nullptr;
    std::vector<std::byte> silence_;
    std::atomic<bool> suspended_ { false };
    bool ready_ = false;
    bool failed_ = false;
    bool closed_ = false;
};

class PulseCaptureFacility : public CaptureFacility {
public:
    PulseCaptureFacility(PulseTimings timings, std::string server)
        : timings_(timings)
        , server_(std::move(server))
    {
    }

    std::string host_name() const override { return "pulse"; }

    std::expected<std::vector<CaptureDevice>, std::string> input_devices() override
    {
        auto connection = PulseConnection::open(timings_, server_);
        if (!connection)
            return std::unexpected(std::move(connection).error());
        PulseConnection::Locked lock(**connection);
        auto sources = (*connection)->sources({});
        if (!sources)
            return std::unexpected(fmt::format("list sources: {}", sources.error()));
        std::vector<CaptureDevice> devices;
        for (const auto& facts : *sources) {
            if (facts.is_monitor || facts.unplugged)
                continue;
            devices.push_back(device_of(facts));
        }
        return devices;
    }

    std::expected<std::optional<CaptureDevice>, std::string> default_input_device() override
    {
        auto connection = PulseConnection::open(timings_, server_);
        if (!connection)
            return std::unexpected(std::move(connection).error());
        PulseConnection::Locked lock(**connection);
        std::string default_source, default_sink;
        if (auto info = (*connection)->server_info(default_source, default_sink); !info)
            return std::unexpected(fmt::format("server info: {}", info.error()));
        if (default_source.empty())
            return std::optional<CaptureDevice>();
        auto sources = (*connection)->sources(default_source);
        if (!sources)
            return std::unexpected(fmt::format("source {}: {}", default_source, sources.error()));
        // A monitor as the default source would record the machine's output as the microphone.
        if (sources->empty() || sources->front().is_monitor || sources->front().unplugged)
            return std::optional<CaptureDevice>();
        return std::optional<CaptureDevice>(device_of(sources->front()));
    }

    std::expected<CaptureDevice, std::string> default_output_loopback() override
    {
        auto connection = PulseConnection::open(timings_, server_);
        if (!connection)
            return std::unexpected(std::move(connection).error());
        PulseConnection::Locked lock(**connection);
        std::string default_source, default_sink;
        if (auto info = (*connection)->server_info(default_source, default_sink); !info)
            return std::unexpected(fmt::format("server info: {}", info.error()));
        if (default_sink.empty())
            return std::unexpected(std::string("no default output device"));
        auto sink = (*connection)->sink(default_sink);
        if (!sink)
            return std::unexpected(fmt::format("sink {}: {}", default_sink, sink.error()));
        if (!*sink || (*sink)->monitor.empty())
            return std::unexpected(fmt::format("output device {} has no monitor", default_sink));
        CaptureDevice device;
        device.id = (*sink)->monitor;
        device.description = (*sink)->description;
        device.native_format = from_pulse((*sink)->spec.format);
        device.native_rate = (*sink)->spec.rate;
        device.native_channels = (*sink)->spec.channels;
        return device;
    }

    std::expected<std::vector<ConfigRange>, std::string> supported_configs(const CaptureDevice& device) override
    {
        if (!device.id)
            return std::unexpected(device.id.error());
        auto connection = PulseConnection::open(timings_, server_);
        if (!connection)
            return std::unexpected(std::move(connection).error());
        PulseConnection::Locked lock(**connection);
        auto sources = (*connection)->sources(*device.id);
        if (!sources)
            return std::unexpected(fmt::format("source {}: {}", *device.id, sources.error()));
        if (sources->empty())
            return std::unexpected(fmt::format("source {} no longer exists", *device.id));
        const pa_sample_spec& spec = sources->front().spec;
        // The server resamples and converts, so every common rate and every format it knows opens;
        // the device's own rate is offered too.
        std::set<std::uint32_t> rates { 8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000 };
        if (spec.rate > 0)
            rates.insert(spec.rate);
        std::vector<ConfigRange> ranges;
        for (SampleFormat format : { SampleFormat::F32, SampleFormat::I16, SampleFormat::U8 }) {
            for (std::uint32_t rate : rates)
                ranges.push_back(ConfigRange { spec.channels, rate, rate, format, 0, 0 });
        }
        return ranges;
    }

    std::expected<std::unique_ptr<CaptureStream>, std::string> open_stream(
        const CaptureDevice& device, const StreamConfig& config, DataCallback on_data, ErrorCallback on_error) override
    {
        if (!device.id)
            return std::unexpected(device.id.error());
        auto format = to_pulse(config.format);
        if (!format)
            return std::unexpected(
                fmt::format("sample format {} is not supported by the sound server", sample_format_name(config.format)));
        pa_sample_spec spec { *format, config.rate, static_cast<std::uint8_t>(config.channels) };
        if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
            return std::unexpected(fmt::format("invalid stream format: {} channels at {} Hz", config.channels, config.rate));
        auto connection = PulseConnection::open(timings_, server_);
        if (!connection)
            return std::unexpected(std::move(connection).error());
        auto stream = std::make_unique<PulseStream>(std::move(*connection), std::move(on_data), std::move(on_error));
        if (auto connected = stream->connect(*device.id, spec, config.buffer_frames); !connected)
            return std::unexpected(fmt::format("record from {}: {}", *device.id, connected.error()));
        return std::unique_ptr<CaptureStream>(std::move(stream));
    }

private:
    PulseTimings timings_;
    std::string server_;
};

}

std::shared_ptr<CaptureFacility> make_pulse_capture_facility(PulseTimings timings, std::string server)
{
    return std::make_shared<PulseCaptureFacility>(timings, std::move(server));
}

}
