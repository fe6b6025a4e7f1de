// Standard Base64 (RFC 4648, section 4: "+" and "/", "=" padding), strict both ways. The decoder
// accepts exactly what the encoder writes: a length that is a multiple of four, padding where it
// belongs and nowhere else, no white space or line breaks, and no stray bits in the last symbol
// before the padding. (OpenSSL's decoder skips white space, so it is not used.)
//
// Decoding errors, which callers pass on after their own prefix:
//   "invalid length {n}"                   (not a multiple of four)
//   "invalid symbol 0x{hh} at offset {i}"  (outside the alphabet, or "=" before the end)
//   "invalid padding"                      (three "=", or "x=y=" forms)
//   "invalid last symbol at offset {i}"    (bits that the padding says are unused are set)
// Pure functions; any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace zarn::common::text {

// `bytes` is any byte string.
std::string base64_encode(std::string_view bytes);
std::expected<std::string, std::string> base64_decode(std::string_view text);

}
