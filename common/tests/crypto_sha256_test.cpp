/*
 * Compares SHA-256 digests with known values along two routes: one call on the whole input, and a
 * hasher fed in pieces. Both run over the same table, so a failure in the second route alone
 * points at how the hasher joins its pieces. Further tests cover the hasher after a move and after
 * finishing, and the hex form used for comparing.
 */
#include "common/crypto/sha256.h"

#include <gtest/gtest.h>

#include "common/crypto/hex.h"

namespace zarn::common::crypto {
namespace {

struct Vector {
    std::string input;
    char const* digest;
};

std::vector<Vector> const& known_vectors()
{
    static std::vector<Vector> const vectors {
        { "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
        { "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
        { std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0" },
    };
    return vectors;
}

TEST(CryptoSha256, OneShotMatchesKnownVectors)
{
    for (auto const& vector : known_vectors()) {
        SCOPED_TRACE(vector.input.substr(0, 16));
        EXPECT_EQ(sha256_hex(vector.input), vector.digest);
        EXPECT_EQ(to_hex(sha256(vector.input)), vector.digest);
    }
}

TEST(CryptoSha256, PiecesInUnevenChunksGiveTheSameDigest)
{
    for (auto const& vector : known_vectors()) {
        SCOPED_TRACE(vector.input.substr(0, 16));
        Sha256Hasher hasher;
        std::string_view rest = vector.input;
        // Chunk sizes run 1, 4, 13, 40, 121 and so on, so pieces end at varied offsets within
        // SHA-256's 64-byte blocks. The empty input skips the loop and finishes without an update.
        for (std::size_t chunk = 1; !rest.empty(); chunk = chunk * 3 + 1) {
            auto const piece = rest.substr(0, chunk);
            hasher.update(std::as_bytes(std::span(piece)));
            rest.remove_prefix(piece.size());
        }
        EXPECT_EQ(hasher.finish_hex(), vector.digest);
    }
}

TEST(CryptoSha256, FinishStartsOverAndAMovedHasherContinues)
{
    Sha256Hasher hasher;
    hasher.update("ab");
    Sha256Hasher moved = std::move(hasher);
    moved.update("c");
    EXPECT_EQ(moved.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // This is the digest of empty input, so the first finish must have dropped "abc".
    EXPECT_EQ(moved.finish_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(CryptoHex, LowerCaseTwoDigitsPerByte)
{
    std::byte const bytes[] = { std::byte { 0x00 }, std::byte { 0x0f }, std::byte { 0xa5 }, std::byte { 0xff } };
    EXPECT_EQ(to_hex(bytes), "000fa5ff");
    EXPECT_EQ(to_hex({}), "");
}

}
}
