// The recognition engine behind one interface, so that the file pipeline never calls the speech
// library itself: it hands over one chunk of 16 kHz mono samples and gets the recognised text with
// its tokens and their times. The real engine is sherpa-onnx (sherpa_recognition_engine); tests
// may script one.
//
// Errors: "no recognition result" when the library gives no result text, text that is not JSON,
// or a result without a required member; "recognize: {}" when the library refuses the input.
//
// Threads: an engine serves one chunk at a time (the worker runs one job at a time).
#pragma once

#include "edge-stt/recognizer/recognizer.h"

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::stt {

struct RecognitionResult {
    std::string text {};
    std::vector<std::string> tokens {};
    // Token start times, seconds from the chunk's start; may be empty.
    std::vector<float> timestamps {};
    // Token durations; only offline recognizers give them (may be empty).
    std::vector<float> durations {};

    friend bool operator==(RecognitionResult const&, RecognitionResult const&) = default;
};

class RecognitionEngine {
public:
    virtual ~RecognitionEngine() = default;

    // Recognises one chunk (16000 Hz). Blocking.
    virtual std::expected<RecognitionResult, std::string> recognize(std::span<float const> samples) = 0;
};

// sherpa-onnx over a loaded recognizer. An offline recognizer gets the chunk in one stream; a
// streaming one gets the stream option "language" (the recognizer's language), the chunk, 1.6 s of
// silence to flush its look-ahead, then is decoded while ready.
std::unique_ptr<RecognitionEngine> sherpa_recognition_engine(Recognizer recognizer);

// Reads the library's result text: "text" and "tokens" are required, and "is_final" for a streaming
// result; "timestamps" and (offline only) "durations" may be absent.
std::expected<RecognitionResult, std::string> parse_recognition_result(std::string_view text, bool is_streaming);

// Seconds of silence fed after a chunk into a streaming recognizer, as samples at 16 kHz.
inline constexpr std::size_t streaming_tail_samples = 25600;

}
