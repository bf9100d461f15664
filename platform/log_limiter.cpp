/*
 * Implements the per-key limiter. write() checks the level, hashes the key, then under one lock
 * finds or creates the key's slot through slot_for(), which calls sweep() to make room when the
 * table is full. Whether the line is held back, and the reset of its count, are both decided under
 * that lock. The line itself is written after the lock is released.
 */
#include "platform/log_limiter.h"

#include <vector>

#include "platform/keyed_hash.h"

namespace vl::platform::log {

LineLimiter::LineLimiter(Options options, std::shared_ptr<const Clock> clock)
    : options_(options), clock_(clock ? std::move(clock) : system_clock()) {}

bool LineLimiter::write(const Target& target, Level level, std::string_view key, std::string_view message,
                        std::initializer_list<Field> fields) {
    if (!target.enabled(level)) return true;
    const auto now = clock_->monotonic();
    const std::uint64_t hash = keyed_hash(key);
    std::uint64_t suppressed = 0;
    {
        std::lock_guard lock(mutex_);
        bool fresh = false;
        Slot& slot = slot_for(hash, now, fresh);
        // A fresh slot skips the interval check, so the first line of a new key, or of the
        // overflow slot when it is first taken, is written without a suppressed field.
        if (!fresh) {
            if (now - slot.last_written < options_.interval) {
                ++slot.held_back;
                return false;
            }
            // The count is taken and cleared under the lock, so two writers cannot both report the
            // same held-back lines.
            suppressed = slot.held_back;
            slot.held_back = 0;
            slot.last_written = now;
        }
    }
    if (suppressed == 0) {
        log::write(target, level, message, std::span<const Field>(fields.begin(), fields.size()));
        return true;
    }
    // The caller's fields are copied so the count can be appended, e.g. suppressed=5000.
    std::vector<Field> with_count(fields);
    with_count.emplace_back("suppressed", suppressed);
    log::write(target, level, message, with_count);
    return true;
}

LineLimiter::Slot& LineLimiter::slot_for(std::uint64_t hash, std::chrono::steady_clock::time_point now,
                                         bool& fresh) {
    fresh = false;
    if (auto it = slots_.find(hash); it != slots_.end()) return it->second;
    // sweep() may return early, leaving the table full.
    if (slots_.size() >= options_.max_keys) sweep(now);
    if (slots_.size() < options_.max_keys) {
        fresh = true;
        return slots_.emplace(hash, Slot{now, 0}).first->second;
    }
    // Once taken, the overflow slot serves every later key without room, because overflow_used_ is
    // never cleared.
    if (!overflow_used_) {
        overflow_used_ = true;
        fresh = true;
        overflow_ = Slot{now, 0};
    }
    return overflow_;
}

void LineLimiter::sweep(std::chrono::steady_clock::time_point now) {
    if (swept_ && now - last_sweep_ < options_.interval) return;
    swept_ = true;
    last_sweep_ = now;
    std::erase_if(slots_, [&](const auto& entry) { return now - entry.second.last_written >= options_.interval; });
}

std::uint64_t LineLimiter::held_back(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(keyed_hash(key));
    return it == slots_.end() ? 0 : it->second.held_back;
}

std::size_t LineLimiter::keys() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

LineLimiter& limited() {
    static LineLimiter instance(LineLimiter::Options{});
    return instance;
}

}  // namespace vl::platform::log
