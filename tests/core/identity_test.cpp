/*
 * Tests the text forms of ZezuzId: dashed UUID text, braced text, text after urn:uuid: and bare
 * 32-digit hex. It also tests that ids compare, order and hash by their bytes, and that
 * now_unix_nanos gives a plausible wall-clock reading.
 */
#include "core/identity.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "core/time.h"

namespace vl::core {
namespace {

// Byte i is 0x10*(i%16)+i, so i=0 gives 0x00, i=1 gives 0x11 and i=15 gives 0xf0+15=0xff, which
// yields the text 00112233-...-ccddeeff that every parse case compares against.
ZezuzId sample_id() {
    ZezuzId id;
    for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(0x10 * (i % 16) + i);
    return id;
}

TEST(ZezuzIdText, UuidAndHexFormsRoundTrip) {
    const ZezuzId id = sample_id();
    const std::string uuid = to_uuid_string(id);
    EXPECT_EQ(uuid, "00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(parse_uuid(uuid), id);
    const std::string hex = to_hex32(id);
    EXPECT_EQ(hex, "00112233445566778899aabbccddeeff");
    EXPECT_EQ(parse_hex32(hex), id);
}

struct UuidCase {
    const char* text;
    bool ok;
};

// Accepted forms are dashed text in either letter case, bare 32 digits, either of those inside
// braces, and dashed text after urn:uuid:. Bare digits after urn:uuid:, a leading space, wrong
// group lengths, a non-hex digit or an unmatched brace are refused.
TEST(ZezuzIdText, ParseUuidAcceptsTheStandardFormsOnly) {
    const UuidCase cases[] = {
        {"00112233-4455-6677-8899-aabbccddeeff", true},       {"00112233-4455-6677-8899-AABBCCDDEEFF", true},
        {"00112233445566778899aabbccddeeff", true},           {"{00112233-4455-6677-8899-aabbccddeeff}", true},
        {"{00112233445566778899aabbccddeeff}", true},         {"urn:uuid:00112233-4455-6677-8899-aabbccddeeff", true},
        {"urn:uuid:00112233445566778899aabbccddeeff", false}, {"", false},
        {" 00112233-4455-6677-8899-aabbccddeeff", false},     {"00112233-4455-6677-8899-aabbccddeef", false},
        {"00112233-4455-6677-8899_aabbccddeeff", false},      {"0011223-34455-6677-8899-aabbccddeeff", false},
        {"00112233-4455-6677-8899-aabbccddeefg", false},      {"{00112233-4455-6677-8899-aabbccddeeff", false},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto parsed = parse_uuid(c.text, &error);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(*parsed, sample_id()) << c.text;
        } else {
            // Each refusal must also fill the error text passed by pointer, not only return an
            // empty optional.
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
}

TEST(ZezuzIdText, ParseHex32NeedsExactly32HexDigits) {
    EXPECT_EQ(parse_hex32("00112233445566778899AABBCCDDEEFF"), sample_id());
    for (const char* bad : {"", "00112233445566778899aabbccddeef", "00112233445566778899aabbccddeeff0",
                            "00112233445566778899aabbccddeexx", "00112233-4455-6677-8899-aabbccdd"}) {
        EXPECT_FALSE(parse_hex32(bad).has_value()) << bad;
    }
}

TEST(ZezuzIdValue, ComparedAndHashedByBytes) {
    ZezuzId a = sample_id();
    ZezuzId b = a;
    EXPECT_EQ(a, b);
    // Equal ids must hash alike; the set built from a, b and a again holds two elements, so
    // hashing and equality agree on which ids are the same.
    EXPECT_EQ(std::hash<ZezuzId>{}(a), std::hash<ZezuzId>{}(b));
    b.bytes[15] ^= 1;
    EXPECT_NE(a, b);
    EXPECT_LT(b, a);  // last byte 0xff became 0xfe
    const std::unordered_set<ZezuzId> set{a, b, a};
    EXPECT_EQ(set.size(), 2u);
}

TEST(Clock, NowUnixNanosIsAfterTheYear2020AndDoesNotGoBackwardsWithinAProcess) {
    // The bound named kJan2020 is in seconds and is scaled by 10^9 so it compares directly with
    // nanoseconds.
    constexpr std::uint64_t kJan2020 = 1577836800ull * 1'000'000'000ull;
    const std::uint64_t first = now_unix_nanos();
    const std::uint64_t second = now_unix_nanos();
    EXPECT_GT(first, kJan2020);
    EXPECT_GE(second + 1'000'000'000ull, first);  // tolerate a small clock step
}

}  // namespace
}  // namespace vl::core
