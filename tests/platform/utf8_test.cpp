/*
 * Tests the UTF-8 helpers: sequence length and decoding at an offset, the first invalid byte, a
 * validity check and a byte-limited prefix. Each invalid case targets one rule: a lone
 * continuation byte, overlong forms, surrogates, values past U+10FFFF, truncated sequences and bad
 * continuation bytes.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vl::platform::first_invalid_utf8;
using vl::platform::utf8_sequence_length;

TEST(Utf8, SequenceLengths) {
    const std::pair<std::string, std::size_t> cases[] = {
        {"a", 1},
        {"\xc3\xa9", 2},
        {"\xe2\x82\xac", 3},
        {"\xf0\x9f\x98\x80", 4},
        {"\xf4\x8f\xbf\xbf", 4},  // U+10FFFF
        {"\x80", 0},              // lone continuation
        {"\xc0\xaf", 0},          // overlong
        {"\xc1\xbf", 0},          // overlong
        {"\xe0\x80\xaf", 0},      // overlong
        {"\xed\xa0\x80", 0},      // surrogate
        {"\xf0\x8f\xbf\xbf", 0},  // overlong
        {"\xf4\x90\x80\x80", 0},  // above U+10FFFF
        {"\xf5\x80\x80\x80", 0},
        {"\xe2\x82", 0},  // cut short
        {"\xc3\x28", 0},  // bad continuation
    };
    // utf8_sequence_length gives the byte length of the valid sequence that starts at the offset,
    // and 0 for any invalid one.
    for (const auto& [bytes, expected] : cases) EXPECT_EQ(utf8_sequence_length(bytes, 0), expected) << bytes;
}

TEST(Utf8, FirstInvalidByte) {
    EXPECT_EQ(first_invalid_utf8(""), std::string_view::npos);
    EXPECT_EQ(first_invalid_utf8("plain caf\xc3\xa9"), std::string_view::npos);
    // The result is the offset where the bad sequence starts, here the cut-short three-byte
    // sequence at 2, not the end of the string.
    EXPECT_EQ(first_invalid_utf8("ab\xe2\x82"), 2u);
    EXPECT_EQ(first_invalid_utf8("\xc3\xa9\xff"), 2u);
    EXPECT_TRUE(vl::platform::is_valid_utf8("\xf0\x9f\x98\x80 ok"));
    EXPECT_FALSE(vl::platform::is_valid_utf8(std::string("\xed\xbf\xbf")));
}

TEST(Utf8, PrefixKeepsWholeCharacters) {
    using vl::platform::utf8_prefix;
    EXPECT_EQ(utf8_prefix("abc", 5), "abc");
    EXPECT_EQ(utf8_prefix("abc", 2), "ab");
    // The three-byte sequence takes bytes 1 to 3, so a 3-byte limit ends before it.
    EXPECT_EQ(utf8_prefix("a\xe2\x82\xac", 3), "a");  // never half a character
    EXPECT_EQ(utf8_prefix("a\xe2\x82\xac", 4), "a\xe2\x82\xac");
    EXPECT_EQ(utf8_prefix("\xe2\x82\xac", 0), "");
}

}  // namespace

namespace {

TEST(Utf8, DecodesCodePoints) {
    struct Case {
        std::string bytes;
        char32_t value;
        std::size_t length;
    };
    const Case cases[] = {
        {"a", U'a', 1},
        {"\xc3\xa9", U'\u00e9', 2},
        {"\xe2\x82\xac", U'\u20ac', 3},
        {"\xf0\x9f\x98\x80", U'\U0001F600', 4},
        {"\xf4\x8f\xbf\xbf", U'\U0010FFFF', 4},
        {"\xc0\xaf", 0, 0},      // overlong
        {"\xed\xa0\x80", 0, 0},  // surrogate
        {"\xe2\x82", 0, 0},      // cut short
    };
    for (const auto& c : cases) {
        // Invalid input yields value 0 and length 0, so the length alone tells a caller whether
        // decoding succeeded.
        const auto decoded = vl::platform::decode_utf8_at(c.bytes, 0);
        EXPECT_EQ(decoded.value, c.value) << c.bytes;
        EXPECT_EQ(decoded.length, c.length) << c.bytes;
    }
    EXPECT_EQ(vl::platform::decode_utf8_at("x\xc3\xa9", 1).value, U'\u00e9');
}

}  // namespace
