/*
 * Computes SHA-256 digests either piecewise through an owned OpenSSL context or in one call that
 * bypasses the hasher. The constructor starts the context, update() feeds it, and finish() takes
 * the digest and starts it again for the next input. The string overloads view their text as
 * bytes, and the hex variants pass the binary digest to to_hex.
 */
#include "common/crypto/sha256.h"

#include <new>
#include <openssl/evp.h>
#include <utility>

#include "common/crypto/hex.h"

namespace zarn::common::crypto {

namespace {

void start(EVP_MD_CTX* context)
{
    // With the built-in SHA-256 this fails only when OpenSSL cannot allocate.
    if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

}

Sha256Hasher::Sha256Hasher()
    : context_(EVP_MD_CTX_new())
{
    if (context_ == nullptr)
        throw std::bad_alloc();
    // A constructor that throws gets no destructor call, so the context has to be freed here.
    try {
        start(context_);
    } catch (...) {
        EVP_MD_CTX_free(context_);
        throw;
    }
}

// The source is left with a null context: it may be destroyed or assigned to, but not updated or
// finished.
Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept
    : context_(std::exchange(other.context_, nullptr))
{
}

Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept
{
    if (this != &other) {
        // The old context is freed first; without the self-check, a self-move would free the
        // context being kept.
        EVP_MD_CTX_free(context_);
        context_ = std::exchange(other.context_, nullptr);
    }
    return *this;
}

Sha256Hasher::~Sha256Hasher()
{
    EVP_MD_CTX_free(context_);
}

void Sha256Hasher::update(std::span<const std::byte> bytes)
{
    // SHA-256's update step cannot fail once the context is initialised.
    EVP_DigestUpdate(context_, bytes.data(), bytes.size());
}

void Sha256Hasher::update(std::string_view bytes)
{
    update(std::as_bytes(std::span(bytes)));
}

Sha256Digest Sha256Hasher::finish()
{
    Sha256Digest digest {};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, reinterpret_cast<unsigned char*>(digest.data()), &length);
    // A finalised context accepts no more data until it is initialised again. If this throws, the
    // digest just computed is lost to the caller.
    start(context_);
    return digest;
}

std::string Sha256Hasher::finish_hex()
{
    auto const digest = finish();
    return to_hex(digest);
}

Sha256Digest sha256(std::span<const std::byte> bytes)
{
    Sha256Digest digest {};
    unsigned int length = 0;
    // EVP_Digest manages its own context; like the hasher, it fails only when out of memory.
    if (EVP_Digest(
            bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &length, EVP_sha256(), nullptr)
        != 1)
        throw std::bad_alloc();
    return digest;
}

Sha256Digest sha256(std::string_view bytes)
{
    return sha256(std::as_bytes(std::span(bytes)));
}

std::string sha256_hex(std::span<const std::byte> bytes)
{
    auto const digest = sha256(bytes);
    return to_hex(digest);
}

std::string sha256_hex(std::string_view bytes)
{
    return sha256_hex(std::as_bytes(std::span(bytes)));
}

}
