/*
 * Tests Uuid generation, text form, parsing, ordering and hashing. Version 5 is checked against
 * fixed expected strings for the standard name-based namespaces. v4 and v7 are random, so their
 * tests check the version and variant bits, the v7 timestamp prefix and distinctness over 200
 * draws. Parsing accepts only the 36-character hyphenated form, and round trips tie parse,
 * to_string, comparison and std::hash together.
 */
#include "platform/uuid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <unordered_set>

namespace vl::platform {
namespace {

TEST(Uuid, V5KnownVectors) {
    struct Case {
        Uuid ns;
        const char* name;
        const char* expected;
    };
    // Name-based IDs are deterministic, so each namespace and name pair, including the empty name,
    // must give exactly these strings.
    const Case cases[] = {
        {Uuid::namespace_dns(), "www.example.com", "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
        {Uuid::namespace_dns(), "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
        {Uuid::namespace_dns(), "", "4ebd0208-8328-5d69-8c44-ec50939c0967"},
        {Uuid::namespace_url(), "https://example.com/", "dd2c1780-811a-5296-81c5-178a0ef488bc"},
        {Uuid::namespace_oid(), "1.3.6.1", "1447fa61-5277-5fef-a9b3-fbc6e44f4af3"},
        {Uuid::namespace_x500(), "cn=test", "aa100ae4-58f0-5dc6-8f4e-421955eaf67f"},
    };
    for (const auto& c : cases) {
        const Uuid u = Uuid::v5(c.ns, c.name);
        EXPECT_EQ(u.to_string(), c.expected) << c.name;
        EXPECT_EQ(u.version(), 5);
    }
}

TEST(Uuid, NamespaceConstants) {
    EXPECT_EQ(Uuid::namespace_dns().to_string(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    EXPECT_EQ(Uuid::namespace_url().to_string(), "6ba7b811-9dad-11d1-80b4-00c04fd430c8");
    EXPECT_EQ(Uuid::namespace_oid().to_string(), "6ba7b812-9dad-11d1-80b4-00c04fd430c8");
    EXPECT_EQ(Uuid::namespace_x500().to_string(), "6ba7b814-9dad-11d1-80b4-00c04fd430c8");
}

TEST(Uuid, V4HasVersionAndVariantBits) {
    std::set<Uuid> seen;
    for (int i = 0; i < 200; ++i) {
        const Uuid u = Uuid::v4();
        // The high nibble of byte 6 is the version, and the top two bits of byte 8, the variant,
        // must be binary 10.
        EXPECT_EQ(u.bytes[6] >> 4, 4);
        EXPECT_EQ(u.bytes[8] & 0xc0, 0x80);
        const std::string text = u.to_string();
        // In text form, index 14 is the version digit and index 19 the variant digit, which can
        // only be 8, 9, a or b when its top bits are 10.
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, V7CarriesTheMillisecondsAndRandomBits) {
    using namespace std::chrono;
    // The first 48 bits of a v7 ID hold the milliseconds since the epoch, so 0x0123456789ab
    // appears as the first twelve hex digits.
    const system_clock::time_point at{milliseconds(0x0123456789ab)};
    std::set<Uuid> seen;
    for (int i = 0; i < 200; ++i) {
        const Uuid u = Uuid::v7(at);
        const std::string text = u.to_string();
        EXPECT_EQ(text.substr(0, 13), "01234567-89ab") << text;
        EXPECT_EQ(u.version(), 7);
        EXPECT_EQ(u.bytes[8] & 0xc0, 0x80);
        seen.insert(u);
    }
    // Same millisecond, still distinct.
    EXPECT_EQ(seen.size(), 200u);
    // Later milliseconds sort later; times before the epoch count as the epoch.
    EXPECT_LT(Uuid::v7(at), Uuid::v7(at + milliseconds(1)));
    // A time 5 ms before the epoch gives an all-zero timestamp field.
    EXPECT_EQ(Uuid::v7(system_clock::time_point{milliseconds(-5)}).to_string().substr(0, 13), "00000000-0000");
}

TEST(Uuid, ParseAcceptsHyphenatedEitherCase) {
    struct Case {
        const char* text;
        const char* canonical;
    };
    const Case cases[] = {
        {"2ed6657d-e927-568b-95e1-2665a8aea6a2", "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
        {"2ED6657D-E927-568B-95E1-2665A8AEA6A2", "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
        {"2Ed6657d-E927-568b-95E1-2665a8aEa6a2", "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
        {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
        {"ffffffff-ffff-ffff-ffff-ffffffffffff", "ffffffff-ffff-ffff-ffff-ffffffffffff"},
    };
    for (const auto& c : cases) {
        auto u = Uuid::parse(c.text);
        ASSERT_TRUE(u.has_value()) << c.text;
        // Upper and mixed case parse to the same value, and to_string prints it in lower case.
        EXPECT_EQ(u->to_string(), c.canonical);
    }
    EXPECT_TRUE(Uuid::parse("00000000-0000-0000-0000-000000000000")->is_nil());
}

TEST(Uuid, ParseRefusesOtherForms) {
    const char* cases[] = {
        "",
        "2ed6657de927568b95e12665a8aea6a2",        // no hyphens
        "{2ed6657d-e927-568b-95e1-2665a8aea6a2}",  // braces
        "urn:uuid:2ed6657d-e927-568b-95e1-2665a8aea6a2",
        " 2ed6657d-e927-568b-95e1-2665a8aea6a2",  // leading blank
        "2ed6657d-e927-568b-95e1-2665a8aea6a2 ",  // trailing blank
        "2ed6657d-e927-568b-95e1-2665a8aea6a",    // short
        "2ed6657d-e927-568b-95e1-2665a8aea6a22",  // long
        "2ed6657de-927-568b-95e1-2665a8aea6a2",   // hyphen moved
        "2ed6657d-e927-568b-95e1-2665a8aea6g2",   // non-hex
        "2ed6657d-e927-568b-95e1+2665a8aea6a2",   // wrong separator
        "2ed6657d-e927-568b-95e1--665a8aea6a2",   // hyphen in a digit slot
        "+ed6657d-e927-568b-95e1-2665a8aea6a2",
    };
    for (const char* text : cases) {
        EXPECT_FALSE(Uuid::parse(text).has_value()) << text;
    }
}

TEST(Uuid, RoundTripComparisonAndHash) {
    const Uuid a = Uuid::v4();
    const Uuid b = Uuid::v4();
    EXPECT_EQ(Uuid::parse(a.to_string()), a);
    EXPECT_NE(a, b);
    EXPECT_LT(*Uuid::parse("00000000-0000-0000-0000-000000000001"),
              *Uuid::parse("00000000-0000-0000-0000-000000000002"));
    // Ordering follows the bytes from the first, so a difference in the leading digit outweighs
    // all later ones.
    EXPECT_LT(*Uuid::parse("0fffffff-ffff-ffff-ffff-ffffffffffff"),
              *Uuid::parse("10000000-0000-0000-0000-000000000000"));
    // a appears twice, so the set holds two. Equal values must hash equally, including one rebuilt
    // from text.
    std::unordered_set<Uuid> set{a, b, a};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(std::hash<Uuid>{}(a), std::hash<Uuid>{}(*Uuid::parse(a.to_string())));
}

}  // namespace
}  // namespace vl::platform
