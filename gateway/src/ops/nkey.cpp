/*
 * Decodes NKey seed text into an Ed25519 signer and reads NATS credentials files.
 * load_credentials_file pulls the JWT and seed blocks out of the file text and hands the seed to
 * NKeySigner::from_seed. from_seed base32-decodes the seed, checks its prefix and CRC-16, derives
 * the public key through OpenSSL and re-encodes it with its type byte and checksum. The signer
 * keeps only the 32 raw seed bytes and rebuilds an OpenSSL key for each sign call. The decoded
 * bytes, the file text and the extracted seed text are wiped with OPENSSL_cleanse, and moves and
 * the destructor wipe the seed left behind.
 */
#include "gateway/src/ops/nkey.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace vl::gateway::ops {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::uint8_t kPrefixSeed = 18 << 3;  // "S"

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Builds a fresh OpenSSL key from the raw seed; it is null when OpenSSL refuses the seed, and both
// callers treat that as failure.
PkeyPtr private_key(const std::array<std::uint8_t, 32>& seed) {
    return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

/// Text between leading and trailing blanks.
std::string_view trimmed(std::string_view line) {
    constexpr std::string_view kBlank = " \t\r\n";
    const auto first = line.find_first_not_of(kBlank);
    // An all-blank line yields an empty view, which callers treat as no value.
    if (first == std::string_view::npos) return {};
    return line.substr(first, line.find_last_not_of(kBlank) - first + 1);
}

}  // namespace

std::uint16_t nkey_crc16(const std::uint8_t* data, std::size_t len) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < len; ++i) {
        // Each byte enters the high half of the register, then eight shift steps divide by the
        // polynomial one bit at a time from the top.
        crc ^= static_cast<std::uint16_t>(data[i]) << 8;
        for (int bit = 0; bit < 8; ++bit) {
            crc =
                (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
        }
    }
    return crc;
}

std::string nkey_base32_encode(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        // Bits gather at the bottom of the buffer; high bits shifted past 32 are never read again,
        // because each output takes only the five bits just below the count.
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    // A tail of 1 to 4 bits is padded with zero bits to one more character, so one input byte
    // gives two characters.
    if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
    return out;
}

bool nkey_base32_decode(std::string_view text, std::vector<std::uint8_t>& out) {
    out.clear();
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const auto pos = kAlphabet.find(c);
        if (pos == std::string_view::npos) return false;
        buffer = (buffer << 5) | static_cast<std::uint32_t>(pos);
        bits += 5;
        // A whole byte is taken as soon as eight bits are held; a tail of fewer than eight bits is
        // dropped (2 bits for a 58-character seed: 290 bits, 36 bytes).
        if (bits >= 8) {
            out.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
            bits -= 8;
        }
    }
    return true;
}

platform::Result<NKeySigner, std::string> NKeySigner::from_seed(std::string_view seed_text) {
    const std::string_view invalid = "invalid NKey seed";
    std::vector<std::uint8_t> raw;
    // 2 prefix bytes, 32 seed bytes and 2 checksum bytes.
    if (!nkey_base32_decode(trimmed(seed_text), raw) || raw.size() != 36) {
        // raw may hold part of a seed, so it is wiped on this path too.
        OPENSSL_cleanse(raw.data(), raw.size());
        return platform::Err(std::string(invalid));
    }
    // The checksum is stored low byte first.
    const std::uint16_t stored = static_cast<std::uint16_t>(raw[34] | (raw[35] << 8));
    const bool checksum_ok = nkey_crc16(raw.data(), 34) == stored;
    // The top five bits of the first byte are the seed prefix; its low three bits and the top five
    // of the second byte form the type.
    const bool is_seed = (raw[0] & 0xF8) == kPrefixSeed;
    // The second part of the prefix is the type byte of the public key ("U" for a user).
    const std::uint8_t type = static_cast<std::uint8_t>(((raw[0] & 7) << 5) | ((raw[1] & 0xF8) >> 3));
    NKeySigner signer;
    // The seed is copied out before the checks so that raw can be wiped on every path; on a failed
    // check the signer's destructor wipes this copy.
    std::memcpy(signer.seed_.data(), raw.data() + 2, 32);
    OPENSSL_cleanse(raw.data(), raw.size());
    if (!checksum_ok || !is_seed) return platform::Err(std::string(invalid));
    auto key = private_key(signer.seed_);
    std::array<std::uint8_t, 32> pub{};
    std::size_t pub_len = pub.size();
    // Ed25519 public keys are 32 bytes; any other length is refused as an invalid seed.
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &pub_len) != 1 || pub_len != 32) {
        return platform::Err(std::string(invalid));
    }
    std::vector<std::uint8_t> encoded;
    // One type byte, 32 key bytes and two checksum bytes: 35 bytes, 280 bits, exactly 56
    // characters with no partial tail.
    encoded.reserve(35);
    encoded.push_back(type);
    encoded.insert(encoded.end(), pub.begin(), pub.end());
    const std::uint16_t crc = nkey_crc16(encoded.data(), encoded.size());
    encoded.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    encoded.push_back(static_cast<std::uint8_t>(crc >> 8));
    signer.public_key_ = nkey_base32_encode(encoded);
    return signer;
}

// std::array has no real move, so the seed is copied and the source is wiped, leaving one live
// copy.
NKeySigner::NKeySigner(NKeySigner&& other) noexcept : seed_(other.seed_), public_key_(std::move(other.public_key_)) {
    OPENSSL_cleanse(other.seed_.data(), other.seed_.size());
}

NKeySigner& NKeySigner::operator=(NKeySigner&& other) noexcept {
    if (this != &other) {
        seed_ = other.seed_;
        public_key_ = std::move(other.public_key_);
        OPENSSL_cleanse(other.seed_.data(), other.seed_.size());
    }
    return *this;
}

NKeySigner::~NKeySigner() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

std::vector<std::uint8_t> NKeySigner::sign(std::string_view message) const {
    std::vector<std::uint8_t> sig(64);
    // The key is rebuilt on each call, so no OpenSSL key object outlives it; Ed25519 takes no
    // digest (null md) and is signed in one shot with EVP_DigestSign.
    auto key = private_key(seed_);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    std::size_t len = sig.size();
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        // An empty vector stands for any OpenSSL failure, so callers must check the size.
        return {};
    }
    sig.resize(len);
    return sig;
}

platform::Result<NatsCredentials, std::string> load_credentials_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The reason comes from errno as the failed open left it; the path is not part of the text.
    if (!in) return platform::Err(std::string(std::strerror(errno)));
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return platform::Err(std::string("read error"));
    std::string text = buffer.str();

    // Each block is a "-----BEGIN ...-----" line followed by the value on the next non-empty line.
    auto block_after = [&](std::string_view marker) -> std::string {
        std::string_view rest(text);
        while (!rest.empty()) {
            const auto nl = rest.find('\n');
            const std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
            // A block opens only on a line naming both BEGIN and the marker, so the END line of
            // another block never matches.
            if (line.find("BEGIN") == std::string_view::npos || line.find(marker) == std::string_view::npos) continue;
            while (!rest.empty()) {
                const auto next_nl = rest.find('\n');
                const std::string_view value = trimmed(rest.substr(0, next_nl));
                rest = next_nl == std::string_view::npos ? std::string_view{} : rest.substr(next_nl + 1);
                // A first non-empty line that contains END means the block had no value; the empty
                // string is then reported below as not found.
                if (!value.empty()) return std::string(value.find("END") == std::string_view::npos ? value : "");
            }
        }
        return {};
    };
    std::string jwt = block_after("JWT");
    std::string seed = block_after("SEED");
    // The file text held the seed, so it is wiped once both blocks have been copied out.
    OPENSSL_cleanse(text.data(), text.size());
    if (jwt.empty()) return platform::Err(std::string("no user JWT found"));
    if (seed.empty()) return platform::Err(std::string("no NKey seed found"));
    auto signer = NKeySigner::from_seed(seed);
    // The seed text is wiped whether or not decoding succeeded.
    OPENSSL_cleanse(seed.data(), seed.size());
    if (!signer) return platform::Err(signer.error());
    return NatsCredentials{std::move(jwt), std::move(signer).value()};
}

}  // namespace vl::gateway::ops
