// Whether a model file is installed: it has the catalogue's size and SHA-256 digest. Hashing a
// multi-gigabyte file takes seconds, so a successful check leaves a ".verified" marker beside the
// file holding the expected digest; later checks trust a marker that holds the expected digest as
// long as the size still matches, and read only the file's size and the marker.
//
// The marker is written only after a full hash of the file found the expected digest, and only if
// the file at that path is still the one hashed, unchanged (same inode, size and modification
// time). A reader that runs at the same time as a writer therefore sees either no marker (and
// hashes) or a correct one. A marker holding any other text is never trusted: it leads to a full
// hash, and to its replacement when the hash matches.
//
// Blocking file I/O and CPU work: call from the blocking pool, never from the UI thread or an I/O
// thread. Safe to call from several threads at once, on the same file too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace zarn::common::download {

struct FileVerificationLimits {
    // The one buffer a file is read through while it is hashed.
    std::size_t read_buffer_bytes = 1'048'576;
    // A marker larger than this cannot hold a digest and is not read.
    std::size_t max_marker_bytes = 4096;
};

// `path` followed by ".verified".
std::filesystem::path verified_marker_path(std::filesystem::path const& path);

// True when the file at `path` (links followed) is `expected_size` bytes long and either its
// marker holds `expected_sha256` (ignoring ASCII letter case and surrounding white space) or its
// SHA-256 equals it; in the second case the marker is (re)written with `expected_sha256` exactly,
// a failure to write it being ignored. Never fails: every problem reads as false, an empty
// `expected_sha256` too (an empty marker must not vouch for a file no digest was configured for).
bool verify_file_sha256(std::filesystem::path const& path, std::uint64_t expected_size,
    std::string_view expected_sha256, FileVerificationLimits const& limits = {});

}
