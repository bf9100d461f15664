#include "gateway/src/lifecycle/challenge_store.h"

#include <array>
#include <utility>

#include "platform/crypto.h"

namespace vl::gateway::lifecycle {

InMemoryChallengeStore::InMemoryChallengeStore(std::shared_ptr<const platform::Clock> clock, std::size_t capacity)
    : clock_(clock ? std::move(clock) : std::make_shared<platform::SystemClock>()),
      capacity_(capacity == 0 ? 1 : capacity) {}

IssuedNonce InMemoryChallengeStore::issue_now(std::string zezuz_id, std::string public_key) {
    std::array<std::uint8_t, kNonceLength> bytes{};
    platform::random_bytes(bytes);
    std::string nonce(reinterpret_cast<const char*>(bytes.data()), bytes.size());

    const auto now = clock_->monotonic();
    Entry entry{std::move(zezuz_id), std::move(public_key), now + kChallengeValidity, 0};
    {
        std::lock_guard lock(mutex_);
        // Expired challenges first, then (when still full) the oldest outstanding ones.
        while (!by_age_.empty()) {
            auto oldest = by_age_.begin();
            auto found = entries_.find(oldest->second);
            const bool expired = found != entries_.end() && found->second.expires_at <= now;
            if (!expired && entries_.size() < capacity_) break;
            if (found != entries_.end()) entries_.erase(found);
            by_age_.erase(oldest);
        }
        entry.order = next_order_++;
        auto [slot, inserted] = entries_.try_emplace(nonce, std::move(entry));
        if (!inserted) {
            by_age_.erase(slot->second.order);
            slot->second = std::move(entry);
        }
        by_age_.emplace(slot->second.order, nonce);
    }

    const auto wall_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now().time_since_epoch()).count();
    return IssuedNonce{std::move(nonce),
                       static_cast<std::int64_t>(wall_ms) +
                           std::chrono::duration_cast<std::chrono::milliseconds>(kChallengeValidity).count()};
}

wire::Result<void> InMemoryChallengeStore::consume_now(std::string_view nonce, std::string_view zezuz_id,
                                                       std::string_view public_key) {
    if (nonce.empty()) return wire::Status::error(wire::code::kUnauthenticated, std::string(kMissingNonce));
    Entry entry;
    {
        std::lock_guard lock(mutex_);
        auto found = entries_.find(nonce);
        if (found == entries_.end()) {
            return wire::Status::error(wire::code::kUnauthenticated, std::string(kUnknownNonce));
        }
        entry = std::move(found->second);
        entries_.erase(found);
        by_age_.erase(entry.order);
    }
    // Removed before the checks: whatever they find, the nonce is used up.
    if (entry.expires_at < clock_->monotonic()) {
        return wire::Status::error(wire::code::kUnauthenticated, std::string(kExpiredNonce));
    }
    if (entry.zezuz_id != zezuz_id || entry.public_key != public_key) {
        return wire::Status::error(wire::code::kUnauthenticated, std::string(kForeignNonce));
    }
    return {};
}

asio::awaitable<wire::Result<IssuedNonce>> InMemoryChallengeStore::issue(std::string zezuz_id, std::string public_key) {
    co_return issue_now(std::move(zezuz_id), std::move(public_key));
}

asio::awaitable<wire::Result<void>> InMemoryChallengeStore::consume(std::string nonce, std::string zezuz_id,
                                                                    std::string public_key) {
    co_return consume_now(nonce, zezuz_id, public_key);
}

std::size_t InMemoryChallengeStore::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace vl::gateway::lifecycle
