// Turning one chunk's recognition into words and sentence segments, and the small number rules the
// transcript shares (millisecond rounding).
//
// Pure functions; safe from any thread.
#pragma once

#include "edge-stt/jobs/job.h"
#include "edge-stt/pipeline/recognition_engine.h"

#include <string_view>
#include <vector>

namespace zarn::stt {

// value × 1000 rounded half away from zero, then / 1000.
float round_to_ms(float seconds);

// Trims ASCII and Unicode white space at both ends.
std::string_view trim_white_space(std::string_view text);

// The segments of one chunk covering [chunk_start_s, chunk_end_s): sentences built from the tokens
// (words start at a token with a leading space or "▁"; a sentence ends at a word ending in ".",
// "?" or "!"), with absolute word times; or, when no timestamp is above 0, at most one segment
// over the whole chunk. Ids count from 0 within the chunk; no speaker.
std::vector<Segment> chunk_segments(RecognitionResult const& result, float chunk_start_s, float chunk_end_s);

}
