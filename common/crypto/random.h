// Random bytes from the kernel (getrandom) and random identifiers made from them.
//
// getrandom waits only while the kernel's pool is not yet initialised at boot; afterwards it does not
// block. Safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace zarn::common::crypto {

// Fills `bytes` completely. Error: "getrandom: {system error}".
std::expected<void, std::string> fill_random(std::span<std::byte> bytes);

// `byte_count` random bytes as 2 * byte_count lower-case hex digits (32 digits by default).
std::expected<std::string, std::string> random_hex_id(std::size_t byte_count = 16);

}
