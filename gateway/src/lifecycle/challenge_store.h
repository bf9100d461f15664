#pragma once
// Registration challenges: single-use nonces bound to the DID and the public key text they were issued for.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/wire/call.h"
#include "platform/clock.h"
#include "platform/crypto.h"

namespace vl::gateway::lifecycle {

namespace asio = boost::asio;

inline constexpr std::size_t kNonceLength = 32;
inline constexpr std::chrono::seconds kChallengeValidity{30};
/// Challenges issued within one validity whose use the store can still tell: 16 bytes for each 64 of them (their
/// use bits and latest expiry), so at most 4 MiB however fast challenges are asked for. Reached only past about
/// 560,000 challenges a second, held for 30 s.
inline constexpr std::size_t kDefaultChallengeCapacity = std::size_t{1} << 24;

inline constexpr std::string_view kMissingNonce =
    "missing registration_nonce \xE2\x80\x94 call RequestChallenge before Register (VLMOR-3866)";
inline constexpr std::string_view kUnknownNonce = "unknown or already-used registration nonce";
inline constexpr std::string_view kExpiredNonce = "registration nonce expired \xE2\x80\x94 request a fresh challenge";
inline constexpr std::string_view kForeignNonce = "registration nonce was not issued for this zezuz_id + public_key";

/// An issued challenge: the nonce and its expiry in milliseconds since the Unix epoch.
struct IssuedNonce {
    std::string nonce;
    std::int64_t expires_at_ms = 0;
};

/// Where challenges are kept. Both operations may run concurrently.
class ChallengeStoreLike {
public:
    virtual ~ChallengeStoreLike() = default;
    /// A fresh nonce bound to the two texts as given, or a status.
    virtual asio::awaitable<wire::Result<IssuedNonce>> issue(std::string zezuz_id, std::string public_key) = 0;
    /// Uses up the nonce; success only when it was issued for exactly these texts and has not expired. Every
    /// failure is a status 16.
    virtual asio::awaitable<wire::Result<void>> consume(std::string nonce, std::string zezuz_id,
                                                        std::string public_key) = 0;
};

/// Challenges that carry their own state. A nonce is, in 32 bytes:
///
///     AES-128(k1, sequence number (8 bytes) || expiry (8 bytes, monotonic nanoseconds))
///     || the first 16 bytes of HMAC-SHA-256(k2, those 16 bytes || the DID text's length (4 bytes) || DID || key)
///
/// with k1 and k2 drawn at random for each store (so for each process). The store keeps no entry per challenge:
/// only one bit per sequence number issued within the last validity, set when a nonce is consumed, so a nonce is
/// used once at most, and a flood of challenges cannot push an honest registrant's challenge out before its
/// 30 s are over (the bits of the last 30 s fit far more challenges than the gateway can answer in that time).
///
/// Consume reads the sequence number and expiry back and answers, in this order (every failure a status 16):
/// - empty: kMissingNonce;
/// - not 32 bytes, a sequence number never issued, an expiry no issue could have given (a nonce of another
///   process, or made up: every block decrypts to something, but hardly ever to this), or its bit already set:
///   kUnknownNonce;
/// - its bit set now, whatever follows (used up by any consume that reads it, as the map of nonces did);
/// - the expiry past: kExpiredNonce;
/// - the MAC not that of the given DID and key text (the nonce was issued for others, or altered): kForeignNonce.
/// A sequence number older than what the store still remembers (its bits go once the newest challenge of their
/// group of 64 is past its expiry, or when more than `capacity` challenges were issued since) answers kExpiredNonce
/// when its expiry is past, else kUnknownNonce. A replay cannot pass: either the bit says used, or the expiry is
/// past, or (beyond the capacity) the nonce is refused. Nobody without the keys can choose which sequence number
/// a forged nonce names, so nobody can use up another registrant's challenge without holding its nonce.
class InMemoryChallengeStore final : public ChallengeStoreLike {
public:
    explicit InMemoryChallengeStore(std::shared_ptr<const platform::Clock> clock = nullptr,
                                    std::size_t capacity = kDefaultChallengeCapacity);

    asio::awaitable<wire::Result<IssuedNonce>> issue(std::string zezuz_id, std::string public_key) override;
    asio::awaitable<wire::Result<void>> consume(std::string nonce, std::string zezuz_id,
                                                std::string public_key) override;

    /// The plain operations behind the awaitable ones.
    IssuedNonce issue_now(std::string_view zezuz_id, std::string_view public_key);
    wire::Result<void> consume_now(std::string_view nonce, std::string_view zezuz_id, std::string_view public_key);

    /// Challenges whose use the store still tells (issued, not yet forgotten, used or not); at most `capacity`.
    std::size_t size() const;
    std::size_t capacity() const { return capacity_; }

private:
    /// The use bits of 64 consecutive sequence numbers and the latest expiry among them.
    struct Group {
        std::uint64_t used = 0;
        std::int64_t last_expiry_ns = 0;
    };

    std::array<std::uint8_t, 16> binding(std::span<const std::uint8_t, 16> sealed, std::string_view zezuz_id,
                                         std::string_view public_key) const;
    /// Drops the groups whose challenges have all expired at `now_ns`, and those wholly beyond the capacity.
    void forget_locked(std::int64_t now_ns);
    /// The oldest sequence number whose use the store still tells.
    std::uint64_t oldest_locked() const;

    std::shared_ptr<const platform::Clock> clock_;
    std::size_t capacity_;
    platform::Aes128Key seal_key_{};
    std::array<std::uint8_t, 32> mac_key_{};
    mutable std::mutex mutex_;
    std::deque<Group> groups_;  ///< groups_[i] holds sequence numbers first_ + 64 i ...
    std::uint64_t first_ = 0;   ///< a multiple of 64
    std::uint64_t next_ = 0;    ///< the next sequence number to issue
};

}  // namespace vl::gateway::lifecycle
