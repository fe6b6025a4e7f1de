// What a second launch of the program hands to the running instance: its argument list (program
// path first) and its working folder. On the single-instance socket the message travels as a
// frame: a 4-byte big-endian length, then that many bytes of compact JSON
// {"args":["/usr/bin/zarn","qzx-desktop://auth?code=1"],"cwd":"/home/ana"}.
// The running instance answers a frame it accepted with the single byte 0x06.
//
// Arguments and folders are bytes to the kernel but JSON strings must be UTF-8: bytes that are not
// valid UTF-8 are replaced by U+FFFD before encoding, so such an argument arrives damaged rather
// than not at all (a deep-link URL is ASCII anyway).
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::platform::shell {

struct InstanceMessage {
    std::vector<std::string> arguments {};
    std::string working_folder {};

    bool operator==(InstanceMessage const&) const = default;
};

// A frame longer than this is refused before it is read.
inline constexpr std::size_t max_instance_message_bytes = 1024 * 1024;
inline constexpr char instance_message_ack = 0x06;

// The whole frame, length prefix included.
std::string encode_instance_message(InstanceMessage const& message);
// The body length a prefix announces; fails when it is over the limit.
std::expected<std::size_t, std::string> decode_instance_frame_length(std::array<std::uint8_t, 4> const& prefix);
// The body (the JSON text after the prefix).
std::expected<InstanceMessage, std::string> decode_instance_message(std::string_view body);

// `text` with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}
