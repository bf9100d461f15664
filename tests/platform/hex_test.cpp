/*
 * Checks the hex codec: encoding writes two lower-case digits per byte, decoding accepts either
 * case and returns an empty optional for malformed text, and decoding an encoding gives back the
 * original bytes.
 */
#include "platform/hex.h"

#include <gtest/gtest.h>

namespace vl::platform {
namespace {

TEST(Hex, EncodesLowerCase) {
    // The bytes cover both ends of each digit range, and each becomes exactly two digits: 0x00
    // gives "00", 0x7f gives "7f" and 0xab gives "ab".
    const std::vector<std::uint8_t> bytes = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
    EXPECT_EQ(hex_encode(bytes), "00017f80abff");
    EXPECT_EQ(hex_encode({}), "");
}

TEST(Hex, DecodesEitherCase) {
    struct Case {
        const char* text;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"", {}},       {"00", {0x00}},         {"ff", {0xff}},
        {"FF", {0xff}}, {"aBcD", {0xab, 0xcd}}, {"0123456789abcdef", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
    };
    for (const auto& c : cases) {
        auto got = hex_decode(c.text);
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(*got, c.bytes) << c.text;
    }
}

TEST(Hex, RefusesBadInput) {
    // Each case is refused: an odd length, a non-hex digit in either position, a leading or
    // trailing space, or a "0x" prefix.
    for (const char* text : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "--", "zz"}) {
        EXPECT_FALSE(hex_decode(text).has_value()) << text;
    }
    // Two NUL bytes are of even length but are not digits; the explicit length keeps the view from
    // ending at the first NUL.
    EXPECT_FALSE(hex_decode(std::string_view("\0\0", 2)).has_value());
}

TEST(Hex, RoundTripsEveryByte) {
    std::vector<std::uint8_t> all(256);
    // Every value from 0 to 255 goes through encode and back, so every digit pair is tested in
    // both directions.
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    auto back = hex_decode(hex_encode(all));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, all);
}

}  // namespace
}  // namespace vl::platform
