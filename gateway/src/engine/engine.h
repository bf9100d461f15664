#pragma once
// The policy engine: holds the loaded policy documents (one file, or a
// Global/Org/Team/Zezuz/Tool cascade from a directory), reloads them when the
// files change, and decides every action Allow, Deny or RequiresApproval.
//
// Documents, the scope index and the reload generation live together in one
// immutable state object swapped as a whole on reload; every evaluation works
// on the one state it loaded at its start, so it never mixes two loads and
// never files a decision made on old documents under the new generation.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "core/action.h"
#include "core/capability.h"
#include "core/identity.h"
#include "gateway/src/budget/receipt.h"
#include "gateway/src/engine/cache.h"
#include "gateway/src/engine/context.h"
#include "gateway/src/engine/decision.h"
#include "gateway/src/engine/loader.h"
#include "gateway/src/engine/rate_limit.h"
#include "gateway/src/engine/scope_index.h"
#include "gateway/src/policy/document.h"
#include "gateway/src/registry/record.h"
#include "platform/clock.h"
#include "platform/decimal.h"
#include "security/scanner.h"

namespace vl::gateway::budget {
class BudgetTracker;
class PricingTable;
struct BudgetExceeded;
enum class AmountRule : std::uint8_t;
}  // namespace vl::gateway::budget
namespace vl::gateway::registry {
class ZezuzRegistry;
}
namespace vl::gateway::invalidation {
class InvalidationHub;
}

namespace vl::gateway::engine {

class PolicyWatcher;

using decision::PolicyDecision;
using decision::PolicyResult;

inline constexpr std::string_view kRateLimitExceeded = "rate limit exceeded";
inline constexpr std::string_view kCredentialDetected = "credential detected";
inline constexpr std::string_view kDailyBudgetExceeded = "daily budget exceeded";
inline constexpr std::string_view kMonthlyBudgetExceeded = "monthly budget exceeded";

/// The most findings of one scan an evaluation lists (in its result, and so in the answer's redaction plan and the
/// decision's audit line); the others are counted, and redacted all the same. A payload can hold a finding every six
/// bytes (hundreds of thousands in 4 MiB), each of which would otherwise be an object in memory, an entry of the
/// answer and about 70 bytes of the audit line.
inline constexpr std::size_t kMaxListedFindings = 64;

/// The outcome of one evaluation.
struct EvalResult {
    /// Of the payload scan, by offset: the first kMaxListedFindings of them.
    std::vector<security::CredentialFinding> findings;
    /// Findings of the scan beyond those listed (each one redacted in `redacted_payload` as the listed ones are).
    std::uint64_t omitted_findings = 0;
    std::optional<std::string> redacted_payload;        ///< when the credential action redacted something
    PolicyResult result;
    /// A budget limit was exceeded (the result denies for it) under a document whose `action_on_exceed` is
    /// `suspend`.
    bool suspend_on_exceed = false;

    /// Every finding of the scan, listed or not.
    std::uint64_t finding_count() const { return findings.size() + omitted_findings; }

    bool operator==(const EvalResult&) const = default;
};

/// The per-tool rate-limit token an evaluation took, kept by a caller that may have to give it back
/// (PolicyEngine::refund_rate_token) when its decision is not answered.
struct RateToken {
    /// The scopes of the buckets a token was taken from: the caller's team (or its own when it has none), and the
    /// agent's own when a document of its own sets a limit.
    std::array<std::string, 2> scopes;
    std::string tool;  ///< the tool whose buckets they are
    std::size_t taken = 0;
};

/// Why a budget refused a call (an LLM-spend reservation, or a document's limits).
struct SpendRefusal {
    std::string reason;    ///< "daily budget exceeded" or "monthly budget exceeded"
    bool suspend = false;  ///< the document whose limits refused it says `action_on_exceed: suspend`

    bool operator==(const SpendRefusal&) const = default;
};

/// An accepted LLM-spend reservation, kept by a caller that may have to take it back
/// (PolicyEngine::release_llm_spend) when its decision is not answered. It owns what the reservation was
/// charged to, so that the release reaches the same records whatever the registry says by then.
struct LlmSpendReservation {
    core::ZezuzId zezuz{};
    std::vector<core::ZezuzId> ancestors;
    std::optional<std::string> team_id;
    std::optional<std::string> org_id;
    budget::SpendReceipt receipt;
};

/// The text of an action that evaluation scans for credentials (the offsets of its findings are in it): a tool
/// call's arguments, a tool result's JSON, a file's path, a network call's URL, a command line; a message has none.
std::string_view scanned_text(const core::GovernanceAction& action);

/// How the services apply decisions to an agent.
enum class EnforcementMode : std::uint8_t { Enforce = 0, Observe = 1 };

/// An observe-mode rewrite: the result actually applied and what enforcement would have done.
struct ObservedResult {
    EvalResult result;
    std::optional<std::string> shadow_decision;  ///< "deny" or "pending"
    std::optional<std::string> shadow_reason;
};

/// In Observe mode a Deny or RequiresApproval becomes Allow, keeping the findings,
/// dropping the redacted payload and clearing suspend_on_exceed; the shadow pair
/// records ("deny", reason) or ("pending", ""). Otherwise unchanged.
ObservedResult transform_for_observe_mode(EvalResult result, EnforcementMode mode);

/// The team and organisation of a request (lineage or rate/spend form).
struct Lineage {
    std::optional<std::string> org_id;
    std::optional<std::string> team_id;
};

/// The escalation settings of the root document's `approval` section.
struct ApprovalOverrides {
    std::optional<std::uint32_t> timeout_seconds;
    std::optional<std::string> escalation_role;
    bool operator==(const ApprovalOverrides&) const = default;
};

/// What start-up hands the budget tracker from the global document's `budget` section.
struct BudgetSettings {
    std::optional<platform::Decimal> daily_limit;
    std::optional<platform::Decimal> monthly_limit;
    std::optional<std::chrono::nanoseconds> window;
    std::optional<std::string> timezone;
};
BudgetSettings budget_settings(const policy::PolicyDocument& global_document);

/// The global document of a policy path: the file's document, or the first Global
/// document of a directory (none when the directory has no Global document).
std::variant<std::optional<policy::PolicyDocument>, PolicyLoadError> load_global_document(
    const std::filesystem::path& path);

/// Knobs for tests and start-up; the defaults are the production ones.
///
/// Hot reload applies only whole documents (see watcher.h for when a file is whole). In directory mode, a reload
/// that would drop a file whose documents are in force (the global document's above all: without it, a call no
/// other document governs is allowed) keeps the documents in force and says so at warn, until the file is back or
/// it has been missing for `absence_settle`; then the documents without it apply, with a warning. A single policy
/// file that is missing keeps its document in force until it is back.
struct EngineOptions {
    std::shared_ptr<const platform::Clock> clock = platform::system_clock();
    bool watch = true;                                ///< start hot reload
    std::chrono::milliseconds debounce{100};          ///< quiet time after a file renamed into place or removed
    std::chrono::milliseconds write_settle{2000};     ///< quiet time after a file written in place is closed
    std::chrono::milliseconds absence_settle{10000};  ///< how long a missing file, or one left open, is waited for
    std::size_t cache_capacity = cache::kEngineCacheCapacity;
};

class PolicyEngine;
using EngineLoadResult = std::variant<std::unique_ptr<PolicyEngine>, PolicyLoadError>;

class PolicyEngine {
public:
    /// One file that applies to every request. Hot reload watches the file.
    static EngineLoadResult load_from_file_with_budget(const std::filesystem::path& path,
                                                       std::shared_ptr<budget::BudgetTracker> tracker,
                                                       EngineOptions options = {});
    /// Every *.yaml file directly in `dir`, as a scope cascade. Hot reload watches the directory.
    static EngineLoadResult load_cascade_from_dir_with_budget(const std::filesystem::path& dir,
                                                              std::shared_ptr<budget::BudgetTracker> tracker,
                                                              EngineOptions options = {});
    /// A directory goes to the directory loader, anything else to the file loader. Logs nothing: start-up logs
    /// the directory it loads.
    static EngineLoadResult load(const std::filesystem::path& path, std::shared_ptr<budget::BudgetTracker> tracker,
                                 EngineOptions options = {});

    /// Stops hot reload (the watcher thread is joined).
    ~PolicyEngine();
    PolicyEngine(const PolicyEngine&) = delete;
    PolicyEngine& operator=(const PolicyEngine&) = delete;

    // ---- Set-up, before the engine is shared --------------------------------------------------
    void set_registry(std::shared_ptr<registry::ZezuzRegistry> registry) { registry_ = std::move(registry); }
    void set_invalidation_hub(std::shared_ptr<invalidation::InvalidationHub> hub) { hub_ = std::move(hub); }
    /// Held for the services; the engine never calls it.
    const std::shared_ptr<invalidation::InvalidationHub>& invalidation_hub() const { return hub_; }

    // ---- Decisions -----------------------------------------------------------------------------
    /// May this agent perform this action now? Never fails: every outcome is a decision.
    /// With `token`, a per-tool rate-limit token it takes is noted there (see refund_rate_token).
    EvalResult evaluate(const ZezuzContext& context, const core::GovernanceAction& action,
                        RateToken* token = nullptr) const;
    /// Gives back the token an evaluation took (nothing when it took none): for a decision that was not answered,
    /// so that it uses up none of the agent's limit.
    void refund_rate_token(const RateToken& token) const;

    /// What a payload's findings let pass: the first kMaxListedFindings of them by offset, how many more there are,
    /// and the redacted payload when the action redacts (every finding redacted).
    struct ScanPass {
        std::vector<security::CredentialFinding> listed;
        std::uint64_t omitted = 0;
        std::optional<std::string> redacted;
    };
    /// The credential handling of a payload's findings: a finished Deny "credential
    /// detected" for Block (its findings listed as a pass lists them), else the pass.
    using CredentialOutcome = std::variant<EvalResult, ScanPass>;
    static CredentialOutcome apply_credential_scan(std::string_view payload,
                                                   security::FindingSpans findings,
                                                   policy::CredentialAction action);

    /// False when the root document's daily (then monthly) limit is reached for the agent.
    bool is_within_budget(const core::ZezuzId& zezuz) const;
    /// The denial a budget in force would give the calls `refused` now (the calls that suspended the agent, as
    /// refused_call() describes them), by the very checks that refused them: for each, the budgets of the documents
    /// an evaluation of it checks (its tool's own included; the root document in single-file mode), then the LLM
    /// spend it would reserve (llm_spend_refusal), except that a charge larger than an ancestor's limit itself, which
    /// no period could hold, is weighed as an ordinary call (budget::AmountRule::Resume): a suspension ends with the
    /// period or a raised limit. With no call given, whatever the agent asks: a document of its
    /// cascade whose limit the agent or its organisation has reached, or a limit of the LLM-spend reservation that
    /// the agent, an ancestor or its organisation has reached. None when nothing would be refused for budget.
    std::optional<std::string> budget_refusal(const ZezuzContext& context,
                                              std::span<const registry::RefusedCall> refused = {}) const;
    /// A call refused for budget as budget_refusal() checks it again: the tool of a tool call or result when
    /// tool-scoped documents with a `budget` section govern it (other tools' calls are checked alike, so the calls
    /// an agent has noted stay one per such tool), and the LLM spend it would reserve.
    registry::RefusedCall refused_call(const core::GovernanceAction& action, std::optional<double> llm_cost_usd) const;
    /// The budget step of an evaluation of `action` now (documents_budget_refusal on the documents that evaluation
    /// would take): what a call that waited for a human is checked against again once approved, as a call that
    /// needed no approval is checked. None when no document's limit is reached.
    std::optional<SpendRefusal> budget_step_refusal(const ZezuzContext& context,
                                                    const core::GovernanceAction& action) const;
    /// The root document's network allow-list (empty when it has none).
    std::vector<std::string> network_allowlist() const;
    ApprovalOverrides approval_escalation_overrides() const;
    /// The price table LLM calls are charged by (the budget tracker's; the built-in one without a tracker).
    const budget::PricingTable& pricing_table() const;
    /// Reserves `cost_usd` of LLM spend against the limits of every document that governs an LLM call of the agent:
    /// the root document's (the tracker's own) and those of its other global, organisation, team, own and
    /// `tool:llm_call` documents, all held by the one reservation; the refusal, which suspends as the document whose
    /// limit refused says, when a budget refuses it. With `reservation`, an accepted charge is described there for
    /// release_llm_spend.
    std::optional<SpendRefusal> check_and_accrue_llm_spend(
        const ZezuzContext& context, double cost_usd, std::optional<LlmSpendReservation>* reservation = nullptr) const;
    /// What check_and_accrue_llm_spend would refuse now for `cost_usd`, by the same comparisons (an ancestor
    /// refuses a charge that would take it over a limit), charging nothing. None when it would be accepted.
    std::optional<SpendRefusal> llm_spend_refusal(const ZezuzContext& context, double cost_usd) const;
    /// Takes back an accepted reservation whose decision was not answered (BudgetTracker::release_spend).
    void release_llm_spend(const LlmSpendReservation& reservation) const;

    // ---- Cascade -------------------------------------------------------------------------------
    /// Global, Org (when given), Team (when given) and Zezuz documents, in that order.
    std::vector<std::shared_ptr<const policy::PolicyDocument>> collect_cascade_with_lineage(
        const core::ZezuzId& zezuz, const Lineage& lineage) const;
    /// Merges the `capabilities` sections of the documents in order.
    static core::CapabilitySet collect_merged_capabilities(
        std::span<const std::shared_ptr<const policy::PolicyDocument>> documents);

    // ---- Introspection and reload ---------------------------------------------------------------
    std::shared_ptr<const policy::PolicyDocument> root_document() const;
    /// Successful directory reloads since load.
    std::uint64_t generation() const;
    const cache::DecisionCache& decision_cache() const { return cache_; }
    bool hot_reload_active() const { return watcher_ != nullptr; }
    /// Re-reads the policy path now and applies what it finds, as the watcher does once the files are whole, but
    /// without waiting for a missing file; false when the load failed and the documents in force were kept.
    bool reload();

private:
    struct State {
        std::shared_ptr<const PreparedDocument> root;
        scope_index::ScopeIndex index;  // empty in single-file mode
        std::uint64_t generation = 0;
        bool default_root = false;       // directory mode without a global document
        std::vector<std::string> files;  // directory mode: the names of the files its documents came from
    };
    /// The documents a reload would apply, or why there are none.
    std::variant<std::shared_ptr<State>, PolicyLoadError> read_documents(const State& current) const;
    /// Says why a reload kept the documents in force (a missing path once, until it is back).
    void report_failed_reload(const PolicyLoadError& error);
    /// Puts `next` in force and says so.
    void apply(std::shared_ptr<State> next, const State& current);
    /// The watcher's reload: applies the documents once no file in force is missing (or has been for
    /// absence_settle); otherwise how long until that wait ends.
    std::optional<std::chrono::milliseconds> reload_on_change(const std::function<bool()>& unchanged);
    struct Evaluation;

    PolicyEngine(std::filesystem::path path, bool directory_mode, std::shared_ptr<const State> state,
                 std::shared_ptr<budget::BudgetTracker> tracker, const EngineOptions& options);
    void start_watcher(const EngineOptions& options);
    /// The state in force, for accessors off the hot path.
    std::shared_ptr<const State> load_state() const {
        std::lock_guard lock(state_mutex_);
        return state_;
    }
    /// The state in force for an evaluation on this thread. Each thread keeps its own
    /// reference and refreshes it only when the version moves, so evaluations on many
    /// threads share no written cache line (the atomic shared pointer takes a lock).
    const State& thread_state() const;
    void publish(std::shared_ptr<const State> next);

    /// What an LLM-spend reservation of the agent charges: its ancestors (nearest first), team and org; and the
    /// documents besides the root that govern an LLM call of the agent and set a limit (broadest first), whose
    /// limits the reservation holds beside the root document's (the tracker's own).
    struct SpendChain {
        std::vector<core::ZezuzId> ancestors;
        Lineage lineage;
        boost::container::small_vector<const PreparedDocument*, 4> documents;
    };

    /// Hands the tracker the limits and time zone of `state`'s documents.
    void apply_budget_limits(const State& state) const;
    /// The agent ids of the agent's registered ancestors, nearest first (empty for an unregistered agent).
    std::vector<core::ZezuzId> ancestor_ids(const ZezuzContext& context) const;
    Lineage request_lineage(const ZezuzContext& context) const;
    Lineage resolve_team_and_org(const ZezuzContext& context) const;
    /// `state`: the documents in force for the calling operation (it holds `documents`).
    SpendChain spend_chain(const State& state, const ZezuzContext& context) const;
    /// The bucket scope of the limits of documents that govern many agents (see rate_limit.h).
    std::string rate_limit_scope(const ZezuzContext& context) const;
    /// The bucket scope of the limits of the agent's own documents.
    static std::string own_rate_scope(const ZezuzContext& context);
    std::unique_ptr<policy::PolicyContext> make_policy_context(const ZezuzContext& context) const;
    /// The document's limits for the agent (month first, then day) and for its organisation.
    std::optional<std::string> check_budget_limits(const PreparedDocument& document, const ZezuzContext& context) const;
    /// The budget step of an evaluation: the first of `documents` (broadest first) with a `budget` section whose
    /// limits the agent has reached.
    std::optional<SpendRefusal> documents_budget_refusal(std::span<const PreparedDocument* const> documents,
                                                         const ZezuzContext& context) const;
    /// The tracker's refusal of a reservation of `amount` for the agent now (with no amount: a limit reached), the
    /// amount weighed by `rule`, charging nothing.
    std::optional<SpendRefusal> reservation_refusal(const State& state, const ZezuzContext& context,
                                                    const platform::Decimal* amount, budget::AmountRule rule) const;
    /// llm_spend_refusal with the amount weighed by `rule`.
    std::optional<SpendRefusal> llm_refusal(const State& state, const ZezuzContext& context, double cost_usd,
                                            budget::AmountRule rule) const;
    /// A refusal of the tracker as the document whose limit refused denies it (the root document for the tracker's
    /// own limits, else the one of `chain.documents` it names).
    static SpendRefusal spend_refusal(const budget::BudgetExceeded& refusal, const State& state,
                                      const SpendChain& chain);

    EvalResult evaluate_single(const State& state, const ZezuzContext& context, const core::GovernanceAction& action,
                               RateToken* token) const;
    /// `lineage`: the org and team that chose `documents`.
    EvalResult evaluate_cascade(const State& state, std::span<const PreparedDocument* const> documents, Lineage lineage,
                                const ZezuzContext& context, const core::GovernanceAction& action,
                                RateToken* token) const;
    /// The tools step of the single-document path: a decision, or none to go on.
    std::optional<EvalResult> single_tools_step(const PreparedDocument& prepared, const ZezuzContext& context,
                                                const core::GovernanceAction& action, RateToken* token) const;
    /// Takes a token of `tool` from the bucket of each limit given: `shared` in the context's rate scope, `own` in
    /// the agent's own bucket. False, with nothing taken, when one of them is empty. Notes them in `token`.
    bool take_rate_tokens(const ZezuzContext& context, const std::string& tool, std::optional<std::uint32_t> shared,
                          std::optional<std::uint32_t> own, RateToken* token) const;
    PolicyDecision cascade_rule_decision(const State& state, std::span<const policy::PolicyDocument* const> documents,
                                         bool reads_context, Lineage lineage, const ZezuzContext& context,
                                         const core::GovernanceAction& action) const;

    std::filesystem::path path_;
    bool directory_mode_;
    // The state is swapped whole under this lock, held only to copy the pointer. The
    // request path rarely takes it: see thread_state().
    mutable std::mutex state_mutex_;
    std::shared_ptr<const State> state_;
    const std::uint64_t instance_id_;        // tells engines apart in the per-thread slot
    std::atomic<std::uint64_t> version_{0};  // bumped with each store to state_, under its lock
    std::mutex reload_mutex_;                // one reload at a time (watcher thread or reload())
    std::chrono::milliseconds absence_settle_;
    // Since when a file in force has been missing (under reload_mutex_).
    std::optional<std::chrono::steady_clock::time_point> missing_since_;
    // The policy path itself was missing at the last reload, which said so (under reload_mutex_).
    bool path_missing_ = false;
    std::shared_ptr<const platform::Clock> clock_;
    security::CredentialScanner scanner_;
    mutable rate_limit::RateBuckets rate_buckets_;
    mutable cache::DecisionCache cache_;
    std::shared_ptr<budget::BudgetTracker> tracker_;
    std::shared_ptr<registry::ZezuzRegistry> registry_;
    std::shared_ptr<invalidation::InvalidationHub> hub_;
    std::unique_ptr<PolicyWatcher> watcher_;  // last: stopped first on destruction
};

}  // namespace vl::gateway::engine
