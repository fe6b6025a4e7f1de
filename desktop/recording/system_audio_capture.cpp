#include "desktop/recording/system_audio_capture.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <pthread.h>

#include <fmt/core.h>

#include "common/logging/logging.h"
#include "desktop/recording/mic_sample_convert.h"
#include "desktop/recording/rate_converter.h"
#include "desktop/recording/wav_file.h"

namespace zarn::desktop::recording {

namespace {

using platform::audio::CallerCaptureStream;
using platform::audio::SampleFormat;
using platform::audio::StreamConfig;

common::logging::Logger& capture_log()
{
    return common::logging::logger("zarn_desktop_lib::recording::system_capture");
}

// elapsed × 16000, truncated toward zero and saturated.
std::uint64_t samples_due(std::chrono::steady_clock::duration elapsed)
{
    double const seconds = std::chrono::duration<double>(elapsed).count();
    double const due = seconds * 16000.0;
    if (!(due > 0.0))
        return 0;
    if (due >= 18446744073709551615.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(due);
}

// Where the stream's callbacks put the audio. The stream is a caller stream, so they run on the
// capture thread itself (inside deliver_arrived() and pause()): each packet is converted and written
// where it arrives, with no copy and no hand-off between threads.
struct Sink {
    SampleFormat format = SampleFormat::F32;
    std::uint16_t channels = 1;
    RateConverter converter { 16000 };
    MuteSwitch const* muted = nullptr;
    std::optional<WavWriter> writer;
    std::uint64_t written = 0;
    // One packet's mono frames, then its 16 kHz samples, written to the file in one call.
    std::vector<std::int16_t> mono;
    std::vector<std::int16_t> converted;
    // The first failed write (the capture ends with it; later packets are not written) and the
    // stream's failure.
    std::optional<std::string> write_error;
    std::optional<std::string> stream_error;

    // A muted packet becomes silence of its own length, so the audio after it keeps its place.
    void write_packet(std::span<const std::byte> packet)
    {
        if (write_error || !writer)
            return;
        bool const is_muted = muted && muted->silences_buffer();
        detail::system_mono_block(format, channels, packet, mono);
        if (is_muted)
            std::fill(mono.begin(), mono.end(), std::int16_t { 0 });
        converted.clear();
        converter.push_block(mono, converted);
        if (auto is_written = writer->write_samples(converted); !is_written) {
            write_error = fmt::format("system wav write: {}", is_written.error());
            return;
        }
        written += converted.size();
    }
};

struct Capture {
    // Declared before the stream, so that the stream (whose callbacks point at it) goes first.
    std::unique_ptr<Sink> sink;
    std::unique_ptr<CallerCaptureStream> stream;
};

// The time the output is seen suspended: silence at the clock's pace from the moment it was seen.
struct Suspension {
    std::chrono::steady_clock::time_point since;
    std::uint64_t written_at_start = 0;
};

// Set-up: everything up to the file with its header. Errors are the set-up texts.
std::expected<Capture, std::string> set_up(SystemAudioContext const& context, SystemAudioInputs const& inputs)
{
    if (!context.facility)
        return std::unexpected(std::string("default render endpoint: no audio capture facility"));
    auto device = context.facility->default_output_loopback();
    if (!device)
        return std::unexpected(fmt::format("default render endpoint: {}", device.error()));

    Capture capture;
    capture.sink = std::make_unique<Sink>();
    Sink& sink = *capture.sink;
    sink.channels = device->native_channels == 0 ? 1 : device->native_channels;
    // The server converts any format of the output to what the stream asks for; f32 and i16 are
    // taken as they are, everything else is delivered as f32.
    sink.format = device->native_format == SampleFormat::I16 ? SampleFormat::I16 : SampleFormat::F32;
    const std::uint32_t rate = device->native_rate == 0 ? recording_sample_rate : device->native_rate;
    sink.converter = RateConverter(rate);
    sink.muted = context.muted.get();

    auto const packet_frames = static_cast<std::uint32_t>(
        std::uint64_t { rate } * static_cast<std::uint64_t>(context.timings.packet_interval.count()) / 1000);
    StreamConfig config { sink.channels, rate, sink.format, packet_frames };
    platform::audio::DataCallback on_data = [&sink](std::span<const std::byte> data) { sink.write_packet(data); };
    platform::audio::ErrorCallback on_error = [&sink](std::string const& text) {
        if (!sink.stream_error)
            sink.stream_error = text;
    };
    auto stream = context.facility->open_caller_stream(*device, config, std::move(on_data), std::move(on_error));
    if (!stream)
        return std::unexpected(fmt::format("initialize loopback: {}", stream.error()));
    capture.stream = std::move(*stream);
    if (auto played = capture.stream->play(); !played)
        return std::unexpected(fmt::format("start capture: {}", played.error()));

    auto writer = WavWriter::create(inputs.sys_wav_path, WavFormat { 1, recording_sample_rate });
    if (!writer)
        return std::unexpected(fmt::format("open system wav: {}", writer.error()));
    sink.writer.emplace(std::move(*writer));
    if (auto header = sink.writer->write_header(); !header)
        return std::unexpected(fmt::format("system wav header: {}", header.error()));
    return capture;
}

std::expected<void, std::string> fill_silence(Sink& sink, std::uint64_t due)
{
    while (sink.written < due) {
        auto written = sink.writer->write_sample(0);
        if (!written)
            return std::unexpected(fmt::format("system wav silence: {}", written.error()));
        ++sink.written;
    }
    return {};
}

std::expected<void, std::string> capture_loop(
    Capture& capture, SystemAudioContext const& context, std::atomic<bool> const& stop_flag)
{
    Sink& sink = *capture.sink;
    std::optional<Suspension> suspension;
    while (true) {
        // Writes what arrived, after waiting for it up to the limit or a change of the mute.
        capture.stream->deliver_arrived(context.timings.wait_limit);
        // The pass that silences what a change left behind comes at once.
        if (context.muted && context.muted->end_pass())
            capture.stream->wake();
        if (sink.write_error)
            return std::unexpected(*sink.write_error);
        if (sink.stream_error)
            return std::unexpected(fmt::format("next packet: {}", *sink.stream_error));
        // Only a suspended output gets silence from the clock: a running one delivers every
        // sample, and one that is merely late must not have zeros put in front of its audio.
        if (capture.stream->is_suspended()) {
            auto const now = std::chrono::steady_clock::now();
            if (!suspension)
                suspension = Suspension { now, sink.written };
            const std::uint64_t due = suspension->written_at_start + samples_due(now - suspension->since);
            if (auto filled = fill_silence(sink, due); !filled)
                return filled;
        } else {
            suspension.reset();
        }
        // What is still on its way when the stop comes is written by the stop sequence.
        if (stop_flag.load())
            return {};
    }
}

}

void system_frames_to_mono(SampleFormat format, std::uint16_t channels, std::span<const std::byte> buffer,
    std::function<void(std::int16_t)> const& out)
{
    // Through the block conversion the capture runs, so that its tests check that path.
    std::vector<std::int16_t> mono;
    detail::system_mono_block(format, channels, buffer, mono);
    for (std::int16_t value : mono)
        out(value);
}

std::expected<void, std::string> run_system_audio_capture(SystemAudioContext context, SystemAudioInputs inputs)
{
    auto capture = set_up(context, inputs);
    if (!capture) {
        inputs.readiness.send(std::unexpected(capture.error()));
        return std::unexpected(std::move(capture).error());
    }
    inputs.readiness.send(SystemAudioReadiness());
    inputs.readiness.close();
    auto const started = std::chrono::steady_clock::now();

    bool const stopped_before_start = inputs.stop_flag && inputs.stop_flag->load();
    if (!stopped_before_start) {
        static const std::atomic<bool> never(false);
        if (context.muted)
            context.muted->on_change([stream = capture->stream.get()] { stream->wake(); });
        auto looped = capture_loop(*capture, context, inputs.stop_flag ? *inputs.stop_flag : never);
        if (context.muted)
            context.muted->on_change({});
        if (!looped) {
            ZARN_LOG_DEBUG(capture_log(), "system audio capture ended: {}", looped.error());
            // The released writer completes the header; the stream is closed without pausing.
            capture->stream->close();
            return looped;
        }
    }

    // Stop: the pause writes what the server delivered before it; a failed pause is of no
    // consequence, the stream is closed next. Then silence up to the elapsed time.
    (void)capture->stream->pause();
    capture->stream->close();
    Sink& sink = *capture->sink;
    if (stopped_before_start) {
        std::optional<WavWriter> writer = std::exchange(sink.writer, std::nullopt);
        if (auto finalized = writer->finalize(); !finalized)
            return std::unexpected(fmt::format("system wav finalize: {}", finalized.error()));
        return {};
    }
    const std::uint64_t due = samples_due(std::chrono::steady_clock::now() - started);
    if (sink.write_error)
        return std::unexpected(*sink.write_error);
    if (auto filled = fill_silence(sink, due); !filled)
        return filled;

    std::optional<WavWriter> writer = std::exchange(sink.writer, std::nullopt);
    if (auto finalized = writer->finalize(); !finalized)
        return std::unexpected(fmt::format("system wav finalize: {}", finalized.error()));
    return {};
}

std::expected<void, std::string> system_audio_thread_main(SystemAudioContext context, SystemAudioInputs inputs)
{
    pthread_setname_np(pthread_self(), "zarn-sys-audio");
    return run_system_audio_capture(std::move(context), std::move(inputs));
}

}
