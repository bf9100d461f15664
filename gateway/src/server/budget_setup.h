#pragma once
// The process's one budget tracker: restored from ~/.vl/budget.json, limited by the policy's budget section,
// saved every minute and once more when the server has stopped.

#include <filesystem>
#include <memory>

#include "gateway/src/budget/tracker.h"

namespace vl::gateway::server {

struct BudgetSetup {
    std::shared_ptr<budget::BudgetTracker> tracker;
    std::filesystem::path path;
    /// False when an unreadable budget file could not be moved aside: nothing may then be written over it.
    bool persist = true;
};

/// Loads the persisted state (a missing file is a fresh start; an unreadable one is moved aside and logged), takes
/// the default daily and monthly limits and the sub-day window from the global document of `policy_path`, and
/// attaches `alerts`. Never fails: a policy that cannot be read gives no limits.
BudgetSetup setup_budget(const std::filesystem::path& policy_path, budget::AlertSender alerts);

/// Saves the tracker once and logs "budget state saved on shutdown" or "failed to save budget state on shutdown".
/// Blocks on the disk: call it off the runtime workers.
void final_budget_save(const BudgetSetup& budget);

}  // namespace vl::gateway::server
