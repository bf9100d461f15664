#include "gateway/src/server/budget_setup.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string_view>
#include <thread>

#include "gateway/src/budget/persistence.h"
#include "gateway/src/budget/pricing.h"
#include "gateway/src/engine/engine.h"
#include "platform/log.h"

namespace vl::gateway::server {

using log = platform::log::Module<"vl_gateway::server::budget_setup">;

BudgetSetup setup_budget(const std::filesystem::path& policy_path, budget::AlertSender alerts) {
    BudgetSetup out;
    out.path = budget::default_budget_path();
    budget::PersistedBudget state;
    auto loaded = budget::load_or_recover(out.path);
    if (auto* error = std::get_if<budget::PersistenceError>(&loaded)) {
        log::warn("failed to load budget state, starting fresh", {{"error", error->to_string()}});
        state = budget::fresh_budget();
        out.persist = false;
    } else {
        state = std::get<budget::PersistedBudget>(std::move(loaded));
    }

    engine::BudgetSettings settings;
    auto global = engine::load_global_document(policy_path);
    if (auto* doc = std::get_if<std::optional<policy::PolicyDocument>>(&global); doc && *doc) {
        settings = engine::budget_settings(**doc);
    }
    out.tracker = std::make_shared<budget::BudgetTracker>(budget::PricingTable::default_table(), settings.daily_limit,
                                                          settings.monthly_limit, state, std::move(alerts));
    if (settings.window) {
        out.tracker->set_window(settings.window);
        const auto window_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*settings.window).count();
        log::info("budget sub-day rollover window configured", {{"window_ms", window_ms}});
    }
    log::info("budget state loaded", {{"path", out.path.string()}});
    return out;
}

void final_budget_save(const BudgetSetup& budget) {
    if (!budget.persist) return;
    if (auto error = budget::save_tracker(budget.path, *budget.tracker)) {
        log::error("failed to save budget state on shutdown", {{"error", error->to_string()}});
        return;
    }
    log::info("budget state saved on shutdown", {{"path", budget.path.string()}});
}

namespace {

/// Saves the tracker, logging `saved` at info or the error at error level.
void save_logged(const BudgetSetup& budget, std::string_view saved) {
    if (!budget.persist) return;
    if (auto error = budget::save_tracker(budget.path, *budget.tracker)) {
        log::error("failed to save budget state", {{"error", error->to_string()}});
        return;
    }
    log::info(saved, {{"path", budget.path.string()}});
}

}  // namespace

void save_budget_before_exit(const BudgetSetup& budget, std::chrono::milliseconds limit) {
    auto done = std::make_shared<std::promise<void>>();
    auto saved = done->get_future();
    // A thread of its own, left behind when the disk stalls: the process ends at the limit whatever it does.
    std::thread([budget, done] {
        save_logged(budget, "budget state saved before exit on a second signal");
        done->set_value();
    }).detach();
    if (saved.wait_for(limit) != std::future_status::ready) {
        log::error("budget state not saved before exit — the disk did not answer in time; the last save stands",
                   {{"waited_ms", static_cast<std::int64_t>(limit.count())}});
    }
}

bool close_trail_then_save_budget(std::optional<audit::AuditWriterHandle> audit,
                                  std::shared_ptr<const service::UnsettledSpend> unsettled, const BudgetSetup& budget,
                                  std::optional<std::chrono::steady_clock::time_point> until) {
    // Saved first: the tracker holds the spend of every decision whose line may yet be written (a decision gives
    // it back only once its line has failed), so whatever ends the process while the trail settles, budget.json
    // holds at least the spend of the decisions in the trail.
    save_logged(budget, "budget state saved before the audit trail settles");
    if (audit) {
        // The writer ends once it is closed (or every producer is gone); it has then written and flushed everything
        // it was given and settled every line, written or failed.
        auto stopped = audit->stopped;
        auto close = std::move(audit->close);
        auto leave_rows = std::move(audit->leave_rows);
        audit.reset();
        // A background task that still holds a producer must not hold the trail open.
        if (close) close();
        // Its tasks run on the runtime and its blocking pool, which must outlive them. What is left is bounded (the
        // queue, the storage backlog; nothing is read back once stopping), but a sync can stall on the disk.
        // Rows the database has not stored by then are left to the next start, which reads their lines back from
        // the file: the end of the stop is kept for the file's last lines and sync, which are the record.
        std::optional<std::chrono::steady_clock::time_point> rows_until;
        if (until && leave_rows) rows_until = *until - kRowsLeftBefore;
        for (;;) {
            auto wake = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            if (until) wake = std::min(wake, *until);
            if (rows_until) wake = std::min(wake, *rows_until);
            if (stopped.wait_until(wake) == std::future_status::ready) break;
            if (rows_until && std::chrono::steady_clock::now() >= *rows_until) {
                rows_until.reset();
                log::warn("audit rows not stored by the end of the stop are left to the next start — it stores "
                          "them from the file");
                leave_rows();
                continue;
            }
            if (until && std::chrono::steady_clock::now() >= *until) {
                const std::size_t left = unsettled ? unsettled->count() : 0;
                save_logged(budget, "budget state saved on shutdown with the audit trail unsettled");
                log::error(
                    "audit writer still busy at the stop's end — the process ends without it: the budget "
                    "counts the spend of the decisions not settled yet, and the lines written are in the file "
                    "though its last sync may not have reached the disk",
                    {{"unsettled", left}});
                return false;
            }
            log::warn("audit writer still busy at exit — waiting for it (a second signal ends the process at once)");
        }
    }
    // A call that went away while its line was queued keeps its spend or gives it back once the writer has settled
    // the line, on a runtime worker: the save waits for that, so that it never holds a charge for a line that failed.
    if (unsettled) {
        auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kSettleWait);
        if (until) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
            limit = std::clamp(left, std::chrono::milliseconds(0), limit);
        }
        if (!unsettled->wait_none(limit)) {
            log::error("budget saved with decisions still unsettled — their spend may not match the trail",
                       {{"unsettled", unsettled->count()}});
        }
    }
    final_budget_save(budget);
    return true;
}

}  // namespace vl::gateway::server
