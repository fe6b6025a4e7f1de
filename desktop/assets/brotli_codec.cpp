/*
 * Wraps libbrotli's streaming decoder and its one-shot encoder. Decompression receives the whole
 * input at once and loops only to enlarge the output, so a wrong size hint costs time or memory
 * but does not change the result. Bad data gives nothing, while failure to create the decoder
 * throws.
 */
#include "desktop/assets/brotli_codec.h"

#include <algorithm>
#include <memory>
#include <new>

#include <brotli/decode.h>
#include <brotli/encode.h>

namespace zarn::desktop::config {

namespace {

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

constexpr std::size_t decode_step_bytes = 64 * 1024;

}

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream, std::size_t size_hint)
{
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder)
        throw std::bad_alloc();

    std::string output;
    output.resize(size_hint > 0 ? size_hint : decode_step_bytes);
    std::size_t written = 0;
    std::uint8_t const* next_in = stream.data();
    std::size_t available_in = stream.size();

    while (true) {
        // Grows by half, but by at least one step: 65536 bytes become 131072, and 200000 become
        // 300000. Without free space the decoder could make no progress and the loop would not
        // end.
        if (written == output.size())
            output.resize(output.size() + std::max(decode_step_bytes, output.size() / 2));
        // Recomputed on every pass because resize may move the buffer.
        auto* next_out = reinterpret_cast<std::uint8_t*>(output.data()) + written;
        std::size_t available_out = output.size() - written;
        auto result
            = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        written = output.size() - available_out;
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // The decoder stops at the end of its stream, so input left over means trailing bytes.
            if (available_in != 0)
                return std::nullopt;
            output.resize(written);
            return output;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            continue;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            // The whole stream was given: needing more means it was cut short.
        case BROTLI_DECODER_RESULT_ERROR:
            return std::nullopt;
        }
    }
}

std::vector<std::uint8_t> brotli_compress(std::string_view bytes)
{
    std::vector<std::uint8_t> output(BrotliEncoderMaxCompressedSize(bytes.size()));
    std::size_t size = output.size();
    auto ok = BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
        reinterpret_cast<std::uint8_t const*>(bytes.data()), &size, output.data());
    // With an output buffer of the documented maximum size the encoder cannot fail.
    if (!ok)
        throw std::bad_alloc();
    // Cuts the buffer from its worst-case size to the length the encoder reported through size.
    output.resize(size);
    return output;
}

}
