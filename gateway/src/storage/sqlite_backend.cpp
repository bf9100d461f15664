/*
 * Implements the storage interface on SQLite. Each public coroutine captures its arguments into a
 * job and runs it on the blocking pool through platform::offload. Inside the job, a pooled
 * connection lease is taken, SQL is built with bound parameters, and rows are decoded with the
 * shared row helpers. Timestamps and UUIDs are bound as text made by the shared formatting
 * helpers. Writes that span several statements run in a Transaction, which issues BEGIN IMMEDIATE
 * and rolls back on destruction unless committed. open or open_blocking builds the backend and
 * switches the database to WAL; migrate runs the schema statements.
 */
#include "gateway/src/storage/sqlite_backend.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "gateway/src/storage/sqlite_rows.h"
#include "gateway/src/storage/sqlite_schema.h"
#include "gateway/src/storage/stored_ints.h"
#include "gateway/src/storage/timestamp_text.h"
#include "gateway/src/storage/utf8.h"
#include "core/config.h"
#include "platform/fs.h"
#include "platform/hex.h"
#include "platform/log.h"

namespace vl::gateway::storage {

using log = platform::log::Module<"vl_gateway::storage::sqlite_backend">;

namespace {

// Base of the audit row query; audit_filter appends its conditions after it, so it must end at the
// table name with no clause of its own.
constexpr std::string_view kAuditColumns =
    "SELECT ts, event_id, zezuz_id, team_id, action, decision, dry_run, shadow_decision, matched_rule_id, payload "
    "FROM audit_events";
constexpr std::string_view kZezuzColumns =
    "SELECT zezuz_id, team_id, org_id, metadata, registered_at, last_seen_at, enforcement_mode FROM zezuz_registry";
// Plain insert: a repeated (ts, event_id) fails with a constraint error, unlike kStoreAuditRow
// below, which skips it.
constexpr std::string_view kInsertAudit =
    "INSERT INTO audit_events (ts, event_id, zezuz_id, team_id, action, decision, dry_run, shadow_decision, "
    "matched_rule_id, payload) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The audit writer's rows: a row stored already (the same entry read back from the file) is left alone.
constexpr std::string_view kStoreAuditRow =
    "INSERT INTO audit_events (ts, event_id, zezuz_id, team_id, action, decision, dry_run, shadow_decision, "
    "matched_rule_id, payload) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (ts, event_id) DO NOTHING";
// One progress row per file path: saving again for the same path overwrites stored_end, seq and
// entry_hash instead of adding a row.
constexpr std::string_view kSaveProgress =
    "INSERT INTO audit_file_progress (file, stored_end, seq, entry_hash) VALUES (?, ?, ?, ?) "
    "ON CONFLICT (file) DO UPDATE SET stored_end = excluded.stored_end, seq = excluded.seq, "
    "entry_hash = excluded.entry_hash";
constexpr std::string_view kLoadProgress =
    "SELECT stored_end, seq, entry_hash FROM audit_file_progress WHERE file = ?";

// Wall-clock time cast to nanosecond resolution; it feeds created_at and the retention cutoffs, so
// it follows changes to the system clock.
Timestamp now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// Runs `body(lease)` with a pooled connection; an acquire failure is returned as is.
template <class F>
auto with_lease(const std::shared_ptr<SqlitePool>& pool, F body) -> decltype(body(std::declval<SqliteLease&>())) {
    // The lease lives until body returns, so the connection stays out of the pool for the whole
    // body; the acquire error converts into the body's result type.
    auto lease = pool->acquire();
    if (!lease) return lease.error();
    return body(*lease);
}

// A transaction that rolls back unless committed.
class Transaction {
public:
    // Holds a reference, so the lease must outlive the transaction; every caller declares the
    // Transaction after its lease.
    explicit Transaction(SqliteLease& lease) : lease_(lease) {}
    ~Transaction() {
        // Any return after begin() and before a successful commit() ends here; the ROLLBACK result
        // is dropped because a destructor cannot report it.
        if (open_) (void)lease_.execute("ROLLBACK");
    }
    StorageResult<void> begin() {
        // IMMEDIATE takes the write lock at BEGIN, so a competing writer is stopped here rather
        // than at its first write inside the transaction.
        auto r = lease_.execute("BEGIN IMMEDIATE");
        if (!r) return StorageError::query_failed("begin tx: " + r.error().message());
        open_ = true;
        return {};
    }
    StorageResult<void> commit() {
        auto r = lease_.execute("COMMIT");
        if (!r) return StorageError::query_failed("commit tx: " + r.error().message());
        // Cleared only after COMMIT succeeds; a failed COMMIT leaves open_ true, so the destructor
        // still rolls back.
        open_ = false;
        return {};
    }

private:
    SqliteLease& lease_;
    bool open_ = false;
};

// Parameter order matches the ten placeholders of kInsertAudit and kStoreAuditRow. payload binds
// as NULL when the event has neither payload_text nor payload; otherwise it binds as the text
// chosen by audit_payload_text. dry_run binds as 0 or 1 because SQLite has no boolean type.
StorageResult<std::vector<SqlValue>> audit_params(const StorageAuditEvent& e) {
    auto text = audit_payload_text(e);
    if (!text) return text.error();
    SqlValue payload = nullptr;
    if (*text) payload = std::move(**text);
    return std::vector<SqlValue>{format_timestamp_text(e.ts),
                                 uuid_text(e.event_id),
                                 uuid_text(e.zezuz_id),
                                 optional_text(e.team_id),
                                 e.action,
                                 e.decision,
                                 std::int64_t{e.dry_run ? 1 : 0},
                                 optional_text(e.shadow_decision),
                                 optional_text(e.matched_rule_id),
                                 std::move(payload)};
}

// Single-row insert outside any explicit transaction, so SQLite commits it on its own.
StorageResult<void> insert_audit(SqliteLease& lease, const StorageAuditEvent& e) {
    auto params = audit_params(e);
    if (!params) return params.error();
    auto r = lease.execute(kInsertAudit, *params);
    if (!r) return r.error();
    return {};
}

// One prepared statement serves a whole batch: rebind is given all ten values before each step.
StorageResult<void> insert_prepared(SqliteStatement& stmt, const StorageAuditEvent& e) {
    auto params = audit_params(e);
    if (!params) return params.error();
    if (auto bound = stmt.rebind(*params); !bound) return bound.error();
    auto done = stmt.step();
    if (!done) return done.error();
    return {};
}

// One row of the audit writer: true when added, false when it was stored already.
StorageResult<bool> store_prepared(SqliteStatement& stmt, sqlite3* db, const StorageAuditEvent& e) {
    auto params = audit_params(e);
    if (!params) return params.error();
    if (auto bound = stmt.rebind(*params); !bound) return bound.error();
    auto done = stmt.step();
    if (!done) return done.error();
    // sqlite3_changes counts the rows of the latest INSERT on this connection. ON CONFLICT DO
    // NOTHING leaves it at 0 for a duplicate, which yields false.
    return sqlite3_changes(db) > 0;
}

// Offsets and sequence numbers are stored as the signed 64-bit integers SQLite has, bit for bit.
std::int64_t stored_u64(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// Shared by the row query and the count, so both apply the same conditions. Each present field
// adds one condition with its value bound. Example: zezuz_id set and dry_run_only true give two
// conditions, the second with no parameter.
SqlBuilder audit_filter(std::string_view base, const AuditQuery& q) {
    SqlBuilder b{std::string(base)};
    if (q.zezuz_id) b.condition("zezuz_id = ", uuid_text(*q.zezuz_id));
    if (q.team_id) b.condition("team_id = ", *q.team_id);
    if (q.since) b.condition("ts >= ", format_timestamp_text(*q.since));
    if (q.until) b.condition("ts < ", format_timestamp_text(*q.until));
    if (q.dry_run_only) b.condition("dry_run = 1");
    return b;
}

// Steps until step yields false, meaning no more rows. The first step or decode error drops the
// rows collected so far and is returned.
template <class Row, class Decode>
StorageResult<std::vector<Row>> fetch_all(SqliteLease& lease, const SqlBuilder& b, Decode decode) {
    auto stmt = lease.prepare(b.sql, b.params);
    if (!stmt) return stmt.error();
    std::vector<Row> rows;
    for (;;) {
        auto more = stmt->step();
        if (!more) return more.error();
        if (!*more) break;
        auto row = decode(*stmt);
        if (!row) return row.error();
        rows.push_back(std::move(*row));
    }
    return rows;
}

// start is taken before the lease is acquired, so latency covers the wait for a connection, the
// probe and the three counts.
StorageResult<StorageHealthReport> run_healthcheck(SqliteLease& lease, std::chrono::steady_clock::time_point start) {
    // Only this probe's failure becomes ConnectionFailed; failures of the counts below keep their
    // own kind.
    if (auto r = lease.query_int("SELECT 1"); !r) return StorageError::connection_failed(r.error().message());
    StorageHealthReport report;
    report.backend = "sqlite";
    const std::pair<std::string_view, std::uint64_t*> tables[] = {{"audit_events", &report.audit_events},
                                                                  {"zezuz_registry", &report.zezuz_registry},
                                                                  {"policy_versions", &report.policy_versions}};
    for (const auto& [table, out] : tables) {
        // The table name is concatenated rather than bound, because SQLite cannot bind
        // identifiers; only the three fixed names above reach here.
        auto n = lease.query_int("SELECT COUNT(*) FROM " + std::string(table));
        if (!n) return n.error();
        *out = non_negative(*n);
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Clamped to the uint32 range: more than 4294967295 ms (about 49.7 days) reports that maximum
    // instead of wrapping.
    report.latency_ms =
        static_cast<std::uint32_t>(std::min<std::int64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
    // This backend never reports Degraded or Unavailable here; any failure above returns an error
    // instead of a report.
    report.status = StorageHealthStatus::Ok;
    return report;
}

// now - days * 86400 s, or nullopt when that instant is outside the representable range.
std::optional<Timestamp> days_before(Timestamp at, std::uint64_t days) {
    // max_secs counts the whole seconds between at and the earliest int64 nanosecond instant;
    // computing it unsigned avoids signed overflow. Example: at = 0 gives 9223372036 s, about
    // 106751 days, so more days than that yields nullopt.
    const std::int64_t now_ns = at.time_since_epoch().count();
    const std::uint64_t secs = days * 86400ULL;  // days < 2^33: no overflow
    const std::uint64_t max_secs =
        (static_cast<std::uint64_t>(now_ns) - static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::min())) /
        1000000000ULL;
    if (secs > max_secs) return std::nullopt;
    return Timestamp{std::chrono::nanoseconds{now_ns - static_cast<std::int64_t>(secs) * 1000000000LL}};
}

// Drops audit rows older than hot_days + warm_days and counts the rows inside the hot window. Rows
// in between are neither touched nor counted. compressed_rows, archived_rows and freed_bytes stay
// 0. Example: hot 30 and warm 90 remove rows older than 120 days.
StorageResult<RetentionStats> run_retention(SqliteLease& lease, const RetentionPolicy& policy) {
    const Timestamp start = now();
    const auto drop_cutoff = days_before(start, std::uint64_t{policy.hot_days} + policy.warm_days);
    const auto hot_cutoff = days_before(start, policy.hot_days);
    // Both cutoffs are checked before the table is touched, so an out-of-range policy changes
    // nothing.
    if (!drop_cutoff || !hot_cutoff) {
        return StorageError::retention("retention cutoff before the earliest representable time (hot_days " +
                                       std::to_string(policy.hot_days) + ", warm_days " +
                                       std::to_string(policy.warm_days) + ")");
    }
    RetentionStats stats;
    const std::vector<SqlValue> drop_param{format_timestamp_text(*drop_cutoff)};
    // A dry run counts the rows the DELETE would remove instead of removing them; the hot count
    // below runs in both modes.
    if (policy.dry_run) {
        auto n = lease.query_int("SELECT COUNT(*) FROM audit_events WHERE ts < ?", drop_param);
        if (!n) return n.error();
        stats.dropped_rows = non_negative(*n);
    } else {
        // execute yields the number of affected rows. A DELETE failure is reported as
        // RetentionError, while the count failures keep their own kind.
        auto n = lease.execute("DELETE FROM audit_events WHERE ts < ?", drop_param);
        if (!n) return StorageError::retention(n.error().message());
        stats.dropped_rows = non_negative(*n);
    }
    const std::vector<SqlValue> hot_param{format_timestamp_text(*hot_cutoff)};
    // The hot window includes its boundary (ts >=), whereas the drop cutoff excludes it (ts <).
    auto hot = lease.query_int("SELECT COUNT(*) FROM audit_events WHERE ts >= ?", hot_param);
    if (!hot) return hot.error();
    stats.hot_rows = non_negative(*hot);
    // ran_at is taken after the statements finish, not at the start instant the cutoffs were
    // computed from.
    stats.ran_at = now();
    return stats;
}

// The document's UTF-8 check is the caller's, made before a connection is taken.
StorageResult<SavedPolicyVersion> run_save_policy(SqliteLease& lease, StoredPolicyDocument policy) {
    // The version read and the insert share one IMMEDIATE transaction, so no other connection can
    // write a version of this name between them. Example: existing versions 1 and 3 give MAX + 1 =
    // 4; no versions give COALESCE(NULL, 0) + 1 = 1.
    Transaction tx(lease);
    if (auto r = tx.begin(); !r) return r.error();
    const std::vector<SqlValue> name_param{policy.name};
    auto next = lease.query_int("SELECT COALESCE(MAX(version), 0) + 1 FROM policy_versions WHERE name = ?", name_param);
    if (!next) return StorageError::query_failed("compute next version: " + next.error().message());
    const Timestamp created_at = now();
    const std::vector<SqlValue> insert_params{policy.name, *next, policy.document, format_timestamp_text(created_at)};
    auto inserted = lease.execute(
        "INSERT INTO policy_versions (name, version, document, created_at, is_active) VALUES (?, ?, ?, ?, 0)",
        insert_params);
    if (!inserted) {
        // A unique or primary-key violation becomes Conflict naming policy@version, for example
        // "fw@4"; any other failure keeps its own error. Either way the Transaction destructor
        // rolls back.
        const int code = lease.extended_error_code();
        if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY) {
            return StorageError::conflict(policy.name + "@" + std::to_string(*next));
        }
        return inserted.error();
    }
    if (auto r = tx.commit(); !r) return r.error();
    // stored_version turns the int64 into the uint32 of PolicyVersionInfo; its failure arrives
    // after the row is already committed.
    auto version = stored_version(*next);
    if (!version) return version.error();
    // A new version is saved inactive; in this backend only run_rollback sets is_active to 1.
    PolicyVersionInfo info{policy.name, *version, created_at, false};
    return SavedPolicyVersion{std::move(info), std::move(policy)};
}

// The version is checked for existence before is_active is touched, so an unknown name@version
// returns NotFound and leaves the active version unchanged. Deactivating every active row and then
// activating one, all in a single transaction, leaves at most one active version per name once
// committed.
StorageResult<void> run_rollback(SqliteLease& lease, const std::string& name, std::uint32_t version) {
    Transaction tx(lease);
    if (auto r = tx.begin(); !r) return r.error();
    const std::vector<SqlValue> both{name, std::int64_t{version}};
    auto stmt = lease.prepare("SELECT 1 FROM policy_versions WHERE name = ? AND version = ?", both);
    if (!stmt) return stmt.error();
    auto found = stmt->step();
    if (!found) return found.error();
    if (!*found) return StorageError::not_found(name + "@" + std::to_string(version));
    const std::vector<SqlValue> name_only{name};
    if (auto r = lease.execute("UPDATE policy_versions SET is_active = 0 WHERE name = ? AND is_active = 1", name_only);
        !r) {
        return r.error();
    }
    if (auto r = lease.execute("UPDATE policy_versions SET is_active = 1 WHERE name = ? AND version = ?", both); !r) {
        return r.error();
    }
    // On a failed commit the destructor rolls back both updates.
    return tx.commit();
}

}  // namespace

// The parent directory is prepared before the pool opens, because SQLite does not create missing
// directories. A bare file name has an empty parent and skips this step.
StorageResult<std::shared_ptr<SqliteBackend>> SqliteBackend::open_blocking(
    const std::string& path, std::shared_ptr<platform::BlockingPool> blocking, SqlitePoolOptions options) {
    const std::filesystem::path expanded = platform::expand_tilde(path);
    const std::filesystem::path parent = expanded.parent_path();
    if (!parent.empty()) {
        if (auto ec = platform::ensure_private_dir(parent)) {
            return StorageError::connection_failed("failed to create parent directory " + parent.string() + ": " +
                                                   ec.message());
        }
    }
    auto pool = SqlitePool::open(expanded.string(), options);
    if (!pool) return pool.error();
    {
        auto lease = (*pool)->acquire();
        if (!lease) return StorageError::connection_failed(lease.error().message());
        auto stmt = lease->prepare("PRAGMA journal_mode=WAL");
        if (!stmt) return StorageError::connection_failed("WAL pragma: " + stmt.error().message());
        if (auto r = stmt->step(); !r) return StorageError::connection_failed("WAL pragma: " + r.error().message());
    }
    return std::shared_ptr<SqliteBackend>(new SqliteBackend(std::move(*pool), std::move(blocking)));
}

asio::awaitable<StorageResult<std::shared_ptr<SqliteBackend>>> SqliteBackend::open(
    std::string path, std::shared_ptr<platform::BlockingPool> blocking, SqlitePoolOptions options) {
    // The raw pointer is taken before blocking is moved into the job's capture, which empties it.
    auto* pool = blocking.get();
    auto job = [path = std::move(path), blocking = std::move(blocking), options]() mutable {
        return open_blocking(path, std::move(blocking), options);
    };
    co_return co_await platform::offload(*pool, std::move(job));
}

asio::awaitable<StorageResult<void>> SqliteBackend::append_audit_event(const StorageAuditEvent& event) {
    // The event is copied into the job, since the referenced argument may not outlive the
    // suspension at co_await.
    auto job = [pool = pool_, event]() {
        return with_lease(pool, [&](SqliteLease& lease) { return insert_audit(lease, event); });
    };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

asio::awaitable<std::vector<StorageResult<void>>> SqliteBackend::append_audit_events(
    std::vector<StorageAuditEvent> events) {
    // Results line up index for index with events. A failure before the first row, or at commit,
    // replaces every result with that single error; otherwise each entry is its row's own outcome.
    auto job = [pool = pool_, events = std::move(events)]() {
        std::vector<StorageResult<void>> results;
        results.reserve(events.size());
        auto fail_all = [&](const StorageError& e) {
            results.assign(events.size(), StorageResult<void>(e));
            return results;
        };
        auto lease = pool->acquire();
        if (!lease) return fail_all(lease.error());
        Transaction tx(*lease);
        if (auto r = tx.begin(); !r) return fail_all(r.error());
        // One prepared INSERT for the group; a failing row undoes only its own statement and the
        // transaction goes on.
        auto stmt = lease->prepare(kInsertAudit);
        if (!stmt) return fail_all(stmt.error());
        for (const auto& e : events) results.push_back(insert_prepared(*stmt, e));
        // A failed commit reports every row as failed, including rows whose insert succeeded,
        // since the rollback discards them all.
        if (auto r = tx.commit(); !r) return fail_all(r.error());
        return results;
    };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

// Stores a batch from the audit writer and, in the same transaction, the file position that batch
// reaches, so the position is never saved without the rows before it. On failure, rows is emptied
// and failed holds the error. Otherwise each entry of rows is true (added), false (already
// present) or that row's error.
asio::awaitable<AuditRowsOutcome> SqliteBackend::store_audit_rows(std::vector<StorageAuditEvent> events,
                                                                std::optional<AuditFileProgress> progress) {
    auto job = [pool = pool_, events = std::move(events), progress = std::move(progress)]() {
        AuditRowsOutcome outcome;
        auto fail_all = [&](StorageError e) {
            outcome.rows.clear();
            outcome.failed = std::move(e);
            return outcome;
        };
        auto lease = pool->acquire();
        if (!lease) return fail_all(lease.error());
        Transaction tx(*lease);
        if (auto r = tx.begin(); !r) return fail_all(r.error());
        auto stmt = lease->prepare(kStoreAuditRow);
        if (!stmt) return fail_all(stmt.error());
        outcome.rows.reserve(events.size());
        bool every_row = true;
        for (const auto& e : events) {
            outcome.rows.push_back(store_prepared(*stmt, lease->db(), e));
            every_row = every_row && outcome.rows.back().has_value();
        }
        // A row that failed is not stored: the progress must not claim it.
        if (progress && every_row) {
            // stored_end and seq bind as int64 bit patterns; entry_hash is stored as hex text,
            // which audit_file_progress decodes back into 32 bytes.
            const std::vector<SqlValue> params{progress->file, stored_u64(progress->stored_end),
                                               stored_u64(progress->seq), platform::hex_encode(progress->entry_hash)};
            // A failed progress write discards the row results too: the destructor rolls back the
            // rows inserted above.
            if (auto r = lease->execute(kSaveProgress, params); !r) return fail_all(r.error());
        }
        if (auto r = tx.commit(); !r) return fail_all(r.error());
        return outcome;
    };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

// Returns none when no row exists for the file.
asio::awaitable<StorageResult<std::optional<AuditFileProgress>>> SqliteBackend::audit_file_progress(
    std::string file) {
    auto job = [pool = pool_, file = std::move(file)]() -> StorageResult<std::optional<AuditFileProgress>> {
        return with_lease(pool, [&](SqliteLease& lease) -> StorageResult<std::optional<AuditFileProgress>> {
            const std::vector<SqlValue> params{file};
            auto stmt = lease.prepare(kLoadProgress, params);
            if (!stmt) return stmt.error();
            auto row = stmt->step();
            if (!row) return row.error();
            if (!*row) return std::optional<AuditFileProgress>{};
            AuditFileProgress progress;
            progress.file = file;
            // The int64 columns are cast back to uint64, undoing stored_u64 bit for bit.
            progress.stored_end = static_cast<std::uint64_t>(stmt->column_int64(0));
            progress.seq = static_cast<std::uint64_t>(stmt->column_int64(1));
            auto hash = platform::hex_decode(stmt->column_text(2));
            // Rejects text that does not decode as hex, or that decodes to any length other than
            // the array's 32 bytes.
            if (!hash || hash->size() != progress.entry_hash.size()) {
                return StorageError::query_failed("audit_file_progress: entry_hash is not 32 bytes of hex");
            }
            std::copy(hash->begin(), hash->end(), progress.entry_hash.begin());
            return std::optional<AuditFileProgress>(std::move(progress));
        });
    };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

asio::awaitable<StorageResult<std::vector<StorageAuditEvent>>> SqliteBackend::query_audit_events(AuditQuery query) {
    auto job = [pool = pool_, query]() {
        // Rows come newest first; limit and offset are added after ORDER BY, so they page through
        // that order.
        SqlBuilder b = audit_filter(kAuditColumns, query);
        b.sql += " ORDER BY ts DESC";
        b.limits(query.limit, query.offset);
        return with_lease(pool,
                          [&](SqliteLease& lease) { return fetch_all<StorageAuditEvent>(lease, b, decode_audit_row); });
    };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

asio::awaitable<StorageResult<std::uint64_t>> SqliteBackend::count_audit_events(AuditQuery query) {
    auto job = [pool = pool_, query]() {
        // Only audit_filter builds this SQL, so limit and offset are never applied to the count.
        const SqlBuilder b = audit_filter("SELECT COUNT(*) FROM audit_events", query);
        return with_lease(pool, [&](SqliteLease& lease) -> StorageResult<std::uint64_t> {
            auto n = lease.query_int(b.sql, b.params);
            if (!n) return n.error();
            // A negative int64 is rejected rather than cast, which would turn it into a huge
            // count.
            if (*n < 0) return StorageError::query_failed("count overflow: " + std::string(kIntConversionError));
            return static_cast<std::uint64_t>(*n);
        });
    };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

asio::awaitable<StorageResult<void>> SqliteBackend::upsert_zezuz(StoredZezuz agent) {
    auto job = [pool = pool_, agent = std::move(agent)]() -> StorageResult<void> {
        // Metadata is serialized before a connection is taken, so a serialize failure never holds
        // a lease.
        auto metadata = compact_json(agent.metadata, "metadata serialize");
        if (!metadata) return metadata.error();
        const std::vector<SqlValue> params{uuid_text(agent.zezuz_id),
                                           optional_text(agent.team_id),
                                           optional_text(agent.org_id),
                                           std::move(*metadata),
                                           format_timestamp_text(agent.registered_at),
                                           format_timestamp_text(agent.last_seen_at),
                                           agent.enforcement_mode};
        return with_lease(pool, [&](SqliteLease& lease) -> StorageResult<void> {
            // INSERT OR REPLACE deletes a conflicting row and inserts the new one, so every
            // column, registered_at included, takes the caller's value.
            auto r = lease.execute(
                "INSERT OR REPLACE INTO zezuz_registry (zezuz_id, team_id, org_id, metadata, registered_at, "
                "last_seen_at, enforcement_mode) VALUES (?, ?, ?, ?, ?, ?, ?)",
                params);
            if (!r) return r.error();
            return {};
        });
    };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

asio::awaitable<StorageResult<std::optional<StoredZezuz>>> SqliteBackend::get_zezuz(core::ZezuzId zezuz_id) {
    auto job = [pool = pool_, zezuz_id]() {
        SqlBuilder b{std::string(kZezuzColumns)};
        b.condition("zezuz_id = ", uuid_text(zezuz_id));
        return with_lease(pool, [&](SqliteLease& lease) -> StorageResult<std::optional<StoredZezuz>> {
            // Reuses the list path and decoder; only the first decoded row is returned.
            auto rows = fetch_all<StoredZezuz>(lease, b, decode_zezuz_row);
            if (!rows) return rows.error();
            if (rows->empty()) return std::optional<StoredZezuz>{};
            return std::optional<StoredZezuz>{std::move(rows->front())};
        });
    };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

asio::awaitable<StorageResult<std::vector<StoredZezuz>>> SqliteBackend::list_agents(ZezuzFilter filter) {
    auto job = [pool = pool_, filter]() {
        SqlBuilder b{std::string(kZezuzColumns)};
        if (filter.team_id) b.condition("team_id = ", *filter.team_id);
        if (filter.org_id) b.condition("org_id = ", *filter.org_id);
        // Example: name "web" becomes the pattern "%web%". json_extract yields NULL for metadata
        // without a name, and NULL LIKE never matches, so such agents are left out.
        if (filter.name) b.condition("json_extract(metadata, '$.name') LIKE ", "%" + *filter.name + "%");
        // Ordering by id keeps limit and offset pages consistent from one call to the next.
        b.sql += " ORDER BY zezuz_id";
        b.limits(filter.limit, filter.offset);
        return with_lease(pool, [&](SqliteLease& lease) { return fetch_all<StoredZezuz>(lease, b, decode_zezuz_row); });
    };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

asio::awaitable<StorageResult<void>> SqliteBackend::delete_zezuz(core::ZezuzId zezuz_id) {
    auto job = [pool = pool_, zezuz_id]() {
        const std::string id = uuid_text(zezuz_id);
        const std::vector<SqlValue> params{id};
        return with_lease(pool, [&](SqliteLease& lease) -> StorageResult<void> {
            auto n = lease.execute("DELETE FROM zezuz_registry WHERE zezuz_id = ?", params);
            if (!n) return n.error();
            // Zero affected rows means the id was not registered; NotFound carries the id text.
            if (*n == 0) return StorageError::not_found(id);
            return {};
        });
    };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

asio::awaitable<StorageResult<SavedPolicyVersion>> SqliteBackend::save_policy(StoredPolicyDocument policy) {
    auto job = [pool = pool_, policy = std::move(policy)]() mutable {
        if (auto bad = utf8_error(policy.document)) {  // before any connection or transaction
            return StorageResult<SavedPolicyVersion>(StorageError::query_failed("document bytes not UTF-8: " + *bad));
        }
        // The job is mutable so that its captured policy can be moved into run_save_policy.
        return with_lease(pool, [&](SqliteLease& lease) { return run_save_policy(lease, std::move(policy)); });
    };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

asio::awaitable<StorageResult<std::optional<StoredPolicyDocument>>> SqliteBackend::get_active_policy(std::string name) {
    auto job = [pool = pool_, name = std::move(name)]() {
        const std::vector<SqlValue> params{name};
        return with_lease(pool, [&](SqliteLease& lease) -> StorageResult<std::optional<StoredPolicyDocument>> {
            auto stmt =
                lease.prepare("SELECT document FROM policy_versions WHERE name = ? AND is_active = 1 LIMIT 1", params);
            if (!stmt) return stmt.error();
            auto row = stmt->step();
            if (!row) return row.error();
            if (!*row) return std::optional<StoredPolicyDocument>{};
            // A BLOB or other non-TEXT value is rejected rather than read as text.
            if (stmt->column_type(0) != SQLITE_TEXT) {
                return StorageError::query_failed("document column: mismatched types; expected TEXT");
            }
            return std::optional<StoredPolicyDocument>{StoredPolicyDocument{name, stmt->column_text(0)}};
        });
    };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

asio::awaitable<StorageResult<std::vector<PolicyVersionInfo>>> SqliteBackend::list_policy_versions(std::string name) {
    auto job = [pool = pool_, name = std::move(name)]() {
        SqlBuilder b{"SELECT version, created_at, is_active FROM policy_versions WHERE name = ?", {SqlValue{name}}};
        b.sql += " ORDER BY version DESC";
        // decode captures name by reference; it runs only inside this job, while name is alive.
        auto decode = [&name](const SqliteStatement& row) -> StorageResult<PolicyVersionInfo> {
            auto version = stored_version(row.column_int64(0));
            if (!version) return version.error();
            auto created = read_timestamp(row, 1, "created_at");
            if (!created) return created.error();
            // Any nonzero is_active reads as true.
            return PolicyVersionInfo{name, *version, *created, row.column_int64(2) != 0};
        };
        return with_lease(pool, [&](SqliteLease& lease) { return fetch_all<PolicyVersionInfo>(lease, b, decode); });
    };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

asio::awaitable<StorageResult<void>> SqliteBackend::rollback_policy(std::string name, std::uint32_t version) {
    auto job = [pool = pool_, name = std::move(name), version]() {
        return with_lease(pool, [&](SqliteLease& lease) { return run_rollback(lease, name, version); });
    };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

asio::awaitable<StorageResult<void>> SqliteBackend::record_metric(MetricSample sample) {
    auto job = [pool = pool_, sample = std::move(sample)]() -> StorageResult<void> {
        // Labels are serialized before a connection is taken, so a serialize failure never holds a
        // lease.
        auto labels = compact_json(sample.labels, "labels serialize");
        if (!labels) return labels.error();
        const std::vector<SqlValue> params{format_timestamp_text(sample.ts), uuid_text(sample.zezuz_id), sample.metric,
                                           sample.value, std::move(*labels)};
        return with_lease(pool, [&](SqliteLease& lease) -> StorageResult<void> {
            auto r = lease.execute("INSERT INTO metrics (ts, zezuz_id, metric, value, labels) VALUES (?, ?, ?, ?, ?)",
                                   params);
            if (!r) return r.error();
            return {};
        });
    };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

asio::awaitable<StorageResult<std::vector<MetricPoint>>> SqliteBackend::query_metrics(MetricQuery query) {
    // Logged on the calling side before offloading; buckets are not averaged, and only limit,
    // never an offset, is applied.
    if (query.bucket) log::warn("query_metrics(bucket) ignored on SQLite backend; raw samples returned");
    auto job = [pool = pool_, query]() {
        SqlBuilder b{"SELECT ts, value FROM metrics"};
        if (query.zezuz_id) b.condition("zezuz_id = ", uuid_text(*query.zezuz_id));
        if (query.metric) b.condition("metric = ", *query.metric);
        if (query.since) b.condition("ts >= ", format_timestamp_text(*query.since));
        if (query.until) b.condition("ts < ", format_timestamp_text(*query.until));
        // Oldest first, the reverse of the audit query order.
        b.sql += " ORDER BY ts ASC";
        b.limits(query.limit, std::nullopt);
        auto decode = [](const SqliteStatement& row) -> StorageResult<MetricPoint> {
            auto ts = read_timestamp(row, 0, "ts");
            if (!ts) return ts.error();
            return MetricPoint{*ts, row.column_double(1)};
        };
        return with_lease(pool, [&](SqliteLease& lease) { return fetch_all<MetricPoint>(lease, b, decode); });
    };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

asio::awaitable<StorageResult<void>> SqliteBackend::migrate() {
    auto job = [pool = pool_]() {
        return with_lease(pool, [&](SqliteLease& lease) -> StorageResult<void> {
            // Statements run one by one, in kSqliteSchema order and outside any transaction, so a
            // failure stops at that statement with the earlier ones already applied.
            for (std::string_view statement : kSqliteSchema) {
                if (auto r = lease.execute(statement); !r) return StorageError::migration_failed(r.error().message());
            }
            return {};
        });
    };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

asio::awaitable<StorageResult<RetentionStats>> SqliteBackend::apply_retention(const RetentionPolicy& policy) {
    // Checked before offloading, so an Archive policy never takes a connection; the URL passes
    // through core::redact_url before it enters the message.
    if (policy.cold_action == ColdAction::Archive) {
        // Rows to be archived are rows to be kept: nothing is deleted in their place.
        co_return StorageError::retention("archive cold_action not supported on SQLite backend; archive_url = " +
                                          core::redact_url(policy.archive_url.value_or("")));
    }
    // policy is copied into the job, since the referenced argument may not outlive the suspension
    // at co_await.
    auto job = [pool = pool_, policy]() {
        return with_lease(pool, [&](SqliteLease& lease) { return run_retention(lease, policy); });
    };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

asio::awaitable<StorageResult<StorageHealthReport>> SqliteBackend::healthcheck() {
    auto job = [pool = pool_]() -> StorageResult<StorageHealthReport> {
        const auto start = std::chrono::steady_clock::now();
        auto lease = pool->acquire();
        // An acquire failure is reported as ConnectionFailed, as is a failure of the probe inside
        // run_healthcheck.
        if (!lease) return StorageError::connection_failed(lease.error().message());
        return run_healthcheck(*lease, start);
    };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

}  // namespace vl::gateway::storage
