#include "desktop/recording/microphone_recorder.h"

#include "common/state/poisoning_mutex.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include <fmt/core.h>

#include "common/logging/logging.h"
#include "desktop/recording/mic_sample_convert.h"
#include "desktop/recording/rate_converter.h"
#include "desktop/recording/wav_file.h"

namespace zarn::desktop::recording {

namespace {

using platform::audio::CallerCaptureStream;
using platform::audio::CaptureDevice;
using platform::audio::ConfigRange;
using platform::audio::SampleFormat;
using platform::audio::StreamConfig;

common::logging::Logger& devices_log()
{
    return common::logging::logger("zarn_desktop_lib::recording::devices");
}
common::logging::Logger& wav_log()
{
    return common::logging::logger("zarn_desktop_lib::recording::wav");
}

// What the stream's callbacks write into. The stream is a caller stream, so they run on the
// recorder thread itself (inside its passes and the stop's pause), one buffer at a time where it
// arrives: nothing is shared with another thread. `poisoned` marks a callback that failed midway:
// the data stays reachable, the stop refuses to trust it.
struct MicSink {
    bool poisoned = false;
    std::optional<WavWriter> writer;
    RateConverter converter;
    SampleFormat format = SampleFormat::F32;
    std::uint16_t channels = 1;
    MuteSwitch const* muted = nullptr;
    // One buffer's mono frames, then its 16 kHz samples.
    std::vector<std::int16_t> mono;
    std::vector<std::int16_t> converted;
    // Set once a failed sample write has been logged, so a failing disk logs one record per run.
    bool mic_write_error_logged = false;
    // The stream reported an error (the device went away): no more buffers come.
    bool stream_failed = false;

    MicSink(WavWriter w, RateConverter c)
        : writer(std::move(w))
        , converter(c)
    {
    }
};

// How long one pass of the recorder's loop waits for audio. A stop request wakes the stream, so
// this only bounds a wait that nothing ends otherwise (a device that delivers nothing).
constexpr std::chrono::milliseconds mic_wait_limit { 1000 };

void log_mic_stream_error(std::string const& error)
{
    ZARN_LOG_ERROR(wav_log(), "mic input stream error: {}", error);
}

void log_mic_wav_write_error(MicSink& sink, std::string const& error)
{
    if (!std::exchange(sink.mic_write_error_logged, true))
        ZARN_LOG_ERROR(wav_log(), "mic WAV write failed (further write errors this session silenced): {}", error);
}

int format_preference(SampleFormat format)
{
    switch (format) {
    case SampleFormat::F32:
        return 0;
    case SampleFormat::I16:
        return 1;
    case SampleFormat::U16:
        return 2;
    case SampleFormat::U8:
        return 3;
    case SampleFormat::Other:
        break;
    }
    return 4;
}

bool contains_16k(ConfigRange const& range)
{
    return range.min_rate <= 16000 && 16000 <= range.max_rate;
}

void mic_callback(MicSink& sink, std::span<const std::byte> buffer)
{
    if (sink.poisoned || !sink.writer)
        return;
    try {
        bool const is_muted = sink.muted && sink.muted->silences_buffer();
        detail::mic_mono_block(sink.format, sink.channels, buffer, is_muted, sink.mono);
        sink.converted.clear();
        sink.converter.push_block(sink.mono, sink.converted);
        // One sample at a time: after a failed buffer the next samples still go in, and the stop
        // reports whatever is still unwritten then.
        for (std::int16_t sample : sink.converted)
            if (auto written = sink.writer->write_sample(sample); !written)
                log_mic_wav_write_error(sink, written.error());
    } catch (...) {
        sink.poisoned = true;
    }
}

// Finds the device the user chose; nullopt after the "not found" warning. An error: the listing failed.
std::expected<std::optional<CaptureDevice>, std::string> find_chosen_device(
    platform::audio::CaptureFacility& facility, std::string const& wanted)
{
    auto devices = facility.input_devices();
    if (!devices)
        return std::unexpected(fmt::format("enumerate input devices: {}", devices.error()));
    const std::string host = facility.host_name();
    for (auto& device : *devices) {
        if (!device.id)
            continue;
        if (input_device_identifier(host, *device.id) == wanted)
            return std::optional<CaptureDevice>(std::move(device));
    }
    ZARN_LOG_WARN(devices_log(), "input device '{}' not found, falling back to default", wanted);
    return std::optional<CaptureDevice>();
}

struct StartedMic {
    // Declared before the stream, so that the stream (whose callbacks point at it) goes first.
    std::unique_ptr<MicSink> sink;
    std::unique_ptr<CallerCaptureStream> stream;
    std::chrono::steady_clock::time_point started;
    // The mute the sink reads; nullptr = never muted.
    std::shared_ptr<MuteSwitch> muted;
};

std::expected<StartedMic, std::string> start_mic(MicRecorderContext const& context, MicRecorderInputs const& inputs)
{
    if (!context.facility)
        return std::unexpected(std::string("no default input device"));
    platform::audio::CaptureFacility& facility = *context.facility;

    std::optional<CaptureDevice> device;
    if (inputs.input_device) {
        auto chosen = find_chosen_device(facility, *inputs.input_device);
        if (!chosen)
            return std::unexpected(std::move(chosen).error());
        device = std::move(*chosen);
    }
    if (!device) {
        auto fallback = facility.default_input_device();
        if (!fallback)
            ZARN_LOG_WARN(devices_log(), "default input device: {}", fallback.error());
        else
            device = std::move(*fallback);
    }
    if (!device)
        return std::unexpected(std::string("no default input device"));

    auto ranges = facility.supported_configs(*device);
    if (!ranges)
        return std::unexpected(fmt::format("query input configs: {}", ranges.error()));
    auto config = choose_mic_stream_config(std::move(*ranges));
    if (!config)
        return std::unexpected(std::string("default input device exposes no supported input config"));

    RateConverter converter(config->rate);
    bool const native = config->rate == recording_sample_rate;
    ZARN_LOG_INFO(wav_log(), "mic capture: device {} Hz, writing {} Hz ({})", config->rate, recording_sample_rate,
        native ? "native" : "resampled");

    auto writer = WavWriter::create(inputs.mic_wav_path, WavFormat { 1, recording_sample_rate });
    if (!writer)
        return std::unexpected(fmt::format("open mic wav: {}", writer.error()));
    if (auto header = writer->write_header(); !header)
        return std::unexpected(fmt::format("wav header: {}", header.error()));

    auto sink = std::make_unique<MicSink>(std::move(*writer), converter);
    sink->format = config->format;
    sink->channels = config->channels;
    sink->muted = context.muted.get();
    platform::audio::DataCallback on_data
        = [&sink = *sink](std::span<const std::byte> buffer) { mic_callback(sink, buffer); };
    platform::audio::ErrorCallback on_error = [&sink = *sink](std::string const& error) {
        sink.stream_failed = true;
        log_mic_stream_error(error);
    };
    auto stream = facility.open_caller_stream(*device, *config, std::move(on_data), std::move(on_error));
    if (!stream)
        return std::unexpected(fmt::format(
            "build {} input stream: {}", platform::audio::sample_format_name(config->format), stream.error()));

    StartedMic started { std::move(sink), std::move(*stream), std::chrono::steady_clock::now(), context.muted };
    if (auto played = started.stream->play(); !played) {
        started.stream->close();
        return std::unexpected(fmt::format("stream play: {}", played.error()));
    }
    return started;
}

// Runs the stream on this thread until a stop request comes (returned) or the stop channel closes
// (nullopt). The stop's sender wakes the stream, so a wait for audio ends at once; so does a change
// of the mute, so that the pass that silences what was captured before it comes at once. Once the
// stream has failed (the device went away: nothing more arrives), the thread waits on the channel
// alone.
std::optional<MicStopRequest> capture_until_stop(StartedMic& mic, RecorderChannelReceiver<MicStopRequest>& stop)
{
    // Set with the wake, so that a pass looks at the channel only when something came.
    std::atomic<bool> arrived { false };
    stop.on_arrival([&arrived, stream = mic.stream.get()] {
        arrived.store(true);
        stream->wake();
    });
    if (mic.muted)
        mic.muted->on_change([stream = mic.stream.get()] { stream->wake(); });
    // Writes what arrived, after waiting for it up to the limit or until a wake.
    do {
        mic.stream->deliver_arrived(mic_wait_limit);
        if (mic.muted && mic.muted->end_pass())
            mic.stream->wake();
    } while (!arrived.load() && !mic.sink->stream_failed);
    if (mic.muted)
        mic.muted->on_change({});
    stop.on_arrival({});
    // At once, unless the stream failed and the stop is still to come.
    return stop.receive();
}

// Drops the writer, which completes the file's header.
void release_writer(MicSink& sink)
{
    std::optional<WavWriter> writer = std::exchange(sink.writer, std::nullopt);
}

MicStopReply stop_mic(StartedMic& mic)
{
    // The pause writes what the server delivered before it.
    if (auto paused = mic.stream->pause(); !paused)
        return std::unexpected(fmt::format("stream pause: {}", paused.error()));
    // What was written so far becomes a complete file on disk before the close, which may wait for
    // the server.
    if (!mic.sink->poisoned && mic.sink->writer) {
        if (auto saved = mic.sink->writer->checkpoint(); !saved)
            return std::unexpected(fmt::format("wav finalize: {}", saved.error()));
    }
    mic.stream->close();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - mic.started;

    if (mic.sink->poisoned)
        return std::unexpected(std::string(common::poisoned_lock_error));
    std::optional<WavWriter> writer = std::exchange(mic.sink->writer, std::nullopt);
    if (writer) {
        if (auto finalized = writer->finalize(); !finalized)
            return std::unexpected(fmt::format("wav finalize: {}", finalized.error()));
    }
    return elapsed.count();
}

}

std::string input_device_identifier(std::string_view host, std::string_view device_id)
{
    return fmt::format("{}:{}", host, device_id);
}

std::optional<StreamConfig> choose_mic_stream_config(std::vector<ConfigRange> ranges)
{
    std::erase_if(ranges, [](ConfigRange const& range) { return format_preference(range.format) > 3; });
    if (ranges.empty())
        return std::nullopt;
    std::stable_sort(ranges.begin(), ranges.end(), [](ConfigRange const& a, ConfigRange const& b) {
        const bool a16 = contains_16k(a);
        const bool b16 = contains_16k(b);
        if (a16 != b16)
            return a16;
        if (format_preference(a.format) != format_preference(b.format))
            return format_preference(a.format) < format_preference(b.format);
        return a.channels < b.channels;
    });
    ConfigRange const& best = ranges.front();
    StreamConfig config;
    config.channels = best.channels;
    config.rate = contains_16k(best) ? 16000 : best.max_rate;
    config.format = best.format;
    config.buffer_frames = 0;
    return config;
}

void mic_frames_to_mono(SampleFormat format, std::uint16_t channels, std::span<const std::byte> buffer, bool muted,
    std::function<void(std::int16_t)> const& out)
{
    // Through the block conversion the recorder runs, so that its tests check that path.
    std::vector<std::int16_t> mono;
    detail::mic_mono_block(format, channels, buffer, muted, mono);
    for (std::int16_t value : mono)
        out(value);
}

std::int16_t mic_sample_from_f32(float value)
{
    return detail::mic_f32(value);
}
std::int16_t mic_sample_from_u16(std::uint16_t value)
{
    return static_cast<std::int16_t>(static_cast<std::int32_t>(value) - 32768);
}
std::int16_t mic_sample_from_u8(std::uint8_t value)
{
    return static_cast<std::int16_t>((static_cast<std::int32_t>(value) - 128) * 256);
}

void run_mic_recorder(MicRecorderContext context, MicRecorderInputs inputs)
{
    auto started = start_mic(context, inputs);
    if (!started) {
        inputs.readiness.send(std::unexpected(std::move(started).error()));
        return;
    }
    inputs.readiness.send(MicReadiness(recording_sample_rate));
    inputs.readiness.close();

    std::optional<MicStopRequest> request = capture_until_stop(*started, inputs.stop);
    if (!request) {
        // The session went away without asking: close the stream, the writer completes the file.
        started->stream->close();
        release_writer(*started->sink);
        return;
    }
    MicStopReply reply = stop_mic(*started);
    // Release the stream before the sink's writer (a failed pause leaves the stream open).
    started->stream.reset();
    release_writer(*started->sink);
    started->sink.reset();
    request->send(std::move(reply));
}

}
