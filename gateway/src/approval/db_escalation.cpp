/*
 * Keeps approval escalation timers as SQLite rows, so several gateways that share one database
 * file fire each timer once. migrate creates the tables, and schedule and cancel insert or delete
 * a single row on the blocking pool. tick reads the clock and claims the due rows in one
 * transaction that deletes them before it commits. Then, on the caller's executor, it records each
 * escalation whose approval is still pending in the queue, logs it, hands a payload to the audit
 * sink and broadcasts an EscalationEvent. run calls tick once per period and once more after
 * cancellation.
 */
#include "gateway/src/approval/db_escalation.h"

#include <algorithm>
#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "gateway/src/approval/json_file.h"
#include "gateway/src/storage/sqlite_migrator.h"
#include "platform/log.h"
#include "platform/timer.h"

namespace vl::gateway::approval {

using log = platform::log::Module<"vl_gateway::approval::db_escalation">;
using storage::SqlValue;
using storage::StorageError;
using storage::StorageResult;

std::filesystem::path default_gateway_db_path() { return state_home() / ".vl" / "vl_gateway.db"; }

namespace {

// Rows are keyed by team and approval kind, and the empty kind is the column default. Both
// approver columns default to the text of an empty JSON array, and the time-out defaults to 300
// seconds. Nothing in this file reads the table; it is only created here.
constexpr std::string_view kRoutingConfigSql =
    "CREATE TABLE IF NOT EXISTS approval_routing_config (\n"
    "    team_id TEXT NOT NULL,\n"
    "    approval_kind TEXT NOT NULL DEFAULT '',\n"
    "    approvers TEXT NOT NULL DEFAULT '[]',\n"
    "    escalation_timeout_secs INTEGER NOT NULL DEFAULT 300,\n"
    "    escalation_approvers TEXT NOT NULL DEFAULT '[]',\n"
    "    PRIMARY KEY (team_id, approval_kind)\n"
    ");\n";

// There is one row per approval. approval_id is the primary key, which is what lets schedule's
// INSERT OR IGNORE keep the first row for an id. The index on escalate_at serves the claim query's
// range filter and its ordering.
constexpr std::string_view kPendingEscalationsSql =
    "CREATE TABLE IF NOT EXISTS pending_escalations (\n"
    "    approval_id TEXT NOT NULL PRIMARY KEY,\n"
    "    team_id TEXT NOT NULL,\n"
    "    escalation_role TEXT NOT NULL,\n"
    "    from_role TEXT NOT NULL DEFAULT 'TeamAdmin',\n"
    "    escalate_at INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_pending_escalations_escalate_at ON pending_escalations (escalate_at);\n";

// These are applied by apply_sqlite_migrations in array order, and the ids increase along the
// array.
constexpr std::array<storage::SqliteMigration, 2> kMigrations = {{
    {20260509000000, "approval routing config", kRoutingConfigSql},
    {20260510000001, "pending escalations", kPendingEscalationsSql},
}};

// Holds the four text columns of one claimed row, copied out before that row is deleted.
struct ClaimedRow {
    std::string approval_id;
    std::string team_id;
    std::string escalation_role;
    std::string from_role;
};

/// The statements of one claim, between BEGIN IMMEDIATE and COMMIT.
StorageResult<std::vector<ClaimedRow>> claim_in_transaction(storage::SqliteLease& lease, std::int64_t now) {
    std::vector<ClaimedRow> rows;
    {
        const SqlValue params[] = {now};
        // The statement lives in the inner block, so it is destroyed before the deletes below run
        // on the same lease. LIMIT 50 bounds one claim: rows beyond it stay due and are taken by
        // the next tick, earliest escalate_at first.
        auto stmt = lease.prepare(
            "SELECT approval_id, team_id, escalation_role, from_role FROM pending_escalations "
            "WHERE escalate_at <= ? ORDER BY escalate_at LIMIT 50",
            params);
        if (!stmt) return stmt.error();
        // step gives an error, false once the rows run out, or true with a row ready to read from
        // the columns.
        for (;;) {
            auto row = stmt->step();
            if (!row) return row.error();
            if (!*row) break;
            rows.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3)});
        }
    }
    // When nothing is due, nothing is deleted, and claim_due rolls back the empty transaction.
    if (rows.empty()) return rows;
    // Each claimed row is deleted by id inside the same transaction, so once it commits no other
    // gateway's claim can select it. A failing delete returns at once and leaves the rollback to
    // claim_due.
    for (const auto& row : rows) {
        const SqlValue params[] = {row.approval_id};
        if (auto r = lease.execute("DELETE FROM pending_escalations WHERE approval_id = ?", params); !r) {
            return r.error();
        }
    }
    return rows;
}

/// Claims the due rows: deleted and committed before the caller acts on them.
StorageResult<std::vector<ClaimedRow>> claim_due(storage::SqlitePool& pool, std::int64_t now) {
    // BEGIN IMMEDIATE takes the write lock before the SELECT runs, so two gateways cannot both
    // read the same due rows.
    auto lease = pool.acquire();
    if (!lease) return lease.error();
    if (auto r = lease->execute("BEGIN IMMEDIATE"); !r) return r.error();
    auto rows = claim_in_transaction(*lease, now);
    if (!rows) {
        // End the transaction here: an abandoned write lock would block every gateway on the file.
        (void)lease->execute("ROLLBACK");
        return rows.error();
    }
    // Rolling back a transaction that changed nothing only releases the lock; if that rollback
    // fails, the failure is returned.
    if (rows->empty()) {
        if (auto r = lease->execute("ROLLBACK"); !r) return r.error();
        return rows;
    }
    // Rows go back to the caller only after COMMIT succeeds. If COMMIT fails, the transaction is
    // rolled back and the rows stay due for a later tick.
    if (auto r = lease->execute("COMMIT"); !r) {
        (void)lease->execute("ROLLBACK");
        return r.error();
    }
    return rows;
}

// The object uses nlohmann::json's default map, so the keys are written sorted. Invalid UTF-8 in
// any field is replaced during dump instead of throwing.
std::string escalation_payload(const ClaimedRow& row) {
    nlohmann::json payload = {{"approval_id", row.approval_id},
                              {"from_role", row.from_role},
                              {"team_id", row.team_id},
                              {"to_role", row.escalation_role}};
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

StorageResult<void> DbEscalationScheduler::migrate(storage::SqlitePool& pool) {
    return storage::apply_sqlite_migrations(pool, kMigrations);
}

// The constructor is private and takes nothing, so fields are set one by one here. Callers only
// ever get a shared_ptr, which run's shared_from_this requires.
std::shared_ptr<DbEscalationScheduler> DbEscalationScheduler::create(
    std::shared_ptr<Clock> clock, std::shared_ptr<AuditEventSink> audit, std::shared_ptr<storage::SqlitePool> pool,
    std::shared_ptr<runtime::ApprovalQueue> queue, std::shared_ptr<platform::Broadcast<EscalationEvent>> events,
    std::chrono::nanoseconds tick_period, std::shared_ptr<platform::BlockingPool> blocking) {
    std::shared_ptr<DbEscalationScheduler> s(new DbEscalationScheduler());
    s->clock_ = std::move(clock);
    s->audit_ = std::move(audit);
    s->pool_ = std::move(pool);
    s->queue_ = std::move(queue);
    s->events_ = std::move(events);
    s->tick_period_ = tick_period;
    s->blocking_ = std::move(blocking);
    return s;
}

asio::awaitable<StorageResult<void>> DbEscalationScheduler::schedule(Uuid approval_id, std::string team_id,
                                                                     std::string escalation_role, std::string from_role,
                                                                     std::int64_t escalate_at) {
    // The job owns copies of the pool pointer and the moved strings, because it runs on the
    // blocking pool while this coroutine is suspended. If a row with the same id exists, it keeps
    // its old values.
    auto job = [pool = pool_, id = approval_id.to_string(), team = std::move(team_id),
                role = std::move(escalation_role), from = std::move(from_role), escalate_at]() -> StorageResult<void> {
        auto lease = pool->acquire();
        if (!lease) return lease.error();
        const SqlValue params[] = {id, team, role, from, escalate_at};
        auto r = lease->execute(
            "INSERT OR IGNORE INTO pending_escalations (approval_id, team_id, escalation_role, from_role, escalate_at) "
            "VALUES (?, ?, ?, ?, ?)",
            params);
        if (!r) return r.error();
        return {};
    };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

// The result is true only when a row was removed. An id never scheduled, or already claimed by any
// gateway's tick, gives false.
asio::awaitable<StorageResult<bool>> DbEscalationScheduler::cancel(Uuid approval_id) {
    auto job = [pool = pool_, id = approval_id.to_string()]() -> StorageResult<bool> {
        auto lease = pool->acquire();
        if (!lease) return lease.error();
        const SqlValue params[] = {id};
        auto r = lease->execute("DELETE FROM pending_escalations WHERE approval_id = ?", params);
        if (!r) return r.error();
        return *r > 0;
    };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

asio::awaitable<StorageResult<void>> DbEscalationScheduler::tick() {
    // escalate_at is a signed SQLite integer, so the unsigned clock reading is clamped to the
    // int64 maximum before the cast. A reading beyond that makes every row due.
    const std::uint64_t read = clock_->now_secs();
    const auto now = static_cast<std::int64_t>(
        std::min<std::uint64_t>(read, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    auto job = [pool = pool_, now]() { return claim_due(*pool, now); };
    auto claimed = co_await platform::offload(*blocking_, std::move(job));
    if (!claimed) co_return claimed.error();

    // This loop runs after the commit: the rows are already gone from the table, so a row skipped
    // below is not retried by any gateway.
    for (auto& row : *claimed) {
        const auto id = Uuid::parse(row.approval_id);
        if (!id) {
            log::warn("pending_escalations row has invalid UUID — skipping", {{"approval_id", row.approval_id}});
            continue;
        }
        const std::uint64_t at = runtime::unix_now_secs();
        // A false result means the approval is no longer pending in this gateway's queue. The
        // history entry is stamped with the wall clock at firing, not with escalate_at.
        const bool pending = queue_->record_routing(
            *id, "escalated_to_" + row.escalation_role, row.escalation_role, std::nullopt, std::nullopt,
            runtime::RoutingHistoryEntry{"escalated", row.escalation_role, row.from_role, at});
        if (!pending) {
            log::debug("escalation fired but approval already resolved — no event emitted",
                       {{"approval_id", row.approval_id}});
            continue;
        }
        log::info("approval escalation fired", {{"approval_id", row.approval_id},
                                                {"team_id", row.team_id},
                                                {"from_role", row.from_role},
                                                {"escalation_role", row.escalation_role}});
        audit_->emit(core::AuditEventType::ApprovalEscalated, escalation_payload(row));
        // The event carries the single escalation role as its approver list. The strings are moved
        // only here, because the log and the payload above still read them.
        events_->send(EscalationEvent{*id, std::move(row.team_id), {std::move(row.escalation_role)}});
    }
    co_return StorageResult<void>{};
}

asio::awaitable<void> DbEscalationScheduler::run(platform::CancellationToken token) {
    // self keeps the scheduler alive across every suspension, even after all other holders release
    // it.
    auto self = shared_from_this();
    platform::Interval interval(tick_period_);
    for (;;) {
        const bool ticked = co_await interval.tick(token);
        // interval.tick yields false once the token is cancelled. The loop then ends and one more
        // tick claims the rows that fell due meanwhile, before run returns.
        if (!ticked) break;
        auto result = co_await self->tick();
        if (!result) log::error("escalation tick failed", {{"error", result.error().to_string()}});
    }
    auto result = co_await self->tick();
    if (!result) log::error("escalation tick failed during shutdown flush", {{"error", result.error().to_string()}});
}

}  // namespace vl::gateway::approval
