// The one sample rate of every signal past decoding: voice-activity chunking, recognition and
// diarization all take 16 kHz mono.
#pragma once

#include <cstdint>

namespace zarn::stt {

inline constexpr std::uint32_t speech_sample_rate_hz = 16000;

}
