/*
 * Known-answer and property tests for the crypto helpers: SHA-256 and SHA-1 digests, HMAC-SHA-256,
 * single-block AES-128 in both directions, byte comparison, random fill and Ed25519 verification.
 * Inputs and expected outputs are written as hex and decoded with the hex helpers, so a failure
 * shows the result as readable text. Byte-vector and string_view overloads are checked to agree,
 * and a threaded test hashes with both algorithms at once to catch per-thread digest state leaking
 * between calls.
 */
#include "platform/crypto.h"

#include "platform/hex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vl::platform {
namespace {

// Decodes a hex fixture; bad hex records a failure and yields an empty vector so the test can
// continue.
std::vector<std::uint8_t> unhex(std::string_view text) {
    auto bytes = hex_decode(text);
    EXPECT_TRUE(bytes.has_value()) << text;
    return bytes.value_or(std::vector<std::uint8_t>{});
}

// Builds long inputs, such as the million-byte case, without writing them out.
std::string repeat(char c, std::size_t n) { return std::string(n, c); }

TEST(Crypto, Sha256KnownAnswers) {
    struct Case {
        std::string input;
        const char* digest;
    };
    // The last case feeds one million bytes, far more than one 64-byte block, so length handling
    // across many blocks is covered.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {repeat('a', 1000000), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        // Only the first 60 characters are printed on failure so the million-byte input does not
        // flood the log.
        EXPECT_EQ(hex_encode(sha256(c.input)), c.digest) << c.input.substr(0, 60);
    }
}

TEST(Crypto, Sha256ByteAndTextFormsAgree) {
    const std::vector<std::uint8_t> bytes = {'a', 'b', 'c'};
    // The byte-vector and text overloads must hash the same three bytes to the same digest.
    EXPECT_EQ(sha256(bytes), sha256(std::string_view("abc")));
}

TEST(Crypto, Sha1KnownAnswers) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_encode(sha1(c.input)), c.digest) << c.input;
    }
}

// Each thread keeps its digest contexts between calls: hashes of both algorithms, interleaved on many threads at
// once, must each come out as if computed alone (a context shared between threads, or one algorithm's state left
// behind for the other, shows here as a wrong digest).
TEST(Crypto, DigestsInterleavedAcrossThreadsAndAlgorithmsStayRight) {
    std::vector<std::string> inputs;
    // Input i is i*37 copies of one letter, so lengths run from 0 to 555 and cross several block
    // boundaries; index 0 is the empty input.
    for (int i = 0; i < 16; ++i) inputs.push_back(repeat(static_cast<char>('a' + i), static_cast<std::size_t>(i * 37)));
    std::vector<std::string> want256;
    std::vector<std::string> want1;
    // Expected digests are computed up front on this thread alone, before any concurrency starts.
    for (const auto& in : inputs) {
        want256.push_back(hex_encode(sha256(in)));
        want1.push_back(hex_encode(sha1(in)));
    }

    // One counter per thread, so no two threads write the same element and no lock is needed.
    std::vector<int> wrong(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 500; ++round) {
                // Offsetting by t puts threads on different inputs in the same round, so digests
                // of unlike lengths run concurrently.
                const std::size_t i = static_cast<std::size_t>(round + t) % inputs.size();
                if (hex_encode(sha256(inputs[i])) != want256[i]) ++wrong[static_cast<std::size_t>(t)];
                if (hex_encode(sha1(inputs[i])) != want1[i]) ++wrong[static_cast<std::size_t>(t)];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Comparing whole vectors shows which thread saw wrong digests.
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

TEST(Crypto, HmacSha256Rfc4231Vectors) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> key;
        std::vector<std::uint8_t> data;
        const char* mac;
    };
    const std::string jefe_data = "what do ya want for nothing?";
    const std::string big_key_data = "Test Using Larger Than Block-Size Key - Hash Key First";
    const std::string big_both_data =
        "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
        "hashed before being used by the HMAC algorithm.";
    // Cases 6 and 7 use a 131-byte key, longer than the 64-byte block, so the key must be hashed
    // first; cases 1 to 4 use keys shorter than a block.
    const Case cases[] = {
        {"case 1",
         std::vector<std::uint8_t>(20, 0x0b),
         {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'},
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case 2",
         {'J', 'e', 'f', 'e'},
         {jefe_data.begin(), jefe_data.end()},
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case 3", std::vector<std::uint8_t>(20, 0xaa), std::vector<std::uint8_t>(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"case 4", unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::vector<std::uint8_t>(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"case 6",
         std::vector<std::uint8_t>(131, 0xaa),
         {big_key_data.begin(), big_key_data.end()},
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"case 7",
         std::vector<std::uint8_t>(131, 0xaa),
         {big_both_data.begin(), big_both_data.end()},
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_encode(hmac_sha256(c.key, c.data)), c.mac) << c.name;
    }
}

TEST(Crypto, HmacWithEmptyKeyAndData) {
    // Known answer for HMAC-SHA-256 with an empty key over empty data.
    EXPECT_EQ(hex_encode(hmac_sha256(std::string_view(), std::string_view())),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    // The string_view and byte-vector overloads must give the same MAC when handed the same key
    // and message.
    EXPECT_EQ(
        hmac_sha256(std::string_view("Jefe"), std::string_view("what do ya want for nothing?")),
        hmac_sha256(std::vector<std::uint8_t>{'J', 'e', 'f', 'e'},
                    std::vector<std::uint8_t>(unhex("7768617420646f2079612077616e7420666f72206e6f7468696e673f"))));
}

TEST(Crypto, Aes128BlockKnownAnswersBothWays) {
    // FIPS-197 appendix C.1 and SP 800-38A F.1.1 (ECB-AES128, first block).
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const Case cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"2b7e151628aed2a6abf7158809cf4f3c", "6bc1bee22e409f96e93d7e117393172a", "3ad77bb40d7a3660a89ecaf32466ef97"},
    };
    // Copies decoded hex into a block array; value-initialization zero-fills it first, so a
    // shorter fixture leaves trailing zeros rather than indeterminate bytes.
    const auto block = [](const char* text) {
        Aes128Block out{};
        const auto bytes = unhex(text);
        std::copy(bytes.begin(), bytes.end(), out.begin());
        return out;
    };
    for (const Case& c : cases) {
        const Aes128Key key = block(c.key);
        EXPECT_EQ(hex_encode(aes128_encrypt_block(key, block(c.plain))), c.cipher) << c.key;
        // Decrypting the expected ciphertext must give back the plaintext, checking the inverse
        // cipher on its own rather than only round-tripping.
        EXPECT_EQ(hex_encode(aes128_decrypt_block(key, block(c.cipher))), c.plain) << c.key;
    }
}

TEST(Crypto, ConstantTimeEqual) {
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    };
    const Case cases[] = {
        {"", "", true},
        {"secret", "secret", true},
        {"secret", "secreT", false},
        {"secret", "Secret", false},
        {"secret", "secret1", false},
        {"secret1", "secret", false},
        {"", "x", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
        {std::string("a\0b", 3), std::string("a\0b", 3), true},
    };
    // Each pair is compared in both orders and with embedded NUL bytes, so both length and every
    // byte are compared rather than stopping at a terminator.
    for (const auto& c : cases) {
        EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(constant_time_equal(std::string_view(c.b), std::string_view(c.a)), c.equal);
    }
    const Sha256Digest d1 = sha256(std::string_view("x"));
    const Sha256Digest d2 = sha256(std::string_view("y"));
    // The span overload is checked on digest bytes: a digest equals itself, and two different
    // digests differ.
    EXPECT_TRUE(constant_time_equal(std::span<const std::uint8_t>(d1), std::span<const std::uint8_t>(d1)));
    EXPECT_FALSE(constant_time_equal(std::span<const std::uint8_t>(d1), std::span<const std::uint8_t>(d2)));
}

TEST(Crypto, RandomBytesFillAndDiffer) {
    std::vector<std::uint8_t> a(64), b(64);
    random_bytes(a);
    random_bytes(b);
    // 2^-512 chance of a false failure.
    EXPECT_NE(a, b);
    random_bytes(std::span<std::uint8_t>());  // empty request is fine
}

struct Ed25519Case {
    const char* name;
    const char* public_key;
    const char* message;
    const char* signature;
};

// RFC 8032 section 7.1, tests 1-3.
const Ed25519Case kEd25519Vectors[] = {
    {"test 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe246"
     "55141438e7a100b"},
    {"test 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb"
     "00d291612bb0c00"},
    {"test 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc"
     "027beceea1ec40a"},
};

TEST(Crypto, Ed25519AcceptsKnownSignatures) {
    for (const auto& c : kEd25519Vectors) {
        EXPECT_TRUE(ed25519_verify(unhex(c.public_key), unhex(c.message), unhex(c.signature))) << c.name;
    }
}

TEST(Crypto, Ed25519RejectsAlteredInput) {
    for (const auto& c : kEd25519Vectors) {
        const auto key = unhex(c.public_key);
        const auto msg = unhex(c.message);
        const auto sig = unhex(c.signature);

        auto other_msg = msg;
        other_msg.push_back(0x00);
        EXPECT_FALSE(ed25519_verify(key, other_msg, sig)) << c.name << ": longer message";

        // Flips one bit in the first and last byte of each 32-byte half of the signature, so both
        // halves are shown to be checked.
        for (std::size_t byte : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{63}}) {
            auto bad_sig = sig;
            bad_sig[byte] ^= 0x01;
            EXPECT_FALSE(ed25519_verify(key, msg, bad_sig)) << c.name << ": signature byte " << byte;
        }
        auto bad_key = key;
        // A one-bit change to the public key must also be refused.
        bad_key[0] ^= 0x01;
        EXPECT_FALSE(ed25519_verify(bad_key, msg, sig)) << c.name << ": other key";

        // Wrong sizes are refused without reading past the buffers.
        EXPECT_FALSE(ed25519_verify(std::span(key).first(31), msg, sig)) << c.name;
        EXPECT_FALSE(ed25519_verify(key, msg, std::span(sig).first(63))) << c.name;
        // A signature one byte too long must be refused, not truncated to 64 bytes.
        auto long_sig = sig;
        long_sig.push_back(0);
        EXPECT_FALSE(ed25519_verify(key, msg, long_sig)) << c.name;
    }
}

TEST(Crypto, Ed25519TextMessageOverload) {
    // Vector 1 has a one-byte message, the same byte as the text literal below; changing that byte
    // must fail.
    const auto& c = kEd25519Vectors[1];
    EXPECT_TRUE(ed25519_verify(unhex(c.public_key), std::string_view("\x72", 1), unhex(c.signature)));
    EXPECT_FALSE(ed25519_verify(unhex(c.public_key), std::string_view("\x73", 1), unhex(c.signature)));
}

}  // namespace
}  // namespace vl::platform
