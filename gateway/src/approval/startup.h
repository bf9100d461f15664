#pragma once
// Start-up of the two escalation schedulers. Each logs why it is disabled and yields nothing when it
// cannot start; the gateway then runs without it.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/approval/db_escalation.h"
#include "gateway/src/approval/escalation.h"
#include "platform/cancellation.h"
#include "platform/runtime.h"
#include "runtime/approval_queue.h"

namespace vl::gateway::approval {

/// Loads `~/.vl/pending_escalations.json` into a new file-backed scheduler (events on a broadcast of
/// 256, ticks every 30 s) that escalates only approvals `queue` holds pending (the saved timers, of an
/// earlier process's approvals, are dropped), and spawns its loop on the calling coroutine's executor. On a
/// load error it logs "failed to start escalation scheduler — approval escalation disabled" and yields null.
asio::awaitable<std::shared_ptr<EscalationScheduler>> start_escalation_scheduler(
    std::shared_ptr<runtime::ApprovalQueue> queue, std::shared_ptr<platform::BlockingPool> blocking,
    platform::CancellationToken shutdown);

/// Opens `~/.vl/vl_gateway.db` (the directory is not created), migrates it and spawns the database-backed
/// scheduler's loop under `shutdown` (one final tick after it is cancelled). Yields null after logging
/// "failed to open gateway SQLite DB — DB escalation scheduler disabled" or "failed to start DB escalation
/// scheduler — DB escalation disabled".
asio::awaitable<std::shared_ptr<DbEscalationScheduler>> start_db_escalation_scheduler(
    std::shared_ptr<runtime::ApprovalQueue> queue, platform::CancellationToken shutdown,
    std::shared_ptr<platform::BlockingPool> blocking);

}  // namespace vl::gateway::approval
