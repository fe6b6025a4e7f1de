// Turns the std::string fields of our settings into the `const char*` fields of sherpa-onnx's
// C config structs.
//
// The library takes NUL-terminated strings, so a value with an embedded NUL would be cut short
// without notice and the library would open a different file or use a different language than
// the one asked for. Such a value is refused with an error naming the field instead. An empty
// value becomes NULL, which the library treats as "use the default". The returned pointer
// borrows the string: keep the string alive and unchanged until the Create call has returned
// (Create copies every string it keeps).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace zarn::stt::sherpa {

std::expected<char const*, std::string> c_string_field(std::string_view field_name, std::string const& value);

}
