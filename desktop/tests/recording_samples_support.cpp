#include "desktop/tests/recording_samples_support.h"

#include <gtest/gtest.h>

#include "desktop/recording/wav_file.h"

namespace zarn::desktop::recording::test {

std::vector<std::int16_t> read_samples(const std::filesystem::path& path)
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

}
