// One HTTP header field, and the checks the client applies to header fields before anything is
// sent. Request and response headers are kept as ordered lists of these, repeated names included,
// because both order and repetition can matter to a peer.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zarn::common::http {

struct HttpHeader {
    std::string name {};
    std::string value {};

    bool operator==(HttpHeader const&) const = default;
};

// A header name must be a non-empty token (letters, digits and ! # $ % & ' * + - . ^ _ ` | ~).
bool is_valid_header_name(std::string_view name);

// A header value may hold any byte except the control characters (0x00 to 0x1F other than tab,
// and 0x7F), so that no value can end a header line early and smuggle another one in.
bool is_valid_header_value(std::string_view value);

// The method is a token, like a header name.
bool is_valid_method(std::string_view method);

// Header names compare without regard to ASCII letter case.
bool header_name_equals(std::string_view a, std::string_view b);

// The value of the first header called `name`, or none.
std::optional<std::string_view> find_header(std::span<HttpHeader const> headers, std::string_view name);

}
