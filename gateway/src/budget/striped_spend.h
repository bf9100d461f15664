#pragma once
// The spend record of a scope that every reservation of a team, an organisation or the whole
// gateway adds to, and that has no limit to check first. Such a charge is only an addition, so
// instead of one record behind one lock (where all reservations of the gateway queued), the
// amounts are spread over stripes, one per thread slot and each on its own cache line, and summed
// when the record is read.
//
// The period of the record (date, month, window start) stays single: it lives in a header that
// only the reset rule writes, under its own lock, and that charges and reads copy without writing
// to it. A reset that zeroes an amount starts a new epoch of that amount; a stripe remembers the
// epochs its amounts belong to, and amounts of an older epoch count as zero. A charge adds to its
// stripe only while the header is still the one it checked the reset rule against. So the rule
// applies to the whole record exactly as to a single BudgetState: every run of charges, resets and
// reads gives what some one-at-a-time order of them gives.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "gateway/src/budget/state.h"

namespace vl::gateway::budget {

class StripedSpend {
public:
    /// The periods (epochs) a charge went into, for release().
    struct Epochs {
        std::uint64_t day = 0;
        std::uint64_t month = 0;
        bool month_charged = false;  ///< the charge counted in the month spend
    };

    /// Stripes per record; threads beyond this many share stripes (still exact, only slower).
    static constexpr std::size_t kStripes = 16;

    /// A record holding exactly `initial` (restored from disk, or empty for a first charge).
    explicit StripedSpend(const BudgetState& initial);

    StripedSpend(const StripedSpend&) = delete;
    StripedSpend& operator=(const StripedSpend&) = delete;

    /// Applies the reset rule at `at` (at zone->current(at) when a zone is given: see ZoneInForce), then adds
    /// `amount` to the day (or window) spend and, when `charge_month` and the record tracks its month, to the
    /// month spend. Sums saturate at the largest decimal. Returns the epochs it charged.
    Epochs charge(const Decimal& amount, const LocalNow& at, std::optional<std::chrono::nanoseconds> window,
                  bool charge_month = true, const ZoneInForce* zone = nullptr);

    /// Takes back `amount` that charge() added in `charged`, from each amount whose epoch is still the current
    /// one: an amount a reset has cleared since is not taken again. The amount comes off this thread's stripe,
    /// which may go below zero; the record's sum does not, as it holds the charge. Applies no reset rule.
    void release(const Decimal& amount, const Epochs& charged);

    /// Applies the reset rule only.
    void maybe_reset_window(const LocalNow& at, std::optional<std::chrono::nanoseconds> window,
                            const ZoneInForce* zone = nullptr);

    /// Starts counting the month spend, at zero, when the record does not yet. Charges made before count
    /// only in the day.
    void track_month();
    bool tracks_month() const { return tracks_month_.load(std::memory_order_acquire); }

    /// The record as stored (no reset applied): its period with the amounts charged in it.
    BudgetState load() const;

private:
    /// The period of the record and the epochs of its two amounts.
    struct Period {
        std::uint32_t date = 0;  ///< year, month and day packed, so any stored date comes back as it was
        std::uint32_t month = 0;
        bool has_window_start = false;
        TimePoint::rep window_start = 0;
        std::uint64_t day_epoch = 0;
        std::uint64_t month_epoch = 0;
    };

    /// The amounts one thread slot added in the epochs it remembers.
    struct alignas(64) Stripe {
        std::atomic<bool> busy{false};
        std::uint64_t day_epoch = 0;
        std::uint64_t month_epoch = 0;
        Decimal spent;
        Decimal monthly;
    };

    /// Holds a stripe's spin lock. Stripes are nearly always free: each thread slot has its own.
    class StripeGuard {
    public:
        explicit StripeGuard(Stripe& stripe);
        ~StripeGuard();
        StripeGuard(const StripeGuard&) = delete;
        StripeGuard& operator=(const StripeGuard&) = delete;

    private:
        Stripe& stripe_;
    };

    static std::size_t stripe_index();
    static Period period_of(const BudgetState& state);
    BudgetState state_of(const Period& period) const;

    /// A consistent copy of the header and the version it was taken at.
    Period read_period(std::uint64_t& version) const;
    /// Replaces the header; reset_mutex_ held.
    void write_period(const Period& period);
    /// True when the reset rule at `at` would change `period`.
    bool needs_reset(const Period& period, const LocalNow& at, std::optional<std::chrono::nanoseconds> window) const;
    /// Applies the reset rule to the header under reset_mutex_, at the time zone in force then (`at` is updated
    /// to it).
    void reset(LocalNow& at, std::optional<std::chrono::nanoseconds> window, const ZoneInForce* zone);

    std::atomic<bool> tracks_month_;  ///< set once, under reset_mutex_, never cleared

    // The header: read by every charge, written only by resets.
    alignas(64) std::atomic<std::uint64_t> version_{0};  ///< odd while a reset writes the fields below
    std::atomic<std::uint32_t> date_{0};
    std::atomic<std::uint32_t> month_{0};
    std::atomic<bool> has_window_start_{false};
    std::atomic<TimePoint::rep> window_start_{0};
    std::atomic<std::uint64_t> day_epoch_{0};
    std::atomic<std::uint64_t> month_epoch_{0};

    alignas(64) std::mutex reset_mutex_;
    mutable std::array<Stripe, kStripes> stripes_;
};

}  // namespace vl::gateway::budget
