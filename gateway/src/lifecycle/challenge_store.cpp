/*
 * Issues registration nonces that carry their own sequence number and expiry, sealed with a
 * per-store AES key and tagged with a truncated HMAC, and lets each be consumed at most once. The
 * only shared state, guarded by the mutex, is a deque of 64-number groups holding use bits and the
 * latest expiry, plus first_ and next_. forget_locked trims that deque by expiry and by capacity
 * on each issue and consume. Encryption and MAC work run outside the lock, and the awaitable issue
 * and consume only forward to issue_now and consume_now.
 */
#include "gateway/src/lifecycle/challenge_store.h"

#include <algorithm>
#include <utility>

namespace vl::gateway::lifecycle {
namespace {

constexpr std::uint64_t kGroupSize = 64;

std::int64_t nanoseconds_of(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

constexpr std::int64_t kValidityNs = std::chrono::nanoseconds(kChallengeValidity).count();

// Writes big-endian, the last byte taking the low eight bits, so get_u64 reads the same value
// back.
void put_u64(std::uint8_t* out, std::uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

std::uint64_t get_u64(const std::uint8_t* in) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | in[i];
    return value;
}

wire::Status refused(std::string_view text) {
    return wire::Status::error(wire::code::kUnauthenticated, std::string(text));
}

}  // namespace

// A null clock falls back to the system clock, and a capacity of 0 becomes 1 so the number just
// issued stays remembered; fresh keys per store mean another store's nonces decrypt to unrelated
// numbers.
InMemoryChallengeStore::InMemoryChallengeStore(std::shared_ptr<const platform::Clock> clock, std::size_t capacity)
    : clock_(clock ? std::move(clock) : std::make_shared<platform::SystemClock>()),
      capacity_(capacity == 0 ? 1 : capacity) {
    platform::random_bytes(seal_key_);
    platform::random_bytes(mac_key_);
}

std::array<std::uint8_t, 16> InMemoryChallengeStore::binding(std::span<const std::uint8_t, 16> sealed,
                                                             std::string_view zezuz_id,
                                                             std::string_view public_key) const {
    // The DID's length keeps the boundary between the two texts fixed: ("ab", "c") and ("a", "bc") differ.
    std::string message;
    message.reserve(sealed.size() + 4 + zezuz_id.size() + public_key.size());
    message.append(reinterpret_cast<const char*>(sealed.data()), sealed.size());
    const auto length = static_cast<std::uint32_t>(zezuz_id.size());
    for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<char>((length >> shift) & 0xFF));
    message.append(zezuz_id);
    message.append(public_key);
    // Only the first 16 bytes of the HMAC are kept, filling the nonce's second half.
    const platform::Sha256Digest mac = platform::hmac_sha256(
        mac_key_, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
    std::array<std::uint8_t, 16> tag{};
    std::copy_n(mac.begin(), tag.size(), tag.begin());
    return tag;
}

std::uint64_t InMemoryChallengeStore::oldest_locked() const {
    // Example: capacity 100, next_ 250 and first_ 128 give max(128, 150) = 150, so numbers below
    // 150 count as forgotten even while their group remains.
    const std::uint64_t beyond_capacity = next_ > capacity_ ? next_ - capacity_ : 0;
    return std::max(first_, beyond_capacity);
}

void InMemoryChallengeStore::forget_locked(std::int64_t now_ns) {
    // Expiries grow with sequence numbers, so the front group expires first.
    // A challenge is usable up to its expiry instant, so a group goes only once that instant has passed.
    while (!groups_.empty() && groups_.front().last_expiry_ns < now_ns) {
        groups_.pop_front();
        first_ += kGroupSize;
    }
    // Drops only groups lying wholly below oldest_locked: with first_ 128 and oldest 150, the
    // group 128..191 stays because 192 > 150.
    while (!groups_.empty() && first_ + kGroupSize <= oldest_locked()) {
        groups_.pop_front();
        first_ += kGroupSize;
    }
    // A group dropped while still being filled takes its unissued numbers with it.
    next_ = std::max(next_, first_);
}

IssuedNonce InMemoryChallengeStore::issue_now(std::string_view zezuz_id, std::string_view public_key) {
    std::int64_t expiry_ns = 0;
    std::uint64_t sequence = 0;
    {
        std::lock_guard lock(mutex_);
        // The clock is read under the lock, so expiries grow with sequence numbers.
        const std::int64_t now_ns = nanoseconds_of(clock_->monotonic());
        expiry_ns = now_ns + kValidityNs;
        forget_locked(now_ns);
        sequence = next_++;
        // With no groups left, first_ restarts at the multiple of 64 at or below the new number,
        // keeping groups_[0] aligned.
        if (groups_.empty()) first_ = sequence - sequence % kGroupSize;
        const std::uint64_t group = (sequence - first_) / kGroupSize;
        // A group is added only when the number opens the one after the last; first_ 64 and
        // sequence 192 give group 2 with two groups present.
        if (group == groups_.size()) groups_.push_back(Group{});
        groups_[group].last_expiry_ns = expiry_ns;
        // This pass applies the capacity after next_ grew; it keeps the group just written, whose
        // expiry lies ahead and whose number is at least oldest_locked.
        forget_locked(now_ns);
    }

    platform::Aes128Block plain{};
    put_u64(plain.data(), sequence);
    // The expiry is in monotonic nanoseconds, meaningful only inside this process; the caller's
    // expires_at_ms comes separately from the wall clock.
    put_u64(plain.data() + 8, static_cast<std::uint64_t>(expiry_ns));
    const platform::Aes128Block sealed = platform::aes128_encrypt_block(seal_key_, plain);
    const std::array<std::uint8_t, 16> tag = binding(sealed, zezuz_id, public_key);
    std::string nonce;
    nonce.reserve(kNonceLength);
    nonce.append(reinterpret_cast<const char*>(sealed.data()), sealed.size());
    nonce.append(reinterpret_cast<const char*>(tag.data()), tag.size());

    const auto wall_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now().time_since_epoch()).count();
    return IssuedNonce{std::move(nonce),
                       static_cast<std::int64_t>(wall_ms) +
                           std::chrono::duration_cast<std::chrono::milliseconds>(kChallengeValidity).count()};
}

wire::Result<void> InMemoryChallengeStore::consume_now(std::string_view nonce, std::string_view zezuz_id,
                                                       std::string_view public_key) {
    if (nonce.empty()) return refused(kMissingNonce);
    if (nonce.size() != kNonceLength) return refused(kUnknownNonce);

    const auto* bytes = reinterpret_cast<const std::uint8_t*>(nonce.data());
    platform::Aes128Block sealed{};
    std::copy_n(bytes, sealed.size(), sealed.begin());
    const platform::Aes128Block plain = platform::aes128_decrypt_block(seal_key_, sealed);
    const std::uint64_t sequence = get_u64(plain.data());
    const auto expiry_ns = static_cast<std::int64_t>(get_u64(plain.data() + 8));
    const std::int64_t now_ns = nanoseconds_of(clock_->monotonic());

    bool forgotten = false;
    {
        std::lock_guard lock(mutex_);
        forget_locked(now_ns);
        // Checked after forget_locked, which may have raised next_; a made-up or foreign block
        // almost always lands here.
        if (sequence >= next_ || expiry_ns > now_ns + kValidityNs) return refused(kUnknownNonce);
        if (sequence < oldest_locked()) {
            forgotten = true;
        } else {
            // Example: sequence 130 with first_ 64 is group 1, bit 2.
            Group& group = groups_[(sequence - first_) / kGroupSize];
            const std::uint64_t bit = std::uint64_t{1} << ((sequence - first_) % kGroupSize);
            if ((group.used & bit) != 0) return refused(kUnknownNonce);
            group.used |= bit;
        }
    }
    // From here on the nonce is used up, whatever the checks below find.
    if (forgotten) return refused(expiry_ns < now_ns ? kExpiredNonce : kUnknownNonce);
    // Strictly less, so a nonce is still accepted at its exact expiry instant, as forget_locked
    // keeps it.
    if (expiry_ns < now_ns) return refused(kExpiredNonce);
    const std::array<std::uint8_t, 16> expected = binding(sealed, zezuz_id, public_key);
    // The tag is checked only after the bit is set, so a nonce presented with the wrong DID or key
    // is spent.
    if (!platform::constant_time_equal(std::span<const std::uint8_t>(expected),
                                       std::span<const std::uint8_t>(bytes + sealed.size(), expected.size()))) {
        return refused(kForeignNonce);
    }
    return {};
}

asio::awaitable<wire::Result<IssuedNonce>> InMemoryChallengeStore::issue(std::string zezuz_id, std::string public_key) {
    // Runs without suspending; the strings live in the coroutine frame, so the views stay valid.
    co_return issue_now(zezuz_id, public_key);
}

asio::awaitable<wire::Result<void>> InMemoryChallengeStore::consume(std::string nonce, std::string zezuz_id,
                                                                    std::string public_key) {
    co_return consume_now(nonce, zezuz_id, public_key);
}

std::size_t InMemoryChallengeStore::size() const {
    std::lock_guard lock(mutex_);
    if (groups_.empty()) return 0;
    return static_cast<std::size_t>(next_ - oldest_locked());
}

}  // namespace vl::gateway::lifecycle
