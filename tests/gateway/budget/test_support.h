#pragma once
// Helpers shared by the budget tests.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <date/date.h>
#include <date/tz.h>

#include "gateway/src/budget/tracker.h"
#include "gateway/src/budget/zezuz_hex.h"
#include "platform/clock.h"
#include "platform/decimal.h"
#include "tests/support/temp_dir.h"

namespace vl::gateway::budget::testing {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

inline Decimal dec(std::string_view text) {
    auto d = Decimal::parse(text);
    if (!d) std::abort();
    return *d;
}

inline std::optional<Decimal> opt_dec(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return dec(text);
}

/// An id whose bytes are zero but the last, which holds `n`.
inline ZezuzId id_of(std::uint8_t n) {
    ZezuzId id;
    id.bytes[15] = n;
    return id;
}

inline date::year_month_day ymd(int y, unsigned m, unsigned d) {
    return date::year_month_day{date::year{y}, date::month{m}, date::day{d}};
}

/// The UTC instant of a local wall-clock time in `zone`.
inline TimePoint local_instant(std::string_view zone, date::year_month_day day, hours h, minutes m = minutes{0}) {
    const auto local = date::local_days{day} + h + m;
    return date::zoned_time<std::chrono::system_clock::duration>(date::locate_zone(zone), local).get_sys_time();
}

inline TimePoint utc_instant(date::year_month_day day, hours h, minutes m = minutes{0}) {
    return date::sys_days{day} + h + m;
}

/// A day record of `spent` (and month spend `monthly` when given) dated `day`.
inline BudgetState record(std::string_view spent, date::year_month_day day,
                          std::optional<std::string_view> monthly = {},
                          std::optional<TimePoint> last_reset = std::nullopt) {
    BudgetState s;
    s.spent_usd = dec(spent);
    s.date = day;
    s.month = month_key(day);
    if (monthly) s.monthly_spent_usd = dec(*monthly);
    s.last_reset_at = last_reset;
    return s;
}

/// A private temporary directory, removed with its content on destruction.
using vl::testing::TempDir;

/// A tracker over a ManualClock set to `now`.
struct TrackerRig {
    std::shared_ptr<platform::ManualClock> clock;
    AlertSender alerts = platform::Broadcast<BudgetAlert>::create(kAlertChannelCapacity);
    std::unique_ptr<BudgetTracker> tracker;

    TrackerRig(TimePoint now, std::optional<Decimal> daily, std::optional<Decimal> monthly,
               const PersistedBudget& state = PersistedBudget{},
               std::optional<std::chrono::nanoseconds> window = std::nullopt)
        : clock(std::make_shared<platform::ManualClock>(now)) {
        tracker = std::make_unique<BudgetTracker>(PricingTable::default_table(), daily, monthly, state, alerts, clock);
        tracker->set_window(window);
    }
};

}  // namespace vl::gateway::budget::testing
