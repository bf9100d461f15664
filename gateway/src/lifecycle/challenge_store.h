#pragma once
// Registration challenges: single-use nonces bound to the DID and the public key text they were issued for.

#include <chrono>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/wire/call.h"
#include "platform/clock.h"
#include "platform/keyed_hash.h"

namespace vl::gateway::lifecycle {

namespace asio = boost::asio;

inline constexpr std::size_t kNonceLength = 32;
inline constexpr std::chrono::seconds kChallengeValidity{30};
/// Outstanding challenges kept at most. At the validity of 30 s this allows about 2,000 registrations a second
/// that are slow to answer their challenge; one entry costs about 250 bytes, so the store stays below 20 MB
/// however fast a caller asks for challenges.
inline constexpr std::size_t kDefaultChallengeCapacity = 65536;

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

/// Challenges in memory, under one lock held only to purge and insert or to remove. Bounded: when full, an issue
/// first drops the expired challenges, then the oldest outstanding ones.
class InMemoryChallengeStore final : public ChallengeStoreLike {
public:
    explicit InMemoryChallengeStore(std::shared_ptr<const platform::Clock> clock = nullptr,
                                    std::size_t capacity = kDefaultChallengeCapacity);

    asio::awaitable<wire::Result<IssuedNonce>> issue(std::string zezuz_id, std::string public_key) override;
    asio::awaitable<wire::Result<void>> consume(std::string nonce, std::string zezuz_id,
                                                std::string public_key) override;

    /// The plain operations behind the awaitable ones.
    IssuedNonce issue_now(std::string zezuz_id, std::string public_key);
    wire::Result<void> consume_now(std::string_view nonce, std::string_view zezuz_id, std::string_view public_key);

    /// Outstanding challenges (expired ones included until an issue purges them).
    std::size_t size() const;
    std::size_t capacity() const { return capacity_; }

private:
    struct Entry {
        std::string zezuz_id;
        std::string public_key;
        std::chrono::steady_clock::time_point expires_at;
        std::uint64_t order = 0;  ///< issue number, the key of `by_age_`
    };

    std::shared_ptr<const platform::Clock> clock_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry, platform::KeyedHash, std::equal_to<>> entries_;
    /// Issue number to nonce, oldest first. Challenges expire in issue order, so the front is both the oldest and
    /// the first to expire.
    std::map<std::uint64_t, std::string> by_age_;
    std::uint64_t next_order_ = 0;
};

}  // namespace vl::gateway::lifecycle
