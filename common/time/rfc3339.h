// RFC 3339 date-times ("2026-05-01T12:30:00.125+02:00"), read into milliseconds since the Unix
// epoch. The separator between date and time may be "T", "t" or a space; the offset is "Z", "z"
// or "+hh:mm" / "-hh:mm" and is required; digits below a millisecond are dropped. Fields out of
// range (month 13, 31 April, hour 24) are refused; a leap second (":60") counts as the second
// after ":59".
//
// A pure function, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zarn::common {

// The instant in Unix milliseconds (negative before 1970), or none when the text is not an
// RFC 3339 date-time.
std::optional<std::int64_t> parse_rfc3339_unix_ms(std::string_view text);

}
