/*
 * Checks the hand-over message codec on bytes alone, without a socket. A message is encoded to a
 * frame, whose first four bytes go through the length decoder and the rest through the body
 * decoder. Error texts are compared word for word, so rewording one in the codec fails here.
 */
#include "platform/single_instance/instance_message.h"

#include <gtest/gtest.h>

namespace zarn::platform::shell {
namespace {

std::array<std::uint8_t, 4> prefix_of(std::string_view frame)
{
    return { static_cast<std::uint8_t>(frame[0]), static_cast<std::uint8_t>(frame[1]),
        static_cast<std::uint8_t>(frame[2]), static_cast<std::uint8_t>(frame[3]) };
}

TEST(ShellInstanceMessage, AFrameIsALengthPrefixAndCompactJson)
{
    InstanceMessage const message { .arguments = { "/usr/bin/zarn", "qzx-desktop://auth?code=1" },
        .working_folder = "/home/ana" };
    std::string const frame = encode_instance_message(message);
    std::string const body = R"({"args":["/usr/bin/zarn","qzx-desktop://auth?code=1"],"cwd":"/home/ana"})";
    // The body is 72 bytes, so the big-endian prefix is 00 00 00 48. The explicit length 3 is
    // needed because a string built from the bare literal would stop at its first NUL.
    EXPECT_EQ(frame, std::string("\0\0\0", 3) + static_cast<char>(body.size()) + body);
    EXPECT_EQ(decode_instance_frame_length(prefix_of(frame)), body.size());
    EXPECT_EQ(decode_instance_message(body), message);
}

TEST(ShellInstanceMessage, BytesThatAreNotUtf8ArriveReplacedInsteadOfBreakingTheMessage)
{
    // A lone E9 is an unfinished sequence and becomes one U+FFFD (EF BF BD). ED A0 80 would encode
    // a surrogate, which UTF-8 forbids, and gives three of them, one per byte. C3 A9 is valid and
    // stays.
    InstanceMessage const message { .arguments = { "/bin/z", "caf\xE9", "ok \xC3\xA9", "\xED\xA0\x80" },
        .working_folder = "/tmp/\xFF" };
    std::string const frame = encode_instance_message(message);
    auto decoded = decode_instance_message(std::string_view(frame).substr(4));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->arguments,
        (std::vector<std::string> {
            "/bin/z", "caf\xEF\xBF\xBD", "ok \xC3\xA9", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" }));
    EXPECT_EQ(decoded->working_folder, "/tmp/\xEF\xBF\xBD");
}

TEST(ShellInstanceMessage, BadFramesAreRefused)
{
    // 0x00100001 is 1048577, one over; 0x00100000 is exactly 1048576 and still passes, so the
    // limit is inclusive.
    EXPECT_EQ(decode_instance_frame_length({ 0x00, 0x10, 0x00, 0x01 }).error(),
        "instance message of 1048577 bytes is over the limit of 1048576");
    EXPECT_EQ(decode_instance_frame_length({ 0x00, 0x10, 0x00, 0x00 }), 1048576U);
    struct Row {
        std::string_view body;
        std::string_view error;
    };
    // The last body lacks its closing brace and is 20 characters long, hence column 20.
    for (auto const& row : std::vector<Row> {
             { R"({"args":["a"]})", "instance message: missing field `cwd`" },
             { R"({"args":"a","cwd":"/"})", "instance message: invalid type: string \"a\", expected a sequence" },
             { R"({"args":[1],"cwd":"/"})", "instance message: invalid type: integer `1`, expected a string" },
             { R"([])", "instance message: invalid type: sequence, expected struct InstanceMessage" },
             { R"({"args":[],"cwd":"/")", "instance message: EOF while parsing an object at line 1 column 20" },
         }) {
        SCOPED_TRACE(row.body);
        auto decoded = decode_instance_message(row.body);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), row.error);
    }
}

}
}
