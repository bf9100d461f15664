#pragma once
// The process's one budget tracker: restored from ~/.vl/budget.json, limited by the policy's budget section,
// saved every minute, when the server has stopped, once more when the audit trail has settled every decision, and
// before a second signal ends the process.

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

/// For a second signal, which ends the process at once: saves the tracker, waiting at most `limit` for the disk,
/// and logs "budget state saved before exit on a second signal" or the error. A save still running then is left to
/// the end of the process, which keeps budget.json as it was (a save replaces it whole or not at all). The tracker
/// counts the spend of every decision not yet settled (it is given back only when a line fails), so the file holds at
/// least the spend of every decision in the trail. Blocks: call it off the runtime workers' critical work.
void save_budget_before_exit(const BudgetSetup& budget, std::chrono::milliseconds limit);

/// How the last steps of a stop ended.
enum class StopEnd {
    Settled,     ///< the writer ended with its last sync made; the budget's last save ended (saved, or an error line)
    Unsynced,    ///< the writer ended, but its last sync failed (or its syncs kept failing): lines may not be on disk
    Unfinished,  ///< the writer or a save of the budget had not ended by the stop's end: the process ends as it is
};

/// The last steps of a stop, once no call is served any more, in this order: a save of the budget state is started
/// (the tracker then counts every decision whose line may still be written, so the file holds at least the spend of
/// every decision in the trail whatever ends the process from here on: a second signal, a stalled disk); the audit
/// writer (`audit`, whose producer is the last the stop holds) is closed and waited for, so that it writes and syncs
/// what it was given; the decisions whose lines it still held settle (`unsettled`: their spend kept once their lines
/// are written, given back when they fail); then the budget is saved once more (final_budget_save()). So budget.json
/// holds exactly the spend of the decisions in the trail, also of calls that went away at the stop's deadline while
/// their lines were queued. The writer and the settling are waited for until `until` (none: however long it takes,
/// logging every 10 s); the settling at most kSettleWait besides (they settle as soon as the writer has ended; past it
/// the save goes ahead, with an error line). Every save is waited for until half of kLastSaveRoom past `until` at most:
/// a budget file on a disk that stalls never holds the stop (the save is left to the end of the process, which keeps
/// budget.json as it was: a save replaces it whole or not at all; Unfinished, with an error line). When the writer
/// had not ended by `until` (a disk that stalls the trail's sync), the budget is saved as it stands, which counts the
/// unsettled decisions' spend, an error line says so, and the caller ends the process without waiting for the
/// writer, whose tasks may stay blocked on the disk (Unfinished). From kRowsLeftBefore before `until`, rows the
/// database has not stored yet are left to the next start. Blocks: call it off the runtime workers, which must still
/// run.
StopEnd close_trail_then_save_budget(std::optional<audit::AuditWriterHandle> audit,
                                     std::shared_ptr<const service::UnsettledSpend> unsettled,
                                     const BudgetSetup& budget,
                                     std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
inline constexpr std::chrono::seconds kSettleWait{10};
/// How long before `until` the rows the database has not stored yet are left to the next start
/// (AuditWriterHandle::leave_rows), so that a backlog of rows never holds up the file's last lines and sync.
inline constexpr std::chrono::seconds kRowsLeftBefore{5};
/// The end of the stop kept for the budget's last save and the process's exit: the audit trail is waited for until
/// this long before the stop's end, and a save of the budget no longer than the first half of it.
inline constexpr std::chrono::seconds kLastSaveRoom{1};

}  // namespace vl::gateway::server
