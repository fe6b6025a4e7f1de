// Reading back what a capture path wrote in the recording tests: the samples of a mono 16 kHz
// recording file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace zarn::desktop::recording::test {

// Every sample of a recording file, in order. A test failure (and what was read until then) when
// the file cannot be read or is not mono 16 kHz.
std::vector<std::int16_t> read_samples(const std::filesystem::path& path);

}
