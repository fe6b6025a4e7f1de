/*
 * Reads samples through WavReader until it yields no more, and lowers the process's file-size
 * limit for the lifetime of a guard object.
 */
#include "desktop/tests/recording_samples_support.h"

#include <gtest/gtest.h>

#include <csignal>

#include "desktop/recording/wav_file.h"

namespace zarn::desktop::recording::test {

std::vector<std::int16_t> read_samples(std::filesystem::path const& path)
{
    auto reader = WavReader::open(path);
    EXPECT_TRUE(reader) << (reader ? "" : reader.error());
    std::vector<std::int16_t> samples;
    if (!reader)
        return samples;
    EXPECT_EQ(reader->format(), (WavFormat { 1, 16000 }));
    while (true) {
        auto sample = reader->read_sample();
        if (!sample || !*sample)
            break;
        samples.push_back(**sample);
    }
    return samples;
}

FileSizeLimit::FileSizeLimit(std::uint64_t max_bytes)
{
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &previous_), 0);
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous_;
    // Only the soft limit is lowered; the hard limit stays, so the destructor may raise it again.
    limited.rlim_cur = static_cast<rlim_t>(max_bytes);
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
}

FileSizeLimit::~FileSizeLimit()
{
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    // Comes after the limit is restored, so the signal stays ignored as long as the limit applies.
    std::signal(SIGXFSZ, previous_handler_);
}

}
