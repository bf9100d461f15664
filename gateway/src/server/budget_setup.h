#pragma once
// The process's one budget tracker: restored from ~/.vl/budget.json, limited by the policy's budget section,
// saved every minute and once more when the server has stopped and the audit trail has settled every decision.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "gateway/src/audit/writer.h"
#include "gateway/src/budget/tracker.h"
#include "gateway/src/service/policy_service.h"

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

/// The last steps of a stop, once no call is served any more, in this order: the audit writer (`audit`, whose
/// producer is the last the stop holds) is closed and waited for, so that it writes and flushes what it was given;
/// the decisions whose lines it still held settle (`unsettled`: their spend kept once their lines are written, given
/// back when they fail); then final_budget_save(). So budget.json holds exactly the spend of the decisions in the
/// trail, also of calls that went away at the stop's deadline while their lines were queued. Waits for the writer
/// however long it takes, logging every 10 s (a second signal ends the process at once), and for the settling at
/// most kSettleWait (they settle as soon as the writer has ended; past it the save goes ahead, with an error line).
/// Blocks: call it off the runtime workers, which must still run.
void close_trail_then_save_budget(std::optional<audit::AuditWriterHandle> audit,
                                  std::shared_ptr<const service::UnsettledSpend> unsettled, const BudgetSetup& budget);
inline constexpr std::chrono::seconds kSettleWait{10};

}  // namespace vl::gateway::server
