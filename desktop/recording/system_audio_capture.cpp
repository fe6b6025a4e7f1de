#include "desktop/recording/system_audio_capture.h"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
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

using platform::audio::CaptureStream;
using platform::audio::SampleFormat;
using platform::audio::StreamConfig;

common::logging::Logger& capture_log()
{
    return common::logging::logger("zarn_desktop_lib::recording::system_capture");
}

// Packets the facility's thread hands to the capture thread, which sleeps until one arrives. The
// capture thread drains them whole and hands the emptied vectors back, so steady capture allocates
// nothing.
struct PacketQueue {
    // Guards packets, spare and error.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::vector<std::byte>> packets;
    std::vector<std::vector<std::byte>> spare;
    std::optional<std::string> error;

    void push(std::span<const std::byte> data)
    {
        {
            std::lock_guard lock(mutex);
            std::vector<std::byte> packet;
            if (!spare.empty()) {
                packet = std::move(spare.back());
                spare.pop_back();
            }
            packet.assign(data.begin(), data.end());
            packets.push_back(std::move(packet));
        }
        arrived.notify_one();
    }

    void fail(std::string const& text)
    {
        {
            std::lock_guard lock(mutex);
            if (!error)
                error = text;
        }
        arrived.notify_one();
    }

    // Waits up to `wait_limit` for a packet or an error, then swaps the waiting packets into `out`
    // (whose old packets become spares).
    std::optional<std::string> take(std::vector<std::vector<std::byte>>& out, std::chrono::milliseconds wait_limit)
    {
        std::unique_lock lock(mutex);
        for (auto& old : out) {
            old.clear();
            spare.push_back(std::move(old));
        }
        out.clear();
        if (wait_limit.count() > 0)
            arrived.wait_for(lock, wait_limit, [this] { return !packets.empty() || error.has_value(); });
        out.swap(packets);
        return error;
    }
};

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

struct Capture {
    std::shared_ptr<PacketQueue> queue;
    std::unique_ptr<CaptureStream> stream;
    SampleFormat format = SampleFormat::F32;
    std::uint16_t channels = 1;
    RateConverter converter { 16000 };
    std::optional<WavWriter> writer;
    std::uint64_t written = 0;
    // One packet's 16 kHz samples, written to the file in one call.
    std::vector<std::int16_t> converted;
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
    capture.channels = device->native_channels == 0 ? 1 : device->native_channels;
    // The server converts any format of the output to what the stream asks for; f32 and i16 are
    // taken as they are, everything else is delivered as f32.
    capture.format = device->native_format == SampleFormat::I16 ? SampleFormat::I16 : SampleFormat::F32;
    const std::uint32_t rate = device->native_rate == 0 ? recording_sample_rate : device->native_rate;
    capture.converter = RateConverter(rate);

    auto const packet_frames = static_cast<std::uint32_t>(
        std::uint64_t { rate } * static_cast<std::uint64_t>(context.timings.packet_interval.count()) / 1000);
    StreamConfig config { capture.channels, rate, capture.format, packet_frames };
    capture.queue = std::make_shared<PacketQueue>();
    platform::audio::DataCallback on_data
        = [queue = capture.queue](std::span<const std::byte> data) { queue->push(data); };
    platform::audio::ErrorCallback on_error = [queue = capture.queue](std::string const& text) { queue->fail(text); };
    auto stream = context.facility->open_stream(*device, config, std::move(on_data), std::move(on_error));
    if (!stream)
        return std::unexpected(fmt::format("initialize loopback: {}", stream.error()));
    capture.stream = std::move(*stream);
    if (auto played = capture.stream->play(); !played)
        return std::unexpected(fmt::format("start capture: {}", played.error()));

    auto writer = WavWriter::create(inputs.sys_wav_path, WavFormat { 1, recording_sample_rate });
    if (!writer)
        return std::unexpected(fmt::format("open system wav: {}", writer.error()));
    capture.writer.emplace(std::move(*writer));
    if (auto header = capture.writer->write_header(); !header)
        return std::unexpected(fmt::format("system wav header: {}", header.error()));
    return capture;
}

// Converts and writes the packets; the first write error ends the capture after the packet. A muted
// packet becomes silence of its own length, so the audio after it keeps its place.
std::expected<void, std::string> write_packets(
    Capture& capture, std::vector<std::vector<std::byte>> const& packets, std::atomic<bool> const* muted)
{
    for (auto const& packet : packets) {
        bool const is_muted = muted && muted->load(std::memory_order_relaxed);
        capture.converted.clear();
        auto keep = [&](std::int16_t out) { capture.converted.push_back(out); };
        detail::system_mono_frames(capture.format, capture.channels, packet,
            [&](std::int16_t mono) { capture.converter.push(is_muted ? std::int16_t { 0 } : mono, keep); });
        if (auto written = capture.writer->write_samples(capture.converted); !written)
            return std::unexpected(fmt::format("system wav write: {}", written.error()));
        capture.written += capture.converted.size();
    }
    return {};
}

std::expected<void, std::string> fill_silence(Capture& capture, std::uint64_t due)
{
    while (capture.written < due) {
        auto written = capture.writer->write_sample(0);
        if (!written)
            return std::unexpected(fmt::format("system wav silence: {}", written.error()));
        ++capture.written;
    }
    return {};
}

std::expected<void, std::string> capture_loop(
    Capture& capture, SystemAudioContext const& context, std::atomic<bool> const& stop_flag)
{
    std::vector<std::vector<std::byte>> packets;
    std::optional<Suspension> suspension;
    while (true) {
        std::optional<std::string> error = capture.queue->take(packets, context.timings.wait_limit);
        if (auto written = write_packets(capture, packets, context.muted.get()); !written)
            return written;
        if (error && packets.empty())
            return std::unexpected(fmt::format("next packet: {}", *error));
        // Only a suspended output gets silence from the clock: a running one delivers every
        // sample, and one that is merely late must not have zeros put in front of its audio.
        if (capture.stream->is_suspended()) {
            auto const now = std::chrono::steady_clock::now();
            if (!suspension)
                suspension = Suspension { now, capture.written };
            const std::uint64_t due = suspension->written_at_start + samples_due(now - suspension->since);
            if (auto filled = fill_silence(capture, due); !filled)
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
    detail::system_mono_frames(format, channels, buffer, out);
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
        auto looped = capture_loop(*capture, context, inputs.stop_flag ? *inputs.stop_flag : never);
        if (!looped) {
            ZARN_LOG_DEBUG(capture_log(), "system audio capture ended: {}", looped.error());
            // The released writer completes the header; the stream is closed without pausing.
            capture->stream->close();
            return looped;
        }
    }

    // Stop: a failed pause is of no consequence, the stream is closed next. What was captured
    // before the close is still written, then silence up to the elapsed time.
    (void)capture->stream->pause();
    capture->stream->close();
    if (stopped_before_start) {
        std::optional<WavWriter> writer = std::exchange(capture->writer, std::nullopt);
        if (auto finalized = writer->finalize(); !finalized)
            return std::unexpected(fmt::format("system wav finalize: {}", finalized.error()));
        return {};
    }
    const std::uint64_t due = samples_due(std::chrono::steady_clock::now() - started);
    std::vector<std::vector<std::byte>> packets;
    (void)capture->queue->take(packets, std::chrono::milliseconds(0));
    if (auto written = write_packets(*capture, packets, context.muted.get()); !written)
        return written;
    if (auto filled = fill_silence(*capture, due); !filled)
        return filled;

    std::optional<WavWriter> writer = std::exchange(capture->writer, std::nullopt);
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
