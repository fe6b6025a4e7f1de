// A file read whole from an open descriptor, from its start to its end, up to a bound. A large file
// is read in a few disjoint ranges at once on short-lived threads of the call's own (never the
// blocking pool), each range into its own part of one buffer: most of such a read is the kernel
// faulting in and filling fresh pages, which one thread does at a fraction of the machine's speed.
//
// The result is what one read loop on the descriptor would give: the bytes up to the first end of
// file met, whatever size the file was said to have. A file that shrinks under the read gives the
// bytes before the first range that came short; one that grows is read on past the given size until
// its end. Reading stops one byte past `limit`, so the caller can tell a file over its bound.
//
// Threads: blocks the calling thread on the reads (and their threads' ends); call it from a thread
// that may block on file work. The descriptor's file position is not used or moved.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace zarn::common::files {

struct DescriptorReadOptions {
    // Files of at least this size are read in ranges at once; smaller ones in one read loop.
    std::size_t split_from_bytes = 8 * 1024 * 1024;
    // How many ranges (threads, the calling one among them) a split read uses.
    std::size_t ranges = 4;
};

// Reads `descriptor` (a regular file) from offset 0 to its end, at most `limit` + 1 bytes;
// `expected_size` is the size the file had when checked (fstat). The error is the errno of the
// first failed read, in file order.
std::expected<std::string, int> read_from_start(
    int descriptor, std::size_t expected_size, std::size_t limit, DescriptorReadOptions const& options = {});

}
