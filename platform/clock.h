#pragma once
// Injectable time source: wall clock for timestamps, monotonic clock for durations and deadlines.

#include <chrono>
#include <memory>
#include <mutex>

namespace vl::platform {

/// A source of wall-clock and monotonic time. Components that read time take a Clock so tests can drive it.
class Clock {
public:
    virtual ~Clock() = default;
    /// Wall-clock time (may jump when the system clock is adjusted).
    virtual std::chrono::system_clock::time_point now() const = 0;
    /// Monotonic time for measuring intervals.
    virtual std::chrono::steady_clock::time_point monotonic() const = 0;
};

/// The real clocks of the machine.
class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
};

/// A clock that only moves when told to. Thread-safe.
class ManualClock final : public Clock {
public:
    explicit ManualClock(
        std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{},
        std::chrono::steady_clock::time_point monotonic_start = std::chrono::steady_clock::time_point{})
        : wall_(start), mono_(monotonic_start) {}

    std::chrono::system_clock::time_point now() const override {
        std::lock_guard lock(mutex_);
        return wall_;
    }
    std::chrono::steady_clock::time_point monotonic() const override {
        std::lock_guard lock(mutex_);
        return mono_;
    }

    /// Moves both clocks forward by `d` (a negative duration moves only the wall clock back; monotonic never goes
    /// back).
    void advance(std::chrono::nanoseconds d) {
        std::lock_guard lock(mutex_);
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
        if (d.count() > 0) mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    }
    /// Sets the wall clock; the monotonic clock is untouched.
    void set_now(std::chrono::system_clock::time_point t) {
        std::lock_guard lock(mutex_);
        wall_ = t;
    }

private:
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point wall_;
    std::chrono::steady_clock::time_point mono_;
};

/// The process-wide SystemClock.
std::shared_ptr<Clock> system_clock();

}  // namespace vl::platform
