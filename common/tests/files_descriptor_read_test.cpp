#include "common/files/descriptor_read.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/temp_folder.h"

namespace zarn::common::files {
namespace {

// Bytes that differ from page to page and within one, so that a range read into the wrong place,
// twice, or not at all shows in the comparison.
std::string pattern_of(std::size_t size)
{
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return text;
}

class FilesDescriptorRead : public ::testing::Test {
protected:
    // Ranges of two pages from four pages on, so that every shape of a split shows in small files.
    static constexpr std::size_t split_from = 4 * 4096;
    DescriptorReadOptions const split { .split_from_bytes = split_from, .ranges = 4 };
    DescriptorReadOptions const single { .split_from_bytes = split_from, .ranges = 1 };

    int open_with(std::string const& content, int flags = O_RDONLY)
    {
        auto const path = temp_.path() / "file";
        zarn::test::write_file(path, content);
        close_descriptor();
        descriptor_ = ::open(path.c_str(), flags | O_CLOEXEC);
        EXPECT_GE(descriptor_, 0);
        return descriptor_;
    }

    void close_descriptor()
    {
        if (descriptor_ >= 0)
            ::close(descriptor_);
        descriptor_ = -1;
    }

    ~FilesDescriptorRead() override { close_descriptor(); }

    zarn::test::TempFolder temp_ { "zarn-descriptor-read" };
    int descriptor_ = -1;
};

TEST_F(FilesDescriptorRead, SplitReadsGiveTheBytesOfOneReadLoop)
{
    constexpr std::size_t limit = 1 << 20;
    std::size_t const sizes[] = { 0, 1, split_from - 1, split_from, split_from + 1, 4 * 4096 + 4095,
        // Ranges that end inside a page, and sizes whose last range is empty or one byte.
        5 * 4096 + 3, 6 * 4096, 6 * 4096 + 1, 13 * 4096 - 1, 64 * 1024 * 3 + 17 };
    for (std::size_t const size : sizes) {
        SCOPED_TRACE(size);
        std::string const content = pattern_of(size);
        int const descriptor = open_with(content);
        auto const in_ranges = read_from_start(descriptor, size, limit, split);
        auto const in_one_loop = read_from_start(descriptor, size, limit, single);
        ASSERT_TRUE(in_ranges);
        ASSERT_TRUE(in_one_loop);
        EXPECT_TRUE(*in_ranges == content);
        EXPECT_TRUE(*in_one_loop == content);
    }
}

// The size a file had when checked is only where the read starts from: a file that shrank or grew
// since is read to the end it has now, never past the bound's one extra byte, as one read loop does.
TEST_F(FilesDescriptorRead, AFileThatChangedSizeSinceItWasCheckedIsReadToItsEnd)
{
    struct Case {
        char const* what;
        std::size_t checked_size;
        std::size_t actual_size;
        std::size_t limit;
        std::size_t read_size;
    };
    Case const cases[] = {
        { "shrank into its first range", 64 * 1024, 5'000, 1 << 20, 5'000 },
        { "shrank into its third range", 64 * 1024, 40'000, 1 << 20, 40'000 },
        { "shrank to a range's boundary", 64 * 1024, 16 * 4096 / 2, 1 << 20, 16 * 4096 / 2 },
        { "shrank to nothing", 64 * 1024, 0, 1 << 20, 0 },
        { "shrank below the split", 64 * 1024, 100, 1 << 20, 100 },
        { "grew by a byte", 64 * 1024, 64 * 1024 + 1, 1 << 20, 64 * 1024 + 1 },
        { "grew to several times its size", 64 * 1024, 300'001, 1 << 20, 300'001 },
        { "grew from below the split", 100, 64 * 1024, 1 << 20, 64 * 1024 },
        { "grew past the bound", 64 * 1024, 200'000, 100'000, 100'001 },
        { "was over the bound and is still", 200'000, 200'000, 100'000, 100'001 },
        { "was over the bound and shrank within it", 200'000, 90'000, 100'000, 90'000 },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.what);
        std::string const content = pattern_of(row.actual_size);
        int const descriptor = open_with(content);
        for (auto const& options : { split, single }) {
            SCOPED_TRACE(options.ranges);
            auto const read = read_from_start(descriptor, row.checked_size, row.limit, options);
            ASSERT_TRUE(read);
            EXPECT_EQ(read->size(), row.read_size);
            EXPECT_TRUE(*read == content.substr(0, row.read_size));
        }
    }
}

TEST_F(FilesDescriptorRead, AFailedReadInAnyRangeFailsTheWhole)
{
    // A descriptor open for writing only: every read of it fails, in whichever range it runs.
    for (std::size_t const size : { std::size_t { 100 }, std::size_t { 16 * 4096 + 5 } }) {
        SCOPED_TRACE(size);
        int const descriptor = open_with(pattern_of(size), O_WRONLY);
        for (auto const& options : { split, single }) {
            auto const read = read_from_start(descriptor, size, 1 << 20, options);
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), EBADF);
        }
    }
}

}
}
