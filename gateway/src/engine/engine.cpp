/*
 * Loads policy documents from one file or from a directory cascade into an immutable State,
 * publishes a new State on reload, and answers budget, spend, lineage and rate-scope questions
 * against it. A load builds a State, hands it to the constructor, applies its budget limits to the
 * tracker, and can start a watcher whose callback is reload_on_change. Reloads run under
 * reload_mutex_, read a fresh State, and publish it under state_mutex_ while bumping version_. Hot
 * paths read through thread_state, a per-thread pointer refreshed when the engine or the version
 * changes. Spend checks build the agent's chain of documents and pass their limits to the budget
 * tracker.
 */
#include "gateway/src/engine/engine.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "gateway/src/budget/tracker.h"
#include "gateway/src/engine/watcher.h"
#include "gateway/src/policy/unicode_text.h"
#include "gateway/src/registry/convert.h"
#include "gateway/src/registry/store.h"
#include "platform/log.h"

namespace vl::gateway::engine {
using log = platform::log::Module<"vl_gateway::engine">;

// Only this document's budget section is read; a document without one gives default settings.
// Limits are converted with money_from_double.
BudgetSettings budget_settings(const policy::PolicyDocument& global_document) {
    BudgetSettings out;
    if (!global_document.budget) return out;
    const auto& b = *global_document.budget;
    if (b.daily_limit_usd) out.daily_limit = money_from_double(*b.daily_limit_usd);
    if (b.monthly_limit_usd) out.monthly_limit = money_from_double(*b.monthly_limit_usd);
    out.window = b.window;
    out.timezone = b.timezone;
    return out;
}

// The error_code overload keeps is_directory from throwing: on error it returns false, the path is
// treated as a file, and load_policy_file reports the failure. A folder with no root document
// yields an empty optional, not an error.
std::variant<std::optional<policy::PolicyDocument>, PolicyLoadError> load_global_document(
    const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) {
        auto doc = load_policy_file(path);
        if (auto* err = std::get_if<PolicyLoadError>(&doc)) return std::move(*err);
        return std::optional<policy::PolicyDocument>(std::get<policy::PolicyDocument>(std::move(doc)));
    }
    auto scan = load_policy_dir(path);
    if (auto* err = std::get_if<PolicyLoadError>(&scan)) return std::move(*err);
    const auto& root = std::get<DirectoryScan>(scan).root;
    if (!root) return std::optional<policy::PolicyDocument>();
    return std::optional<policy::PolicyDocument>(root->doc());
}

namespace {

// A process-wide counter starting at 1 gives every engine a distinct id. A thread slot filled by a
// destroyed engine therefore never matches a new engine, even one built at the same address.
std::uint64_t next_instance_id() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

// One slot per thread, shared by every engine on it. The state is held as shared_ptr<const void>,
// and holding it keeps that State alive until the thread refreshes the slot.
struct ThreadSlot {
    std::uint64_t instance = 0;
    std::uint64_t version = 0;
    std::shared_ptr<const void> state;
};

}  // namespace

PolicyEngine::PolicyEngine(std::filesystem::path path, bool directory_mode, std::shared_ptr<const State> state,
                           std::shared_ptr<budget::BudgetTracker> tracker, const EngineOptions& options)
    : path_(std::move(path)),
      directory_mode_(directory_mode),
      state_(std::move(state)),
      instance_id_(next_instance_id()),
      absence_settle_(options.absence_settle),
      clock_(options.clock),
      scanner_(security::CredentialScanner::with_config(security::ScannerConfig{})),
      rate_buckets_(options.clock),
      cache_(options.cache_capacity, options.clock),
      tracker_(std::move(tracker)) {}

// The watcher is released before the other members are destroyed, because its callback captures
// this and calls reload_on_change.
PolicyEngine::~PolicyEngine() { watcher_.reset(); }

// An unreadable or invalid file is returned as an error before any engine exists. The limits are
// applied before the watcher starts, so the tracker holds them before any reload can run.
EngineLoadResult PolicyEngine::load_from_file_with_budget(const std::filesystem::path& path,
                                                          std::shared_ptr<budget::BudgetTracker> tracker,
                                                          EngineOptions options) {
    auto doc = load_policy_file(path);
    if (auto* err = std::get_if<PolicyLoadError>(&doc)) return std::move(*err);
    auto state = std::make_shared<State>();
    state->root = prepare_document(std::get<policy::PolicyDocument>(std::move(doc)));
    std::unique_ptr<PolicyEngine> engine(new PolicyEngine(path, false, std::move(state), std::move(tracker), options));
    engine->apply_budget_limits(*engine->load_state());
    if (options.watch) engine->start_watcher(options);
    return engine;
}

EngineLoadResult PolicyEngine::load_cascade_from_dir_with_budget(const std::filesystem::path& dir,
                                                                 std::shared_ptr<budget::BudgetTracker> tracker,
                                                                 EngineOptions options) {
    auto scan = load_policy_dir(dir);
    if (auto* err = std::get_if<PolicyLoadError>(&scan)) return std::move(*err);
    auto& result = std::get<DirectoryScan>(scan);
    auto state = std::make_shared<State>();
    // A folder without a root gets the default global document. default_root marks it so that
    // apply warns only when a reload moves from a real root to the default one.
    state->root = result.root ? result.root : prepare_document(default_global_document());
    state->default_root = !result.root;
    state->index = std::move(result.index);
    state->files = std::move(result.files);
    std::unique_ptr<PolicyEngine> engine(new PolicyEngine(dir, true, std::move(state), std::move(tracker), options));
    engine->apply_budget_limits(*engine->load_state());
    if (options.watch) engine->start_watcher(options);
    return engine;
}

EngineLoadResult PolicyEngine::load(const std::filesystem::path& path, std::shared_ptr<budget::BudgetTracker> tracker,
                                    EngineOptions options) {
    std::error_code ec;
    // The mode is chosen once here and stays fixed in directory_mode_ for the engine's life;
    // read_documents follows it on every reload.
    if (std::filesystem::is_directory(path, ec)) {
        return load_cascade_from_dir_with_budget(path, std::move(tracker), std::move(options));
    }
    return load_from_file_with_budget(path, std::move(tracker), std::move(options));
}

void PolicyEngine::start_watcher(const EngineOptions& options) {
    WatchTimings timings;
    timings.debounce = options.debounce;
    timings.write_settle = options.write_settle;
    timings.open_settle = options.absence_settle;
    // The watcher's open settle time is absence_settle. When start fails, watcher_ stays null and
    // only a warning is logged: evaluation goes on with the loaded documents and no hot reload.
    watcher_ = PolicyWatcher::start(
        path_, directory_mode_ ? PolicyWatcher::Target::Directory : PolicyWatcher::Target::File,
        [this](const PolicyWatcher::Unchanged& unchanged) { return reload_on_change(unchanged); }, timings);
    if (!watcher_) log::warn("policy hot reload unavailable", {{"path", path_.string()}});
}

namespace {

// is_empty_file_error recognises this error by its exact path and message, so the two texts must
// stay identical.
PolicyLoadError empty_file_error(const std::filesystem::path& path) {
    policy::ValidationError error;
    error.path = "(document)";
    error.message = "empty policy document: " + path.string();
    return PolicyLoadError{PolicyLoadError::Validation{{std::move(error)}, {}}};
}

bool is_empty_file_error(const PolicyLoadError& error, const std::filesystem::path& path) {
    const auto* validation = std::get_if<PolicyLoadError::Validation>(&error.value);
    return validation && validation->errors.size() == 1 && validation->errors.front().path == "(document)" &&
           validation->errors.front().message == "empty policy document: " + path.string();
}

/// The policy path itself is not there (the file, or the folder in directory mode): no such entry, or a part of the
/// way that is not a folder.
bool is_missing_path(const PolicyLoadError& error, const std::filesystem::path& path) {
    const auto* io = std::get_if<PolicyLoadError::Io>(&error.value);
    return io && io->path == path.string() &&
           (io->code == std::errc::no_such_file_or_directory || io->code == std::errc::not_a_directory);
}

// Joins the names with commas and no spaces; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : ",") + name;
    return out;
}

double seconds(std::chrono::milliseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// Builds the next State without touching the current one. In directory mode each successful read
// raises the generation by one (4 becomes 5), so every CacheKey built afterwards differs and the
// earlier cache entries stop matching.
std::variant<std::shared_ptr<PolicyEngine::State>, PolicyLoadError> PolicyEngine::read_documents(
    const State& current) const {
    auto next = std::make_shared<State>();
    if (directory_mode_) {
        auto scan = load_policy_dir(path_);
        if (auto* err = std::get_if<PolicyLoadError>(&scan)) return std::move(*err);
        auto& result = std::get<DirectoryScan>(scan);
        next->root = result.root ? result.root : prepare_document(default_global_document());
        next->default_root = !result.root;
        next->index = std::move(result.index);
        next->files = std::move(result.files);
        next->generation = current.generation + 1;
        return next;
    }
    auto text = read_policy_text(path_);
    if (auto* err = std::get_if<PolicyLoadError>(&text)) return std::move(*err);
    // A file holding only whitespace gives the empty-file error, which report_failed_reload treats
    // as a wait for content rather than a failure.
    if (policy::trim_unicode_whitespace(std::get<std::string>(text)).empty()) return empty_file_error(path_);
    auto parsed = parse_policy_text(std::get<std::string>(text));
    if (auto* err = std::get_if<PolicyLoadError>(&parsed)) return std::move(*err);
    next->root = prepare_document(std::get<policy::PolicyDocument>(std::move(parsed)));
    // Single-file mode never uses the decision cache; the generation stays.
    next->generation = current.generation;
    return next;
}

// path_missing_ latches, so the missing-path warning is logged once per absence. Any other outcome
// clears it, so a later absence is reported again.
void PolicyEngine::report_failed_reload(const PolicyLoadError& error) {
    if (is_missing_path(error, path_)) {
        // Deleted, moved aside, or being replaced by another (a deploy's `mv` or `rm -rf` and copy): the watcher
        // looks for it until it is back. Said once, however often it is looked for.
        if (!path_missing_) {
            log::warn("policy path missing — keeping the documents in force until it is back",
                      {{"path", path_.string()}, {"error", error.to_string()}});
        }
        path_missing_ = true;
        return;
    }
    path_missing_ = false;
    // The empty-file case applies only in single-file mode; in directory mode the same error falls
    // through to the general warning.
    if (!directory_mode_ && is_empty_file_error(error, path_)) {
        // A file truncated by an editor before it is rewritten: wait for the content.
        log::warn("policy reload skipped; file is empty", {{"path", path_.string()}});
        return;
    }
    log::warn("policy reload failed; keeping documents in force",
              {{"path", path_.string()}, {"error", error.to_string()}});
}

// A manual reload with no settle wait. It holds reload_mutex_, so it never interleaves with
// reload_on_change. On a read failure it returns false and the published State stays in force.
bool PolicyEngine::reload() {
    std::lock_guard lock(reload_mutex_);
    const auto current = load_state();
    auto next = read_documents(*current);
    if (auto* err = std::get_if<PolicyLoadError>(&next)) {
        report_failed_reload(*err);
        return false;
    }
    // Clearing missing_since_ makes a later absence start its wait afresh.
    missing_since_.reset();
    apply(std::get<std::shared_ptr<State>>(std::move(next)), *current);
    return true;
}

std::optional<std::chrono::milliseconds> PolicyEngine::reload_on_change(const std::function<bool()>& unchanged) {
    std::lock_guard lock(reload_mutex_);
    const auto current = load_state();
    auto read = read_documents(*current);
    // What was read may already be out of date: the watcher calls again once the newer change is whole.
    if (!unchanged()) return std::nullopt;
    if (auto* err = std::get_if<PolicyLoadError>(&read)) {
        report_failed_reload(*err);
        return std::nullopt;
    }
    path_missing_ = false;
    auto next = std::get<std::shared_ptr<State>>(std::move(read));
    std::vector<std::string> missing;
    // Collects the files of the current State that the new read no longer lists.
    for (const auto& name : current->files) {
        if (std::find(next->files.begin(), next->files.end(), name) == next->files.end()) missing.push_back(name);
    }
    if (!missing.empty()) {
        // A file deleted or moved aside to be written again: its documents stay in force meanwhile, so that no
        // call they deny is allowed in between.
        const auto now = std::chrono::steady_clock::now();
        // The wait is counted from the first call that saw a file missing. With absence_settle at
        // 2000 ms, a second call 500 ms later returns the 1500 ms still left.
        if (!missing_since_) missing_since_ = now;
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - *missing_since_);
        if (waited < absence_settle_) {
            log::warn("policy file missing — keeping the documents in force until it is back",
                      {{"path", path_.string()}, {"files", joined(missing)}, {"wait_secs", seconds(absence_settle_)}});
            return absence_settle_ - waited;
        }
        // Once the wait has passed, the new State is applied without the missing files' documents.
        log::warn("policy file removed — the documents without it are in force",
                  {{"path", path_.string()}, {"files", joined(missing)}, {"missing_secs", seconds(waited)}});
    }
    missing_since_.reset();
    apply(std::move(next), *current);
    return std::nullopt;
}

// Publishes the new State and then applies its budget limits. Between the two steps an evaluation
// can see the new documents with the previous limits.
void PolicyEngine::apply(std::shared_ptr<State> next, const State& current) {
    path_missing_ = false;
    if (next->default_root && !current.default_root) {
        log::warn("no global policy document — a call that no other document governs is allowed",
                  {{"path", path_.string()}});
    }
    // A const copy is kept because publish takes next by move; apply_budget_limits then reads the
    // same State that was published.
    const std::shared_ptr<const State> published = next;
    publish(std::move(next));
    apply_budget_limits(*published);
    log::info("policy reloaded", {{"path", path_.string()}});
}

// Pushes the root document's limits, and whether month spend must be counted, into the tracker.
// Without a tracker it does nothing.
void PolicyEngine::apply_budget_limits(const State& state) const {
    if (!tracker_) return;
    const PreparedDocument& root = *state.root;
    budget::BudgetLimits limits;
    limits.daily = root.daily_limit;
    limits.monthly = root.monthly_limit;
    limits.scope.org_daily = root.org_daily_limit;
    limits.scope.org_monthly = root.org_monthly_limit;
    const auto& section = root.doc().budget;
    if (section && section->timezone) limits.timezone = *section->timezone;
    // A month limit of any document is checked against month spend, which records count only while some
    // limit in force needs it.
    const auto counts_months = [](const PreparedDocument& doc) {
        return doc.monthly_limit.has_value() || doc.org_monthly_limit.has_value();
    };
    limits.track_months = counts_months(root);
    // Stops at the first document that needs month spend. Ids without a document are skipped,
    // because get returns nothing for them.
    for (scope_index::PolicyId id = 0; id < state.index.next_id() && !limits.track_months; ++id) {
        if (const auto doc = state.index.get(id)) limits.track_months = counts_months(*doc);
    }
    const std::optional<std::chrono::nanoseconds> window = section ? section->window : std::nullopt;
    // A changed window is only warned about; the other limits are still compared and applied
    // below.
    if (window != tracker_->window()) {
        // The window ticker and every record's window start are set up at start.
        log::warn("budget window differs from the one in force; a new window takes effect at the next start",
                  {{"path", path_.string()}});
    }
    // Equal limits mean no apply and no log, so a reload that changes nothing budget-related logs
    // only "policy reloaded".
    if (limits == tracker_->limits()) return;
    tracker_->apply_limits(limits);
    const auto text = [](const std::optional<platform::Decimal>& limit) {
        return limit ? limit->to_string() : std::string("none");
    };
    log::info("budget limits in force", {{"daily_limit_usd", text(limits.daily)},
                                         {"monthly_limit_usd", text(limits.monthly)},
                                         {"org_daily_limit_usd", text(limits.scope.org_daily)},
                                         {"org_monthly_limit_usd", text(limits.scope.org_monthly)},
                                         {"timezone", limits.timezone}});
}

void PolicyEngine::publish(std::shared_ptr<const State> next) {
    // The version moves under the lock that stores the state: a thread that has seen the new state (load_state, as
    // root_document() does) finds the new version too, so its next evaluation refreshes its per-thread state rather
    // than deciding on the one before.
    std::lock_guard lock(state_mutex_);
    state_ = std::move(next);
    // The release increment pairs with the acquire load in thread_state.
    version_.fetch_add(1, std::memory_order_release);
}

const PolicyEngine::State& PolicyEngine::thread_state() const {
    thread_local ThreadSlot slot;
    const auto version = version_.load(std::memory_order_acquire);
    // The slot is refreshed when it belongs to another engine, when the version has moved, or on
    // the thread's first use.
    if (slot.instance != instance_id_ || slot.version != version || !slot.state) {
        // The state read here is at least as new as `version`; a newer one is only
        // refreshed once more on the next version change.
        slot.state = load_state();
        slot.instance = instance_id_;
        slot.version = version;
    }
    // The reference stays valid until this thread next refreshes its slot, because the slot owns
    // the shared_ptr; callers use it within one call.
    return *static_cast<const State*>(slot.state.get());
}

std::shared_ptr<const policy::PolicyDocument> PolicyEngine::root_document() const {
    return load_state()->root->document;
}

std::uint64_t PolicyEngine::generation() const { return load_state()->generation; }

// Returns true when the root has no budget section or there is no tracker. Only the root's
// per-agent daily and monthly limits are checked; org limits and other documents are not
// consulted.
bool PolicyEngine::is_within_budget(const core::ZezuzId& zezuz) const {
    const auto state = load_state();
    const auto& root = *state->root;
    if (!root.doc().budget || !tracker_) return true;
    if (root.daily_limit && tracker_->check_daily(zezuz, *root.daily_limit)) return false;
    if (root.monthly_limit && tracker_->check_monthly(zezuz, *root.monthly_limit)) return false;
    return true;
}

std::vector<std::string> PolicyEngine::network_allowlist() const {
    // Asked on every checked action: read through the per-thread state, not the shared lock.
    const auto& doc = thread_state().root->doc();
    return doc.network ? doc.network->allowlist : std::vector<std::string>{};
}

// Without a tracker, the default table is built once as a function-local static and shared by all
// engines.
const budget::PricingTable& PolicyEngine::pricing_table() const {
    if (tracker_) return tracker_->pricing();
    static const budget::PricingTable defaults = budget::PricingTable::default_table();
    return defaults;
}

// Only the root document's approval section is read; without one, the overrides are empty.
ApprovalOverrides PolicyEngine::approval_escalation_overrides() const {
    const auto state = load_state();
    const auto& doc = state->root->doc();
    if (!doc.approval) return {};
    return ApprovalOverrides{doc.approval->timeout_seconds, doc.approval->escalation_role};
}

namespace {

std::string_view exceeded_text(const budget::BudgetExceeded& refusal) {
    return refusal.period == budget::BudgetPeriod::Monthly ? kMonthlyBudgetExceeded : kDailyBudgetExceeded;
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

// The amount an LLM call of this cost is charged; none for a cost that is not a positive finite figure, which no
// limit refuses.
std::optional<platform::Decimal> llm_amount(double cost_usd) {
    // !(cost_usd > 0.0) also rejects NaN. Zero, negative, NaN and infinite costs all give no
    // amount.
    if (!std::isfinite(cost_usd) || !(cost_usd > 0.0)) return std::nullopt;
    return money_from_double(cost_usd);
}

}  // namespace

namespace {

using Limits = boost::container::small_vector<budget::DocumentLimits, 4>;

/// The limits of the documents a reservation is held to besides the tracker's own, in the chain's order.
Limits document_limits(std::span<const PreparedDocument* const> documents) {
    // One entry per chain document, in chain order, because the tracker reports a refusing
    // document by its index here.
    Limits out;
    for (const PreparedDocument* document : documents) {
        out.push_back(budget::DocumentLimits{document->daily_limit, document->monthly_limit, document->org_daily_limit,
                                             document->org_monthly_limit,
                                             // An agent's own document governs it alone, not its ancestors.
                                             !document->doc().scope.is<policy::PolicyScope::Zezuz>()});
    }
    return out;
}

}  // namespace

std::optional<SpendRefusal> PolicyEngine::check_and_accrue_llm_spend(
    const ZezuzContext& context, double cost_usd, std::optional<LlmSpendReservation>* reservation) const {
    // A cost with no amount, or a missing tracker, accepts the call and leaves reservation
    // untouched.
    const auto amount = llm_amount(cost_usd);
    if (!amount || !tracker_) return std::nullopt;
    // One state for the whole reservation: its documents stay alive while they are read.
    const State& state = thread_state();
    SpendChain chain = spend_chain(state, context);
    const Limits limits = document_limits({chain.documents.data(), chain.documents.size()});
    budget::SpendReceipt* receipt = nullptr;
    // The tracker writes the receipt straight into the new reservation; on refusal the reservation
    // is reset below.
    if (reservation) receipt = &reservation->emplace().receipt;
    const auto reserved = tracker_->reserve_spend(context.zezuz_id, chain.ancestors, view_of(chain.lineage.team_id),
                                                  view_of(chain.lineage.org_id), *amount, receipt,
                                                  {limits.data(), limits.size()});
    if (reserved.accepted()) {
        if (reservation) {
            // The reservation takes what it was charged to; nothing is copied.
            LlmSpendReservation& held = **reservation;
            held.zezuz = context.zezuz_id;
            held.ancestors = std::move(chain.ancestors);
            held.team_id = std::move(chain.lineage.team_id);
            held.org_id = std::move(chain.lineage.org_id);
        }
        return std::nullopt;
    }
    if (reservation) reservation->reset();
    return spend_refusal(*reserved.refusal, state, chain);
}

SpendRefusal PolicyEngine::spend_refusal(const budget::BudgetExceeded& refusal, const State& state,
                                         const SpendChain& chain) {
    // The action on exceeding a limit is that of the document that set it: the tracker's own limits are the root
    // document's.
    const PreparedDocument* document = state.root.get();
    // refusal.document indexes chain.documents. When it is absent or out of range, the root
    // decides. For index 1, chain.documents[1]'s budget section decides.
    if (refusal.document && *refusal.document < chain.documents.size()) document = chain.documents[*refusal.document];
    const auto& budget = document->doc().budget;
    // Suspend is set only when the deciding document has a budget section whose action is Suspend;
    // a document without a budget section gives false.
    return SpendRefusal{std::string(exceeded_text(refusal)),
                        budget && budget->action_on_exceed == policy::ExceedAction::Suspend};
}

std::optional<SpendRefusal> PolicyEngine::llm_spend_refusal(const ZezuzContext& context, double cost_usd) const {
    // Only checks, with the Charge rule; nothing is reserved or accrued.
    return llm_refusal(thread_state(), context, cost_usd, budget::AmountRule::Charge);
}

std::optional<SpendRefusal> PolicyEngine::llm_refusal(const State& state, const ZezuzContext& context, double cost_usd,
                                                      budget::AmountRule rule) const {
    const auto amount = llm_amount(cost_usd);
    if (!amount) return std::nullopt;
    return reservation_refusal(state, context, &*amount, rule);
}

std::optional<SpendRefusal> PolicyEngine::reservation_refusal(const State& state, const ZezuzContext& context,
                                                              const platform::Decimal* amount,
                                                              budget::AmountRule rule) const {
    // Without a tracker, nothing is refused.
    if (!tracker_) return std::nullopt;
    // What check_and_accrue_llm_spend charges, checked as reserve_spend checks it.
    const SpendChain chain = spend_chain(state, context);
    const Limits limits = document_limits({chain.documents.data(), chain.documents.size()});
    const auto refusal = tracker_->check_limits(context.zezuz_id, chain.ancestors, view_of(chain.lineage.team_id),
                                                view_of(chain.lineage.org_id), amount, rule,
                                                {limits.data(), limits.size()});
    if (!refusal) return std::nullopt;
    return spend_refusal(*refusal, state, chain);
}

// Releases exactly what the reservation was charged to, using the ids it took at acceptance rather
// than resolving the chain again.
void PolicyEngine::release_llm_spend(const LlmSpendReservation& reservation) const {
    if (!tracker_) return;
    std::optional<std::string_view> team, org;
    if (reservation.team_id) team = *reservation.team_id;
    if (reservation.org_id) org = *reservation.org_id;
    tracker_->release_spend(reservation.zezuz, reservation.ancestors, team, org, reservation.receipt);
}

// Order: global, org, team, then agent; org and team are added only when the lineage has them. The
// returned shared_ptrs keep the documents alive after a reload replaces the State.
std::vector<std::shared_ptr<const policy::PolicyDocument>> PolicyEngine::collect_cascade_with_lineage(
    const core::ZezuzId& zezuz, const Lineage& lineage) const {
    const auto state = load_state();
    std::vector<std::shared_ptr<const policy::PolicyDocument>> out;
    auto append = [&](const policy::PolicyScope& scope) {
        for (const auto* doc : state->index.documents(scope)) out.push_back(doc->document);
    };
    append(policy::PolicyScope::global());
    if (lineage.org_id) append(policy::PolicyScope::org(*lineage.org_id));
    if (lineage.team_id) append(policy::PolicyScope::team(*lineage.team_id));
    append(policy::PolicyScope::zezuz(zezuz));
    return out;
}

core::CapabilitySet PolicyEngine::collect_merged_capabilities(
    std::span<const std::shared_ptr<const policy::PolicyDocument>> documents) {
    // Merges in cascade order, starting from an empty set; documents without capabilities are
    // skipped.
    core::CapabilitySet merged;
    for (const auto& doc : documents) {
        if (doc->capabilities) merged = core::merge_capabilities(merged, *doc->capabilities);
    }
    return merged;
}

std::vector<core::ZezuzId> PolicyEngine::ancestor_ids(const ZezuzContext& context) const {
    std::vector<core::ZezuzId> out;
    if (!registry_ || !context.registry_key) return out;
    // Each record names its parent twice: by registry key (to walk on) and by DID text (the parent's agent id,
    // which its budget is kept under). A parent that is no longer registered is still charged, and ends the walk.
    // Registration refuses cycles and caps the depth; the bound only keeps a walk finite whatever happens.
    std::optional<registry::ZezuzKey> at = context.registry_key;
    // At most kMaxDelegationDepth records are read. If read_record does not call the callback, or
    // the record has no parent, parent stays empty and the walk ends. A parent without a DID text
    // is walked through but not added to the list.
    for (std::uint32_t step = 0; at && step < registry::kMaxDelegationDepth; ++step) {
        std::optional<registry::ZezuzKey> parent;
        registry_->read_record(*at, [&](const registry::ZezuzRecord& record) {
            if (!record.parent) return;
            parent = record.parent;
            if (record.parent_zezuz_id) out.push_back(registry::zezuz_id_of_did(*record.parent_zezuz_id));
        });
        at = parent;
    }
    return out;
}

Lineage PolicyEngine::request_lineage(const ZezuzContext& context) const {
    if (registry_ && context.registry_key) {
        // A registry lineage supplies both org and team, even when one of them is empty; metadata
        // is then ignored.
        if (auto known = registry_->lineage(*context.registry_key)) return Lineage{known->org_id, known->team_id};
    }
    Lineage out;
    if (auto it = context.metadata.find("org_id"); it != context.metadata.end()) out.org_id = it->second;
    // The context's team_id wins over the metadata's "team_id".
    if (context.team_id) {
        out.team_id = context.team_id;
    } else if (auto it = context.metadata.find("team_id"); it != context.metadata.end()) {
        out.team_id = it->second;
    }
    return out;
}

// Unlike request_lineage, the fallback takes the team only from context.team_id and never from the
// metadata.
Lineage PolicyEngine::resolve_team_and_org(const ZezuzContext& context) const {
    if (registry_ && context.registry_key) {
        if (auto record = registry_->get(*context.registry_key)) return Lineage{record->org_id, record->team_id};
    }
    Lineage out;
    out.team_id = context.team_id;
    if (auto it = context.metadata.find("org_id"); it != context.metadata.end()) out.org_id = it->second;
    return out;
}

namespace {

std::optional<std::string> org_of(const ZezuzContext& context) {
    if (auto it = context.metadata.find("org_id"); it != context.metadata.end()) return it->second;
    return std::nullopt;
}

}  // namespace

std::string PolicyEngine::rate_limit_scope(const ZezuzContext& context) const {
    // The team and organisation the service filled in from the agent's registration: a team is counted together,
    // within its organisation; an agent without a team on its own.
    auto org = org_of(context);
    // Precedence: team (within its org, if any), then an org-only agent, then a registered agent
    // with neither, then the anonymous scope. All unregistered agents with no team or org share
    // kAnonScope.
    if (context.team_id) return rate_limit::team_scope(org, *context.team_id);
    if (org) return rate_limit::zezuz_scope(org, std::nullopt, context.zezuz_id);
    if (registry_ && context.registry_key && registry_->get(*context.registry_key)) {
        return rate_limit::zezuz_scope(std::nullopt, std::nullopt, context.zezuz_id);
    }
    return std::string(rate_limit::kAnonScope);
}

// Always a per-agent scope, including the org and team when present.
std::string PolicyEngine::own_rate_scope(const ZezuzContext& context) {
    return rate_limit::zezuz_scope(org_of(context), context.team_id, context.zezuz_id);
}

// Checks agent monthly, then agent daily, then org monthly, then org daily; the first limit
// exceeded gives the reason. The org is resolved only when the document has an org limit, and an
// unknown org means the org limits are not checked.
std::optional<std::string> PolicyEngine::check_budget_limits(const PreparedDocument& document,
                                                             const ZezuzContext& context) const {
    if (!tracker_) return std::nullopt;
    if (document.monthly_limit && tracker_->check_monthly(context.zezuz_id, *document.monthly_limit)) {
        return std::string(kMonthlyBudgetExceeded);
    }
    if (document.daily_limit && tracker_->check_daily(context.zezuz_id, *document.daily_limit)) {
        return std::string(kDailyBudgetExceeded);
    }
    if (!document.org_monthly_limit && !document.org_daily_limit) return std::nullopt;
    // The organisation the agent's spend is charged to.
    const auto org = resolve_team_and_org(context).org_id;
    if (!org) return std::nullopt;
    if (document.org_monthly_limit &&
        tracker_->check_org(*org, budget::BudgetPeriod::Monthly, *document.org_monthly_limit)) {
        return std::string(kMonthlyBudgetExceeded);
    }
    if (document.org_daily_limit && tracker_->check_org(*org, budget::BudgetPeriod::Daily, *document.org_daily_limit)) {
        return std::string(kDailyBudgetExceeded);
    }
    return std::nullopt;
}

}  // namespace vl::gateway::engine
