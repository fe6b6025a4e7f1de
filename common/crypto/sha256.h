// SHA-256 over OpenSSL's EVP interface: an incremental hasher for data that arrives in pieces
// (files, downloads) and one-shot helpers. Digests are shown as 64 lower-case hex digits.
//
// Hashing large inputs is CPU work: keep it off the UI thread and the I/O threads. A Sha256Hasher is
// a move-only owner of an OpenSSL context, used by one thread at a time; the free functions are safe
// from any thread.
//
// Allocation failure of the OpenSSL context throws std::bad_alloc, as any allocation would; nothing
// else can fail for SHA-256 with OpenSSL's built-in provider.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace zarn::common::crypto {

using Sha256Digest = std::array<std::byte, 32>;

class Sha256Hasher {
public:
    Sha256Hasher();
    Sha256Hasher(Sha256Hasher&& other) noexcept;
    Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;
    Sha256Hasher(Sha256Hasher const&) = delete;
    Sha256Hasher& operator=(Sha256Hasher const&) = delete;
    ~Sha256Hasher();

    void update(std::span<const std::byte> bytes);
    void update(std::string_view bytes);

    // The digest of everything given so far. The hasher starts over afterwards, empty.
    Sha256Digest finish();
    std::string finish_hex();

private:
    evp_md_ctx_st* context_;
};

Sha256Digest sha256(std::span<const std::byte> bytes);
Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::span<const std::byte> bytes);
std::string sha256_hex(std::string_view bytes);

}
