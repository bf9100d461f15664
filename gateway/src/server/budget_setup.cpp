#include "gateway/src/server/budget_setup.h"

#include <chrono>
#include <future>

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

void close_trail_then_save_budget(std::optional<audit::AuditWriterHandle> audit,
                                  std::shared_ptr<const service::UnsettledSpend> unsettled, const BudgetSetup& budget) {
    if (audit) {
        // The writer ends once it is closed (or every producer is gone); it has then written and flushed everything
        // it was given and settled every line, written or failed.
        auto stopped = audit->stopped;
        auto close = std::move(audit->close);
        audit.reset();
        // A background task that still holds a producer must not hold the trail open.
        if (close) close();
        // Waited for however long it takes: its tasks run on the runtime and its blocking pool, which must outlive
        // them. What is left is bounded (the queue, the storage backlog; nothing is read back once stopping), and a
        // second signal ends the process at once.
        while (stopped.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            log::warn("audit writer still busy at exit — waiting for it (a second signal ends the process at once)");
        }
    }
    // A call that went away while its line was queued keeps its spend or gives it back once the writer has settled
    // the line, on a runtime worker: the save waits for that, so that it never holds a charge for a line that failed.
    if (unsettled && !unsettled->wait_none(kSettleWait)) {
        log::error("budget saved with decisions still unsettled — their spend may not match the trail",
                   {{"unsettled", unsettled->count()}});
    }
    final_budget_save(budget);
}

}  // namespace vl::gateway::server
