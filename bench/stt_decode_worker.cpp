// Our side of the decode rows of stt_audio_bench as a whole process: decodes INPUT to 16 kHz mono
// and writes the samples to OUTPUT as raw 32-bit little-endian floats, the same output as
// `ffmpeg -i INPUT -ar 16000 -ac 1 -f f32le OUTPUT`.
#include "edge-stt/audio/audio_decoder.h"

#include <cstdio>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: stt_decode_worker INPUT OUTPUT\n";
        return 2;
    }
    auto samples = zarn::stt::decode_file_to_16k(argv[1]);
    if (!samples) {
        std::cerr << "stt_decode_worker: " << samples.error() << "\n";
        return 1;
    }
    std::FILE* out = std::fopen(argv[2], "wbe");
    if (out == nullptr || std::fwrite(samples->data(), sizeof(float), samples->size(), out) != samples->size()
        || std::fclose(out) != 0) {
        std::cerr << "stt_decode_worker: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
