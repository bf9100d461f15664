#pragma once
// An Ed25519 key pair of OpenSSL, for tests and benchmarks that register agents: an agent proves it holds its key
// by signing the registration challenge.

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/hex.h"

namespace vl::testing {

class Ed25519Signer {
public:
    Ed25519Signer() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key_);
        EVP_PKEY_CTX_free(ctx);
        std::size_t length = public_.size();
        EVP_PKEY_get_raw_public_key(key_, public_.data(), &length);
    }
    ~Ed25519Signer() { EVP_PKEY_free(key_); }
    Ed25519Signer(const Ed25519Signer&) = delete;
    Ed25519Signer& operator=(const Ed25519Signer&) = delete;

    /// The 32 raw bytes of the public key.
    const std::array<std::uint8_t, 32>& public_key() const { return public_; }
    /// The public key as 64 lower-case hexadecimal digits, the form registration takes.
    std::string public_hex() const { return platform::hex_encode(public_); }

    /// The 64-byte signature of `message`.
    std::string sign(const std::string& message) const {
        std::string signature(64, '\0');
        std::size_t length = signature.size();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(ctx);
        return signature;
    }

private:
    EVP_PKEY* key_ = nullptr;
    std::array<std::uint8_t, 32> public_{};
};

}  // namespace vl::testing
