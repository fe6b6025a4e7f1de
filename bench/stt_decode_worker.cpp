// Our side of the decode rows of stt_audio_bench as a whole process: decodes INPUT to 16 kHz mono
// and writes the samples to OUTPUT as raw 32-bit little-endian floats, the same output as
// `ffmpeg -i INPUT -ar 16000 -ac 1 -f f32le OUTPUT`.
#include "edge-stt/audio/audio_decoder.h"
#include "edge-stt/audio/resample.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: stt_decode_worker INPUT OUTPUT\n";
        return 2;
    }
    std::ifstream input(argv[1], std::ios::binary);
    if (!input) {
        std::cerr << "stt_decode_worker: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::string const bytes((std::istreambuf_iterator<char>(input)), {});
    auto decoded = zarn::stt::decode_audio(std::as_bytes(std::span(bytes.data(), bytes.size())), argv[1]);
    if (!decoded) {
        std::cerr << "stt_decode_worker: " << decoded.error() << "\n";
        return 1;
    }
    auto samples = zarn::stt::resample_to_16k(std::move(decoded->samples), decoded->sample_rate_hz);
    if (!samples) {
        std::cerr << "stt_decode_worker: " << samples.error() << "\n";
        return 1;
    }
    std::FILE* out = std::fopen(argv[2], "wbe");
    if (out == nullptr || std::fwrite(samples->data(), sizeof(float), samples->size(), out) != samples->size() ||
        std::fclose(out) != 0) {
        std::cerr << "stt_decode_worker: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
