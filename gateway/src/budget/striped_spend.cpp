/*
 * Implements a spend record that many threads charge at once. Amounts go into stripes, one per
 * thread slot and each behind a spin lock, while the period sits in a sequence-locked header that
 * only reset() rewrites, under reset_mutex_. charge() and release() copy the header, run or skip
 * the reset rule, lock their stripe and check the header version again before touching any amount,
 * starting over if it moved. A stripe zeroes an amount of an older epoch only when it is next
 * charged or released, and load() skips such amounts, so a reset never has to visit the stripes.
 */
#include "gateway/src/budget/striped_spend.h"

#include <thread>

#include "platform/cpu_relax.h"

namespace vl::gateway::budget {

namespace {

// Year in the high 16 bits as a two's-complement int16, month in bits 8 to 15, day in the low
// byte. A year of -1 is stored as 0xffff and comes back as -1 through the int16 cast in
// unpack_date.
std::uint32_t pack_date(const date::year_month_day& day) {
    const auto year = static_cast<std::uint16_t>(static_cast<std::int16_t>(static_cast<int>(day.year())));
    return (std::uint32_t{year} << 16) | (static_cast<unsigned>(day.month()) << 8) | static_cast<unsigned>(day.day());
}

// Takes the month and day bytes as they are, so any value pack_date made yields the same fields it
// packed.
date::year_month_day unpack_date(std::uint32_t packed) {
    return date::year_month_day{date::year{static_cast<std::int16_t>(static_cast<std::uint16_t>(packed >> 16))},
                                date::month{(packed >> 8) & 0xffu}, date::day{packed & 0xffu}};
}

}  // namespace

// Spins on plain loads while the flag is held, so waiters do not write the stripe's cache line,
// and tries the exchange again only once it reads free. The spin count runs over the whole wait:
// the first 255 polls pause the CPU, and every later poll yields the thread.
StripedSpend::StripeGuard::StripeGuard(Stripe& stripe) : stripe_(stripe) {
    for (int spins = 0; stripe_.busy.exchange(true, std::memory_order_acquire);) {
        while (stripe_.busy.load(std::memory_order_relaxed)) {
            if (++spins < 256) {
                platform::cpu_relax();
            } else {
                std::this_thread::yield();
            }
        }
    }
}

// The release store pairs with the acquire exchange in the constructor, so the next holder sees
// every amount and epoch written under this guard.
StripedSpend::StripeGuard::~StripeGuard() { stripe_.busy.store(false, std::memory_order_release); }

// The whole initial amount goes into stripe 0 with epochs 0, matching the header's epochs 0, so
// load() returns it until a reset clears it. The mutex is taken to keep write_period's
// precondition.
StripedSpend::StripedSpend(const BudgetState& initial) : tracks_month_(initial.monthly_spent_usd.has_value()) {
    std::lock_guard lock(reset_mutex_);
    write_period(period_of(initial));
    Stripe& first = stripes_[0];
    StripeGuard guard(first);
    first.spent = initial.spent_usd;
    first.monthly = initial.monthly_or_zero();
}

// The slot belongs to the thread, not the record: one thread uses the same stripe index in every
// StripedSpend. With kStripes of 16, the seventeenth thread to ask takes slot 0 again and shares
// it with the first.
std::size_t StripedSpend::stripe_index() {
    // Threads take consecutive slots on first use, so up to kStripes threads never share one.
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return slot;
}

// Epochs are left at 0 for the caller to set. A missing window start is stored as a count of 0
// with has_window_start false, so it is told apart from a real start at the epoch.
StripedSpend::Period StripedSpend::period_of(const BudgetState& state) {
    Period p;
    p.date = pack_date(state.date);
    p.month = state.month;
    p.has_window_start = state.last_reset_at.has_value();
    p.window_start = state.last_reset_at ? state.last_reset_at->time_since_epoch().count() : 0;
    return p;
}

// Amounts come back as zero because the header holds only the period and the stripes hold the
// money. The month spend is present only while the record tracks its month.
BudgetState StripedSpend::state_of(const Period& period) const {
    BudgetState s;
    s.date = unpack_date(period.date);
    s.month = period.month;
    if (tracks_month()) s.monthly_spent_usd = Decimal::zero();
    if (period.has_window_start) s.last_reset_at = TimePoint(TimePoint::duration(period.window_start));
    return s;
}

// The header is a sequence lock: the version is odd while a reset rewrites the fields, and a reader
// whose version changed while it copied them tries again. Fields are loaded with acquire and stored
// with release, so no copy can mix fields of two versions unnoticed.
StripedSpend::Period StripedSpend::read_period(std::uint64_t& version) const {
    for (;;) {
        const std::uint64_t before = version_.load(std::memory_order_acquire);
        // An odd version means a reset is between its two version stores, and a copy taken now
        // would only be thrown away.
        if (before & 1u) {
            platform::cpu_relax();
            continue;
        }
        Period p;
        p.date = date_.load(std::memory_order_acquire);
        p.month = month_.load(std::memory_order_acquire);
        p.has_window_start = has_window_start_.load(std::memory_order_acquire);
        p.window_start = window_start_.load(std::memory_order_acquire);
        p.day_epoch = day_epoch_.load(std::memory_order_acquire);
        p.month_epoch = month_epoch_.load(std::memory_order_acquire);
        // The same even version before and after means no write_period ran in between, so the copy
        // is of one header.
        if (version_.load(std::memory_order_acquire) == before) {
            version = before;
            return p;
        }
    }
}

// Each call moves the version on by two, for example from 4 through 5 to 6. The relaxed load is
// enough because only holders of reset_mutex_ store the version.
void StripedSpend::write_period(const Period& period) {
    const std::uint64_t v = version_.load(std::memory_order_relaxed);
    version_.store(v + 1, std::memory_order_relaxed);
    date_.store(period.date, std::memory_order_release);
    month_.store(period.month, std::memory_order_release);
    has_window_start_.store(period.has_window_start, std::memory_order_release);
    window_start_.store(period.window_start, std::memory_order_release);
    day_epoch_.store(period.day_epoch, std::memory_order_release);
    month_epoch_.store(period.month_epoch, std::memory_order_release);
    version_.store(v + 2, std::memory_order_release);
}

bool StripedSpend::needs_reset(const Period& period, const LocalNow& at,
                               std::optional<std::chrono::nanoseconds> window) const {
    // The probe is a throwaway copy, so checking the rule writes nothing to the header.
    BudgetState probe = state_of(period);
    return probe.maybe_reset_window(at, window).any();
}

void StripedSpend::reset(LocalNow& at, std::optional<std::chrono::nanoseconds> window, const ZoneInForce* zone) {
    std::lock_guard lock(reset_mutex_);
    // The zone is read under the lock the last reset held: never older than the one that dated the header.
    if (zone) at = zone->current(at);
    std::uint64_t version = 0;
    const Period current = read_period(version);
    BudgetState state = state_of(current);
    const PeriodChange change = state.maybe_reset_window(at, window);
    if (!change.any()) return;  // another thread applied the same reset first
    Period next = period_of(state);
    // Only a cleared amount gets a new epoch. A new day in the same month turns, say, day epoch 3
    // into 4 and keeps the month epoch, so stripes still at day epoch 3 count their day spend as
    // zero from then on.
    next.day_epoch = current.day_epoch + (change.day ? 1 : 0);
    next.month_epoch = current.month_epoch + (change.month ? 1 : 0);
    write_period(next);
}

void StripedSpend::maybe_reset_window(const LocalNow& at, std::optional<std::chrono::nanoseconds> window,
                                      const ZoneInForce* zone) {
    // A copy, because reset() may move it to the zone in force.
    LocalNow now = at;
    std::uint64_t version = 0;
    // The check without the mutex keeps the common case, with no change due, off reset_mutex_.
    // reset() checks again under the mutex.
    if (needs_reset(read_period(version), now, window)) reset(now, window, zone);
}

void StripedSpend::track_month() {
    if (tracks_month()) return;
    std::lock_guard lock(reset_mutex_);
    // Checked again under the mutex, so two threads racing here bump the month epoch only once.
    if (tracks_month()) return;
    // A new month epoch: whatever a stripe holds from before counts for nothing.
    std::uint64_t version = 0;
    Period next = read_period(version);
    ++next.month_epoch;
    write_period(next);
    // Stored after the header write. A charge that read the header before that write and then sees
    // tracking on fails its version check and starts over.
    tracks_month_.store(true, std::memory_order_release);
}

StripedSpend::Epochs StripedSpend::charge(const Decimal& amount, const LocalNow& at,
                                          std::optional<std::chrono::nanoseconds> window, bool charge_month,
                                          const ZoneInForce* zone) {
    Stripe& stripe = stripes_[stripe_index()];
    LocalNow now = at;
    for (;;) {
        std::uint64_t version = 0;
        const Period period = read_period(version);
        // reset() may find another thread has already applied the change. Either way the loop
        // reads the header again and checks the rule against it.
        if (needs_reset(period, now, window)) {
            reset(now, window, zone);
            continue;
        }
        const bool month = charge_month && tracks_month();
        StripeGuard guard(stripe);
        // A reset between the check and here would have to be checked against: start over. A
        // reset after this load orders this charge before it, in the period it was checked in.
        if (version_.load(std::memory_order_acquire) != version) continue;
        // A stripe last used in an older epoch holds money a reset has cleared. It is zeroed
        // before adding, so the old amount is dropped rather than carried into the new period.
        if (stripe.day_epoch != period.day_epoch) {
            stripe.day_epoch = period.day_epoch;
            stripe.spent = Decimal::zero();
        }
        if (stripe.month_epoch != period.month_epoch) {
            stripe.month_epoch = period.month_epoch;
            stripe.monthly = Decimal::zero();
        }
        stripe.spent = saturating_add(stripe.spent, amount);
        if (month) stripe.monthly = saturating_add(stripe.monthly, amount);
        // These are the epochs of the header this charge was checked against. release() compares
        // them with the current header to tell whether a reset has since cleared the charge.
        return Epochs{period.day_epoch, period.month_epoch, month};
    }
}

void StripedSpend::release(const Decimal& amount, const Epochs& charged) {
    Stripe& stripe = stripes_[stripe_index()];
    for (;;) {
        std::uint64_t version = 0;
        const Period period = read_period(version);
        // Each amount is taken back only if its epoch is still the header's, and the month only if
        // the charge went into the month at all.
        const bool day = period.day_epoch == charged.day;
        const bool month = charged.month_charged && period.month_epoch == charged.month;
        if (!day && !month) return;
        StripeGuard guard(stripe);
        // As in charge(): the epochs were checked against this version of the header.
        if (version_.load(std::memory_order_acquire) != version) continue;
        if (day) {
            // The stripe may not have been used in the current epoch, for instance when a thread
            // in another slot made the charge. Its stale amount is zeroed first, and the
            // subtraction below then leaves it negative.
            if (stripe.day_epoch != period.day_epoch) {
                stripe.day_epoch = period.day_epoch;
                stripe.spent = Decimal::zero();
            }
            // When checked_sub yields nothing, the stripe keeps its amount.
            if (auto rest = stripe.spent.checked_sub(amount)) stripe.spent = *rest;
        }
        if (month) {
            if (stripe.month_epoch != period.month_epoch) {
                stripe.month_epoch = period.month_epoch;
                stripe.monthly = Decimal::zero();
            }
            if (auto rest = stripe.monthly.checked_sub(amount)) stripe.monthly = *rest;
        }
        return;
    }
}

BudgetState StripedSpend::load() const {
    for (;;) {
        std::uint64_t version = 0;
        const Period period = read_period(version);
        Decimal spent = Decimal::zero();
        Decimal monthly = Decimal::zero();
        // Stripes are locked one at a time, not all together. The version check after the loop is
        // what ties the sum to one period.
        for (Stripe& stripe : stripes_) {
            StripeGuard guard(stripe);
            // A stripe whose epoch is older holds cleared money and adds nothing.
            if (stripe.day_epoch == period.day_epoch) spent = saturating_add(spent, stripe.spent);
            if (stripe.month_epoch == period.month_epoch) monthly = saturating_add(monthly, stripe.monthly);
        }
        // A reset while summing would mix two periods: sum again.
        if (version_.load(std::memory_order_acquire) != version) continue;
        BudgetState out = state_of(period);
        out.spent_usd = spent;
        // The month sum is reported only when state_of gave the record a month spend, that is,
        // while it tracks its month.
        if (out.monthly_spent_usd) out.monthly_spent_usd = monthly;
        return out;
    }
}

}  // namespace vl::gateway::budget
