// NKey seeds and credentials files.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/src/ops/nkey.h"
#include "nats_support.h"
#include "platform/crypto.h"
#include "tests/support/temp_dir.h"

namespace vl::gateway::ops {
namespace {

// Decodes a public-key text and checks its layout of 35 bytes: one leading byte, 32 key bytes,
// then a CRC over the first 33 bytes stored low byte first. It returns only the 32 key bytes, the
// form that ed25519_verify takes.
std::vector<std::uint8_t> raw_public_key(const std::string& text) {
    std::vector<std::uint8_t> raw;
    EXPECT_TRUE(nkey_base32_decode(text, raw));
    EXPECT_EQ(raw.size(), 35u);
    const std::uint16_t crc = static_cast<std::uint16_t>(raw[33] | (raw[34] << 8));
    EXPECT_EQ(nkey_crc16(raw.data(), 33), crc);
    return std::vector<std::uint8_t>(raw.begin() + 1, raw.begin() + 33);
}

// "123456789" is the usual check input for CRC variants, and 0x31C3 is the known XMODEM result for
// it, so any other polynomial or initial value fails here.
TEST(NKey, Crc16IsXmodem) {
    const std::string check = "123456789";
    EXPECT_EQ(nkey_crc16(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0x31C3);
}

TEST(NKey, Base32RoundTrip) {
    // Seven bytes is not a multiple of five, so the encoding ends in a partial group. 0x7F and
    // 0x80 sit on either side of the sign bit, which catches a signed-char slip.
    const std::vector<std::uint8_t> bytes = {0x00, 0xFF, 0x10, 0x20, 0x30, 0x7F, 0x80};
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(nkey_base32_decode(nkey_base32_encode(bytes), back));
    EXPECT_EQ(back, bytes);
    // The encoder writes no trailing padding characters.
    EXPECT_EQ(nkey_base32_encode({'f', 'o', 'o', 'b', 'a', 'r'}), "MZXW6YTBOI");
    // The digit '1' is outside the base32 alphabet, so decoding must fail rather than skip it.
    EXPECT_FALSE(nkey_base32_decode("MZXW6YTBO1", back));
}

TEST(NKey, UserSeedGivesAUserPublicKeyThatVerifiesItsSignatures) {
    const std::string seed = testing::make_user_seed();
    ASSERT_EQ(seed.substr(0, 2), "SU");
    auto signer = NKeySigner::from_seed(seed);
    ASSERT_TRUE(signer) << signer.error();
    // 35 bytes hold 280 bits, and 280 / 5 gives exactly 56 base32 characters with none left over.
    EXPECT_EQ(signer->public_key().size(), 56u);
    EXPECT_EQ(signer->public_key()[0], 'U');
    const auto pub = raw_public_key(signer->public_key());
    const auto sig = signer->sign("server-nonce");
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_TRUE(platform::ed25519_verify(pub, "server-nonce", sig));
    EXPECT_FALSE(platform::ed25519_verify(pub, "other-nonce", sig));
    // Surrounding blanks (a seed pasted with a newline) are tolerated.
    auto padded = NKeySigner::from_seed(" " + seed + "\n");
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->public_key(), signer->public_key());
}

TEST(NKey, BadSeedsAreRefusedWithoutRepeatingThem) {
    std::string seed = testing::make_user_seed();
    std::string flipped = seed;
    // The swap always changes the character, so the CRC must reject the result.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    const std::string public_key_text = NKeySigner::from_seed(seed)->public_key();
    for (const std::string& bad :
         {flipped, seed.substr(0, 50), std::string("SU") + "!!!", public_key_text, std::string()}) {
        auto r = NKeySigner::from_seed(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "invalid NKey seed");
    }
}

TEST(CredentialsFile, ReadsTheJwtAndSeedBlocks) {
    vl::testing::TempDir dir;
    const std::string seed = testing::make_user_seed();
    // The END markers carry an extra dash, and the banner lines between the blocks must be
    // skipped.
    const auto path = dir.write("user.creds",
                                "-----BEGIN NATS USER JWT-----\neyJ0eXAi.payload.sig\n"
                                "------END NATS USER JWT------\n\n"
                                "************************* IMPORTANT *************************\n"
                                "NKEY Seed printed below can be used to sign and prove identity.\n\n"
                                "-----BEGIN USER NKEY SEED-----\n" +
                                    seed + "\n------END USER NKEY SEED------\n");
    auto creds = load_credentials_file(path);
    ASSERT_TRUE(creds) << creds.error();
    EXPECT_EQ(creds->jwt, "eyJ0eXAi.payload.sig");
    // The seed is checked through the public key derived from it.
    EXPECT_EQ(creds->signer.public_key(), NKeySigner::from_seed(seed)->public_key());
}

TEST(CredentialsFile, FailuresNameTheCauseOnly) {
    vl::testing::TempDir dir;
    const std::string seed = testing::make_user_seed();
    struct Case {
        std::string content;
        const char* error;
    };
    // With neither block present (the empty file), the JWT error wins, so the JWT is looked for
    // before the seed.
    const Case cases[] = {
        {"-----BEGIN USER NKEY SEED-----\n" + seed + "\n------END USER NKEY SEED------\n", "no user JWT found"},
        {"-----BEGIN NATS USER JWT-----\nabc\n------END NATS USER JWT------\n", "no NKey seed found"},
        {"-----BEGIN NATS USER JWT-----\nabc\n------END NATS USER JWT------\n-----BEGIN USER NKEY "
         "SEED-----\nSUNOTASEED\n"
         "------END USER NKEY SEED------\n",
         "invalid NKey seed"},
        {"", "no user JWT found"},
    };
    for (const auto& c : cases) {
        const auto path = dir.write("bad.creds", c.content);
        auto r = load_credentials_file(path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    auto missing = load_credentials_file(dir / "missing.creds");
    ASSERT_FALSE(missing);
    // A missing file yields only the system's text for the error code, without the path.
    EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace vl::gateway::ops
