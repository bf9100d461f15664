#include "gateway/src/server/budget_setup.h"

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

}  // namespace vl::gateway::server
