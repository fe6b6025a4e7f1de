#include "edge-stt/audio/audio_decoder.h"

#include "common/error/system_error_text.h"
#include "common/files/path_text.h"
#include "common/process/owned_fd.h"
#include "common/try.h"
#include "edge-stt/audio/ffmpeg_handles.h"
#include "edge-stt/audio/mono_mixdown.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/error.h>
}

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

namespace zarn::stt {

namespace {

using ffmpeg::CodecContextPtr;
using ffmpeg::FormatContextPtr;
using ffmpeg::FramePtr;
using ffmpeg::IoContextPtr;
using ffmpeg::library;
using ffmpeg::PacketPtr;

// FFmpeg's reader names (AVInputFormat::name) of the accepted containers.
constexpr std::array<std::string_view, 7> accepted_containers = {
    "wav",
    "mov,mp4,m4a,3gp,3g2,mj2",
    "matroska,webm",
    "ogg",
    "flac",
    "mp3",
    "aac",
};

bool is_accepted_codec(AVCodecID id)
{
    // Every plain PCM variant sits in one block of the codec id list, ahead of the ADPCM ids.
    if (id >= AV_CODEC_ID_PCM_S16LE && id < AV_CODEC_ID_ADPCM_IMA_QT)
        return true;
    switch (id) {
    case AV_CODEC_ID_ADPCM_IMA_WAV:
    case AV_CODEC_ID_ADPCM_MS:
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_VORBIS:
        return true;
    default:
        return false;
    }
}

// The names of FFmpeg's decoders for the accepted codecs, for the format context's codec
// whitelist: stream analysis then never opens a decoder for anything else (a video track of an
// MP4 file, say).
std::string const& accepted_decoder_names()
{
    static const std::string names = [] {
        std::string joined;
        void* iterator = nullptr;
        while (const AVCodec* codec = library().av_codec_iterate(&iterator)) {
            if (!library().av_codec_is_decoder(codec) || !is_accepted_codec(codec->id))
                continue;
            if (!joined.empty())
                joined += ',';
            joined += codec->name;
        }
        return joined;
    }();
    return names;
}

std::string av_error_text(int error)
{
    std::array<char, AV_ERROR_MAX_STRING_SIZE> text {};
    if (library().av_strerror(error, text.data(), text.size()) < 0)
        return fmt::format("FFmpeg error {}", error);
    return std::string(text.data());
}

// The in-memory file that FFmpeg reads through its buffered I/O.
struct MemorySource {
    std::byte const* data = nullptr;
    std::size_t size = 0;
    std::size_t position = 0;
};

int read_memory(void* opaque, std::uint8_t* buffer, int buffer_size)
{
    auto& source = *static_cast<MemorySource*>(opaque);
    if (source.position >= source.size || buffer_size <= 0)
        return AVERROR_EOF;
    const std::size_t count = std::min(static_cast<std::size_t>(buffer_size), source.size - source.position);
    std::memcpy(buffer, source.data + source.position, count);
    source.position += count;
    return static_cast<int>(count);
}

std::int64_t seek_memory(void* opaque, std::int64_t offset, int whence)
{
    auto& source = *static_cast<MemorySource*>(opaque);
    auto const size = static_cast<std::int64_t>(source.size);
    if (whence & AVSEEK_SIZE)
        return size;
    std::int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = static_cast<std::int64_t>(source.position);
        break;
    case SEEK_END:
        base = size;
        break;
    default:
        return AVERROR(EINVAL);
    }
    if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) || base + offset < 0)
        return AVERROR(EINVAL);
    // A position past the end is allowed, as with a file; reads there give the end of stream.
    source.position = static_cast<std::size_t>(base + offset);
    return base + offset;
}

// A file that FFmpeg reads through its buffered I/O, one buffer at a time.
struct FileSource {
    int fd = -1;
};

int read_file(void* opaque, std::uint8_t* buffer, int buffer_size)
{
    auto const& source = *static_cast<FileSource*>(opaque);
    if (buffer_size <= 0)
        return AVERROR_EOF;
    for (;;) {
        const ssize_t got = ::read(source.fd, buffer, static_cast<std::size_t>(buffer_size));
        if (got > 0)
            return static_cast<int>(got);
        if (got == 0)
            return AVERROR_EOF;
        if (errno != EINTR)
            return AVERROR(errno);
    }
}

std::int64_t seek_file(void* opaque, std::int64_t offset, int whence)
{
    auto const& source = *static_cast<FileSource*>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat status { };
        if (::fstat(source.fd, &status) != 0)
            return AVERROR(errno);
        return status.st_size;
    }
    int const origin = whence & ~AVSEEK_FORCE;
    if (origin != SEEK_SET && origin != SEEK_CUR && origin != SEEK_END)
        return AVERROR(EINVAL);
    const off_t position = ::lseek(source.fd, static_cast<off_t>(offset), origin);
    if (position < 0)
        return AVERROR(errno);
    return position;
}

std::expected<IoContextPtr, std::string> open_custom_io(void* source, std::size_t buffer_bytes,
    int (*read)(void*, std::uint8_t*, int), std::int64_t (*seek)(void*, std::int64_t, int))
{
    // Every decode starts here, so the libraries are loaded before any other FFmpeg call.
    TRY(ffmpeg::load_ffmpeg());
    int const size = static_cast<int>(std::clamp<std::size_t>(buffer_bytes, 1, INT_MAX));
    auto* buffer = static_cast<unsigned char*>(library().av_malloc(static_cast<std::size_t>(size)));
    if (buffer == nullptr)
        return std::unexpected(std::string("probe audio: out of memory"));
    AVIOContext* io = library().avio_alloc_context(buffer, size, 0, source, read, nullptr, seek);
    if (io == nullptr) {
        library().av_free(buffer);
        return std::unexpected(std::string("probe audio: out of memory"));
    }
    return IoContextPtr(io);
}

// The extension of the name, when it has one and it is valid UTF-8 (FFmpeg compares
// extensions as bytes and would match a broken one by accident).
std::optional<std::string> extension_hint(std::string_view file_name)
{
    auto const slash = file_name.find_last_of('/');
    const std::string_view base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
    auto const dot = base.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == base.size())
        return std::nullopt;
    const std::string_view extension = base.substr(dot + 1);
    std::size_t i = 0;
    while (i < extension.size()) {
        auto const lead = static_cast<unsigned char>(extension[i]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            length = 1;
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
        } else {
            return std::nullopt;
        }
        if (i + length > extension.size())
            return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            auto const next = static_cast<unsigned char>(extension[i + k]);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            code = (code << 6) | (next & 0x3F);
        }
        constexpr std::array<std::uint32_t, 5> smallest = { 0, 0, 0x80, 0x800, 0x10000 };
        if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return std::nullopt;
        // A NUL would end the name early on its way into FFmpeg.
        if (code == 0)
            return std::nullopt;
        i += length;
    }
    return std::string(extension);
}

// Finds the container. The content has to be recognised on its own first: FFmpeg would
// otherwise accept any bytes on the strength of a matching extension alone. The hint then only
// tips the choice between readers that the content fits.
std::expected<AVInputFormat const*, std::string> probe_container(AVIOContext* io, std::string_view file_name)
{
    AVInputFormat const* by_content = nullptr;
    int const content_score = library().av_probe_input_buffer2(io, &by_content, "", nullptr, 0, 0);
    if (content_score < 0)
        return std::unexpected(fmt::format("probe audio: {}", av_error_text(content_score)));
    AVInputFormat const* chosen = by_content;
    if (auto const extension = extension_hint(file_name)) {
        const std::string hint_name = "hint." + *extension;
        AVInputFormat const* with_hint = nullptr;
        if (library().av_probe_input_buffer2(io, &with_hint, hint_name.c_str(), nullptr, 0, 0) >= 0)
            chosen = with_hint;
    }
    const std::string_view name = chosen->name;
    if (std::find(accepted_containers.begin(), accepted_containers.end(), name) == accepted_containers.end())
        return std::unexpected(fmt::format("probe audio: unsupported container '{}'", name));
    return chosen;
}

std::expected<FormatContextPtr, std::string> open_container(AVIOContext* io, AVInputFormat const* container)
{
    AVFormatContext* format = library().avformat_alloc_context();
    if (format == nullptr)
        return std::unexpected(std::string("probe audio: out of memory"));
    format->pb = io;
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->codec_whitelist = library().av_strdup(accepted_decoder_names().c_str());
    // On failure avformat_open_input frees the context itself.
    int const opened = library().avformat_open_input(&format, nullptr, container, nullptr);
    if (opened < 0)
        return std::unexpected(fmt::format("probe audio: {}", av_error_text(opened)));
    return FormatContextPtr(format);
}

// The container's default audio track: the first audio track marked as the default, else the
// first audio track.
std::optional<int> default_audio_track(AVFormatContext const& format)
{
    std::optional<int> first;
    for (unsigned i = 0; i < format.nb_streams; ++i) {
        AVStream const& stream = *format.streams[i];
        if (stream.codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
            continue;
        if (stream.disposition & AV_DISPOSITION_DEFAULT)
            return static_cast<int>(i);
        if (!first)
            first = static_cast<int>(i);
    }
    return first;
}

std::expected<CodecContextPtr, std::string> make_decoder(AVCodecParameters const& parameters)
{
    if (!is_accepted_codec(parameters.codec_id))
        return std::unexpected(
            fmt::format("make decoder: unsupported codec '{}'", library().avcodec_get_name(parameters.codec_id)));
    AVCodec const* codec = library().avcodec_find_decoder(parameters.codec_id);
    if (codec == nullptr)
        return std::unexpected(
            fmt::format("make decoder: no decoder for codec '{}'", library().avcodec_get_name(parameters.codec_id)));
    CodecContextPtr context(library().avcodec_alloc_context3(codec));
    if (!context)
        return std::unexpected(std::string("make decoder: out of memory"));
    if (int const copied = library().avcodec_parameters_to_context(context.get(), &parameters); copied < 0)
        return std::unexpected(fmt::format("make decoder: {}", av_error_text(copied)));
    if (int const opened = library().avcodec_open2(context.get(), codec, nullptr); opened < 0)
        return std::unexpected(fmt::format("make decoder: {}", av_error_text(opened)));
    return context;
}

std::optional<SampleEncoding> sample_encoding(AVSampleFormat format)
{
    switch (library().av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
        return SampleEncoding::U8;
    case AV_SAMPLE_FMT_S16:
        return SampleEncoding::S16;
    case AV_SAMPLE_FMT_S32:
        return SampleEncoding::S32;
    case AV_SAMPLE_FMT_S64:
        return SampleEncoding::S64;
    case AV_SAMPLE_FMT_FLT:
        return SampleEncoding::Float;
    case AV_SAMPLE_FMT_DBL:
        return SampleEncoding::Double;
    default:
        return std::nullopt;
    }
}

// Appends one mono sample per frame of `frame`.
std::expected<void, std::string> append_frame(AVFrame const& frame, std::vector<float>& mono)
{
    int const channels = frame.ch_layout.nb_channels;
    if (channels <= 0)
        return std::unexpected(std::string("decoded audio has no channels"));
    auto const format = static_cast<AVSampleFormat>(frame.format);
    auto const encoding = sample_encoding(format);
    if (!encoding)
        return std::unexpected(fmt::format("decode packet: unsupported sample format '{}'",
            library().av_get_sample_fmt_name(format) ? library().av_get_sample_fmt_name(format) : "none"));
    const SampleLayout layout { .encoding = *encoding,
        .channels = static_cast<std::size_t>(channels),
        .is_planar = library().av_sample_fmt_is_planar(format) != 0 };
    auto const frames = static_cast<std::size_t>(frame.nb_samples);
    const std::size_t planes = layout.is_planar ? layout.channels : 1;
    // Grown geometrically: reserving exactly one frame more each time would copy the whole
    // signal once per packet.
    const std::size_t old_size = mono.size();
    if (mono.capacity() < old_size + frames)
        mono.reserve(std::max(old_size + frames, 2 * mono.capacity()));
    mono.resize(old_size + frames);
    std::uint8_t const* const* data = frame.extended_data;
    mix_down(std::span(data, planes), layout, std::span<float>(mono.data() + old_size, frames));
    return {};
}

// Whether a decoder's error is about the packet's data rather than about the decoder itself.
// FFmpeg's decoders report bad data in many ways (AVERROR_INVALIDDATA, EINVAL, the odd private
// negative number, "not implemented" for a feature the stream uses); what is left is running
// out of memory and FFmpeg's own internal faults.
bool is_malformed_data(int error)
{
    return error != AVERROR(ENOMEM) && error != AVERROR_BUG && error != AVERROR_BUG2 && error != AVERROR_EXTERNAL;
}

// Takes every frame the decoder has ready. Malformed data in a packet is not an error: the
// packet is dropped and decoding goes on with the next.
template <typename Sink>
std::expected<void, std::string> receive_frames(
    AVCodecContext& decoder, AVFrame& frame, Sink& sink, std::uint32_t& decoded_rate_hz)
{
    for (;;) {
        int const received = library().avcodec_receive_frame(&decoder, &frame);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
            return {};
        if (received < 0) {
            if (is_malformed_data(received))
                return {};
            return std::unexpected(fmt::format("decode packet: {}", av_error_text(received)));
        }
        // The decoder knows the output rate best: an AAC stream with implicit spectral band
        // replication is declared at half the rate it decodes to.
        if (decoded_rate_hz == 0 && frame.sample_rate > 0)
            decoded_rate_hz = static_cast<std::uint32_t>(frame.sample_rate);
        auto taken = sink.take(frame, decoded_rate_hz);
        library().av_frame_unref(&frame);
        if (!taken)
            return taken;
    }
}

// Decodes the default audio track of what `io` reads and hands every decoded frame to `sink`:
// `sink.begin(seconds)` first, with the container's idea of the track's length (0 when it has
// none), then `sink.take(frame, rate_hz)` per frame, the rate being the decoded one once a frame
// has told it and 0 before. Returns the rate of the signal: the decoded one, else the declared one.
template <typename Sink>
std::expected<std::uint32_t, std::string> decode_track(AVIOContext* io, std::string_view file_name, Sink& sink)
{
    AVInputFormat const* container = TRY(probe_container(io, file_name));
    FormatContextPtr format = TRY(open_container(io, container));

    // Fills in what the headers leave open (MP3, FLAC and ADTS declare their rate only in the
    // stream). A failure here is not fatal: the checks below say what is missing.
    library().avformat_find_stream_info(format.get(), nullptr);

    auto const track = default_audio_track(*format);
    if (!track)
        return std::unexpected(std::string("no default audio track"));
    AVStream const& stream = *format->streams[*track];
    AVCodecParameters const& parameters = *stream.codecpar;
    if (parameters.sample_rate <= 0)
        return std::unexpected(std::string("unknown sample rate"));
    // Only this track is read; the container may skip the others' data altogether.
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (static_cast<int>(i) != *track)
            format->streams[i]->discard = AVDISCARD_ALL;

    CodecContextPtr decoder = TRY(make_decoder(parameters));
    PacketPtr packet(library().av_packet_alloc());
    FramePtr frame(library().av_frame_alloc());
    if (!packet || !frame)
        return std::unexpected(std::string("decode packet: out of memory"));

    double seconds = 0;
    if (stream.duration > 0 && stream.time_base.den > 0)
        seconds = static_cast<double>(stream.duration) * av_q2d(stream.time_base);
    else if (format->duration > 0)
        seconds = static_cast<double>(format->duration) / AV_TIME_BASE;
    sink.begin(seconds);

    std::uint32_t decoded_rate_hz = 0;
    for (;;) {
        int const read = library().av_read_frame(format.get(), packet.get());
        if (read == AVERROR_EOF)
            break;
        if (read < 0)
            return std::unexpected(fmt::format("read packet: {}", av_error_text(read)));
        if (packet->stream_index != *track) {
            library().av_packet_unref(packet.get());
            continue;
        }
        int const sent = library().avcodec_send_packet(decoder.get(), packet.get());
        library().av_packet_unref(packet.get());
        if (sent < 0 && !is_malformed_data(sent))
            return std::unexpected(fmt::format("decode packet: {}", av_error_text(sent)));
        TRY(receive_frames(*decoder, *frame, sink, decoded_rate_hz));
    }
    // Drain what the decoder still holds back (codecs with a delay keep the last frames).
    if (library().avcodec_send_packet(decoder.get(), nullptr) >= 0)
        TRY(receive_frames(*decoder, *frame, sink, decoded_rate_hz));
    return decoded_rate_hz != 0 ? decoded_rate_hz : static_cast<std::uint32_t>(parameters.sample_rate);
}

// Keeps the whole mono signal at the decoded rate.
struct MonoCollector {
    std::vector<float> samples;

    void begin(double) { }
    std::expected<void, std::string> take(AVFrame const& frame, std::uint32_t) { return append_frame(frame, samples); }
};

// Brings the signal to 16 kHz as frames arrive, a block of frames at a time: one resampler call
// per decoded frame (1152 samples for MP3) would cost more in calls than in filtering. Frames
// that come before the rate is known (none, with the accepted decoders) wait in the block.
class SpeechRateCollector {
public:
    SpeechRateCollector(AudioDecodeLimits const& limits, ResampleSettings const& settings)
        : limits_(limits)
        , settings_(settings)
    {
        block_.reserve(limits_.resample_block_samples);
    }

    // Room for the whole result at once, from the container's length and a little more: growing
    // by doubling would hold the old and the new copy together at the end.
    void begin(double seconds)
    {
        if (seconds <= 0)
            return;
        double const estimate = seconds * 1.01 * speech_sample_rate_hz + speech_sample_rate_hz;
        double const most = static_cast<double>(limits_.max_reserved_output_samples);
        out_.reserve(static_cast<std::size_t>(std::min(estimate, most)));
    }

    std::expected<void, std::string> take(AVFrame const& frame, std::uint32_t rate_hz)
    {
        TRY(append_frame(frame, block_));
        has_samples_ = has_samples_ || !block_.empty();
        if (rate_hz == 0 || block_.size() < limits_.resample_block_samples)
            return {};
        TRY(start(rate_hz));
        TRY(resampler_->push(block_, sherpa::InputEnd::More, out_));
        block_.clear();
        return {};
    }

    // The rest of the signal; the result, or "decoded zero samples" when there was none.
    std::expected<std::vector<float>, std::string> finish(std::uint32_t rate_hz)
    {
        if (!has_samples_)
            return std::unexpected(std::string("decoded zero samples"));
        TRY(start(rate_hz));
        TRY(resampler_->push(block_, sherpa::InputEnd::Last, out_));
        return std::move(out_);
    }

private:
    std::expected<void, std::string> start(std::uint32_t rate_hz)
    {
        if (!resampler_)
            resampler_ = TRY(SpeechRateResampler::create(rate_hz, settings_));
        return {};
    }

    AudioDecodeLimits const& limits_;
    ResampleSettings const& settings_;
    std::optional<SpeechRateResampler> resampler_;
    // Mono samples at the decoded rate not yet resampled.
    std::vector<float> block_;
    std::vector<float> out_;
    bool has_samples_ = false;
};

}

std::expected<DecodedAudio, std::string> decode_audio(
    std::span<const std::byte> bytes, std::string_view file_name, AudioDecodeLimits const& limits)
{
    MemorySource source { .data = bytes.data(), .size = bytes.size(), .position = 0 };
    // Declared before the format context, which uses it until it is closed.
    IoContextPtr io = TRY(open_custom_io(&source, limits.read_buffer_bytes, read_memory, seek_memory));
    MonoCollector mono;
    const std::uint32_t rate_hz = TRY(decode_track(io.get(), file_name, mono));
    if (mono.samples.empty())
        return std::unexpected(std::string("decoded zero samples"));
    return DecodedAudio { .samples = std::move(mono.samples), .sample_rate_hz = rate_hz };
}

std::expected<std::vector<float>, std::string> decode_file_to_16k(
    std::filesystem::path const& path, AudioDecodeLimits const& limits, ResampleSettings const& settings)
{
    const common::process::OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.is_valid())
        return std::unexpected(fmt::format(
            "open {}: {}", common::files::path_text(path), common::system_error_text(common::SystemError::last())));
    FileSource source { .fd = file.get() };
    IoContextPtr io = TRY(open_custom_io(&source, limits.read_buffer_bytes, read_file, seek_file));
    SpeechRateCollector collector(limits, settings);
    const std::uint32_t rate_hz = TRY(decode_track(io.get(), path.string(), collector));
    return collector.finish(rate_hz);
}

}
