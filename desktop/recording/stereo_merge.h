// The stereo merge of a recording's two capture files: microphone left, system audio right, in one
// 2-channel 16-bit WAV at the microphone file's rate. The shorter input is continued with silence,
// so the result has as many frames as the longer one.
//
// Pure function of the files; blocking; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace zarn::desktop::recording {

// The most sample bytes a WAV header can describe: the RIFF size (36 + data) must fit 32 bits.
inline constexpr std::uint64_t wav_max_data_bytes = 0xFFFFFFFFull - 36;

// Writes `final_path` (created or truncated) and returns its size in bytes. Errors:
//   "open {path}: {}"                                  an input cannot be read as WAV
//   "sample-rate mismatch: {} = {} Hz, {} = {} Hz"     the inputs' rates differ (no resampling)
//   "create {path}: {}"                                the output cannot be created, or would
//                                                      exceed the 4 GiB WAV limit (refused before
//                                                      anything is written)
//   "read left: {}" / "read right: {}"                 reading the microphone / system-audio file
//   "write left: {}"                                   writing samples (a failed buffer starts
//                                                      with a left sample)
//   "finalize: {}"                                     completing the output's header
//   "stat output: {}"                                  reading the output's size
// A failure may leave a partly written output; the inputs are never changed.
std::expected<std::uint64_t, std::string> merge_stereo_wav(std::filesystem::path const& mic_path,
    std::filesystem::path const& system_path, std::filesystem::path const& final_path);

}
