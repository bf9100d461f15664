/*
 * Starts the two escalation schedulers on the calling coroutine's executor. The blocking steps run
 * on the blocking pool through offload, so the runtime thread is not held: loading the file-backed
 * scheduler, and opening and migrating the database. Any failure logs a warning and yields null.
 * On success the scheduler's run loop is spawned detached under the shutdown token, and the shared
 * scheduler is returned so the caller holds it.
 */
#include "gateway/src/approval/startup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/log.h"

namespace vl::gateway::approval {

using log = platform::log::Module<"vl_gateway::approval::startup">;

asio::awaitable<std::shared_ptr<EscalationScheduler>> start_escalation_scheduler(
    std::shared_ptr<runtime::ApprovalQueue> queue, std::shared_ptr<platform::BlockingPool> blocking,
    platform::CancellationToken shutdown) {
    auto events = platform::Broadcast<EscalationEvent>::create(kEscalationBroadcastCapacity);
    // The job captures the path, broadcast, pool and queue by value, because it runs on a pool
    // thread while this coroutine is suspended.
    auto job = [path = default_escalations_path(), events, blocking, queue = std::move(queue)]() {
        return EscalationScheduler::create(path, events, kEscalationTickPeriod, blocking, queue);
    };
    auto created = co_await platform::offload(*blocking, std::move(job));
    if (!created) {
        log::warn("failed to start escalation scheduler — approval escalation disabled",
                  {{"error", created.error().to_string()}});
        co_return nullptr;
    }
    std::shared_ptr<EscalationScheduler> scheduler = *created;
    auto executor = co_await asio::this_coro::executor;
    // Nothing awaits the loop: asio::detached discards its completion, so the loop ends only
    // through the shutdown token.
    asio::co_spawn(executor, scheduler->run(std::move(shutdown)), asio::detached);
    log::info("escalation scheduler started");
    co_return scheduler;
}

asio::awaitable<std::shared_ptr<DbEscalationScheduler>> start_db_escalation_scheduler(
    std::shared_ptr<runtime::ApprovalQueue> queue, platform::CancellationToken shutdown,
    std::shared_ptr<platform::BlockingPool> blocking) {
    // The path is computed here and captured by value, and the open runs on the blocking pool like
    // every other file-system step in this start.
    auto open = [path = default_gateway_db_path()]() { return storage::SqlitePool::open(path.string()); };
    auto pool = co_await platform::offload(*blocking, std::move(open));
    if (!pool) {
        log::warn("failed to open gateway SQLite DB — DB escalation scheduler disabled",
                  {{"error", pool.error().to_string()}});
        co_return nullptr;
    }
    // Nothing subscribes to this scheduler's events.
    auto events = platform::Broadcast<EscalationEvent>::create(kEscalationBroadcastCapacity);
    auto clock = std::make_shared<SystemClock>();
    auto audit = std::make_shared<NoopAuditSink>();
    // Migration comes before create, so the scheduler's first tick sees the migrated schema; p
    // copies the pool handle into the job.
    auto migrate = [p = *pool]() { return DbEscalationScheduler::migrate(*p); };
    auto migrated = co_await platform::offload(*blocking, std::move(migrate));
    if (!migrated) {
        log::warn("failed to start DB escalation scheduler — DB escalation disabled",
                  {{"error", migrated.error().to_string()}});
        co_return nullptr;
    }
    // Unlike the two steps above, create returns the scheduler itself rather than a result, so
    // nothing past this point is reported as a failure.
    auto scheduler = DbEscalationScheduler::create(std::move(clock), std::move(audit), *pool, std::move(queue),
                                                   std::move(events), kEscalationTickPeriod, std::move(blocking));
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, scheduler->run(std::move(shutdown)), asio::detached);
    log::info("DB escalation scheduler started");
    co_return scheduler;
}

}  // namespace vl::gateway::approval
