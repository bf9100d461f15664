#pragma once
// The spend record of one agent, team, organisation or of the whole gateway, and the rule that
// starts a new day, window or month on it.

#include <chrono>
#include <cstdint>
#include <optional>

#include <date/date.h>
#include <date/tz.h>

#include "platform/decimal.h"

namespace vl::gateway::budget {

using platform::Decimal;
using TimePoint = std::chrono::system_clock::time_point;

/// year × 100 + month (March 2025 is 202503).
std::uint32_t month_key(const date::year_month_day& day);

/// The calendar facts of one instant in one time zone, computed once per operation and shared by
/// every record the operation touches.
struct LocalNow {
    TimePoint now;                                                               ///< the UTC instant
    date::year_month_day today{date::year{1970}, date::month{1}, date::day{1}};  ///< local calendar date
    std::uint32_t month = 0;                                                     ///< month key of `today`
    std::uint64_t zone_version = 0;  ///< which time zone of its tracker `today` is in (see ZoneInForce)

    static LocalNow at(TimePoint now, const date::time_zone& zone);
};

/// The time zone a record's day and month are judged in can change while the gateway runs (a reload). An
/// operation takes its LocalNow once, before it locks anything; a record must still never be judged in a zone
/// older than the one it was last written in (a record dated by the new zone would look like yesterday's to the
/// old one and lose its spend). So whoever applies the reset rule to a record applies it with current(at), taken
/// after the record was read or locked: the zone of the last writer is then in force or older, never newer.
class ZoneInForce {
public:
    /// `at` itself when its zone is still in force, else the same instant in the zone in force.
    virtual LocalNow current(const LocalNow& at) const = 0;

protected:
    ~ZoneInForce() = default;
};

/// What one application of the reset rule changed on a record.
struct PeriodChange {
    bool day = false;             ///< the day (or window) spend went back to zero
    bool month = false;           ///< a new month key (a tracked month spend went back to zero)
    bool window_started = false;  ///< a record without a window start was given one

    bool any() const { return day || month || window_started; }
};

/// The periods a record is in: its date, month and window start. Every reset moves the month, the window start or
/// (without a window) the date forward, and none of those ever moves back, so two equal marks of one record taken
/// at two moments mean no reset came between them.
struct PeriodMark {
    date::year_month_day date{date::year{1970}, date::month{1}, date::day{1}};
    std::uint32_t month = 0;
    std::optional<TimePoint> last_reset_at;
    bool tracks_month = false;  ///< the record counts its month spend

    bool operator==(const PeriodMark&) const = default;
};

/// Spend of the current day (or window) and month.
struct BudgetState {
    Decimal spent_usd;  ///< current day or window
    date::year_month_day date{date::year{1970}, date::month{1},
                              date::day{1}};   ///< local date of the day, or of the last window reset
    std::uint32_t month = 0;                   ///< current month key
    std::optional<Decimal> monthly_spent_usd;  ///< absent: month tracking off for this record
    std::optional<TimePoint> last_reset_at;    ///< start of the current window (window mode only)

    /// A record created by a first charge of `amount`.
    static BudgetState created(const Decimal& amount, const LocalNow& at, bool track_month,
                               std::optional<std::chrono::nanoseconds> window);
    /// An empty record dated `at`, without month tracking or window start.
    static BudgetState fresh(const LocalNow& at);

    /// Starts a new month, day or window when one has begun (see the tracker's documentation), and
    /// says what it changed. A date or month later than `at`'s (a zone whose calendar is behind the one
    /// that dated the record, a clock moved back) is kept with its spend until `at` has passed it.
    PeriodChange maybe_reset_window(const LocalNow& at, std::optional<std::chrono::nanoseconds> window);

    /// Applies the reset rule, starts month tracking (at zero) when `track_month` and the record has none yet,
    /// then adds `amount` to the day spend and to the month spend when tracked. Sums saturate at the largest
    /// decimal instead of failing.
    void charge(const Decimal& amount, const LocalNow& at, std::optional<std::chrono::nanoseconds> window,
                bool track_month = false);

    /// The periods the record is in now.
    PeriodMark mark() const { return PeriodMark{date, month, last_reset_at, monthly_spent_usd.has_value()}; }

    /// Takes back `amount` that a charge added while the record was in the periods of `charged`: from the day
    /// (or window) spend when the record is still in that day or window, from the month spend when still in
    /// that month and the charge counted in it. An amount a reset has already cleared is not taken again, and no
    /// spend goes below zero.
    void release(const Decimal& amount, const PeriodMark& charged);

    /// The month spend, zero when month tracking is off.
    Decimal monthly_or_zero() const { return monthly_spent_usd.value_or(Decimal::zero()); }

    bool operator==(const BudgetState&) const = default;
};

/// a + b, or the largest decimal when the sum does not fit.
Decimal saturating_add(const Decimal& a, const Decimal& b);

}  // namespace vl::gateway::budget
