#pragma once
// NATS NKeys for connecting to the bus: an Ed25519 key pair written as base32 text with a type prefix
// and a CRC-16 check. The client library only accepts a seed as a file, so the gateway derives the
// public key from the seed text itself and signs the server's nonce in a callback; the seed never
// reaches a file, a log line or an error text.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace vl::gateway::ops {

/// A key pair decoded from an NKey seed ("SU..." for a user). The raw seed is wiped on destruction.
class NKeySigner {
public:
    /// Decodes and checks a seed; the error never repeats the seed.
    static platform::Result<NKeySigner, std::string> from_seed(std::string_view seed_text);

    NKeySigner(NKeySigner&& other) noexcept;
    NKeySigner& operator=(NKeySigner&& other) noexcept;
    NKeySigner(const NKeySigner&) = delete;
    NKeySigner& operator=(const NKeySigner&) = delete;
    ~NKeySigner();

    /// The public key as NKey text ("U..." for a user seed).
    const std::string& public_key() const { return public_key_; }
    /// The 64-byte Ed25519 signature of `message`.
    std::vector<std::uint8_t> sign(std::string_view message) const;

private:
    NKeySigner() = default;
    std::array<std::uint8_t, 32> seed_{};
    std::string public_key_;
};

/// The user JWT and the signer of a NATS credentials file.
struct NatsCredentials {
    std::string jwt;
    NKeySigner signer;
};

/// Reads a credentials file (the user JWT block and the NKey seed block). The error is the cause only
/// (the operating system's reason, or what is missing or invalid), never the file's content.
platform::Result<NatsCredentials, std::string> load_credentials_file(const std::filesystem::path& path);

/// RFC 4648 base32 without padding (the NKey alphabet), and its inverse (nullopt-like empty result with
/// `ok` false on a character outside the alphabet).
std::string nkey_base32_encode(const std::vector<std::uint8_t>& bytes);
bool nkey_base32_decode(std::string_view text, std::vector<std::uint8_t>& out);

/// CRC-16/XMODEM, the NKey checksum.
std::uint16_t nkey_crc16(const std::uint8_t* data, std::size_t len);

}  // namespace vl::gateway::ops
