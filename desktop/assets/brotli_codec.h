// Brotli (RFC 7932) over libbrotli: the one place that calls it. Stateless functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::desktop::config {

// Decompresses one complete stream. `size_hint` (the expected output size, 0 when unknown) only
// sizes the first allocation. Nothing when the stream is malformed, ends early or has bytes after
// its end.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream, std::size_t size_hint = 0);

// Compresses `bytes` into one stream at the highest quality (build-time and test use: slow).
std::vector<std::uint8_t> brotli_compress(std::string_view bytes);

}
