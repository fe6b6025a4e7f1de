// One stretch of the 16 kHz signal that goes to the recognizer in one call.
#pragma once

#include <vector>

namespace zarn::stt {

struct AudioChunk {
    // Mono, 16 kHz; the chunk's own copy.
    std::vector<float> samples;
    // Seconds from the start of the file: the first sample's index / 16000 and the end index
    // (exclusive) / 16000.
    float start_s = 0.0f;
    float end_s = 0.0f;
};

}
