/*
 * Tests the keyed hash in three ways. KeyedHasher with an explicit key must give the known
 * SipHash-2-4 outputs, whether the message arrives whole or one byte at a time. The
 * default-constructed hasher must agree with the one-shot keyed_hash. The KeyedHash functor must
 * give equal values for equal text of any string type and hash a Uuid as its raw bytes.
 */
#include "platform/keyed_hash.h"

#include <gtest/gtest.h>

#include <string>

namespace vl::platform {
namespace {

TEST(KeyedHashTest, MatchesSipHashReferenceVectors) {
    // Reference vectors of SipHash-2-4: key 00..0f, message 00..(n-1).
    const std::uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
    struct Vector {
        std::size_t length;
        std::uint64_t expected;
    };
    // The lengths are 0, 1, 8 and 15: an empty message, a partial 8-byte word, exactly one word,
    // and one word plus seven trailing bytes.
    for (const auto& v : {Vector{0, 0x726fdb47dd0e0e31ull}, Vector{1, 0x74f839c593dc67fdull},
                          Vector{8, 0x93f5f5799a932462ull}, Vector{15, 0xa129ca6149be45e5ull}}) {
        std::string message;
        for (std::size_t i = 0; i < v.length; ++i) message.push_back(static_cast<char>(i));
        KeyedHasher whole(k0, k1);
        whole.bytes(message);
        EXPECT_EQ(whole.finish(), v.expected) << v.length;
        // Feeding in pieces gives the same value.
        KeyedHasher pieces(k0, k1);
        // One-byte calls split the message at every possible point, so the result must not depend
        // on where bytes() calls begin and end.
        for (char c : message) pieces.bytes(std::string_view(&c, 1));
        EXPECT_EQ(pieces.finish(), v.expected) << v.length;
    }
}

TEST(KeyedHashTest, OnePassEqualsTheProcessKeyedHasher) {
    // The lengths fall on both sides of the 8-byte word boundaries (7, 8, 9, 16), plus empty
    // input, so tail handling is covered too.
    for (std::size_t length : {0, 1, 7, 8, 9, 16, 31}) {
        const std::string message(length, 'k');
        KeyedHasher hasher;
        hasher.bytes(message);
        EXPECT_EQ(keyed_hash(message), hasher.finish()) << length;
    }
}

TEST(KeyedHashTest, MapHashIsTransparentOverTextsAndCoversIds) {
    const KeyedHash hash;
    const std::string team = "team-a";
    EXPECT_EQ(hash(team), hash(std::string_view("team-a")));
    EXPECT_EQ(hash(team), hash("team-a"));
    EXPECT_NE(hash(team), hash("team-b"));

    Uuid a, b;
    // The two ids differ only in their last byte, so hashing must cover all 16 bytes.
    a.bytes[15] = 1;
    b.bytes[15] = 2;
    EXPECT_EQ(hash(a), hash(Uuid{a.bytes}));
    EXPECT_NE(hash(a), hash(b));
    // An id hashes as its 16 raw bytes.
    EXPECT_EQ(hash(a), keyed_hash(std::string_view(reinterpret_cast<const char*>(a.bytes.data()), 16)));
}

}  // namespace
}  // namespace vl::platform
