/*
 * Keeps the spend of each agent, its ancestors, teams, organisations and the whole gateway, and
 * refuses calls once a limit is reached. reserve_spend locks the agent chain, plus a team or
 * organisation lock only when that scope has a limit. It checks every limit against a
 * reset-applied copy of each record, then charges every record, sends threshold alerts and fills a
 * receipt that release_spend later uses to take the same charge back. Limits and time zone are
 * published together as one immutable Config, and Zone::current moves a time onto a newer zone.
 * Agent records are BudgetState values in a map, while team, organisation and global records are
 * StripedSpend.
 */
#include "gateway/src/budget/tracker.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <type_traits>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "gateway/src/budget/zezuz_hex.h"

namespace vl::gateway::budget {

namespace {

// An unknown zone name yields null instead of an exception, and publish then falls back to UTC.
const date::time_zone* locate(const std::string& name) {
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) {
        return nullptr;
    }
}

/// The key of a team's record: its organisation's id delimited by its length ("-" for none), then the team id, so
/// that no two (organisation, team) pairs share a key whatever bytes the ids hold.
std::string team_record_key(std::optional<std::string_view> org, std::string_view team) {
    // For example, organisation "ab" with team "x" gives "2:abx", and team "x" without an
    // organisation gives "-x". A key with an organisation starts with a digit, so it never starts
    // with '-'.
    std::string key;
    if (org) {
        key.reserve(8 + org->size() + team.size());
        key.append(std::to_string(org->size())).push_back(':');
        key.append(*org);
    } else {
        key.reserve(1 + team.size());
        key.push_back('-');
    }
    key.append(team);
    return key;
}

/// The organisation and team of a key made by team_record_key (views into it).
struct TeamParts {
    std::optional<std::string_view> org;
    std::string_view team;
};

TeamParts team_parts(std::string_view key) {
    // Only keys without an organisation start with '-'.
    if (key.starts_with('-')) return {std::nullopt, key.substr(1)};
    std::size_t length = 0;
    // For "2:abx", from_chars reads 2 and stops at the colon. rest is then "abx", so the
    // organisation is "ab" and the team is "x".
    const auto [digits_end, ec] = std::from_chars(key.data(), key.data() + key.size(), length);
    (void)ec;  // the key was made by team_record_key: the length is there
    const std::string_view rest = key.substr(static_cast<std::size_t>(digits_end - key.data()) + 1);
    // std::min keeps the team's substr inside the key if the length runs past it.
    return {rest.substr(0, length), rest.substr(std::min(length, rest.size()))};
}

/// The alert-mark key: scope kind, period kind, the record's id (a team's within its organisation) and the limit, so
/// that the limits of several documents on one record each keep their own marks.
std::string alert_key(const AlertSubject& subject, const Decimal& limit) {
    std::string key;
    // Scope and period go in as one byte each.
    key.push_back(static_cast<char>(subject.scope));
    key.push_back(static_cast<char>(subject.period));
    if (subject.scope == AlertScope::Zezuz) {
        // An agent's id goes in as its raw bytes.
        key.append(reinterpret_cast<const char*>(subject.zezuz.bytes.data()), subject.zezuz.bytes.size());
    } else if (subject.scope == AlertScope::Team) {
        key.append(team_record_key(subject.scope_org, subject.scope_id));
    } else {
        key.append(subject.scope_id);
    }
    // The limit's text holds no NUL: after the last one, whatever the id holds. One value has one text whatever its
    // scale.
    key.push_back('\0');
    key.append(limit.normalized().to_string());
    return key;
}

/// The part of a record's periods that one kind of limit is counted in.
PeriodMark period_of(const BudgetState& record, BudgetPeriod period) {
    PeriodMark mark;
    // A monthly limit is counted per month only. A daily one is counted per date and window start,
    // so each window reset starts its marks over.
    if (period == BudgetPeriod::Monthly) {
        mark.month = record.month;
    } else {
        mark.date = record.date;
        mark.last_reset_at = record.last_reset_at;
    }
    return mark;
}

template <class Key>
void restore_scopes(AppendOnlyMap<StripedSpend>& map, const std::map<Key, BudgetState>& records) {
    // A plain pair, not a structured binding: clang 14 refuses a lambda that captures a binding.
    for (const auto& entry : records) {
        const BudgetState& record = entry.second;
        std::string key;
        if constexpr (std::is_same_v<Key, TeamKey>) {
            key = team_record_key(entry.first.org_id, entry.first.team_id);
        } else {
            key = entry.first;
        }
        // The factory's state becomes the new record's initial amounts. Team keys are rebuilt in
        // the same form that charges use.
        map.get_or_create(key, [&record] { return record; });
    }
}

}  // namespace

// publish() runs before any record is restored, so config_ holds a zone from the start. Agent
// entries whose hex id does not parse are skipped.
BudgetTracker::BudgetTracker(PricingTable pricing, std::optional<Decimal> daily_limit,
                             std::optional<Decimal> monthly_limit, const PersistedBudget& state,
                             AlertSender alert_sender, std::shared_ptr<const platform::Clock> clock)
    : pricing_(std::move(pricing)),
      global_(state.global),
      alert_sender_(std::move(alert_sender)),
      config_(std::make_shared<const Config>()),
      clock_(clock ? std::move(clock) : platform::system_clock()),
      lock_wait_(platform::metrics::histogram(kParentLockWaitMetric)) {
    BudgetLimits limits;
    limits.daily = std::move(daily_limit);
    limits.monthly = std::move(monthly_limit);
    limits.timezone = state.timezone;
    publish(limits);
    for (const auto& entry : state.per_zezuz) {
        auto id = hex_to_zezuz_id(entry.zezuz_id_hex);
        if (!id) continue;
        // When an id appears twice, the later entry overwrites the earlier one in place.
        agents_.update_or_insert(*id, [&](BudgetState* existing) -> std::optional<BudgetState> {
            if (existing) {
                *existing = entry.state;
                return std::nullopt;
            }
            return entry.state;
        });
    }
    restore_scopes(teams_, state.team_budgets);
    restore_scopes(orgs_, state.org_budgets);
}

BudgetTracker BudgetTracker::with_state_and_alert_sender(PricingTable pricing, std::optional<Decimal> daily_limit,
                                                         std::optional<Decimal> monthly_limit,
                                                         const PersistedBudget& state, AlertSender alert_sender) {
    return BudgetTracker(std::move(pricing), std::move(daily_limit), std::move(monthly_limit), state,
                         std::move(alert_sender));
}

void BudgetTracker::set_window(std::optional<std::chrono::nanoseconds> window) { window_ = window; }

void BudgetTracker::publish(const BudgetLimits& limits) {
    // publish_mutex_ serialises writers, so each new zone version is counted from the one
    // published just before it.
    std::lock_guard lock(publish_mutex_);
    const auto current = config_.load();
    auto next = std::make_shared<Config>();
    next->limits = limits;
    next->zone = locate(limits.timezone);
    // An unknown zone name falls back to UTC, and the stored limits then say "UTC", so timezone()
    // reports the zone actually in use.
    if (!next->zone) {
        next->limits.timezone = "UTC";
        next->zone = date::locate_zone("UTC");
    }
    // The version moves on only when the zone itself changes. Publishing the same timezone again,
    // or new limits alone, keeps it, so times already taken stay current.
    next->zone_version = current->zone_version + (next->zone != current->zone ? 1 : 0);
    const std::uint64_t zone_version = next->zone_version;
    config_.publish(std::move(next));
    // After the config: whoever sees the new version finds its zone published.
    zone_version_.store(zone_version, std::memory_order_release);
}

void BudgetTracker::apply_limits(const BudgetLimits& limits) { publish(limits); }

void BudgetTracker::set_scope_limits(const ScopeLimits& scope) {
    // Keeps the rest of the published limits and replaces only the scope part.
    BudgetLimits limits = config_.load()->limits;
    limits.scope = scope;
    publish(limits);
}

BudgetLimits BudgetTracker::limits() const { return config_.load()->limits; }
std::optional<Decimal> BudgetTracker::daily_limit() const { return config_.load()->limits.daily; }
std::optional<Decimal> BudgetTracker::monthly_limit() const { return config_.load()->limits.monthly; }
std::string BudgetTracker::timezone() const { return config_.load()->limits.timezone; }

LocalNow BudgetTracker::local_now(const Config& config) const {
    // Stamped with the config's zone version, so Zone::current can tell whether a newer zone has
    // been published since.
    LocalNow at = LocalNow::at(clock_->now(), *config.zone);
    at.zone_version = config.zone_version;
    return at;
}

LocalNow BudgetTracker::Zone::current(const LocalNow& at) const {
    // Take a time stamped at version 3. While the tracker is still at 3, it comes back as it is.
    // At 4, the same instant is read again in the newest zone and stamped 4.
    if (tracker_.zone_version_.load(std::memory_order_acquire) == at.zone_version) return at;
    // Only after a change of zone: the slow read, which leaves the caller's config() reference alone.
    const auto config = tracker_.config_.load();
    LocalNow out = LocalNow::at(at.now, *config->zone);
    out.zone_version = config->zone_version;
    return out;
}

BudgetTracker::LockPtr BudgetTracker::zezuz_lock(const ZezuzId& zezuz) {
    // An id yields the mutex made on its first use. The shared pointer keeps it alive in HeldLocks
    // for as long as a reservation holds it.
    return zezuz_locks_.get_or_create(zezuz, [] { return std::make_shared<std::mutex>(); });
}

BudgetTracker::LockPtr BudgetTracker::scope_lock(std::string_view prefix, std::string_view id) {
    std::string key;
    key.reserve(prefix.size() + id.size());
    // The prefix keeps a team and an organisation with the same id on separate mutexes.
    key.append(prefix).append(id);
    return scope_locks_.get_or_create(key, [] { return std::make_shared<std::mutex>(); });
}

// ---- Reservation ---------------------------------------------------------------------------------

ReserveResult BudgetTracker::reserve_spend(const ZezuzId& zezuz, std::span<const ZezuzId> ancestors,
                                           std::optional<std::string_view> team, std::optional<std::string_view> org,
                                           const Decimal& requested, SpendReceipt* receipt,
                                           std::span<const DocumentLimits> documents) {
    // Spend only grows between resets: a negative charge would let a caller erase recorded spend.
    const Decimal amount = requested.is_negative() ? Decimal::zero() : requested;
    // One config serves the whole reservation, so the lock choice, the checks and the charges all
    // see the same limits.
    const Config& config = this->config();
    const std::optional<std::string> team_key = team_key_of(team, org);
    // The guards live until this function returns, so the check and the charge happen under the
    // same locks.
    const HeldLocks held = lock_reservation(config, zezuz, ancestors, team_key, org, documents);
    // Read once, after the locks are held, so the check and the charge use the same instant.
    const LocalNow at = local_now(config);
    // A refusal returns before anything is charged, so a refused reservation leaves every record
    // as it was.
    if (auto refusal = check_reservation(config, zezuz, ancestors, team_key, org, &amount, AmountRule::Charge, at,
                                         documents)) {
        return {std::move(refusal)};
    }
    charge_reservation(config, zezuz, ancestors, team_key, org, amount, at, receipt, documents);
    return {};
}

std::optional<std::string> BudgetTracker::team_key_of(std::optional<std::string_view> team,
                                                      std::optional<std::string_view> org) {
    // A team id is keyed within its organisation. An organisation without a team gives no team
    // key.
    if (!team) return std::nullopt;
    return team_record_key(org, *team);
}

std::optional<BudgetExceeded> BudgetTracker::check_limits(const ZezuzId& zezuz, std::span<const ZezuzId> ancestors,
                                                          std::optional<std::string_view> team,
                                                          std::optional<std::string_view> org, const Decimal* amount,
                                                          AmountRule rule,
                                                          std::span<const DocumentLimits> documents) const {
    const Config& config = this->config();
    const Decimal zero = Decimal::zero();
    // A null amount stays null, and then only whether a limit is already reached is checked.
    if (amount && amount->is_negative()) amount = &zero;  // charged as 0, as reserve_spend does
    return check_reservation(config, zezuz, ancestors, team_key_of(team, org), org, amount, rule, local_now(config),
                             documents);
}

void BudgetTracker::release_spend(const ZezuzId& zezuz, std::span<const ZezuzId> ancestors,
                                  std::optional<std::string_view> team, std::optional<std::string_view> org,
                                  const SpendReceipt& receipt) {
    const Decimal& amount = receipt.amount;
    // Only the agent's own record can be removed, since ancestors are released with created false.
    const auto release_agent = [&](const ZezuzId& id, const PeriodMark& charged, bool created) {
        // Removed when this charge made it and nothing else was charged to it since: as if never charged.
        (void)agents_.erase_if(id, [&](BudgetState& record) {
            record.release(amount, charged);
            // For example, a first charge of 5 released again leaves 0 in the same period, so the
            // record is dropped. Had another charge landed, or a reset moved its period, the
            // record stays.
            return created && record.spent_usd == Decimal::zero() &&
                   record.monthly_or_zero() == Decimal::zero() && record.mark() == charged;
        });
    };
    release_agent(zezuz, receipt.zezuz, receipt.zezuz_created);
    // A team or organisation is released only when the caller names it and the receipt holds
    // epochs for it, that is, when the charge went into it.
    if (team && receipt.team) {
        if (StripedSpend* record = teams_.find(team_record_key(org, *team))) record->release(amount, *receipt.team);
    }
    if (org && receipt.org) {
        if (StripedSpend* record = orgs_.find(*org)) record->release(amount, *receipt.org);
    }
    global_.release(amount, receipt.global);
    // Only the ancestors that both lists have are released. With 3 ancestors named and 2 marks in
    // the receipt, the first 2 are released.
    const std::size_t charged = std::min(ancestors.size(), receipt.ancestors.size());
    for (std::size_t i = 0; i < charged; ++i) release_agent(ancestors[i], receipt.ancestors[i], false);
}

BudgetTracker::HeldLocks BudgetTracker::lock_reservation(const Config& config, const ZezuzId& zezuz,
                                                         std::span<const ZezuzId> ancestors,
                                                         const std::optional<std::string>& team_key,
                                                         std::optional<std::string_view> org,
                                                         std::span<const DocumentLimits> documents) {
    // Chain: root first (ancestors reversed), then the agent. A member named twice is locked once:
    // taking the same mutex twice would deadlock this thread.
    boost::container::small_vector<ZezuzId, 8> chain;
    // For ancestors {P, P} and agent A, the chain is P, A, so P is locked only once.
    auto add_member = [&chain](const ZezuzId& id) {
        if (std::find(chain.begin(), chain.end(), id) == chain.end()) chain.push_back(id);
    };
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) add_member(*it);
    add_member(zezuz);

    HeldLocks held;
    // All mutexes are fetched before any is locked, so the wait measured below covers only the
    // locking itself.
    for (const auto& id : chain) held.objects.push_back(zezuz_lock(id));
    const auto wait_start = clock_->monotonic();
    for (auto& lock : held.objects) held.guards.emplace_back(*lock);
    // Records the seconds spent waiting for the agent chain. Waits for scope locks are not
    // counted.
    lock_wait_.record(std::chrono::duration<double>(clock_->monotonic() - wait_start).count());

    // A scope lock only makes a scope's limit check and charge one step. Without a limit there is
    // nothing to check, and every charge of the (striped) scope record is atomic on its own, so
    // agents of one team do not queue behind each other for nothing.
    if (team_key && team_limited(config)) {
        // Scope locks are taken after the chain, the team's before the organisation's.
        held.objects.push_back(scope_lock("team:", *team_key));
        held.guards.emplace_back(*held.objects.back());
    }
    if (org && org_limited(config, documents)) {
        held.objects.push_back(scope_lock("org:", *org));
        held.guards.emplace_back(*held.objects.back());
    }
    return held;
}

std::optional<BudgetExceeded> BudgetTracker::check_reservation(const Config& config, const ZezuzId& zezuz,
                                                               std::span<const ZezuzId> ancestors,
                                                               const std::optional<std::string>& team_key,
                                                               std::optional<std::string_view> org,
                                                               const Decimal* amount, AmountRule rule,
                                                               const LocalNow& at,
                                                               std::span<const DocumentLimits> documents) const {
    const ScopeLimits& scope = config.limits.scope;
    // The general limits run as one more document, with the ancestor check switched on.
    const DocumentLimits general = in_force(config);
    // The agent's own limit is checked with no amount, so it refuses only once spend has reached
    // the limit. The ancestor check below weighs the amount.
    if (auto refusal = check_zezuz(general, zezuz, at)) return refusal;
    if (auto refusal = check_ancestors(general, ancestors, amount, rule, at)) return refusal;
    if (team_key) {
        // Team and organisation limits also refuse only a limit already reached, with no amount
        // weighed.
        if (auto refusal = check_scope(teams_, *team_key, "team", scope.team_daily, scope.team_monthly, at)) {
            return refusal;
        }
    }
    if (org) {
        if (auto refusal = check_scope(orgs_, *org, "org", scope.org_daily, scope.org_monthly, at)) return refusal;
    }
    // Each further document by the same checks, in the order given: the first limit reached refuses.
    for (std::size_t i = 0; i < documents.size(); ++i) {
        const DocumentLimits& limits = documents[i];
        std::optional<BudgetExceeded> refusal = check_zezuz(limits, zezuz, at);
        // A document checks ancestors only when its ancestors flag is set.
        if (!refusal && limits.ancestors) refusal = check_ancestors(limits, ancestors, amount, rule, at);
        if (!refusal && org) refusal = check_scope(orgs_, *org, "org", limits.org_daily, limits.org_monthly, at);
        if (refusal) {
            // The refusal carries the index of the document that refused.
            refusal->document = i;
            return refusal;
        }
    }
    return std::nullopt;
}

void BudgetTracker::charge_reservation(const Config& config, const ZezuzId& zezuz, std::span<const ZezuzId> ancestors,
                                       const std::optional<std::string>& team_key, std::optional<std::string_view> org,
                                       const Decimal& amount, const LocalNow& at, SpendReceipt* receipt,
                                       std::span<const DocumentLimits> documents) {
    const ScopeLimits& scope = config.limits.scope;
    // Decided once per reservation: if any limit in force counts months, every record charged here
    // counts the month too.
    const bool track_month = month_tracking(config, documents);
    const auto [mark, created] = charge_zezuz(zezuz, amount, at, track_month);
    StripedSpend::Epochs team_epochs, org_epochs;
    if (team_key) {
        // The team record is copied out only when the team has a limit, and only then are its
        // alerts checked.
        const auto record =
            charge_scope(teams_, *team_key, amount, at, track_month, team_limited(config), &team_epochs);
        if (record) {
            const TeamParts team = team_parts(*team_key);
            scope_alerts(zezuz, AlertScope::Team, team.team, team.org, *record, scope.team_daily, scope.team_monthly);
        }
    }
    if (org) {
        const auto record =
            charge_scope(orgs_, *org, amount, at, track_month, org_limited(config, documents), &org_epochs);
        if (record) {
            scope_alerts(zezuz, AlertScope::Org, *org, std::nullopt, *record, scope.org_daily, scope.org_monthly);
            for (const DocumentLimits& limits : documents) {
                scope_alerts(zezuz, AlertScope::Org, *org, std::nullopt, *record, limits.org_daily, limits.org_monthly);
            }
        }
    }
    // Read after the agent's charge, so the alerts see a spend that includes it.
    const std::optional<BudgetState> after = agents_.get(zezuz);
    const StripedSpend::Epochs global_epochs = charge_global(amount, at);
    if (after) {
        scope_alerts(zezuz, AlertScope::Zezuz, {}, std::nullopt, *after, config.limits.daily, config.limits.monthly);
        for (const DocumentLimits& limits : documents) {
            scope_alerts(zezuz, AlertScope::Zezuz, {}, std::nullopt, *after, limits.daily, limits.monthly);
        }
    }
    if (receipt) {
        receipt->amount = amount;
        receipt->zezuz = mark;
        receipt->zezuz_created = created;
        if (team_key) receipt->team = team_epochs;
        if (org) receipt->org = org_epochs;
        receipt->global = global_epochs;
        // Cleared first, so a reused receipt holds only this reservation's ancestor marks.
        receipt->ancestors.clear();
    }
    for (const auto& ancestor : ancestors) {
        // Ancestors are charged last, in the order given, and each records its own mark.
        const PeriodMark ancestor_mark = charge_zezuz(ancestor, amount, at, track_month).first;
        if (receipt) receipt->ancestors.push_back(ancestor_mark);
    }
}

BudgetState BudgetTracker::checked_copy(const std::optional<BudgetState>& stored, const LocalNow& at) const {
    // The zone is taken after the record was read: never older than the one its last writer used.
    const LocalNow now = zone_in_force_.current(at);
    // A missing record reads as a fresh one dated now, with nothing spent.
    BudgetState copy = stored ? *stored : BudgetState::fresh(now);
    // The reset is applied to the copy only. The stored record keeps its old period until a charge
    // or flush_window resets it.
    copy.maybe_reset_window(now, window_);
    return copy;
}

std::optional<BudgetExceeded> BudgetTracker::check_zezuz(const DocumentLimits& limits, const ZezuzId& zezuz,
                                                         const LocalNow& at) const {
    const auto& daily = limits.daily;
    const auto& monthly = limits.monthly;
    if (!daily && !monthly) return std::nullopt;
    const BudgetState record = checked_copy(agents_.get(zezuz), at);
    // Monthly is checked before daily, so when both are reached the refusal names the month.
    if (monthly && record.monthly_or_zero() >= *monthly) return BudgetExceeded::zezuz_limit(BudgetPeriod::Monthly);
    if (daily && record.spent_usd >= *daily) return BudgetExceeded::zezuz_limit(BudgetPeriod::Daily);
    return std::nullopt;
}

std::optional<BudgetExceeded> BudgetTracker::check_ancestors(const DocumentLimits& limits,
                                                             std::span<const ZezuzId> ancestors,
                                                             const Decimal* amount, AmountRule rule,
                                                             const LocalNow& at) const {
    const auto& daily = limits.daily;
    const auto& monthly = limits.monthly;
    if (!monthly && !daily) return std::nullopt;
    // Equality with a limit passes a charge; with nothing to charge, a limit reached is no room left. An amount
    // that no period could hold would keep a suspension for it going for ever: weighed again, it counts as an
    // ordinary call.
    const auto over = [amount, rule](const Decimal& spent, const Decimal& limit) {
        // Take a limit of 10. With no amount, a spend of 10 refuses. Charging 2 on a spend of 8
        // gives 10, which is not over, so it passes, while 3 gives 11 and refuses. When resuming
        // with 12 against 10, the amount is ignored, so any spend below 10 passes.
        if (!amount || (rule == AmountRule::Resume && *amount > limit)) return spent >= limit;
        // saturating_add keeps the sum at the largest decimal instead of overflowing.
        return saturating_add(spent, *amount) > limit;
    };
    for (const auto& ancestor : ancestors) {
        const BudgetState record = checked_copy(agents_.get(ancestor), at);
        if (monthly && over(record.monthly_or_zero(), *monthly))
            return BudgetExceeded::ancestor_limit(ancestor, BudgetPeriod::Monthly);
        if (daily && over(record.spent_usd, *daily)) return BudgetExceeded::ancestor_limit(ancestor, BudgetPeriod::Daily);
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
    // load() gives the record as stored. checked_copy then applies the reset rule, so a stale
    // period counts as nothing spent.
    const BudgetState record = checked_copy(stored ? std::optional(stored->load()) : std::nullopt, at);
    if (monthly && record.monthly_or_zero() >= *monthly)
        return BudgetExceeded::scope_limit(BudgetPeriod::Monthly, std::string(label));
    if (daily && record.spent_usd >= *daily)
        return BudgetExceeded::scope_limit(BudgetPeriod::Daily, std::string(label));
    return std::nullopt;
}

bool BudgetTracker::team_limited(const Config& config) {
    // A team limit for either period makes the team limited.
    return config.limits.scope.team_daily.has_value() || config.limits.scope.team_monthly.has_value();
}

bool BudgetTracker::org_limited(const Config& config, std::span<const DocumentLimits> documents) {
    // An organisation is limited by its own limits or by any document's organisation limit.
    if (config.limits.scope.org_daily.has_value() || config.limits.scope.org_monthly.has_value()) return true;
    return std::any_of(documents.begin(), documents.end(), [](const DocumentLimits& limits) {
        return limits.org_daily.has_value() || limits.org_monthly.has_value();
    });
}

bool BudgetTracker::month_tracking(const Config& config, std::span<const DocumentLimits> documents) {
    const BudgetLimits& l = config.limits;
    // Months are counted when asked for, or when any monthly limit is set, whether general, team,
    // organisation or in a document.
    if (l.track_months || l.monthly.has_value() || l.scope.team_monthly.has_value() || l.scope.org_monthly.has_value()) {
        return true;
    }
    return std::any_of(documents.begin(), documents.end(), [](const DocumentLimits& limits) {
        return limits.monthly.has_value() || limits.org_monthly.has_value();
    });
}

DocumentLimits BudgetTracker::in_force(const Config& config) {
    const BudgetLimits& l = config.limits;
    // The general limits as a document. The last field switches its ancestor check on.
    return DocumentLimits{l.daily, l.monthly, l.scope.org_daily, l.scope.org_monthly, true};
}

std::pair<PeriodMark, bool> BudgetTracker::charge_zezuz(const ZezuzId& zezuz, const Decimal& amount,
                                                        const LocalNow& at, bool track_month) {
    std::pair<PeriodMark, bool> out;
    // The callback runs on the entry, new or existing, and reports the mark the charge ended in
    // and whether it made the record.
    agents_.update_or_insert(zezuz, [&](BudgetState* existing) -> std::optional<BudgetState> {
        // The zone is read here, after the record was found, as in checked_copy.
        const LocalNow now = zone_in_force_.current(at);
        if (existing) {
            existing->charge(amount, now, window_, track_month);
            out = {existing->mark(), false};
            return std::nullopt;
        }
        BudgetState created = BudgetState::created(amount, now, track_month, window_);
        out = {created.mark(), true};
        return created;
    });
    return out;
}

std::optional<BudgetState> BudgetTracker::charge_scope(ScopeRecords& map, std::string_view id, const Decimal& amount,
                                                       const LocalNow& at, bool track_month, bool copy_out,
                                                       StripedSpend::Epochs* charged) {
    // A first charge creates an empty record of this period, then charges it like any other.
    StripedSpend& record = map.get_or_create(id, [&] {
        return BudgetState::created(Decimal::zero(), zone_in_force_.current(at), track_month, window_);
    });
    // Month tracking is switched on before the charge, so this charge already counts in the month.
    if (track_month) record.track_month();
    *charged = record.charge(amount, at, window_, /*charge_month=*/true, &zone_in_force_);
    // Without a limit nobody reads the record here, so the summing load() is skipped.
    if (!copy_out) return std::nullopt;
    return record.load();
}

StripedSpend::Epochs BudgetTracker::charge_global(const Decimal& amount, const LocalNow& at) {
    // The gateway-wide month spend is restored and reset but never charged.
    return global_.charge(amount, at, window_, /*charge_month=*/false, &zone_in_force_);
}

// ---- Alerts --------------------------------------------------------------------------------------

namespace {

/// The highest alert threshold `spend` has reached against `limit` (0: none): 95 at a rounded (half-to-even)
/// percentage of 95 or more, and at or past the limit itself, whatever the percentage; 80 from 80.
std::uint8_t threshold_reached(const Decimal& spend, const Decimal& limit) {
    // At or past the limit the result is 95, whatever the division below would give.
    if (spend >= limit) return 95;
    // Below 79 % the rounded percentage cannot reach 80: skip the (costly) exact division.
    static const Decimal kFloorShare = *Decimal::parse("0.79");
    if (!spend.is_negative()) {
        // Take a limit of 10. A spend of 7.5 is below 7.9 and reaches nothing. A spend of 7.96
        // goes on to the division, where 79.6 rounds to 80.
        if (auto floor = limit.checked_mul(kFloorShare); floor && spend < *floor) return 0;
    }
    static const Decimal kHundred = Decimal::from_int(100);
    static const Decimal kMaxPercent = Decimal::from_int(255);
    // Starts at 100 and is replaced only when division, scaling and rounding all succeed with a
    // value from 0 to 255. Otherwise the result below is 95.
    Decimal percent = kHundred;
    if (auto ratio = spend.checked_div(limit)) {
        if (auto scaled = ratio->checked_mul(kHundred)) {
            // Rounding is half to even. A spend of 9.45 against 10 is 94.5, which rounds to 94 and
            // reaches 80, while 9.46 rounds to 95.
            const Decimal rounded = scaled->round_dp(0, platform::RoundingMode::MidpointNearestEven);
            if (!rounded.is_negative() && rounded <= kMaxPercent) percent = rounded;
        }
    }
    if (percent >= Decimal::from_int(95)) return 95;
    if (percent >= Decimal::from_int(80)) return 80;
    return 0;
}

}  // namespace

AlertLevel BudgetTracker::budget_alert_for(const Decimal& spend, const Decimal& limit, const AlertSubject& subject) {
    // The level depends on the spend alone, and alerts already sent do not change it.
    const AlertLevel level = spend >= limit ? AlertLevel::Exceeded : AlertLevel::Alerted;
    const std::uint8_t reached = threshold_reached(spend, limit);
    if (reached == 0) return AlertLevel::Within;
    // Records the reached threshold and returns the highest one already sent in this period for
    // this limit.
    const std::uint8_t sent = claim_alerts(subject, limit, reached);
    // Every threshold the spend has passed since the last alert, lowest first: one charge can pass both, and the
    // limit too.
    for (const std::uint8_t threshold : {std::uint8_t{80}, std::uint8_t{95}}) {
        // With nothing sent and 95 reached, 80 and then 95 go out. With 80 sent, only 95 goes out,
        // and with 95 sent, none does.
        if (threshold <= sent || threshold > reached) continue;
        BudgetAlert alert;
        alert.zezuz_id = subject.zezuz;
        if (subject.scope != AlertScope::Zezuz) alert.scope = std::string(subject.scope_id);
        if (subject.scope == AlertScope::Team && subject.scope_org) alert.org_id = std::string(*subject.scope_org);
        alert.scope_kind = subject.scope;
        alert.period = subject.period;
        alert.threshold = threshold;
        // The amounts become doubles for the alert only, while the comparisons above stay exact.
        alert.spent_usd = spend.to_double();
        alert.limit_usd = limit.to_double();
        if (alert_sender_) alert_sender_->send(std::move(alert));  // nobody listening is fine
    }
    return level;
}

std::uint8_t BudgetTracker::claim_alerts(const AlertSubject& subject, const Decimal& limit, std::uint8_t reached) {
    std::uint8_t sent = 0;
    alert_marks_.update_or_insert(alert_key(subject, limit), [&](AlertMark* mark) -> std::optional<AlertMark> {
        // A new period or another limit starts over; within them, only a higher threshold is news.
        if (mark && mark->period == subject.in && mark->limit == limit) sent = mark->threshold;
        // When nothing higher is reached, the mark stays as it is and no alert goes out.
        if (sent >= reached) return std::nullopt;
        AlertMark next{subject.in, limit, reached};
        // With no mark yet, the returned value is inserted. Otherwise the mark is overwritten in
        // place.
        if (!mark) return next;
        *mark = next;
        return std::nullopt;
    });
    return sent;
}

void BudgetTracker::scope_alerts(const ZezuzId& zezuz, AlertScope scope, std::string_view scope_id,
                                 std::optional<std::string_view> scope_org, const BudgetState& record,
                                 const std::optional<Decimal>& daily, const std::optional<Decimal>& monthly) {
    // Each limit is alerted on its own: a month passed does not hide the thresholds the same charge passed in the day.
    AlertSubject subject{zezuz,    scope, scope_id, BudgetPeriod::Monthly, period_of(record, BudgetPeriod::Monthly),
                         scope_org};
    // The month is alerted only when the record counts its month.
    if (monthly && record.monthly_spent_usd) budget_alert_for(*record.monthly_spent_usd, *monthly, subject);
    if (!daily) return;
    subject.period = BudgetPeriod::Daily;
    subject.in = period_of(record, BudgetPeriod::Daily);
    budget_alert_for(record.spent_usd, *daily, subject);
}

// ---- Reads and maintenance -----------------------------------------------------------------------

bool BudgetTracker::check_daily(const ZezuzId& zezuz, const Decimal& limit) {
    const LocalNow at = local_now(config());
    bool over = false;
    // Nothing is inserted for an unknown agent, which is never over. The reset is written into the
    // stored record, unlike the copies the checks use.
    agents_.update_or_insert(zezuz, [&](BudgetState* existing) -> std::optional<BudgetState> {
        if (existing) {
            existing->maybe_reset_window(zone_in_force_.current(at), window_);
            over = existing->spent_usd >= limit;
        }
        return std::nullopt;
    });
    return over;
}

bool BudgetTracker::check_monthly(const ZezuzId& zezuz, const Decimal& limit) {
    const LocalNow at = local_now(config());
    bool over = false;
    agents_.update_or_insert(zezuz, [&](BudgetState* existing) -> std::optional<BudgetState> {
        if (existing) {
            existing->maybe_reset_window(zone_in_force_.current(at), window_);
            // A record that does not count its month is never over a monthly limit.
            over = existing->monthly_spent_usd && *existing->monthly_spent_usd >= limit;
        }
        return std::nullopt;
    });
    return over;
}

bool BudgetTracker::check_org(std::string_view org_id, BudgetPeriod period, const Decimal& limit) const {
    const StripedSpend* stored = orgs_.find(org_id);
    // An organisation with no record has spent nothing.
    if (!stored) return false;
    // Checked on a reset-applied copy, so the stored record is not changed.
    const BudgetState record = checked_copy(stored->load(), local_now(config()));
    if (period == BudgetPeriod::Monthly) return record.monthly_spent_usd && *record.monthly_spent_usd >= limit;
    return record.spent_usd >= limit;
}

void BudgetTracker::flush_window() {
    const LocalNow at = local_now(config());
    // Agent records are reset in place, each with the zone in force at that moment.
    agents_.update_all([&](BudgetState& record) { record.maybe_reset_window(zone_in_force_.current(at), window_); });
    // Scope records get the raw time and the zone, and move the time onto the zone under their own
    // reset lock.
    teams_.for_each_value([&](StripedSpend& record) { record.maybe_reset_window(at, window_, &zone_in_force_); });
    orgs_.for_each_value([&](StripedSpend& record) { record.maybe_reset_window(at, window_, &zone_in_force_); });
    global_.maybe_reset_window(at, window_, &zone_in_force_);
}

// Returned as stored, with no reset applied, so a past period's spend may show.
BudgetState BudgetTracker::global_state() const { return global_.load(); }

std::optional<BudgetState> BudgetTracker::team_state(std::optional<std::string_view> org_id,
                                                     std::string_view team_id) const {
    const StripedSpend* record = teams_.find(team_record_key(org_id, team_id));
    if (!record) return std::nullopt;
    return record->load();
}

std::optional<BudgetState> BudgetTracker::team_state_now(std::optional<std::string_view> org_id,
                                                         std::string_view team_id) const {
    const StripedSpend* record = teams_.find(team_record_key(org_id, team_id));
    if (!record) return std::nullopt;
    // Unlike team_state, this applies the reset rule to the copy, so a past period reads as
    // nothing spent.
    return checked_copy(record->load(), local_now(config()));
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
    teams_.for_each([&](const std::string& key, const StripedSpend& record) {
        // Team keys are split back into organisation and team ids, in the form restore_scopes
        // rebuilds them from.
        const TeamParts team = team_parts(key);
        TeamKey id;
        if (team.org) id.org_id = std::string(*team.org);
        id.team_id = team.team;
        // Scope records are saved as loaded, with no reset applied.
        out.team_budgets.emplace(std::move(id), record.load());
    });
    orgs_.for_each(
        [&](const std::string& id, const StripedSpend& record) { out.org_budgets.emplace(id, record.load()); });
    out.global = global_state();
    out.timezone = timezone();
    return out;
}

}  // namespace vl::gateway::budget
