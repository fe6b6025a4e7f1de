// The bytes of an agent's output between reads: the reader reads straight into the free room
// after the bytes held (read_space, commit), then takes the complete lines out one by one
// (next_line), each lent from the buffer without a copy. The storage is kept from line to line and
// grows by doubling, never beyond the longest allowed line plus one read, so a connection that
// once received a 4 MiB frame holds one buffer of that size, not a fresh one per frame.
//
//     AcpLineBuffer lines(limits.max_line_bytes, limits.read_buffer_bytes);
//     auto room = lines.read_space();
//     lines.commit(read(fd, room.data(), room.size()));
//     while (auto line = lines.next_line()) { ... }      // until nullopt; then is_too_long()
//
// One thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace zarn::edge::acp {

class AcpLineBuffer {
public:
    AcpLineBuffer(std::size_t max_line_bytes, std::size_t read_bytes);

    // Room for the next read, read_bytes long, after the bytes held; moves the unfinished line to
    // the front and grows the storage when needed.
    std::span<char> read_space();
    // `count` bytes were read into the room read_space() gave.
    void commit(std::size_t count);

    // The next complete line, without its line feed, lent until the next call of any member; nullopt
    // when no complete line is left, or when the line at hand is longer than max_line_bytes (then
    // is_too_long() is true, with or without its line feed).
    std::optional<std::string_view> next_line();
    bool is_too_long() const { return is_too_long_; }
    // The unfinished line (for the end of the stream); empty when there is none.
    std::string_view unfinished() const;

    std::size_t capacity() const { return capacity_; }

private:
    std::size_t const max_line_bytes_;
    std::size_t const read_bytes_;
    std::unique_ptr<char[]> storage_;
    std::size_t capacity_ = 0;
    // The unfinished line starts at line_start_; the bytes held end at size_. Bytes before
    // searched_ are known to hold no line feed.
    std::size_t line_start_ = 0;
    std::size_t searched_ = 0;
    std::size_t size_ = 0;
    bool is_too_long_ = false;
};

}
