#include "gateway/src/budget/state.h"

namespace vl::gateway::budget {

std::uint32_t month_key(const date::year_month_day& day) {
    return static_cast<std::uint32_t>(static_cast<int>(day.year()) * 100 +
                                      static_cast<int>(static_cast<unsigned>(day.month())));
}

LocalNow LocalNow::at(TimePoint now, const date::time_zone& zone) {
    const auto local = zone.to_local(now);
    LocalNow out;
    out.now = now;
    out.today = date::year_month_day(date::floor<date::days>(local));
    out.month = month_key(out.today);
    return out;
}

Decimal saturating_add(const Decimal& a, const Decimal& b) {
    if (auto sum = a.checked_add(b)) return *sum;
    return *Decimal::from_parts(Decimal::kMaxMantissa, 0, false);
}

BudgetState BudgetState::created(const Decimal& amount, const LocalNow& at, bool track_month,
                                 std::optional<std::chrono::nanoseconds> window) {
    BudgetState s;
    s.spent_usd = amount;
    s.date = at.today;
    s.month = at.month;
    if (track_month) s.monthly_spent_usd = amount;
    if (window) s.last_reset_at = at.now;
    return s;
}

BudgetState BudgetState::fresh(const LocalNow& at) {
    BudgetState s;
    s.date = at.today;
    s.month = at.month;
    return s;
}

PeriodChange BudgetState::maybe_reset_window(const LocalNow& at, std::optional<std::chrono::nanoseconds> window) {
    PeriodChange change;
    // As with the day below: a month later than now's (a zone whose calendar is behind the one that dated the
    // record, or a clock moved back) keeps its spend until now's month has passed it.
    if (month < at.month) {
        if (monthly_spent_usd) monthly_spent_usd = Decimal::zero();
        month = at.month;
        change.month = true;
    }
    if (!window) {
        // A date later than today (the clock moved back) keeps its spend.
        if (date::sys_days(date) < date::sys_days(at.today)) {
            spent_usd = Decimal::zero();
            date = at.today;
            change.day = true;
        }
        return change;
    }
    if (!last_reset_at) {
        last_reset_at = at.now;
        change.window_started = true;
        return change;
    }
    const auto elapsed = at.now > *last_reset_at ? at.now - *last_reset_at : TimePoint::duration::zero();
    if (elapsed >= *window) {
        spent_usd = Decimal::zero();
        last_reset_at = at.now;
        date = at.today;
        change.day = true;
    }
    return change;
}

void BudgetState::charge(const Decimal& amount, const LocalNow& at, std::optional<std::chrono::nanoseconds> window,
                         bool track_month) {
    maybe_reset_window(at, window);
    // A month limit that came into force after the record was made counts from now on.
    if (track_month && !monthly_spent_usd) monthly_spent_usd = Decimal::zero();
    spent_usd = saturating_add(spent_usd, amount);
    if (monthly_spent_usd) monthly_spent_usd = saturating_add(*monthly_spent_usd, amount);
}

namespace {
Decimal released(const Decimal& spent, const Decimal& amount) {
    const auto rest = spent.checked_sub(amount);
    if (!rest || rest->is_negative()) return Decimal::zero();
    return *rest;
}
}  // namespace

void BudgetState::release(const Decimal& amount, const PeriodMark& charged) {
    if (date == charged.date && last_reset_at == charged.last_reset_at) spent_usd = released(spent_usd, amount);
    if (month == charged.month && charged.tracks_month && monthly_spent_usd) {
        monthly_spent_usd = released(*monthly_spent_usd, amount);
    }
}

}  // namespace vl::gateway::budget
