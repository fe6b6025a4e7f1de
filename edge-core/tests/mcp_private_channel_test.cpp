/*
 * Checks the pipe that carries form values apart from the tool calls: each test makes a pipe,
 * hands its write end to a PrivateBrowserChannel and calls private_browser_channel_write on it.
 * One test lets two threads write while a third drains the read end, then splits and parses what
 * arrived. The other closes the read end first and checks which error each following write gives.
 * The channel owns the write end, while the read end stays a plain descriptor that the test closes
 * itself.
 */
#include "edge-core/mcp/protected_browser_driver.h"

#include "common/json/json_reader.h"
#include "common/process/spawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace zarn::edge::mcp {
namespace {

using common::json::Value;

// Read gives 0 only once every write end is closed, so this blocks until the channel's end is
// reset.
std::string read_all(int fd)
{
    std::string text;
    char buffer[65536];
    for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(count));
    return text;
}

// Lines far longer than the pipe's atomic write size, written from two threads at once, arrive
// whole, one after the other.
TEST(PrivateBrowserChannel, ConcurrentWritesGiveWholeLines)
{
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    PrivateBrowserChannel channel { common::process::OwnedFd(ends[1]) };
    std::string received;
    // The reader has to run alongside the writers: 40 lines of over 200,000 bytes make about 8 MB,
    // far more than a pipe holds, so the writers would block with nobody reading.
    std::thread reader([&] { received = read_all(ends[0]); });

    constexpr int lines_per_writer = 20;
    auto const write_lines = [&](char letter) {
        for (int index = 0; index < lines_per_writer; ++index) {
            // The letter is both the session and the whole password, so bytes from the other
            // thread's line show up as a foreign letter.
            Value values { { "password", std::string(200'000, letter) } };
            EXPECT_TRUE(private_browser_channel_write(std::string(1, letter), values, channel));
        }
    };
    std::thread first(write_lines, 'a');
    std::thread second(write_lines, 'b');
    first.join();
    second.join();
    // This gives the reader its end of file; without it reader.join() would wait forever. It comes
    // after both writers are joined, since they still use the channel.
    channel.write_end.reset();
    reader.join();
    ::close(ends[0]);

    int lines = 0;
    std::string_view rest = received;
    while (!rest.empty()) {
        auto const end = rest.find('\n');
        ASSERT_NE(end, std::string_view::npos) << "the last line is whole";
        auto line = common::json::parse(rest.substr(0, end));
        ASSERT_TRUE(line) << "line " << lines << " was cut or mixed";
        std::string const session = (*line)["session"].get<std::string>();
        EXPECT_EQ((*line)["values"]["password"], std::string(200'000, session[0]));
        EXPECT_EQ(line->begin().key(), "session") << "session first, then values";
        rest.remove_prefix(end + 1);
        ++lines;
    }
    EXPECT_EQ(lines, 2 * lines_per_writer);
}

// A channel whose reader is gone fails the write and stays unavailable: a cut line must never be
// followed by more bytes.
TEST(PrivateBrowserChannel, AFailedWriteLeavesTheChannelUnavailable)
{
    // Without this, writing to a pipe with no reader would raise SIGPIPE and end the test process
    // instead of returning an error.
    common::process::ignore_sigpipe_process_wide(); // as the program does at start-up
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    PrivateBrowserChannel channel { common::process::OwnedFd(ends[1]) };
    Value const values { { "password", "x" } };
    EXPECT_EQ(private_browser_channel_write("s", values, channel).error(), "private browser channel failed");
    EXPECT_EQ(private_browser_channel_write("s", values, channel).error(), "private browser channel is unavailable");
    // The array is refused with its own message although the channel is already unavailable, so
    // the values are checked before the channel's state.
    EXPECT_EQ(private_browser_channel_write("s", Value::array(), channel).error(), "invalid private browser values");
}

}
}
