/*
 * Answers questions about capture devices and opens recording streams over PulseAudio client
 * connections. Each question borrows a connection through a Lease: the kept one if it is still
 * ready, else a new one, and the Lease hands it back when the method returns. Opening a stream
 * moves a connection into the stream for good; a caller-loop stream takes the kept one first,
 * while a stream with its own loop thread always connects anew. The single kept connection is the
 * only state that changes after construction, and its mutex is held just to move it in or out.
 */
#include "platform/audio/pulse_capture_facility.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/core.h>
#include <pulse/pulseaudio.h>

#include "platform/audio/pulse_capture_stream.h"
#include "platform/audio/pulse_connection.h"

namespace zarn::platform::audio {

namespace {

// Used just to report a device's native format. A format outside these three, such as a big-endian
// or 24-bit one, becomes Other, and the device is still listed.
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

// The reverse mapping for requested stream formats; nullopt makes open() refuse the request before
// it touches a connection.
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

CaptureDevice device_of(SourceFacts const& facts)
{
    CaptureDevice device;
    device.id = facts.name;
    // An empty text leaves the description at its default, so a nameless device can be told from a
    // described one.
    if (!facts.description.empty())
        device.description = facts.description;
    device.friendly_name = facts.product_name;
    device.native_format = from_pulse(facts.spec.format);
    device.native_rate = facts.spec.rate;
    device.native_channels = facts.spec.channels;
    return device;
}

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
        // The result holds a pointer to a Lease, so **connection is the Lease and its arrow
        // operator reaches the PulseConnection. The local keeps the lease until the method
        // returns, on error paths too.
        auto connection = query_connection();
        if (!connection)
            return std::unexpected(std::move(connection).error());
        auto sources = (**connection)->sources({});
        if (!sources)
            return std::unexpected(fmt::format("list sources: {}", sources.error()));
        std::vector<CaptureDevice> devices;
        for (auto const& facts : *sources) {
            // Monitors carry what a sink plays, so they are reached through
            // default_output_loopback() instead of being listed as inputs.
            if (facts.is_monitor || facts.unplugged)
                continue;
            devices.push_back(device_of(facts));
        }
        return devices;
    }

    std::expected<std::optional<CaptureDevice>, std::string> default_input_device() override
    {
        auto connection = query_connection();
        if (!connection)
            return std::unexpected(std::move(connection).error());
        std::string default_source, default_sink;
        if (auto info = (**connection)->server_info(default_source, default_sink); !info)
            return std::unexpected(fmt::format("server info: {}", info.error()));
        // Having no default is a successful empty answer, not an error. The check must come before
        // the lookup: an empty name asks sources() for the whole list, and its first entry would
        // then pass for the default.
        if (default_source.empty())
            return std::optional<CaptureDevice>();
        auto sources = (**connection)->sources(default_source);
        if (!sources)
            return std::unexpected(fmt::format("source {}: {}", default_source, sources.error()));
        // A monitor as the default source would record the machine's output as the microphone.
        if (sources->empty() || sources->front().is_monitor || sources->front().unplugged)
            return std::optional<CaptureDevice>();
        return std::optional<CaptureDevice>(device_of(sources->front()));
    }

    // Finds the default sink, then describes the monitor source that records it. The return type
    // has no empty state, so a missing sink or monitor is an error here, unlike a missing default
    // input.
    std::expected<CaptureDevice, std::string> default_output_loopback() override
    {
        auto connection = query_connection();
        if (!connection)
            return std::unexpected(std::move(connection).error());
        std::string default_source, default_sink;
        if (auto info = (**connection)->server_info(default_source, default_sink); !info)
            return std::unexpected(fmt::format("server info: {}", info.error()));
        if (default_sink.empty())
            return std::unexpected(std::string("no default output device"));
        auto sink = (**connection)->sink(default_sink);
        if (!sink)
            return std::unexpected(fmt::format("sink {}: {}", default_sink, sink.error()));
        // The first test covers a sink the server did not find; it must precede the access to the
        // monitor name.
        if (!*sink || (*sink)->monitor.empty())
            return std::unexpected(fmt::format("output device {} has no monitor", default_sink));
        CaptureDevice device;
        // The identifier names the monitor source, because that is what a stream records from,
        // while the description and native format come from the sink.
        device.id = (*sink)->monitor;
        device.description = (*sink)->description;
        device.native_format = from_pulse((*sink)->spec.format);
        device.native_rate = (*sink)->spec.rate;
        device.native_channels = (*sink)->spec.channels;
        return device;
    }

    std::expected<std::vector<ConfigRange>, std::string> supported_configs(CaptureDevice const& device) override
    {
        // A device whose identifier could not be read carries the reason in place of it; that is
        // passed on without connecting.
        if (!device.id)
            return std::unexpected(device.id.error());
        auto connection = query_connection();
        if (!connection)
            return std::unexpected(std::move(connection).error());
        auto sources = (**connection)->sources(*device.id);
        if (!sources)
            return std::unexpected(fmt::format("source {}: {}", *device.id, sources.error()));
        // The device may have gone since it was listed. This also protects the front() call below.
        if (sources->empty())
            return std::unexpected(fmt::format("source {} no longer exists", *device.id));
        pa_sample_spec const& spec = sources->front().spec;
        // The server resamples and converts, so every common rate and every format it knows opens;
        // the device's own rate is offered too.
        std::set<std::uint32_t> rates { 8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000 };
        // The set drops duplicates and keeps the rates ascending: a 48000 Hz device yields 8 rates
        // and 24 ranges, a 192000 Hz one 9 rates and 27 ranges. A zero rate is not offered.
        if (spec.rate > 0)
            rates.insert(spec.rate);
        std::vector<ConfigRange> ranges;
        for (SampleFormat format : { SampleFormat::F32, SampleFormat::I16, SampleFormat::U8 }) {
            // Each range holds a single rate as both minimum and maximum, with the device's own
            // channel count; the formats come in the order F32, I16, U8.
            for (std::uint32_t rate : rates)
                ranges.push_back(ConfigRange { spec.channels, rate, rate, format, 0, 0 });
        }
        return ranges;
    }

    std::expected<std::unique_ptr<CaptureStream>, std::string> open_stream(
        CaptureDevice const& device, StreamConfig const& config, DataCallback on_data, ErrorCallback on_error) override
    {
        // With its own loop thread the stream is served without the caller having to run the loop.
        auto stream = open(device, config, std::move(on_data), std::move(on_error), PulseLoopThread::Own);
        if (!stream)
            return std::unexpected(std::move(stream).error());
        // open() returns the caller-stream type for both kinds; here it is narrowed to the base
        // interface, so the owner sees no caller-loop operations.
        return std::unique_ptr<CaptureStream>(std::move(*stream));
    }

    std::expected<std::unique_ptr<CallerCaptureStream>, std::string> open_caller_stream(
        CaptureDevice const& device, StreamConfig const& config, DataCallback on_data, ErrorCallback on_error) override
    {
        return open(device, config, std::move(on_data), std::move(on_error), PulseLoopThread::Caller);
    }

private:
    // The connection of one question, lent by the facility: it goes back when the question is done,
    // so that the next one (a recording asks three or four before it records) does not connect,
    // authenticate and set up shared memory again.
    class Lease {
    public:
        // Holds the facility by reference, so a lease must not outlive it; the leases here are
        // locals of the facility's own methods.
        Lease(PulseCaptureFacility& facility, std::unique_ptr<PulseConnection> connection)
            : facility_(facility)
            , connection_(std::move(connection))
        {
        }
        // Runs after failed questions too. A connection that broke meanwhile may go back, since
        // take_kept() tests it before the next use.
        ~Lease() { facility_.give_back(std::move(connection_)); }
        // A copy would give the same connection back twice. Declaring these also removes the
        // implicit moves, which is why a lease travels in a unique_ptr.
        Lease(Lease const&) = delete;
        Lease& operator=(Lease const&) = delete;

        PulseConnection* operator->() const { return connection_.get(); }

    private:
        PulseCaptureFacility& facility_;
        std::unique_ptr<PulseConnection> connection_;
    };

    // The kept connection when it is still connected, else none. A connection on the caller's loop
    // is used by one thread at a time: whoever takes it out of the facility.
    std::unique_ptr<PulseConnection> take_kept()
    {
        std::unique_ptr<PulseConnection> connection;
        {
            std::lock_guard lock(kept_mutex_);
            // The move leaves kept_ null, so a second thread asking at the same time finds nothing
            // and opens its own connection instead of sharing this one.
            connection = std::move(kept_);
        }
        // Tested after the lock is released, so other questions are not held up by it. A dead
        // connection is dropped here and the caller connects again.
        if (connection && !connection->still_ready())
            connection.reset();
        return connection;
    }

    void give_back(std::unique_ptr<PulseConnection> connection)
    {
        if (!connection)
            return;
        std::lock_guard lock(kept_mutex_);
        // The first one back wins. A surplus connection stays in the parameter and is closed as
        // the call ends, after the lock is released.
        if (!kept_)
            kept_ = std::move(connection);
        // else: another question ran meanwhile on a connection of its own; one is enough to keep.
    }

    // A question and its answer need no thread of their own: the asking thread runs the loop while
    // it waits.
    std::expected<std::unique_ptr<Lease>, std::string> query_connection()
    {
        auto connection = take_kept();
        if (!connection) {
            auto opened = PulseConnection::open(timings_, server_, PulseLoopThread::Caller);
            if (!opened)
                return std::unexpected(std::move(opened).error());
            connection = std::move(*opened);
        }
        return std::make_unique<Lease>(*this, std::move(connection));
    }

    // Shared by both kinds of stream. The identifier, format and sample spec are checked before a
    // connection is taken, so a bad request neither connects nor uses up the kept connection.
    std::expected<std::unique_ptr<CallerCaptureStream>, std::string> open(CaptureDevice const& device,
        StreamConfig const& config, DataCallback on_data, ErrorCallback on_error, PulseLoopThread thread)
    {
        if (!device.id)
            return std::unexpected(device.id.error());
        auto format = to_pulse(config.format);
        if (!format)
            return std::unexpected(fmt::format(
                "sample format {} is not supported by the sound server", sample_format_name(config.format)));
        pa_sample_spec sample_spec { *format, config.rate, static_cast<std::uint8_t>(config.channels) };
        // The range test reads config.channels, not the spec, because the cast to 8 bits wraps:
        // 257 channels would become 1 and look valid.
        if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sample_spec))
            return std::unexpected(
                fmt::format("invalid stream format: {} channels at {} Hz", config.channels, config.rate));
        // A stream on the caller's loop takes the questions' connection, if one is kept: the
        // recording that asked its questions then records on the same connection.
        std::unique_ptr<PulseConnection> connection
            = thread == PulseLoopThread::Caller ? take_kept() : std::unique_ptr<PulseConnection>();
        // Reached with null for every own-thread stream, as the kept connection was opened for a
        // caller's loop, and for a caller stream when none was kept or it had died.
        if (!connection) {
            auto opened = PulseConnection::open(timings_, server_, thread);
            if (!opened)
                return std::unexpected(std::move(opened).error());
            connection = std::move(*opened);
        }
        // The connection goes to the stream without a lease, so it does not return to the
        // facility, even when opening fails; a later question connects again if nothing else was
        // given back.
        auto stream = open_pulse_capture_stream(std::move(connection), *device.id, sample_spec, config.buffer_frames,
            std::move(on_data), std::move(on_error));
        if (!stream)
            return std::unexpected(fmt::format("record from {}: {}", *device.id, stream.error()));
        return stream;
    }

    PulseTimings timings_;
    std::string server_;
    // Guards kept_ alone; the timings and server address are set in the constructor and only read
    // afterwards.
    std::mutex kept_mutex_;
    std::unique_ptr<PulseConnection> kept_;
};

}

// Makes no connection, so an unreachable server shows up as the error of the first question or
// stream, not here.
std::shared_ptr<CaptureFacility> make_pulse_capture_facility(PulseTimings timings, std::string server)
{
    return std::make_shared<PulseCaptureFacility>(timings, std::move(server));
}

}
