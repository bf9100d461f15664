// The parts registration is built from: the curve checks behind key validation and strict verification, the
// tenancy setting, and the challenge store's binding, expiry, single use and bound.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/src/lifecycle/challenge_store.h"
#include "gateway/src/lifecycle/ed25519_key.h"
#include "gateway/src/lifecycle/lifecycle_service.h"
#include "gateway/src/lifecycle/tenancy.h"
#include "lifecycle_gateway.h"
#include "platform/crypto.h"
#include "platform/hex.h"

namespace vl::gateway::lifecycle {
namespace {

using testing::Ed25519Signer;

Ed25519PublicKey key_of(const std::string& hex) {
    const auto bytes = platform::hex_decode(hex);
    Ed25519PublicKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

// Encodings of the eight points of order dividing 8 (sign bit clear), and y values at or above the prime that
// reduce to two of them.
constexpr const char* kSmallOrder[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",  // identity
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = -1, order 2
    "0000000000000000000000000000000000000000000000000000000000000000",  // y = 0, order 4
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p (reads as 0)
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1 (reads as 1)
};

TEST(Ed25519Key, SmallOrderPointsAreFoundAndGeneratedKeysAreNot) {
    for (const char* hex : kSmallOrder) {
        for (const bool sign : {false, true}) {
            Ed25519PublicKey key = key_of(hex);
            if (sign) key[31] |= 0x80;
            EXPECT_TRUE(is_ed25519_point(key)) << hex;
            EXPECT_TRUE(point_order_divides_8(key)) << hex;
            EXPECT_TRUE(is_small_order_point(key)) << hex;
        }
    }
    for (int i = 0; i < 16; ++i) {
        Ed25519Signer signer;
        EXPECT_TRUE(is_ed25519_point(signer.public_key()));
        EXPECT_FALSE(point_order_divides_8(signer.public_key()));
        EXPECT_FALSE(is_small_order_point(signer.public_key()));
    }
    // The base point.
    const auto base = key_of("5866666666666666666666666666666666666666666666666666666666666666");
    EXPECT_TRUE(is_ed25519_point(base));
    EXPECT_FALSE(point_order_divides_8(base));
    EXPECT_FALSE(is_small_order_point(base));
    // The fast check agrees with the arithmetic one on points and non-points alike.
    for (int v = 0; v < 256; ++v) {
        for (const int top : {0x00, 0x7f}) {
            Ed25519PublicKey key{};
            key[0] = static_cast<std::uint8_t>(v);
            key[31] = static_cast<std::uint8_t>(top);
            EXPECT_EQ(is_small_order_point(key), point_order_divides_8(key)) << v << " " << top;
        }
    }
}

TEST(Ed25519Key, AboutHalfOfAllYValuesAreNoPoint) {
    // For about half of the y values (y^2 - 1) / (d y^2 + 1) has no square root. y = 2 is one of them.
    int points = 0;
    for (std::uint8_t y = 2; y < 130; ++y) {
        Ed25519PublicKey key{};
        key[0] = y;
        if (is_ed25519_point(key)) ++points;
    }
    EXPECT_GT(points, 30);
    EXPECT_LT(points, 98);
    Ed25519PublicKey two{};
    two[0] = 2;
    EXPECT_FALSE(is_ed25519_point(two));
    EXPECT_FALSE(point_order_divides_8(two));
}

TEST(Ed25519Key, StrictVerificationRefusesTheWeakKeyForgeryThatOpenSslAccepts) {
    // Public key and R the identity, S = 0: [0]B = identity + [k]identity holds for every message.
    const auto identity = key_of(kSmallOrder[0]);
    std::array<std::uint8_t, 64> forged{};
    forged[0] = 1;
    const std::string message = "any message at all";
    ASSERT_TRUE(platform::ed25519_verify(identity, message, forged));
    EXPECT_FALSE(ed25519_verify_strict(
        identity, std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()), forged));

    Ed25519Signer signer;
    const std::string signature = signer.sign(message);
    const auto bytes = [](const std::string& s) {
        return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    EXPECT_TRUE(ed25519_verify_strict(signer.public_key(), bytes(message), bytes(signature)));
    EXPECT_FALSE(ed25519_verify_strict(signer.public_key(), bytes(message + "!"), bytes(signature)));
    EXPECT_FALSE(ed25519_verify_strict(signer.public_key(), bytes(message), bytes(signature.substr(0, 63))));
    // S + L: the same signature in a non-canonical form.
    std::string malleable = signature;
    const std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                    0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        const unsigned sum = static_cast<std::uint8_t>(malleable[32 + i]) + order[i] + carry;
        malleable[32 + i] = static_cast<char>(sum & 0xff);
        carry = sum >> 8;
    }
    EXPECT_FALSE(ed25519_verify_strict(signer.public_key(), bytes(message), bytes(malleable)));
}

TEST(PublicKeyValidation, EachRefusalInOrder) {
    struct Case {
        std::string text;
        std::optional<std::string> error;
    };
    Ed25519Signer signer;
    const std::string upper = [&] {
        std::string s = signer.public_hex();
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }();
    const Case cases[] = {
        {"", "missing public_key"},
        {"abc", "public_key is not valid hex"},
        {std::string(64, 'g'), "public_key is not valid hex"},
        {"abcd", "public_key must be 32 bytes (64 hex chars)"},
        {std::string(66, 'a'), "public_key must be 32 bytes (64 hex chars)"},
        {"02" + std::string(62, '0'), "invalid Ed25519 public key"},
        {signer.public_hex(), std::nullopt},
        {upper, std::nullopt},
        {kSmallOrder[0], std::nullopt},  // a point, though a useless one: the proof check refuses it
    };
    for (const Case& c : cases) {
        const auto validated = validate_public_key(c.text);
        if (!c.error) {
            EXPECT_TRUE(validated.has_value()) << c.text;
            continue;
        }
        ASSERT_FALSE(validated.has_value()) << c.text;
        EXPECT_EQ(validated.error().code, 3) << c.text;
        EXPECT_EQ(validated.error().message, *c.error) << c.text;
    }
}

TEST(TenancyMode, OnlyTheWordTenantedSelectsTenanted) {
    const std::pair<std::optional<std::string>, TenancyMode> cases[] = {
        {std::nullopt, TenancyMode::SingleTenant},
        {"", TenancyMode::SingleTenant},
        {"tenanted", TenancyMode::Tenanted},
        {" TENANTED ", TenancyMode::Tenanted},
        {"\t\xE2\x80\x83Tenanted\n", TenancyMode::Tenanted},  // an em space is Unicode white space
        {"tenant", TenancyMode::SingleTenant},
        {"multi", TenancyMode::SingleTenant},
        {"true", TenancyMode::SingleTenant},
        {"tenanted\xff", TenancyMode::SingleTenant},  // not UTF-8
        {"ten anted", TenancyMode::SingleTenant},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(tenancy_mode_from_value(value ? std::optional<std::string_view>(*value) : std::nullopt), expected)
            << value.value_or("<unset>");
    }
}

class ChallengeStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<platform::ManualClock> clock_ =
        std::make_shared<platform::ManualClock>(std::chrono::system_clock::now(), std::chrono::steady_clock::now());
};

TEST_F(ChallengeStoreTest, ConsumeChecksInOrderAndUsesTheNonceUpWhateverTheOutcome) {
    InMemoryChallengeStore store(clock_);
    const std::string did = "did:key:zA";
    const std::string key = "ab";
    struct Case {
        const char* what;
        std::string did;
        std::string key;
        std::chrono::seconds wait;
        std::optional<std::string_view> error;
    };
    const Case cases[] = {
        {"bound texts", did, key, std::chrono::seconds(0), std::nullopt},
        {"at the expiry instant", did, key, std::chrono::seconds(30), std::nullopt},
        {"after expiry", did, key, std::chrono::seconds(31), kExpiredNonce},
        {"other did", "did:key:zB", key, std::chrono::seconds(0), kForeignNonce},
        {"other key text", did, "AB", std::chrono::seconds(0), kForeignNonce},
        {"expired and foreign", "did:key:zB", key, std::chrono::seconds(31), kExpiredNonce},
    };
    for (const Case& c : cases) {
        const IssuedNonce issued = store.issue_now(did, key);
        EXPECT_EQ(issued.nonce.size(), kNonceLength);
        const auto wall_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now().time_since_epoch()).count();
        EXPECT_EQ(issued.expires_at_ms, wall_ms + 30000) << c.what;
        clock_->advance(c.wait);
        const auto first = store.consume_now(issued.nonce, c.did, c.key);
        if (c.error) {
            ASSERT_FALSE(first.has_value()) << c.what;
            EXPECT_EQ(first.error().code, 16);
            EXPECT_EQ(first.error().message, *c.error) << c.what;
        } else {
            EXPECT_TRUE(first.has_value()) << c.what;
        }
        // Used up whatever the outcome. Past its life the store no longer tells a used challenge from an unused
        // one, and says what is true of both: expired.
        const auto again = store.consume_now(issued.nonce, did, key);
        ASSERT_FALSE(again.has_value()) << c.what;
        EXPECT_EQ(again.error().message, c.wait > kChallengeValidity ? kExpiredNonce : kUnknownNonce) << c.what;
    }
    const auto empty = store.consume_now("", did, key);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message, kMissingNonce);
    EXPECT_EQ(store.size(), 0u);
}

TEST_F(ChallengeStoreTest, AFullStoreForgetsTheOldestAndSaysExpiredOnlyWhenTheyAre) {
    InMemoryChallengeStore store(clock_, 4);
    const IssuedNonce old1 = store.issue_now("did:key:z1", "k");
    const IssuedNonce old2 = store.issue_now("did:key:z2", "k");
    clock_->advance(std::chrono::seconds(20));
    const IssuedNonce young3 = store.issue_now("did:key:z3", "k");
    const IssuedNonce young4 = store.issue_now("did:key:z4", "k");
    EXPECT_EQ(store.size(), 4u);

    // The first two are past their expiry. A fifth challenge pushes the first out of the four remembered: refused
    // as expired all the same, since it is; the second, still remembered, likewise.
    clock_->advance(std::chrono::seconds(15));
    const IssuedNonce fresh5 = store.issue_now("did:key:z5", "k");
    EXPECT_EQ(store.size(), 4u);
    EXPECT_EQ(store.consume_now(old1.nonce, "did:key:z1", "k").error().message, kExpiredNonce);
    EXPECT_EQ(store.consume_now(old2.nonce, "did:key:z2", "k").error().message, kExpiredNonce);

    // Two more push out a live one: it can no longer be told used or not, so it is refused as unknown.
    const IssuedNonce fresh6 = store.issue_now("did:key:z6", "k");
    const IssuedNonce fresh7 = store.issue_now("did:key:z7", "k");
    EXPECT_EQ(store.size(), 4u);
    EXPECT_EQ(store.consume_now(young3.nonce, "did:key:z3", "k").error().message, kUnknownNonce);
    for (const auto& [issued, did] : {std::pair{&young4, "did:key:z4"}, std::pair{&fresh5, "did:key:z5"},
                                      std::pair{&fresh6, "did:key:z6"}, std::pair{&fresh7, "did:key:z7"}}) {
        EXPECT_TRUE(store.consume_now(issued->nonce, did, "k").has_value()) << did;
        EXPECT_EQ(store.consume_now(issued->nonce, did, "k").error().message, kUnknownNonce) << did;
    }

    // Once every challenge is past its expiry the store remembers none of them.
    clock_->advance(std::chrono::seconds(31));
    EXPECT_EQ(store.consume_now(fresh7.nonce, "did:key:z7", "k").error().message, kExpiredNonce);
    EXPECT_EQ(store.size(), 0u);
}

TEST_F(ChallengeStoreTest, ChallengesOutliveManyOthersWithinTheirLifeAndEachIsUsableOnce) {
    InMemoryChallengeStore store(clock_);
    const IssuedNonce honest = store.issue_now("did:key:zHonest", "k");
    // Challenges across many groups of use bits, some of them kept to be used later, in reverse order.
    std::vector<IssuedNonce> flood;
    for (int i = 0; i < 5000; ++i) {
        IssuedNonce issued = store.issue_now("did:key:zFlood", "k");
        if (i % 97 == 0) flood.push_back(std::move(issued));
    }
    clock_->advance(std::chrono::seconds(29));
    EXPECT_TRUE(store.consume_now(honest.nonce, "did:key:zHonest", "k").has_value());
    EXPECT_EQ(store.consume_now(honest.nonce, "did:key:zHonest", "k").error().message, kUnknownNonce);
    for (auto it = flood.rbegin(); it != flood.rend(); ++it) {
        EXPECT_TRUE(store.consume_now(it->nonce, "did:key:zFlood", "k").has_value());
    }
    for (const IssuedNonce& issued : flood) {
        EXPECT_EQ(store.consume_now(issued.nonce, "did:key:zFlood", "k").error().message, kUnknownNonce);
    }
}

TEST_F(ChallengeStoreTest, MadeUpAndAlteredNoncesAreRefused) {
    InMemoryChallengeStore store(clock_);
    const std::string did = "did:key:zA";
    const std::string key = "ab";
    const IssuedNonce issued = store.issue_now(did, key);
    ASSERT_EQ(issued.nonce.size(), kNonceLength);

    // Nonces of a wrong length or never issued: unknown, and the issued one stays usable.
    std::string random(kNonceLength, '\0');
    platform::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(random.data()), random.size()));
    for (const std::string& made_up :
         {issued.nonce.substr(0, 31), issued.nonce + "x", random, std::string(kNonceLength, '\x07'),
          InMemoryChallengeStore(clock_).issue_now(did, key).nonce}) {
        EXPECT_EQ(store.consume_now(made_up, did, key).error().message, kUnknownNonce);
    }
    // One bit changed in the sealed half reads as some other number: unknown, the issued one untouched.
    for (std::size_t at = 0; at < 16; ++at) {
        std::string altered = issued.nonce;
        altered[at] = static_cast<char>(altered[at] ^ 0x01);
        EXPECT_EQ(store.consume_now(altered, did, key).error().message, kUnknownNonce) << at;
    }
    // One bit changed in the binding half names the issued challenge with the wrong binding: refused as not issued
    // for these texts, and (as for any consume that finds a challenge) the challenge is used up.
    std::string altered = issued.nonce;
    altered[20] = static_cast<char>(altered[20] ^ 0x01);
    EXPECT_EQ(store.consume_now(altered, did, key).error().message, kForeignNonce);
    EXPECT_EQ(store.consume_now(issued.nonce, did, key).error().message, kUnknownNonce);

    // The binding covers where one text ends and the next begins.
    const IssuedNonce split = store.issue_now("did:key:zAB", "c");
    EXPECT_EQ(store.consume_now(split.nonce, "did:key:zA", "Bc").error().message, kForeignNonce);
}

TEST_F(ChallengeStoreTest, ConcurrentConsumersOfOneNonceNeverBothSucceed) {
    InMemoryChallengeStore store(clock_);
    for (int round = 0; round < 200; ++round) {
        const IssuedNonce issued = store.issue_now("did:key:zRace", "k");
        std::atomic<int> successes{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                if (store.consume_now(issued.nonce, "did:key:zRace", "k").has_value()) ++successes;
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(successes.load(), 1) << round;
    }
}

TEST_F(ChallengeStoreTest, ManyIssuersNeverExceedTheBound) {
    InMemoryChallengeStore store(clock_, 64);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                const IssuedNonce issued = store.issue_now("did:key:z" + std::to_string(t), "k");
                if (i % 3 == 0) (void)store.consume_now(issued.nonce, "did:key:z" + std::to_string(t), "k");
                EXPECT_LE(store.size(), 64u);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_LE(store.size(), 64u);
}

}  // namespace
}  // namespace vl::gateway::lifecycle
