// Reading back what a capture path wrote in the recording tests: the samples of a mono 16 kHz
// recording file. And a disk that fills up after the header, for the write-failure paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include <sys/resource.h>

namespace zarn::desktop::recording::test {

// Every sample of a recording file, in order. A test failure (and what was read until then) when
// the file cannot be read or is not mono 16 kHz.
std::vector<std::int16_t> read_samples(std::filesystem::path const& path);

// While it lives, this process can make no file larger than `max_bytes`: a write beyond fails
// with EFBIG ("File too large (os error 27)") as on a full disk, after the header has gone in.
// SIGXFSZ is ignored meanwhile, so the write fails instead of ending the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t max_bytes);
    ~FileSizeLimit();
    FileSizeLimit(FileSizeLimit const&) = delete;
    FileSizeLimit& operator=(FileSizeLimit const&) = delete;

private:
    rlimit previous_ {};
    void (*previous_handler_)(int) = nullptr;
};

}
