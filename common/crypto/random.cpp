/*
 * Fills a caller's buffer from the kernel by repeating getrandom until no byte is left, and makes
 * ids by passing such a buffer to to_hex.
 */
#include "common/crypto/random.h"

#include <cerrno>
#include <sys/random.h>
#include <vector>

#include "common/crypto/hex.h"
#include "common/error/system_error_text.h"

namespace zarn::common::crypto {

std::expected<void, std::string> fill_random(std::span<std::byte> bytes)
{
    // Requests above 256 bytes may come back short or be interrupted by a signal; keep asking.
    while (!bytes.empty()) {
        ssize_t const count = ::getrandom(bytes.data(), bytes.size(), 0);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected("getrandom: " + system_error_text(errno));
        }
        // Keeps only the unfilled tail: if 256 of 300 bytes arrived, the next call asks for 44.
        bytes = bytes.subspan(static_cast<std::size_t>(count));
    }
    return {};
}

std::expected<std::string, std::string> random_hex_id(std::size_t byte_count)
{
    // A zero byte_count skips the fill loop and yields an empty id.
    std::vector<std::byte> bytes(byte_count);
    if (auto filled = fill_random(bytes); !filled)
        return std::unexpected(std::move(filled).error());
    return to_hex(bytes);
}

}
