// Move-only owners of the FFmpeg objects the decoder uses. Each deleter calls the matching FFmpeg
// free function, so a handle released early or on an error path leaves nothing behind. A handle
// exists only once the libraries are loaded (ffmpeg_library.h).
//
// Only the decoder's own sources include this header: it pulls in FFmpeg's headers.
#pragma once

#include <memory>

#include "edge-stt/audio/ffmpeg_library.h"

namespace zarn::stt::ffmpeg {

struct IoContextDeleter {
    void operator()(AVIOContext* io) const
    {
        // FFmpeg may have replaced the buffer it was given, so free the one it holds now.
        library().av_freep(&io->buffer);
        library().avio_context_free(&io);
    }
};
struct FormatContextDeleter {
    void operator()(AVFormatContext* format) const { library().avformat_close_input(&format); }
};
struct CodecContextDeleter {
    void operator()(AVCodecContext* codec) const { library().avcodec_free_context(&codec); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { library().av_packet_free(&packet); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { library().av_frame_free(&frame); }
};
using IoContextPtr = std::unique_ptr<AVIOContext, IoContextDeleter>;
using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

}
