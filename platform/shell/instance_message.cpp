/*
 * Packs an instance's arguments and working folder into a byte frame and unpacks it again. A frame
 * is a four-byte length, highest byte first, followed by that many bytes of JSON with the keys
 * "args" and "cwd". A receiver has to decode the length first, then read that many bytes and
 * decode them as the body. Text is repaired to valid UTF-8 on encoding, so a decoded argument can
 * differ from the bytes the sender held.
 */
#include "platform/shell/instance_message.h"

#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "common/json/object_reader.h"

namespace zarn::platform::shell {

namespace {

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when there is none.
std::size_t valid_sequence_length(std::string_view text)
{
    // Plain char may be signed; 0xC3 would then be negative and pass for ASCII below.
    auto const byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char const lead = byte(0);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    // Bounds of the second byte, narrowed below for four leads. ED A0 80 would encode a surrogate:
    // its A0 is above 0x9F, so the result is 0.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they end in the last branch, as
    // stray continuation bytes do.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // no overlong forms
        if (lead == 0xED)
            high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F; // nothing above U+10FFFF
    } else {
        return 0;
    }
    // Has to come before byte(1) is read: a text cut off after E2 82 holds two of its three bytes.
    if (text.size() < length)
        return 0;
    if (byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    return length;
}

}

// Each byte that starts no valid sequence becomes U+FFFD, so the bytes 61 FF 62 grow from three to
// five, and a cut-off E2 82 gives two replacements.
std::string to_valid_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        std::size_t const length = valid_sequence_length(text);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, length));
            text.remove_prefix(length);
        }
    }
    return out;
}

std::string encode_instance_message(InstanceMessage const& message)
{
    common::json::Value arguments = common::json::Value::array();
    for (auto const& argument : message.arguments)
        arguments.push_back(to_valid_utf8(argument));
    common::json::Value body { { "args", std::move(arguments) }, { "cwd", to_valid_utf8(message.working_folder) } };
    std::string const text = common::json::write(body);
    // Counts the JSON alone, without the prefix: a body of 300 bytes gets the prefix 00 00 01 2C.
    std::uint32_t const length = static_cast<std::uint32_t>(text.size());
    std::string frame;
    frame += static_cast<char>((length >> 24) & 0xFF);
    frame += static_cast<char>((length >> 16) & 0xFF);
    frame += static_cast<char>((length >> 8) & 0xFF);
    frame += static_cast<char>(length & 0xFF);
    frame += text;
    return frame;
}

std::expected<std::size_t, std::string> decode_instance_frame_length(std::array<std::uint8_t, 4> const& prefix)
{
    // Widened before the shift: a uint8_t would be promoted to int, where a first byte of 0x80 or
    // more reaches the sign bit.
    std::size_t const length = (std::size_t { prefix[0] } << 24) | (std::size_t { prefix[1] } << 16)
        | (std::size_t { prefix[2] } << 8) | std::size_t { prefix[3] };
    if (length > max_instance_message_bytes)
        return std::unexpected("instance message of " + std::to_string(length) + " bytes is over the limit of "
            + std::to_string(max_instance_message_bytes));
    return length;
}

std::expected<InstanceMessage, std::string> decode_instance_message(std::string_view body)
{
    auto value = common::json::parse(body);
    if (!value)
        return std::unexpected("instance message: " + value.error().to_string());
    auto reader = common::json::ObjectReader::create(*value, "struct InstanceMessage");
    if (!reader)
        return std::unexpected("instance message: " + reader.error());
    auto arguments = reader->required_array("args");
    if (!arguments)
        return std::unexpected("instance message: " + arguments.error());
    auto folder = reader->required<std::string>("cwd");
    if (!folder)
        return std::unexpected("instance message: " + folder.error());
    InstanceMessage message { .arguments = {}, .working_folder = std::move(*folder) };
    // One element that is not a string fails the whole message; none is skipped.
    for (auto const& argument : **arguments) {
        auto text = common::json::read_as<std::string>(argument);
        if (!text)
            return std::unexpected("instance message: " + text.error());
        message.arguments.push_back(std::move(*text));
    }
    return message;
}

}
