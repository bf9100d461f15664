/*
 * Checks base58 encoding and decoding against fixed hex/text pairs, and checks that characters
 * outside the alphabet are refused, that input length is capped and that key-sized byte runs
 * round-trip. The hex helpers turn each vector's hex into bytes before encoding, and turn decoded
 * bytes back into hex for comparison.
 */
#include "platform/base58.h"

#include "platform/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace vl::platform {
namespace {

// One hex byte string paired with its expected base58 text; every pair is checked in both
// directions.
struct Vector {
    const char* hex;
    const char* text;
};

// The widely used reference vectors for the Bitcoin alphabet.
const Vector kVectors[] = {
    {"", ""},
    {"61", "2g"},
    {"626262", "a3gV"},
    {"636363", "aPEr"},
    {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
    {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
    {"516b6fcd0f", "ABnLTmg"},
    {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
    {"572e4794", "3EFU7m"},
    {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
    {"10c8511e", "Rt5zm"},
    {"00000000000000000000", "1111111111"},
    {"00", "1"},
    {"0000", "11"},
    {"000001", "112"},
    {"48656c6c6f20576f726c6421", "2NEpo7TZRRrLZSi2U"},
};

TEST(Base58, EncodesReferenceVectors) {
    for (const auto& v : kVectors) {
        // The result of hex_decode is dereferenced unchecked, so every hex field in the table must
        // be valid hex.
        EXPECT_EQ(base58_encode(*hex_decode(v.hex)), v.text) << v.hex;
    }
}

TEST(Base58, DecodesReferenceVectors) {
    for (const auto& v : kVectors) {
        auto got = base58_decode(v.text);
        ASSERT_TRUE(got.has_value()) << v.text;
        EXPECT_EQ(hex_encode(*got), v.hex) << v.text;
    }
}

TEST(Base58, RefusesCharactersOutsideTheAlphabet) {
    const char* cases[] = {"0", "O", "I", "l", "2g0", "a3g V", " a3gV", "a3gV\n", "+", "/", "-", "\xc3\xa9"};
    for (const char* text : cases) {
        EXPECT_FALSE(base58_decode(text).has_value()) << text;
    }
    // An embedded NUL, passed through a string_view with an explicit length of 3, must be refused
    // rather than read as the end of the text.
    EXPECT_FALSE(base58_decode(std::string_view("2g\0", 3)).has_value());
}

TEST(Base58, BoundsInputLength) {
    // Exactly kBase58MaxDecodeLength characters decode, but one more or a far longer run is
    // refused on length alone.
    const std::string at_limit(kBase58MaxDecodeLength, 'z');
    EXPECT_TRUE(base58_decode(at_limit).has_value());
    EXPECT_FALSE(base58_decode(at_limit + "z").has_value());
    EXPECT_FALSE(base58_decode(std::string(1 << 20, '1')).has_value());
}

TEST(Base58, RoundTripsKeySizedValues) {
    for (std::size_t len : {1u, 31u, 32u, 33u, 64u, 100u}) {
        for (std::uint8_t fill : {std::uint8_t{0x00}, std::uint8_t{0x01}, std::uint8_t{0xff}}) {
            std::vector<std::uint8_t> bytes(len, fill);
            // A nonzero last byte makes the 0x00 fill a run of leading zero bytes followed by a
            // value byte, so zero preservation is round-tripped too.
            bytes.back() = 0x5a;
            auto back = base58_decode(base58_encode(bytes));
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(*back, bytes) << len << " bytes of " << int(fill);
        }
    }
}

}  // namespace
}  // namespace vl::platform
