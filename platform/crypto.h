#pragma once
// Hashes, MACs, signature checks and randomness over OpenSSL's EVP layer.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vl::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;
using Aes128Key = std::array<std::uint8_t, 16>;
using Aes128Block = std::array<std::uint8_t, 16>;

/// SHA-256 of `data`.
Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);

/// SHA-256 of data fed in pieces: the digest of their concatenation, without building it (an audit entry's hash
/// input holds a copy of texts that can be many MB). One object per digest; finish() once.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void update(std::span<const std::uint8_t> data);
    void update(std::string_view data);
    Sha256Digest finish();

private:
    void* ctx_;  // EVP_MD_CTX
};

/// SHA-1 of `data` (name-based UUIDs and legacy formats only; not for security decisions).
Sha1Digest sha1(std::span<const std::uint8_t> data);
Sha1Digest sha1(std::string_view data);

/// HMAC-SHA-256 of `data` under `key` (any key length, including empty).
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);

/// AES-128 of exactly one block under `key`: the bare block cipher, no mode, no padding. For a value of one block
/// that must look random to others and that only the key holder can read back (an encrypted counter); every
/// block decrypts to some block, so the reader must check what it reads.
Aes128Block aes128_encrypt_block(const Aes128Key& key, const Aes128Block& plain);
Aes128Block aes128_decrypt_block(const Aes128Key& key, const Aes128Block& cipher);

/// Fills `out` from the operating system's random source (through OpenSSL's seeded generator).
/// Aborts the process if no randomness is available: continuing would produce guessable ids and keys.
void random_bytes(std::span<std::uint8_t> out);

/// Equality whose running time depends only on the lengths, never on where the inputs differ.
/// Inputs of different lengths compare unequal (the length itself is not secret).
bool constant_time_equal(std::string_view a, std::string_view b);
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

/// Verifies an Ed25519 (pure, RFC 8032) signature. False for a wrong-sized key or signature,
/// an invalid key, or a signature that does not match.
bool ed25519_verify(std::span<const std::uint8_t> public_key32, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature64);
bool ed25519_verify(std::span<const std::uint8_t> public_key32, std::string_view message,
                    std::span<const std::uint8_t> signature64);

}  // namespace vl::platform
