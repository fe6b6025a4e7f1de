/*
 * Turns a launch's arguments and working folder into a length-prefixed JSON frame and back.
 * Encoding builds prefix and body in one call, while decoding takes two: the caller passes the
 * first four bytes to get the body length, then reads that many bytes and passes them on for
 * parsing. Nothing is kept between calls, and decoding failures come back as error text.
 */
#include "platform/single_instance/instance_message.h"

#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "common/json/object_reader.h"
#include "common/text/utf8.h"

namespace zarn::platform::shell {

std::string to_valid_utf8(std::string_view text)
{
    return common::text::utf8_lossy(text);
}

std::string encode_instance_message(InstanceMessage const& message)
{
    common::json::Value arguments = common::json::Value::array();
    for (auto const& argument : message.arguments)
        arguments.push_back(to_valid_utf8(argument));
    common::json::Value body { { "args", std::move(arguments) }, { "cwd", to_valid_utf8(message.working_folder) } };
    std::string const text = common::json::write(body);
    // The prefix counts bytes of JSON, not characters, high byte first: a body of 300 bytes is
    // 0x12C and gives 00 00 01 2C.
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
    // Each byte is widened before its shift, since 128 or more shifted by 24 would not fit an int.
    // The prefix 00 00 01 2C gives 256 + 44 = 300.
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
    // An element that cannot be read as a string fails the whole message, so no partly filled list
    // is returned.
    for (auto const& argument : **arguments) {
        auto text = common::json::read_as<std::string>(argument);
        if (!text)
            return std::unexpected("instance message: " + text.error());
        message.arguments.push_back(std::move(*text));
    }
    return message;
}

}
