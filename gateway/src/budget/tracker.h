#pragma once
// LLM spend of every agent, team, organisation and of the whole gateway, per day (or per
// configured sub-day window) and per calendar month in one IANA time zone, in exact decimal USD.
//
// reserve_spend refuses a charge when the agent, one of its ancestors, or a team or org scope
// with a limit is already at its limit; otherwise it charges all of them while holding the
// agent's and its ancestors' locks and the scope locks, and raises threshold alerts at 80 % and
// 95 % of a limit: one alert per threshold for one record, limit and period (a day, window or month),
// and every threshold a charge reaches or passes is alerted, also when it goes past the limit. The
// limits are those in force for every reservation (apply_limits: the global document's) and those of
// the other documents that govern the one reservation (DocumentLimits, passed with it): each is
// checked, held under the same locks and alerted alike, so no document's limit can be passed by
// reservations that run at once. A team
// is the team of that id within the organisation the reservation names (none for agents without
// one): the same-named teams of two organisations keep two records, two scope locks and two sets
// of alerts, as the registry counts a team's agents.
//
// The limits and the time zone are those of the policy in force (apply_limits, called at start and
// at every reload): each operation reads them once, at its start, and runs to its end on them, so a
// reload applies from the next operation on. A record keeps the date and month it was last reset
// in; after a change of zone it is judged by the new zone's date and month (its day ends once the
// new zone's date has passed it, its month once the new zone's month has passed it, so a zone whose
// calendar is behind never takes back spend), and never again by the old one (see ZoneInForce).
// Month spend is counted by a record from the first charge made while a month limit is in force.
//
// Lock order of a reservation: the chain locks (ancestors in reverse of the order passed — root
// first when callers pass nearest first — then the agent), the team scope lock, the org scope
// lock (each only while that kind of scope has a limit, in force or set by a document passed),
// then briefly and one at a time the shard locks of the agent records and the stripe or reset
// lock of a team, org or gateway-wide record.
// Team, org and gateway-wide records are striped (see striped_spend.h): every reservation adds to
// them, and without a limit to check an addition needs no lock shared with other threads. The read
// operations take no chain or scope lock and may observe a reservation between its check and its
// charge.

#include <atomic>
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
#include "platform/published.h"
#include "platform/sharded_map.h"

namespace vl::gateway::budget {

using core::ZezuzId;

/// Capacity of the alert broadcast the start-up code creates.
inline constexpr std::size_t kAlertChannelCapacity = 64;

/// Seconds spent acquiring the chain locks of one reservation.
inline constexpr std::string_view kParentLockWaitMetric = "budget_parent_lock_wait_seconds";

/// Which limit: the day (or window) limit, or the calendar-month limit.
enum class BudgetPeriod : std::uint8_t { Daily, Monthly };

/// Whose limit an alert is about: the agent's own, its team's or its organisation's.
enum class AlertScope : std::uint8_t { Zezuz, Team, Org };

/// One threshold crossing.
struct BudgetAlert {
    ZezuzId zezuz_id{};                ///< the agent whose reservation caused the alert
    std::optional<std::string> scope;  ///< bare team or org id; absent for the agent's own limits
    std::optional<std::string> org_id;  ///< a team's organisation (Team alerts of a team that has one)
    AlertScope scope_kind = AlertScope::Zezuz;
    BudgetPeriod period = BudgetPeriod::Daily;
    std::uint8_t threshold = 0;  ///< 80 or 95
    double spent_usd = 0;        ///< spend after the reservation
    double limit_usd = 0;

    bool operator==(const BudgetAlert&) const = default;
};

using AlertSender = std::shared_ptr<platform::Broadcast<BudgetAlert>>;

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
    /// Whose limit: the position of the DocumentLimits passed with the reservation; none: the limits in force.
    std::optional<std::size_t> document;

    static BudgetExceeded zezuz_limit(BudgetPeriod p) { return {Kind::ZezuzLimit, p, {}, {}, {}}; }
    static BudgetExceeded ancestor_limit(ZezuzId id, BudgetPeriod p) { return {Kind::AncestorLimit, p, id, {}, {}}; }
    static BudgetExceeded scope_limit(BudgetPeriod p, std::string label) {
        return {Kind::ScopeLimit, p, {}, std::move(label), {}};
    }

    bool operator==(const BudgetExceeded&) const = default;
};

/// How check_limits weighs an amount against an ancestor's limit.
enum class AmountRule : std::uint8_t {
    /// As reserve_spend weighs it: refused when the amount would take the ancestor over its limit.
    Charge,
    /// As the call that suspended its agent is weighed again before the agent is resumed: an amount larger than the
    /// limit itself, which no day, window or month could ever hold, counts as an ordinary call does (refused only
    /// while the limit is reached), so that a suspension for one such call ends with its period or a raised limit;
    /// a smaller amount is weighed as Charge weighs it.
    Resume,
};

/// Outcome of reserve_spend: accepted, or refused with the reason.
struct ReserveResult {
    std::optional<BudgetExceeded> refusal;

    bool accepted() const { return !refusal.has_value(); }
    explicit operator bool() const { return accepted(); }
};

/// Where one spend stands against one limit: below the first threshold, at or past a threshold but below the
/// limit, or at or past the limit (budget_alert_for alerts the last two).
enum class AlertLevel : std::uint8_t { Within, Alerted, Exceeded };

/// Optional limits of team and organisation scopes (each team or organisation has its own record
/// under the one limit). The policy sets the organisation limits; no policy key sets team limits.
struct ScopeLimits {
    std::optional<Decimal> team_daily;
    std::optional<Decimal> team_monthly;
    std::optional<Decimal> org_daily;
    std::optional<Decimal> org_monthly;

    bool operator==(const ScopeLimits&) const = default;
};

/// The limits and time zone the tracker applies, taken from the policy in force.
struct BudgetLimits {
    std::optional<Decimal> daily;    ///< of every agent and each of its ancestors
    std::optional<Decimal> monthly;  ///< likewise, per calendar month
    ScopeLimits scope;
    /// Records count their month spend even without a month limit above (a document other than the one
    /// these limits come from has one).
    bool track_months = false;
    std::string timezone = "UTC";  ///< IANA name; one the tracker cannot find is taken as UTC

    bool operator==(const BudgetLimits&) const = default;
};

/// The limits of one more policy document that governs a reservation, beside the limits in force for every
/// reservation (BudgetLimits): checked with the same comparisons, under the same locks, and alerted alike.
struct DocumentLimits {
    std::optional<Decimal> daily;    ///< of the agent (and of each ancestor, with `ancestors`), per day or window
    std::optional<Decimal> monthly;  ///< likewise, per calendar month
    std::optional<Decimal> org_daily;
    std::optional<Decimal> org_monthly;
    /// The document governs the agent's ancestors too (one of its organisation, team or tool does; the agent's own
    /// document governs it alone).
    bool ancestors = true;

    bool operator==(const DocumentLimits&) const = default;
};

/// An alert's record, limit and period, for budget_alert_for.
struct AlertSubject {
    ZezuzId zezuz{};  ///< whose reservation
    AlertScope scope = AlertScope::Zezuz;
    std::string_view scope_id;  ///< bare team or org id (Team and Org only)
    BudgetPeriod period = BudgetPeriod::Daily;
    PeriodMark in;                              ///< the record's period: one alert per threshold within it
    std::optional<std::string_view> scope_org;  ///< the team's organisation (Team only): a team is one within it
};

class BudgetTracker {
public:
    /// Builds the tracker from a persisted state. Agent entries whose id text does not parse are
    /// dropped; team records (each within its organisation), org records, the gateway-wide record and
    /// the time zone are taken as they are (an unknown zone name falls back to UTC). Team records that
    /// name no organisation key (PersistedBudget::unattributed_team_budgets) are not restored. No
    /// window and no scope limits.
    BudgetTracker(PricingTable pricing, std::optional<Decimal> daily_limit, std::optional<Decimal> monthly_limit,
                  const PersistedBudget& state, AlertSender alert_sender,
                  std::shared_ptr<const platform::Clock> clock = platform::system_clock());

    /// Same as the constructor, by value.
    static BudgetTracker with_state_and_alert_sender(PricingTable pricing, std::optional<Decimal> daily_limit,
                                                     std::optional<Decimal> monthly_limit, const PersistedBudget& state,
                                                     AlertSender alert_sender);

    BudgetTracker(const BudgetTracker&) = delete;
    BudgetTracker& operator=(const BudgetTracker&) = delete;

    /// The sub-day window, set before the tracker is shared; it does not change afterwards.
    void set_window(std::optional<std::chrono::nanoseconds> window);

    /// Puts the limits and time zone of the policy in force in place of the current ones, at any time;
    /// operations that start afterwards apply them.
    void apply_limits(const BudgetLimits& limits);
    /// Only the scope limits.
    void set_scope_limits(const ScopeLimits& limits);
    /// The limits in force.
    BudgetLimits limits() const;

    /// Checks the agent, then its ancestors (in the order passed, nearest first), then the team
    /// and org scopes, against the limits in force, then each of `documents` in order likewise (the agent,
    /// its ancestors, its organisation); when nothing refuses, charges `amount` to the agent, the team, the
    /// org, the gateway-wide day spend and every ancestor, and raises threshold alerts for every limit. Blocks
    /// while another reservation of the same chain or scope runs. A negative amount is charged as 0. With
    /// `receipt`, an accepted charge is described there for release_spend.
    ReserveResult reserve_spend(const ZezuzId& zezuz, std::span<const ZezuzId> ancestors,
                                std::optional<std::string_view> team, std::optional<std::string_view> org,
                                const Decimal& amount, SpendReceipt* receipt = nullptr,
                                std::span<const DocumentLimits> documents = {});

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
    /// True when the organisation's spend of `period`, after the reset rule, is at or above `limit`.
    /// False for an organisation without a record.
    bool check_org(std::string_view org_id, BudgetPeriod period, const Decimal& limit) const;

    /// What reserve_spend would refuse now: with `amount`, a reservation of that amount, by the very same
    /// checks (with AmountRule::Resume, an amount no period could hold counts as an ordinary call); without,
    /// whatever the amount (the agent, an ancestor or a scope with a limit in force at or over it). Charges nothing
    /// and takes no chain or scope lock; none when nothing refuses.
    std::optional<BudgetExceeded> check_limits(const ZezuzId& zezuz, std::span<const ZezuzId> ancestors,
                                               std::optional<std::string_view> team,
                                               std::optional<std::string_view> org, const Decimal* amount = nullptr,
                                               AmountRule rule = AmountRule::Charge,
                                               std::span<const DocumentLimits> documents = {}) const;

    /// Applies the reset rule to every agent, team and org record and to the gateway-wide record,
    /// with one common current time.
    void flush_window();

    /// Copies as stored, without a reset. A team is the one of that id within `org_id` (none: a team of agents
    /// without an organisation), as reserve_spend charges it.
    BudgetState global_state() const;
    std::optional<BudgetState> team_state(std::optional<std::string_view> org_id, std::string_view team_id) const;
    std::optional<BudgetState> org_state(std::string_view org_id) const;
    std::optional<BudgetState> zezuz_state(const ZezuzId& zezuz) const;
    /// A copy of the team's record with the reset rule applied to it (the stored record is left as
    /// it is): what the team has spent in the current day and month.
    std::optional<BudgetState> team_state_now(std::optional<std::string_view> org_id, std::string_view team_id) const;

    /// Agent records (ids as hex), team and org records, the gateway-wide record and the time zone.
    PersistedBudget snapshot() const;

    const PricingTable& pricing() const { return pricing_; }
    std::optional<Decimal> daily_limit() const;
    std::optional<Decimal> monthly_limit() const;
    const std::optional<std::chrono::nanoseconds>& window() const { return window_; }
    std::string timezone() const;

    /// Compares one spend with one limit and sends the alert of every threshold the spend has reached that was not
    /// sent yet for the same subject (record, limit kind and period) and limit: 80 at a rounded (half-to-even)
    /// percentage of 80, then 95 at 95 or at the limit itself. So a charge that passes both thresholds, or the
    /// limit, in one step sends both (80 first), and each threshold is sent once per subject and limit: two
    /// documents that set one record the same limit share its alerts, and different limits each have their own.
    AlertLevel budget_alert_for(const Decimal& spend, const Decimal& limit, const AlertSubject& subject);

private:
    /// The limits in force with their resolved zone.
    struct Config {
        BudgetLimits limits;
        const date::time_zone* zone = nullptr;
        std::uint64_t zone_version = 0;  ///< moves on with every change of zone
    };
    /// The current() of the tracker's zone (see ZoneInForce).
    class Zone final : public ZoneInForce {
    public:
        explicit Zone(const BudgetTracker& tracker) : tracker_(tracker) {}
        LocalNow current(const LocalNow& at) const override;

    private:
        const BudgetTracker& tracker_;
    };
    /// The alert sent last for one subject in one period.
    struct AlertMark {
        PeriodMark period;
        Decimal limit;
        std::uint8_t threshold = 0;
    };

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

    /// Publishes `limits` with its zone; the zone version moves on when the zone changes.
    void publish(const BudgetLimits& limits);
    /// The limits in force for the calling operation (see platform::Published::local: taken once per
    /// public operation and passed down).
    const Config& config() const { return config_.local(); }
    /// The key of the team's record (and scope lock) within its organisation; none without a team.
    static std::optional<std::string> team_key_of(std::optional<std::string_view> team,
                                                  std::optional<std::string_view> org);
    // The reservation steps take the team by its record key (team_key_of).
    HeldLocks lock_reservation(const Config& config, const ZezuzId& zezuz, std::span<const ZezuzId> ancestors,
                               const std::optional<std::string>& team_key, std::optional<std::string_view> org,
                               std::span<const DocumentLimits> documents);
    std::optional<BudgetExceeded> check_reservation(const Config& config, const ZezuzId& zezuz,
                                                    std::span<const ZezuzId> ancestors,
                                                    const std::optional<std::string>& team_key,
                                                    std::optional<std::string_view> org, const Decimal* amount,
                                                    AmountRule rule, const LocalNow& at,
                                                    std::span<const DocumentLimits> documents) const;
    void charge_reservation(const Config& config, const ZezuzId& zezuz, std::span<const ZezuzId> ancestors,
                            const std::optional<std::string>& team_key, std::optional<std::string_view> org,
                            const Decimal& amount, const LocalNow& at, SpendReceipt* receipt,
                            std::span<const DocumentLimits> documents);
    static bool team_limited(const Config& config);
    static bool org_limited(const Config& config, std::span<const DocumentLimits> documents);
    static bool month_tracking(const Config& config, std::span<const DocumentLimits> documents);
    /// The limits in force for every reservation, as one more set of document limits.
    static DocumentLimits in_force(const Config& config);
    LocalNow local_now(const Config& config) const;
    BudgetState checked_copy(const std::optional<BudgetState>& stored, const LocalNow& at) const;
    std::optional<BudgetExceeded> check_zezuz(const DocumentLimits& limits, const ZezuzId& zezuz,
                                              const LocalNow& at) const;
    /// With `amount`, an ancestor is refused when the amount would take it over a limit (`rule`); without, when
    /// it is at or over one.
    std::optional<BudgetExceeded> check_ancestors(const DocumentLimits& limits, std::span<const ZezuzId> ancestors,
                                                  const Decimal* amount, AmountRule rule, const LocalNow& at) const;
    std::optional<BudgetExceeded> check_scope(const ScopeRecords& map, std::string_view id, std::string_view label,
                                              const std::optional<Decimal>& daily,
                                              const std::optional<Decimal>& monthly, const LocalNow& at) const;
    /// Charges an agent record; its periods after the charge, and whether the charge created it.
    std::pair<PeriodMark, bool> charge_zezuz(const ZezuzId& zezuz, const Decimal& amount, const LocalNow& at,
                                             bool track_month);
    /// Charges a team or org record; returns its new state when `copy_out` (for the alert checks).
    std::optional<BudgetState> charge_scope(ScopeRecords& map, std::string_view id, const Decimal& amount,
                                            const LocalNow& at, bool track_month, bool copy_out,
                                            StripedSpend::Epochs* charged);
    void scope_alerts(const ZezuzId& zezuz, AlertScope scope, std::string_view scope_id,
                      std::optional<std::string_view> scope_org, const BudgetState& record,
                      const std::optional<Decimal>& daily, const std::optional<Decimal>& monthly);
    /// The highest threshold sent so far for `subject` and `limit` in its period (0: none), which from now on is
    /// `reached` when that is higher.
    std::uint8_t claim_alerts(const AlertSubject& subject, const Decimal& limit, std::uint8_t reached);
    StripedSpend::Epochs charge_global(const Decimal& amount, const LocalNow& at);
    LockPtr zezuz_lock(const ZezuzId& zezuz);
    LockPtr scope_lock(std::string_view prefix, std::string_view id);

    PricingTable pricing_;
    std::optional<std::chrono::nanoseconds> window_;
    StripedSpend global_;
    ShardedMap<ZezuzId, BudgetState> agents_;
    ScopeRecords teams_;  ///< keyed by the team within its organisation (team_key_of)
    ScopeRecords orgs_;
    ShardedMap<ZezuzId, LockPtr> zezuz_locks_;
    ShardedMap<std::string, LockPtr> scope_locks_;
    /// Keyed by the scope kind, the period kind and the record's id.
    ShardedMap<std::string, AlertMark> alert_marks_;
    AlertSender alert_sender_;
    std::mutex publish_mutex_;  ///< one change of limits at a time
    platform::Published<Config> config_;
    std::atomic<std::uint64_t> zone_version_{0};  ///< of the config in force, stored after it is published
    Zone zone_in_force_{*this};
    std::shared_ptr<const platform::Clock> clock_;
    platform::metrics::Histogram& lock_wait_;
};

}  // namespace vl::gateway::budget
