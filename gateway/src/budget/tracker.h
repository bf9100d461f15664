#pragma once
// LLM spend of every agent, team, organisation and of the whole gateway, per day (or per
// configured sub-day window) and per calendar month in one IANA time zone, in exact decimal USD.
//
// reserve_spend refuses a charge when the agent, one of its ancestors, or a team or org scope
// with a limit is already at its limit; otherwise it charges all of them while holding the
// agent's and its ancestors' locks and the scope locks, and raises threshold alerts at 80 % and
// 95 % of a limit while the spend is still below it.
//
// Lock order of a reservation: the chain locks (ancestors in reverse of the order passed — root
// first when callers pass nearest first — then the agent), the team scope lock, the org scope
// lock (each only while that kind of scope has a limit), then briefly and one at a time the shard
// locks of the agent records and the stripe or reset lock of a team, org or gateway-wide record.
// Team, org and gateway-wide records are striped (see striped_spend.h): every reservation adds to
// them, and without a limit to check an addition needs no lock shared with other threads. The read
// operations take no chain or scope lock and may observe a reservation between its check and its
// charge.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/container/small_vector.hpp>

#include "core/identity.h"
#include "gateway/src/budget/append_only_map.h"
#include "gateway/src/budget/persisted.h"
#include "gateway/src/budget/pricing.h"
#include "gateway/src/budget/receipt.h"
#include "gateway/src/budget/state.h"
#include "gateway/src/budget/striped_spend.h"
#include "platform/broadcast.h"
#include "platform/clock.h"
#include "platform/metrics.h"
#include "platform/sharded_map.h"

namespace vl::gateway::budget {

using core::ZezuzId;

/// Capacity of the alert broadcast the start-up code creates.
inline constexpr std::size_t kAlertChannelCapacity = 64;

/// Seconds spent acquiring the chain locks of one reservation.
inline constexpr std::string_view kParentLockWaitMetric = "budget_parent_lock_wait_seconds";

/// One threshold crossing.
struct BudgetAlert {
    ZezuzId zezuz_id{};                ///< the agent whose reservation caused the alert
    std::optional<std::string> scope;  ///< bare team or org id; absent for the agent's own limits
    std::uint8_t threshold = 0;        ///< 80 or 95
    double spent_usd = 0;              ///< spend after the reservation
    double limit_usd = 0;

    bool operator==(const BudgetAlert&) const = default;
};

using AlertSender = std::shared_ptr<platform::Broadcast<BudgetAlert>>;

/// Which limit: the day (or window) limit, or the calendar-month limit.
enum class BudgetPeriod : std::uint8_t { Daily, Monthly };

/// Why a reservation was refused. The caller turns it into its own denial text.
struct BudgetExceeded {
    enum class Kind : std::uint8_t {
        ZezuzLimit,     ///< the agent is already at or over its own limit
        AncestorLimit,  ///< the charge would take `ancestor` over its limit
        ScopeLimit,     ///< the team or org scope named by `scope` is at or over its limit
    };

    Kind kind = Kind::ZezuzLimit;
    BudgetPeriod period = BudgetPeriod::Daily;
    ZezuzId ancestor{};  ///< AncestorLimit only
    std::string scope;   ///< ScopeLimit only: "team" or "org"

    static BudgetExceeded zezuz_limit(BudgetPeriod p) { return {Kind::ZezuzLimit, p, {}, {}}; }
    static BudgetExceeded ancestor_limit(ZezuzId id, BudgetPeriod p) { return {Kind::AncestorLimit, p, id, {}}; }
    static BudgetExceeded scope_limit(BudgetPeriod p, std::string label) {
        return {Kind::ScopeLimit, p, {}, std::move(label)};
    }

    bool operator==(const BudgetExceeded&) const = default;
};

/// Outcome of reserve_spend: accepted, or refused with the reason.
struct ReserveResult {
    std::optional<BudgetExceeded> refusal;

    bool accepted() const { return !refusal.has_value(); }
    explicit operator bool() const { return accepted(); }
};

/// Result of checking one spend against one limit.
enum class AlertLevel : std::uint8_t { Within, Alerted, Exceeded };

/// Optional limits of team and organisation scopes. Nothing in the gateway sets them today.
struct ScopeLimits {
    std::optional<Decimal> team_daily;
    std::optional<Decimal> team_monthly;
    std::optional<Decimal> org_daily;
    std::optional<Decimal> org_monthly;
};

class BudgetTracker {
public:
    /// Builds the tracker from a persisted state. Agent entries whose id text does not parse are
    /// dropped; team records, the gateway-wide record and the time zone are taken as they are (an
    /// unknown zone name falls back to UTC). No window and no scope limits.
    BudgetTracker(PricingTable pricing, std::optional<Decimal> daily_limit, std::optional<Decimal> monthly_limit,
                  const PersistedBudget& state, AlertSender alert_sender,
                  std::shared_ptr<const platform::Clock> clock = platform::system_clock());

    /// Same as the constructor, by value.
    static BudgetTracker with_state_and_alert_sender(PricingTable pricing, std::optional<Decimal> daily_limit,
                                                     std::optional<Decimal> monthly_limit, const PersistedBudget& state,
                                                     AlertSender alert_sender);

    BudgetTracker(const BudgetTracker&) = delete;
    BudgetTracker& operator=(const BudgetTracker&) = delete;

    /// Configuration, before the tracker is shared; neither changes afterwards.
    void set_window(std::optional<std::chrono::nanoseconds> window);
    void set_scope_limits(const ScopeLimits& limits);

    /// Checks the agent, then its ancestors (in the order passed, nearest first), then the team
    /// and org scopes; when nothing refuses, charges `amount` to the agent, the team, the org,
    /// the gateway-wide day spend and every ancestor, and raises threshold alerts. Blocks while
    /// another reservation of the same chain or scope runs. A negative amount is charged as 0. With `receipt`,
    /// an accepted charge is described there for release_spend.
    ReserveResult reserve_spend(const ZezuzId& zezuz, std::span<const ZezuzId> ancestors,
                                std::optional<std::string_view> team, std::optional<std::string_view> org,
                                const Decimal& amount, SpendReceipt* receipt = nullptr);

    /// Takes back an accepted reservation (same agent, ancestors, team and org as reserved) whose call was not
    /// answered: each record it charged gives back the amount in the periods it was charged in, unless a reset
    /// has cleared it since; an agent record the charge created and that holds nothing else is removed. Takes no
    /// chain or scope lock: a release only lowers spend, so a reservation that sees it half done refuses nothing
    /// that the finished release would let through, and accepts nothing it would refuse. Alerts raised by the
    /// reservation are not taken back.
    void release_spend(const ZezuzId& zezuz, std::span<const ZezuzId> ancestors, std::optional<std::string_view> team,
                       std::optional<std::string_view> org, const SpendReceipt& receipt);

    /// True when the agent's day (or window) spend, after the reset rule, is at or above `limit`.
    /// False for an agent without a record.
    bool check_daily(const ZezuzId& zezuz, const Decimal& limit);
    /// True when the agent tracks its month and that spend, after the reset rule, is at or above
    /// `limit`.
    bool check_monthly(const ZezuzId& zezuz, const Decimal& limit);

    /// Applies the reset rule to every agent and team record and to the gateway-wide record, with
    /// one common current time. Organisation records are left alone.
    void flush_window();

    /// Copies as stored, without a reset.
    BudgetState global_state() const;
    std::optional<BudgetState> team_state(std::string_view team_id) const;
    std::optional<BudgetState> org_state(std::string_view org_id) const;
    std::optional<BudgetState> zezuz_state(const ZezuzId& zezuz) const;

    /// Agent records (ids as hex), team records, the gateway-wide record and the time zone.
    PersistedBudget snapshot() const;

    const PricingTable& pricing() const { return pricing_; }
    const std::optional<Decimal>& daily_limit() const { return daily_limit_; }
    const std::optional<Decimal>& monthly_limit() const { return monthly_limit_; }
    const std::optional<std::chrono::nanoseconds>& window() const { return window_; }
    const std::string& timezone() const { return timezone_name_; }

    /// Compares one spend with one limit; sends an alert at 80 or 95 (rounded half-to-even
    /// percentage) while the spend is below the limit.
    AlertLevel budget_alert_for(const Decimal& spend, const Decimal& limit, const ZezuzId& zezuz,
                                const std::optional<std::string_view>& scope);

private:
    using LockPtr = std::shared_ptr<std::mutex>;
    using ScopeRecords = AppendOnlyMap<StripedSpend>;
    /// Every access copies a few dozen bytes and an agent's record is written on every charge of
    /// it: one short lock per shard for readers and writers alike.
    template <class K, class V>
    using ShardedMap = platform::ShardedMap<K, V, platform::KeyedHash, std::equal_to<>, platform::ExclusiveLock>;

    /// The lock objects of one reservation and their guards (destroyed first, so every lock is
    /// released while its object is still owned here).
    struct HeldLocks {
        boost::container::small_vector<LockPtr, 10> objects;
        boost::container::small_vector<std::unique_lock<std::mutex>, 10> guards;
    };

    HeldLocks lock_reservation(const ZezuzId& zezuz, std::span<const ZezuzId> ancestors,
                               std::optional<std::string_view> team, std::optional<std::string_view> org);
    std::optional<BudgetExceeded> check_reservation(const ZezuzId& zezuz, std::span<const ZezuzId> ancestors,
                                                    std::optional<std::string_view> team,
                                                    std::optional<std::string_view> org, const Decimal& amount,
                                                    const LocalNow& at) const;
    void charge_reservation(const ZezuzId& zezuz, std::span<const ZezuzId> ancestors,
                            std::optional<std::string_view> team, std::optional<std::string_view> org,
                            const Decimal& amount, const LocalNow& at, SpendReceipt* receipt);
    bool team_limited() const;
    bool org_limited() const;
    LocalNow local_now() const;
    BudgetState checked_copy(const std::optional<BudgetState>& stored, const LocalNow& at) const;
    std::optional<BudgetExceeded> check_zezuz(const ZezuzId& zezuz, const LocalNow& at) const;
    std::optional<BudgetExceeded> check_ancestors(std::span<const ZezuzId> ancestors, const Decimal& amount,
                                                  const LocalNow& at) const;
    std::optional<BudgetExceeded> check_scope(const ScopeRecords& map, std::string_view id, std::string_view label,
                                              const std::optional<Decimal>& daily,
                                              const std::optional<Decimal>& monthly, const LocalNow& at) const;
    bool month_tracking() const;
    /// Charges an agent record; its periods after the charge, and whether the charge created it.
    std::pair<PeriodMark, bool> charge_zezuz(const ZezuzId& zezuz, const Decimal& amount, const LocalNow& at,
                                             bool track_month);
    /// Charges a team or org record; returns its new state when `copy_out` (for the alert checks).
    std::optional<BudgetState> charge_scope(ScopeRecords& map, std::string_view id, const Decimal& amount,
                                            const LocalNow& at, bool track_month, bool copy_out,
                                            StripedSpend::Epochs* charged);
    void scope_alerts(const ZezuzId& zezuz, std::string_view scope_id, const BudgetState& record,
                      const std::optional<Decimal>& daily, const std::optional<Decimal>& monthly);
    void zezuz_alerts(const ZezuzId& zezuz, const BudgetState& record);
    StripedSpend::Epochs charge_global(const Decimal& amount, const LocalNow& at);
    LockPtr zezuz_lock(const ZezuzId& zezuz);
    LockPtr scope_lock(std::string_view prefix, std::string_view id);

    PricingTable pricing_;
    std::optional<std::chrono::nanoseconds> window_;
    StripedSpend global_;
    ShardedMap<ZezuzId, BudgetState> agents_;
    ScopeRecords teams_;
    ScopeRecords orgs_;
    ShardedMap<ZezuzId, LockPtr> zezuz_locks_;
    ShardedMap<std::string, LockPtr> scope_locks_;
    AlertSender alert_sender_;
    std::optional<Decimal> daily_limit_;
    std::optional<Decimal> monthly_limit_;
    ScopeLimits scope_limits_;
    std::string timezone_name_;
    const date::time_zone* zone_ = nullptr;
    std::shared_ptr<const platform::Clock> clock_;
    platform::metrics::Histogram& lock_wait_;
};

}  // namespace vl::gateway::budget
