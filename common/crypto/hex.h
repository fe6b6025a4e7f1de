// Lower-case hexadecimal text of bytes, the form digests and random ids are shown and stored in.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace zarn::common::crypto {

// Two lower-case digits per byte, most significant nibble first.
std::string to_hex(std::span<const std::byte> bytes);

}
