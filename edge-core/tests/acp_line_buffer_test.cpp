/*
 * Cuts byte strings into reads of chosen sizes, runs them through an AcpLineBuffer and checks
 * which lines come out. The helper drives the buffer in its working order: take space, copy into
 * it, commit the count, then drain the finished lines before asking for space again. The tests
 * compare the drained lines, the too-long flag, the unfinished rest and the storage size.
 */
#include "edge-core/acp/proto/acp_line_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace zarn::edge::acp::test {
namespace {

struct Fed {
    std::vector<std::string> lines;
    bool is_too_long = false;
};

// Feeds `bytes` through the buffer in reads of at most `read_size` bytes, taking lines after each.
Fed feed(AcpLineBuffer& buffer, std::string_view bytes, std::size_t read_size)
{
    // A read also shrinks to the room offered, so the loop ends only if the buffer offers at least
    // one byte each time. The flag is read after draining, which keeps lines finished before an
    // overlong one.
    Fed fed;
    while (!bytes.empty() && !fed.is_too_long) {
        auto room = buffer.read_space();
        auto const count = std::min({ room.size(), read_size, bytes.size() });
        std::memcpy(room.data(), bytes.data(), count);
        buffer.commit(count);
        bytes.remove_prefix(count);
        while (auto line = buffer.next_line())
            fed.lines.emplace_back(*line);
        fed.is_too_long = buffer.is_too_long();
    }
    return fed;
}

TEST(AcpLineBufferTest, LinesComeOutWholeHoweverTheReadsCutThem)
{
    std::string const bytes = "a\nbb\n\n\r\nlast";
    std::size_t const read_sizes[] = { 1, 2, 3, 5, 64 };
    for (std::size_t read_size : read_sizes) {
        SCOPED_TRACE(read_size);
        AcpLineBuffer buffer(8, 4);
        auto const fed = feed(buffer, bytes, read_size);
        EXPECT_EQ(fed.lines, (std::vector<std::string> { "a", "bb", "", "\r" }));
        EXPECT_FALSE(fed.is_too_long);
        EXPECT_EQ(buffer.unfinished(), "last");
    }
}

TEST(AcpLineBufferTest, ALineOverTheLimitIsRefusedWithOrWithoutItsLineFeed)
{
    struct Case {
        std::string bytes;
        std::vector<std::string> lines;
        bool is_too_long;
    };
    // The limit of 4 does not count the line feed: "1234\n" passes, while "12345" is refused
    // before its end is seen.
    Case const cases[] = {
        { "1234\n", { "1234" }, false },
        { "12345\n", {}, true },
        { "12345", {}, true },
        { "12\n345678\n", { "12" }, true },
    };
    for (auto const& row : cases) {
        std::size_t const read_sizes[] = { 1, 3, 16 };
        for (std::size_t read_size : read_sizes) {
            SCOPED_TRACE(row.bytes + " in reads of " + std::to_string(read_size));
            AcpLineBuffer buffer(4, 3);
            auto const fed = feed(buffer, row.bytes, read_size);
            EXPECT_EQ(fed.lines, row.lines);
            EXPECT_EQ(fed.is_too_long, row.is_too_long);
        }
    }
}

TEST(AcpLineBufferTest, StorageStopsAtTheLongestLineAndOneReadAndIsKept)
{
    std::size_t const max_line = 1000;
    std::size_t const read_size = 16;
    AcpLineBuffer buffer(max_line, read_size);
    auto const longest = std::string(max_line, 'x') + "\n";
    auto fed = feed(buffer, longest + "tail", read_size);
    ASSERT_EQ(fed.lines.size(), 1u);
    EXPECT_EQ(fed.lines[0].size(), max_line);
    EXPECT_EQ(buffer.unfinished(), "tail");
    EXPECT_LE(buffer.capacity(), max_line + read_size);
    auto const capacity = buffer.capacity();
    // The leading line feed finishes the "tail" left by the first feed, hence three lines: "tail",
    // "small" and the longest.
    fed = feed(buffer, "\nsmall\n" + longest, read_size);
    EXPECT_EQ(fed.lines.size(), 3u);
    EXPECT_EQ(buffer.capacity(), capacity);
}

}
}
