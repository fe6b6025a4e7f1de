// FFmpeg's libraries, loaded on the first decode instead of at program start. Linked in, they and
// the dozens of codec libraries they need would sit in the program's start-up symbol scope and
// make every start (and every symbol lookup of the web view's libraries) slower, for a decoder
// that runs only when a transcription does. They are loaded privately (RTLD_LOCAL): nothing else
// in the process resolves symbols against them.
//
// Only the decoder's own sources include this header: it pulls in FFmpeg's headers.
//
// Threads: load_ffmpeg may be called from any number of threads at once; the libraries are
// loaded once per process and never unloaded.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <expected>
#include <string>

namespace zarn::stt::ffmpeg {

// Every FFmpeg function the decoder calls.
#define ZARN_FFMPEG_FUNCTIONS(X)     \
    X(av_codec_is_decoder)           \
    X(av_codec_iterate)              \
    X(av_frame_alloc)                \
    X(av_frame_free)                 \
    X(av_frame_unref)                \
    X(av_free)                       \
    X(av_freep)                      \
    X(av_get_packed_sample_fmt)      \
    X(av_get_sample_fmt_name)        \
    X(av_malloc)                     \
    X(av_packet_alloc)               \
    X(av_packet_free)                \
    X(av_packet_unref)               \
    X(av_probe_input_buffer2)        \
    X(av_read_frame)                 \
    X(av_sample_fmt_is_planar)       \
    X(av_strdup)                     \
    X(av_strerror)                   \
    X(avcodec_alloc_context3)        \
    X(avcodec_find_decoder)          \
    X(avcodec_free_context)          \
    X(avcodec_get_name)              \
    X(avcodec_open2)                 \
    X(avcodec_parameters_to_context) \
    X(avcodec_receive_frame)         \
    X(avcodec_send_packet)           \
    X(avformat_alloc_context)        \
    X(avformat_close_input)          \
    X(avformat_find_stream_info)     \
    X(avformat_open_input)           \
    X(avio_alloc_context)            \
    X(avio_context_free)

struct Library {
#define ZARN_FFMPEG_MEMBER(name) decltype(&::name) name = nullptr;
    ZARN_FFMPEG_FUNCTIONS(ZARN_FFMPEG_MEMBER)
#undef ZARN_FFMPEG_MEMBER
};

// Loads the libraries of the FFmpeg version the program was built against (the first call does;
// later calls give the same answer): "load FFmpeg: …" when a library or a function is missing.
std::expected<void, std::string> load_ffmpeg();

// The loaded functions; only after load_ffmpeg succeeded.
Library const& library();

}
