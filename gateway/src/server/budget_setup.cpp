#include "gateway/src/server/budget_setup.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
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

/// Saves the tracker, logging `saved` at info or the error at error level; false on an error.
bool save_logged(const BudgetSetup& budget, std::string_view saved) {
    if (!budget.persist) return true;
    if (auto error = budget::save_tracker(budget.path, *budget.tracker)) {
        log::error("failed to save budget state", {{"error", error->to_string()}});
        return false;
    }
    log::info(saved, {{"path", budget.path.string()}});
    return true;
}

/// A save of the tracker on a thread of its own, which the process does not wait for once the disk stops answering:
/// a save still running at the process's end is left to it, which keeps budget.json as it was (a save replaces it
/// whole or not at all). Saves are made one after the other (the persistence layer's own lock), so a later one
/// waits behind one the disk holds.
class Save {
public:
    explicit Save(std::function<void()> save) {
        auto done = std::make_shared<std::promise<void>>();
        done_ = done->get_future();
        std::thread([save = std::move(save), done]() mutable {
            {
                // Let go of what the save holds (the tracker) before saying it is done: the process may end then.
                auto run = std::move(save);
                run();
            }
            done->set_value();
        }).detach();
    }
    /// save_logged(budget, saved) on its thread.
    Save(const BudgetSetup& budget, std::string_view saved)
        : Save([budget, saved = std::string(saved)] { (void)save_logged(budget, saved); }) {}
    /// Waits for the save until `until` (none: however long it takes): whether it ended.
    bool wait(std::optional<std::chrono::steady_clock::time_point> until) {
        if (!until) {
            done_.wait();
            return true;
        }
        return done_.wait_until(*until) == std::future_status::ready;
    }

private:
    std::future<void> done_;
};

/// Waits for `save` until `until`; when it has not ended then, says so (`what`: which save) at error.
bool saved_by(Save& save, std::optional<std::chrono::steady_clock::time_point> until, std::string_view what) {
    if (save.wait(until)) return true;
    log::error("budget state not saved on shutdown — the disk did not answer in time; the last save stands",
               {{"save", what}});
    return false;
}

}  // namespace

void save_budget_before_exit(const BudgetSetup& budget, std::chrono::milliseconds limit) {
    Save save(budget, "budget state saved before exit on a second signal");
    if (!save.wait(std::chrono::steady_clock::now() + limit)) {
        log::error("budget state not saved before exit — the disk did not answer in time; the last save stands",
                   {{"waited_ms", static_cast<std::int64_t>(limit.count())}});
    }
}

StopEnd close_trail_then_save_budget(std::optional<audit::AuditWriterHandle> audit,
                                     std::shared_ptr<const service::UnsettledSpend> unsettled,
                                     const BudgetSetup& budget,
                                     std::optional<std::chrono::steady_clock::time_point> until) {
    // No save outlasts the stop: of its last second, kept for the last save and the exit, the first half is the
    // save's.
    std::optional<std::chrono::steady_clock::time_point> stop_end;
    if (until) stop_end = *until + kLastSaveRoom / 2;
    // Saved first, beside the trail's last writes: the tracker holds the spend of every decision whose line may yet
    // be written (a decision gives it back only once its line has failed), so whatever ends the process while the
    // trail settles, budget.json holds at least the spend of the decisions in the trail.
    Save before(budget, "budget state saved before the audit trail settles");
    bool trail_synced = true;
    if (audit) {
        // The writer ends once it is closed (or every producer is gone); it has then written and synced everything
        // it was given and settled every line, written or failed.
        auto stopped = audit->stopped;
        auto close = std::move(audit->close);
        auto leave_rows = std::move(audit->leave_rows);
        auto ended_synced = std::move(audit->ended_synced);
        audit.reset();
        // A background task that still holds a producer must not hold the trail open.
        if (close) close();
        // Its tasks run on the runtime and its blocking pool, which must outlive them. What is left is bounded (the
        // queue, the storage backlog; nothing is read back once stopping), but a sync can stall on the disk.
        // Rows the database has not stored by then are left to the next start, which reads their lines back from
        // the file: the end of the stop is kept for the file's last lines and sync, which are the record.
        // time_point::max(): no rows to leave (no stop's end, or nothing to leave them to).
        auto rows_until = std::chrono::steady_clock::time_point::max();
        if (until && leave_rows) rows_until = *until - kRowsLeftBefore;
        for (;;) {
            auto wake = std::min(std::chrono::steady_clock::now() + std::chrono::seconds(10), rows_until);
            if (until) wake = std::min(wake, *until);
            if (stopped.wait_until(wake) == std::future_status::ready) break;
            if (std::chrono::steady_clock::now() >= rows_until) {
                rows_until = std::chrono::steady_clock::time_point::max();
                log::warn("audit rows not stored by the end of the stop are left to the next start — it stores "
                          "them from the file");
                leave_rows();
                continue;
            }
            if (until && std::chrono::steady_clock::now() >= *until) {
                const std::size_t left = unsettled ? unsettled->count() : 0;
                (void)saved_by(before, stop_end, "before the audit trail settles");
                Save unsettled_save(budget, "budget state saved on shutdown with the audit trail unsettled");
                (void)saved_by(unsettled_save, stop_end, "with the audit trail unsettled");
                log::error(
                    "audit writer still busy at the stop's end — the process ends without it: the budget "
                    "counts the spend of the decisions not settled yet, and the lines written are in the file "
                    "though its last sync may not have reached the disk",
                    {{"unsettled", left}});
                return StopEnd::Unfinished;
            }
            log::warn("audit writer still busy at exit — waiting for it (a second signal ends the process at once)");
        }
        if (ended_synced && !ended_synced()) {
            trail_synced = false;
            log::error(
                "the audit trail's last sync failed — lines written since the last good sync may not be on disk");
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
    // The last save waits behind the first one (saves are made one at a time): neither may outlast the stop.
    bool finished = saved_by(before, stop_end, "before the audit trail settles");
    if (finished) {
        Save last([budget] { final_budget_save(budget); });
        finished = saved_by(last, stop_end, "on shutdown");
    }
    if (!finished) return StopEnd::Unfinished;
    return trail_synced ? StopEnd::Settled : StopEnd::Unsynced;
}

}  // namespace vl::gateway::server
