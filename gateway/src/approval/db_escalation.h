#pragma once
// The database-backed escalation scheduler: escalation timers as rows of `pending_escalations` in
// `~/.vl/vl_gateway.db`, which several gateways may share. Every 30 s each gateway claims at most 50
// due rows (earliest first) inside one `BEGIN IMMEDIATE` transaction and deletes them, so every row
// fires exactly once across the gateways. After the commit, each claimed row whose approval is still
// pending in this gateway's queue is recorded in its routing, logged, handed to the audit sink and
// broadcast as an EscalationEvent; a row whose approval is not pending here only logs at debug level.
//
// A statement that fails inside the claim transaction rolls it back before the connection goes back
// to the pool, so the rows stay due and the database stays writable for every gateway.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/approval/escalation.h"
#include "gateway/src/approval/interfaces.h"
#include "gateway/src/storage/result.h"
#include "gateway/src/storage/sqlite_pool.h"
#include "platform/broadcast.h"
#include "platform/cancellation.h"
#include "platform/runtime.h"
#include "runtime/approval_queue.h"

namespace vl::gateway::approval {

/// `$HOME/.vl/vl_gateway.db` ("." in place of $HOME when it is unset).
std::filesystem::path default_gateway_db_path();

class DbEscalationScheduler : public std::enable_shared_from_this<DbEscalationScheduler> {
public:
    /// Applies the two migrations of the escalation tables (blocking).
    static storage::StorageResult<void> migrate(storage::SqlitePool& pool);

    /// Does no I/O. Statements run on `blocking`; the per-row work runs on the caller's executor.
    static std::shared_ptr<DbEscalationScheduler> create(
        std::shared_ptr<Clock> clock, std::shared_ptr<AuditEventSink> audit, std::shared_ptr<storage::SqlitePool> pool,
        std::shared_ptr<runtime::ApprovalQueue> queue, std::shared_ptr<platform::Broadcast<EscalationEvent>> events,
        std::chrono::nanoseconds tick_period, std::shared_ptr<platform::BlockingPool> blocking);

    /// Inserts the escalation row of `approval_id` unless one exists (then nothing changes).
    asio::awaitable<storage::StorageResult<void>> schedule(Uuid approval_id, std::string team_id,
                                                           std::string escalation_role, std::string from_role,
                                                           std::int64_t escalate_at);

    /// Deletes the row of `approval_id`; true when one was deleted.
    asio::awaitable<storage::StorageResult<bool>> cancel(Uuid approval_id);

    /// Claims and fires the due rows; the error of the first statement that failed.
    asio::awaitable<storage::StorageResult<void>> tick();

    /// Ticks every tick period (the first at once) until `token` is cancelled, then once more. Logs
    /// failures and goes on.
    asio::awaitable<void> run(platform::CancellationToken token);

    /// A receiver of the escalation events sent from now on.
    platform::BroadcastReceiver<EscalationEvent> subscribe() { return events_->subscribe(); }
    const std::shared_ptr<storage::SqlitePool>& pool() const { return pool_; }

private:
    DbEscalationScheduler() = default;

    std::shared_ptr<Clock> clock_;
    std::shared_ptr<AuditEventSink> audit_;
    std::shared_ptr<storage::SqlitePool> pool_;
    std::shared_ptr<runtime::ApprovalQueue> queue_;
    std::shared_ptr<platform::Broadcast<EscalationEvent>> events_;
    std::chrono::nanoseconds tick_period_{};
    std::shared_ptr<platform::BlockingPool> blocking_;
};

}  // namespace vl::gateway::approval
