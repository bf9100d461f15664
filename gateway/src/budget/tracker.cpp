#include "gateway/src/budget/tracker.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "gateway/src/budget/zezuz_hex.h"

namespace vl::gateway::budget {

namespace {

const date::time_zone* locate(const std::string& name) {
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

BudgetTracker::BudgetTracker(PricingTable pricing, std::optional<Decimal> daily_limit,
                             std::optional<Decimal> monthly_limit, const PersistedBudget& state,
                             AlertSender alert_sender, std::shared_ptr<const platform::Clock> clock)
    : pricing_(std::move(pricing)),
      global_(state.global),
      alert_sender_(std::move(alert_sender)),
      daily_limit_(std::move(daily_limit)),
      monthly_limit_(std::move(monthly_limit)),
      timezone_name_(state.timezone),
      zone_(locate(state.timezone)),
      clock_(clock ? std::move(clock) : platform::system_clock()),
      lock_wait_(platform::metrics::histogram(kParentLockWaitMetric)) {
    if (!zone_) {
        timezone_name_ = "UTC";
        zone_ = date::locate_zone("UTC");
    }
    for (const auto& entry : state.per_zezuz) {
        auto id = hex_to_zezuz_id(entry.zezuz_id_hex);
        if (!id) continue;
        agents_.update_or_insert(*id, [&](BudgetState* existing) -> std::optional<BudgetState> {
            if (existing) {
                *existing = entry.state;
                return std::nullopt;
            }
            return entry.state;
        });
    }
    for (const auto& entry : state.team_budgets) {
        const auto& record = entry.second;
        teams_.get_or_create(entry.first, [&record] { return record; });
    }
}

BudgetTracker BudgetTracker::with_state_and_alert_sender(PricingTable pricing, std::optional<Decimal> daily_limit,
                                                         std::optional<Decimal> monthly_limit,
                                                         const PersistedBudget& state, AlertSender alert_sender) {
    return BudgetTracker(std::move(pricing), std::move(daily_limit), std::move(monthly_limit), state,
                         std::move(alert_sender));
}

void BudgetTracker::set_window(std::optional<std::chrono::nanoseconds> window) { window_ = window; }

void BudgetTracker::set_scope_limits(const ScopeLimits& limits) { scope_limits_ = limits; }

LocalNow BudgetTracker::local_now() const { return LocalNow::at(clock_->now(), *zone_); }

BudgetTracker::LockPtr BudgetTracker::zezuz_lock(const ZezuzId& zezuz) {
    return zezuz_locks_.get_or_create(zezuz, [] { return std::make_shared<std::mutex>(); });
}

BudgetTracker::LockPtr BudgetTracker::scope_lock(std::string_view prefix, std::string_view id) {
    std::string key;
    key.reserve(prefix.size() + id.size());
    key.append(prefix).append(id);
    return scope_locks_.get_or_create(key, [] { return std::make_shared<std::mutex>(); });
}

// ---- Reservation ---------------------------------------------------------------------------------

ReserveResult BudgetTracker::reserve_spend(const ZezuzId& zezuz, std::span<const ZezuzId> ancestors,
                                           std::optional<std::string_view> team, std::optional<std::string_view> org,
                                           const Decimal& requested, SpendReceipt* receipt) {
    // Spend only grows between resets: a negative charge would let a caller erase recorded spend.
    const Decimal amount = requested.is_negative() ? Decimal::zero() : requested;
    const HeldLocks held = lock_reservation(zezuz, ancestors, team, org);
    const LocalNow at = local_now();
    if (auto refusal = check_reservation(zezuz, ancestors, team, org, amount, at)) return {std::move(refusal)};
    charge_reservation(zezuz, ancestors, team, org, amount, at, receipt);
    return {};
}

void BudgetTracker::release_spend(const ZezuzId& zezuz, std::span<const ZezuzId> ancestors,
                                  std::optional<std::string_view> team, std::optional<std::string_view> org,
                                  const SpendReceipt& receipt) {
    const Decimal& amount = receipt.amount;
    const auto release_agent = [&](const ZezuzId& id, const PeriodMark& charged, bool created) {
        // Removed when this charge made it and nothing else was charged to it since: as if never charged.
        (void)agents_.erase_if(id, [&](BudgetState& record) {
            record.release(amount, charged);
            return created && record.spent_usd == Decimal::zero() &&
                   record.monthly_or_zero() == Decimal::zero() && record.mark() == charged;
        });
    };
    release_agent(zezuz, receipt.zezuz, receipt.zezuz_created);
    if (team && receipt.team) {
        if (StripedSpend* record = teams_.find(*team)) record->release(amount, *receipt.team);
    }
    if (org && receipt.org) {
        if (StripedSpend* record = orgs_.find(*org)) record->release(amount, *receipt.org);
    }
    global_.release(amount, receipt.global, /*charge_month=*/false);
    const std::size_t charged = std::min(ancestors.size(), receipt.ancestors.size());
    for (std::size_t i = 0; i < charged; ++i) release_agent(ancestors[i], receipt.ancestors[i], false);
}

BudgetTracker::HeldLocks BudgetTracker::lock_reservation(const ZezuzId& zezuz, std::span<const ZezuzId> ancestors,
                                                         std::optional<std::string_view> team,
                                                         std::optional<std::string_view> org) {
    // Chain: root first (ancestors reversed), then the agent. A member named twice is locked once:
    // taking the same mutex twice would deadlock this thread.
    boost::container::small_vector<ZezuzId, 8> chain;
    auto add_member = [&chain](const ZezuzId& id) {
        if (std::find(chain.begin(), chain.end(), id) == chain.end()) chain.push_back(id);
    };
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) add_member(*it);
    add_member(zezuz);

    HeldLocks held;
    for (const auto& id : chain) held.objects.push_back(zezuz_lock(id));
    const auto wait_start = clock_->monotonic();
    for (auto& lock : held.objects) held.guards.emplace_back(*lock);
    lock_wait_.record(std::chrono::duration<double>(clock_->monotonic() - wait_start).count());

    // A scope lock only makes a scope's limit check and charge one step. Without a limit there is
    // nothing to check, and every charge of the (striped) scope record is atomic on its own, so
    // agents of one team do not queue behind each other for nothing.
    if (team && team_limited()) {
        held.objects.push_back(scope_lock("team:", *team));
        held.guards.emplace_back(*held.objects.back());
    }
    if (org && org_limited()) {
        held.objects.push_back(scope_lock("org:", *org));
        held.guards.emplace_back(*held.objects.back());
    }
    return held;
}

std::optional<BudgetExceeded> BudgetTracker::check_reservation(const ZezuzId& zezuz, std::span<const ZezuzId> ancestors,
                                                               std::optional<std::string_view> team,
                                                               std::optional<std::string_view> org,
                                                               const Decimal& amount, const LocalNow& at) const {
    if (auto refusal = check_zezuz(zezuz, at)) return refusal;
    if (auto refusal = check_ancestors(ancestors, amount, at)) return refusal;
    if (team) {
        if (auto refusal = check_scope(teams_, *team, "team", scope_limits_.team_daily, scope_limits_.team_monthly, at))
            return refusal;
    }
    if (org) {
        if (auto refusal = check_scope(orgs_, *org, "org", scope_limits_.org_daily, scope_limits_.org_monthly, at))
            return refusal;
    }
    return std::nullopt;
}

void BudgetTracker::charge_reservation(const ZezuzId& zezuz, std::span<const ZezuzId> ancestors,
                                       std::optional<std::string_view> team, std::optional<std::string_view> org,
                                       const Decimal& amount, const LocalNow& at, SpendReceipt* receipt) {
    const bool track_month = month_tracking();
    const auto [mark, created] = charge_zezuz(zezuz, amount, at, track_month);
    StripedSpend::Epochs team_epochs, org_epochs;
    if (team) {
        const auto record = charge_scope(teams_, *team, amount, at, track_month, team_limited(), &team_epochs);
        if (record) scope_alerts(zezuz, *team, *record, scope_limits_.team_daily, scope_limits_.team_monthly);
    }
    if (org) {
        const auto record = charge_scope(orgs_, *org, amount, at, track_month, org_limited(), &org_epochs);
        if (record) scope_alerts(zezuz, *org, *record, scope_limits_.org_daily, scope_limits_.org_monthly);
    }
    const std::optional<BudgetState> after = agents_.get(zezuz);
    const StripedSpend::Epochs global_epochs = charge_global(amount, at);
    if (after) zezuz_alerts(zezuz, *after);
    if (receipt) {
        receipt->amount = amount;
        receipt->zezuz = mark;
        receipt->zezuz_created = created;
        if (team) receipt->team = team_epochs;
        if (org) receipt->org = org_epochs;
        receipt->global = global_epochs;
        receipt->ancestors.clear();
    }
    for (const auto& ancestor : ancestors) {
        const PeriodMark ancestor_mark = charge_zezuz(ancestor, amount, at, track_month).first;
        if (receipt) receipt->ancestors.push_back(ancestor_mark);
    }
}

BudgetState BudgetTracker::checked_copy(const std::optional<BudgetState>& stored, const LocalNow& at) const {
    BudgetState copy = stored ? *stored : BudgetState::fresh(at);
    copy.maybe_reset_window(at, window_);
    return copy;
}

std::optional<BudgetExceeded> BudgetTracker::check_zezuz(const ZezuzId& zezuz, const LocalNow& at) const {
    const BudgetState record = checked_copy(agents_.get(zezuz), at);
    if (monthly_limit_ && record.monthly_or_zero() >= *monthly_limit_)
        return BudgetExceeded::zezuz_limit(BudgetPeriod::Monthly);
    if (daily_limit_ && record.spent_usd >= *daily_limit_) return BudgetExceeded::zezuz_limit(BudgetPeriod::Daily);
    return std::nullopt;
}

std::optional<BudgetExceeded> BudgetTracker::check_ancestors(std::span<const ZezuzId> ancestors, const Decimal& amount,
                                                             const LocalNow& at) const {
    if (!monthly_limit_ && !daily_limit_) return std::nullopt;
    for (const auto& ancestor : ancestors) {
        const BudgetState record = checked_copy(agents_.get(ancestor), at);
        if (monthly_limit_ && saturating_add(record.monthly_or_zero(), amount) > *monthly_limit_)
            return BudgetExceeded::ancestor_limit(ancestor, BudgetPeriod::Monthly);
        if (daily_limit_ && saturating_add(record.spent_usd, amount) > *daily_limit_)
            return BudgetExceeded::ancestor_limit(ancestor, BudgetPeriod::Daily);
    }
    return std::nullopt;
}

std::optional<BudgetExceeded> BudgetTracker::check_scope(const ScopeRecords& map, std::string_view id,
                                                         std::string_view label, const std::optional<Decimal>& daily,
                                                         const std::optional<Decimal>& monthly,
                                                         const LocalNow& at) const {
    if (!daily && !monthly) return std::nullopt;
    // The scope lock is held: no other reservation charges this record until ours is done.
    const StripedSpend* stored = map.find(id);
    const BudgetState record = checked_copy(stored ? std::optional(stored->load()) : std::nullopt, at);
    if (monthly && record.monthly_or_zero() >= *monthly)
        return BudgetExceeded::scope_limit(BudgetPeriod::Monthly, std::string(label));
    if (daily && record.spent_usd >= *daily)
        return BudgetExceeded::scope_limit(BudgetPeriod::Daily, std::string(label));
    return std::nullopt;
}

bool BudgetTracker::team_limited() const {
    return scope_limits_.team_daily.has_value() || scope_limits_.team_monthly.has_value();
}

bool BudgetTracker::org_limited() const {
    return scope_limits_.org_daily.has_value() || scope_limits_.org_monthly.has_value();
}

bool BudgetTracker::month_tracking() const {
    return monthly_limit_.has_value() || scope_limits_.team_monthly.has_value() ||
           scope_limits_.org_monthly.has_value();
}

std::pair<PeriodMark, bool> BudgetTracker::charge_zezuz(const ZezuzId& zezuz, const Decimal& amount,
                                                        const LocalNow& at, bool track_month) {
    std::pair<PeriodMark, bool> out;
    agents_.update_or_insert(zezuz, [&](BudgetState* existing) -> std::optional<BudgetState> {
        if (existing) {
            existing->charge(amount, at, window_);
            out = {existing->mark(), false};
            return std::nullopt;
        }
        BudgetState created = BudgetState::created(amount, at, track_month, window_);
        out = {created.mark(), true};
        return created;
    });
    return out;
}

std::optional<BudgetState> BudgetTracker::charge_scope(ScopeRecords& map, std::string_view id, const Decimal& amount,
                                                       const LocalNow& at, bool track_month, bool copy_out,
                                                       StripedSpend::Epochs* charged) {
    // A first charge creates an empty record of this period, then charges it like any other.
    StripedSpend& record =
        map.get_or_create(id, [&] { return BudgetState::created(Decimal::zero(), at, track_month, window_); });
    *charged = record.charge(amount, at, window_);
    if (!copy_out) return std::nullopt;
    return record.load();
}

StripedSpend::Epochs BudgetTracker::charge_global(const Decimal& amount, const LocalNow& at) {
    // The gateway-wide month spend is restored and reset but never charged.
    return global_.charge(amount, at, window_, /*charge_month=*/false);
}

// ---- Alerts --------------------------------------------------------------------------------------

AlertLevel BudgetTracker::budget_alert_for(const Decimal& spend, const Decimal& limit, const ZezuzId& zezuz,
                                           const std::optional<std::string_view>& scope) {
    if (spend >= limit) return AlertLevel::Exceeded;
    // Below 79 % the rounded percentage cannot reach 80: skip the (costly) exact division.
    static const Decimal kFloorShare = *Decimal::parse("0.79");
    if (!spend.is_negative()) {
        if (auto floor = limit.checked_mul(kFloorShare); floor && spend < *floor) return AlertLevel::Within;
    }
    static const Decimal kHundred = Decimal::from_int(100);
    static const Decimal kMaxPercent = Decimal::from_int(255);
    Decimal percent = kHundred;
    if (auto ratio = spend.checked_div(limit)) {
        if (auto scaled = ratio->checked_mul(kHundred)) {
            const Decimal rounded = scaled->round_dp(0, platform::RoundingMode::MidpointNearestEven);
            if (!rounded.is_negative() && rounded <= kMaxPercent) percent = rounded;
        }
    }
    std::uint8_t threshold = 0;
    if (percent >= Decimal::from_int(95)) {
        threshold = 95;
    } else if (percent >= Decimal::from_int(80)) {
        threshold = 80;
    } else {
        return AlertLevel::Within;
    }
    BudgetAlert alert;
    alert.zezuz_id = zezuz;
    if (scope) alert.scope = std::string(*scope);
    alert.threshold = threshold;
    alert.spent_usd = spend.to_double();
    alert.limit_usd = limit.to_double();
    if (alert_sender_) alert_sender_->send(std::move(alert));  // nobody listening is fine
    return AlertLevel::Alerted;
}

void BudgetTracker::scope_alerts(const ZezuzId& zezuz, std::string_view scope_id, const BudgetState& record,
                                 const std::optional<Decimal>& daily, const std::optional<Decimal>& monthly) {
    const std::optional<std::string_view> scope = scope_id;
    AlertLevel monthly_level = AlertLevel::Within;
    if (monthly && record.monthly_spent_usd)
        monthly_level = budget_alert_for(*record.monthly_spent_usd, *monthly, zezuz, scope);
    if (monthly_level != AlertLevel::Exceeded && daily) budget_alert_for(record.spent_usd, *daily, zezuz, scope);
}

void BudgetTracker::zezuz_alerts(const ZezuzId& zezuz, const BudgetState& record) {
    AlertLevel monthly_level = AlertLevel::Within;
    if (monthly_limit_ && record.monthly_spent_usd)
        monthly_level = budget_alert_for(*record.monthly_spent_usd, *monthly_limit_, zezuz, std::nullopt);
    if (monthly_level == AlertLevel::Exceeded) return;
    if (daily_limit_) budget_alert_for(record.spent_usd, *daily_limit_, zezuz, std::nullopt);
}

// ---- Reads and maintenance -----------------------------------------------------------------------

bool BudgetTracker::check_daily(const ZezuzId& zezuz, const Decimal& limit) {
    const LocalNow at = local_now();
    bool over = false;
    agents_.update_or_insert(zezuz, [&](BudgetState* existing) -> std::optional<BudgetState> {
        if (existing) {
            existing->maybe_reset_window(at, window_);
            over = existing->spent_usd >= limit;
        }
        return std::nullopt;
    });
    return over;
}

bool BudgetTracker::check_monthly(const ZezuzId& zezuz, const Decimal& limit) {
    const LocalNow at = local_now();
    bool over = false;
    agents_.update_or_insert(zezuz, [&](BudgetState* existing) -> std::optional<BudgetState> {
        if (existing) {
            existing->maybe_reset_window(at, window_);
            over = existing->monthly_spent_usd && *existing->monthly_spent_usd >= limit;
        }
        return std::nullopt;
    });
    return over;
}

void BudgetTracker::flush_window() {
    const LocalNow at = local_now();
    agents_.update_all([&](BudgetState& record) { record.maybe_reset_window(at, window_); });
    teams_.for_each_value([&](StripedSpend& record) { record.maybe_reset_window(at, window_); });
    global_.maybe_reset_window(at, window_);
}

BudgetState BudgetTracker::global_state() const { return global_.load(); }

std::optional<BudgetState> BudgetTracker::team_state(std::string_view team_id) const {
    const StripedSpend* record = teams_.find(team_id);
    if (!record) return std::nullopt;
    return record->load();
}

std::optional<BudgetState> BudgetTracker::org_state(std::string_view org_id) const {
    const StripedSpend* record = orgs_.find(org_id);
    if (!record) return std::nullopt;
    return record->load();
}

std::optional<BudgetState> BudgetTracker::zezuz_state(const ZezuzId& zezuz) const { return agents_.get(zezuz); }

PersistedBudget BudgetTracker::snapshot() const {
    PersistedBudget out;
    agents_.for_each([&](const ZezuzId& id, const BudgetState& record) {
        out.per_zezuz.push_back({zezuz_id_to_hex(id), record});
    });
    teams_.for_each(
        [&](const std::string& id, const StripedSpend& record) { out.team_budgets.emplace(id, record.load()); });
    out.global = global_state();
    out.timezone = timezone_name_;
    return out;
}

}  // namespace vl::gateway::budget
