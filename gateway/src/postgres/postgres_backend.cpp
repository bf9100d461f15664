/*
 * Stores audit events, agent registrations, policy versions and metrics in PostgreSQL, and runs
 * schema migrations, retention and health checks against it. Each public coroutine wraps a
 * matching `*_blocking` member in a lambda and hands it to `platform::offload` on `blocking_`, so
 * libpq work stays off the caller's executor. The lambda holds `shared_from_this()`, which keeps
 * the backend alive while the job runs. Each blocking member leases a connection from `pool_`,
 * builds SQL with bound parameters through `Params` or `Statement`, runs `exec`, and turns each
 * failure into a `StorageError`. `migrate` must run the migrations before the TimescaleDB probe.
 */
#include "gateway/src/postgres/postgres_backend.h"

#include <limits>

#include "core/config.h"
#include "core/identity.h"
#include "platform/debug_quote.h"
#include "gateway/src/postgres/health.h"
#include "gateway/src/postgres/pg_exec.h"
#include "gateway/src/postgres/pg_value.h"
#include "gateway/src/postgres/policy_document.h"
#include "gateway/src/postgres/rows.h"
#include "gateway/src/postgres/statement.h"
#include "gateway/src/postgres/timescale.h"
#include "gateway/src/storage/json_text.h"
#include "gateway/src/storage/stored_ints.h"
#include "platform/log.h"

namespace vl::gateway::postgres {

using log = platform::log::Module<"vl_gateway::postgres::postgres_backend">;

namespace st = storage;
using st::StorageError;

namespace {

// Ten columns, used both as the INSERT column list and as the SELECT list. Writes and reads
// therefore see the columns in one order.
constexpr std::string_view kAuditColumns =
    "ts, event_id, zezuz_id, team_id, action, decision, dry_run, shadow_decision, matched_rule_id, payload";
// Shared by `get_zezuz_blocking` and `list_agents_blocking`. Callers append their own WHERE, ORDER
// BY and paging after it.
constexpr std::string_view kZezuzSelect =
    "SELECT zezuz_id, team_id, org_id, metadata, registered_at, last_seen_at, enforcement_mode FROM zezuz_registry";
// Rows per multi-row INSERT; ten parameters each stays far below the protocol's 65535.
constexpr std::size_t kBatchRows = 500;

// Shared by the audit query and the audit count, so a count matches the rows a query with the same
// filter would return. `since` is inclusive and `until` is exclusive. `dry_run_only` adds a
// literal condition with no parameter.
void add_audit_conditions(Statement& s, const st::AuditQuery& q) {
    if (q.zezuz_id) s.where("zezuz_id = ", core::to_uuid_string(*q.zezuz_id));
    if (q.team_id) s.where("team_id = ", *q.team_id);
    if (q.since) s.where("ts >= ", timestamptz_text(*q.since));
    if (q.until) s.where("ts < ", timestamptz_text(*q.until));
    if (q.dry_run_only) s.where("dry_run = TRUE");
}

// Formats the key used in not-found messages, e.g. name "default" and version 3 give "default@3".
std::string policy_ref(const std::string& name, std::uint32_t version) { return name + "@" + std::to_string(version); }

// now − days × 86400 s in microseconds, clamped to the earliest representable value.
std::int64_t cutoff_micros(std::int64_t now_micros, std::uint64_t days) {
    // The product is computed in 128 bits because `days` is an unsigned 64-bit count, and days ×
    // 86 400 000 000 overflows int64 after about 106 million days. Example: now = 1 700 000 000
    // 000 000 µs and days = 30 subtract 2 592 000 000 000, giving 1 697 408 000 000 000. The
    // result can only fall below the range, never above it, so only the low end is clamped.
    const __int128 cut = static_cast<__int128>(now_micros) - static_cast<__int128>(days) * 86400 * 1000000;
    if (cut < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(cut);
}

// Reads exactly one row and takes its first column as an integer. Zero rows and several rows are
// both errors. `label` names the column in the decode error. The same helper serves every count(*)
// and the next-version lookup.
StorageResult<std::int64_t> single_integer(const PgResult& r, std::string_view label) {
    if (!r.ok()) return StorageError::query_failed(r.error());
    if (r.rows() != 1) return StorageError::query_failed("expected one row, found " + std::to_string(r.rows()));
    RowReader row(r.get(), 0);
    std::int64_t n = 0;
    if (!row.integer(0, label, n)) return StorageError::query_failed(row.error());
    return n;
}

}  // namespace

PostgresBackend::PostgresBackend(Private, std::shared_ptr<PgPool> pool, core::TimescaleConfig timescaledb,
                                 std::shared_ptr<platform::BlockingPool> blocking)
    : timescaledb_(std::move(timescaledb)), pool_(std::move(pool)), blocking_(std::move(blocking)) {}

std::shared_ptr<PostgresBackend> PostgresBackend::create(std::shared_ptr<PgPool> pool, const PostgresConfig& config,
                                                         std::shared_ptr<platform::BlockingPool> blocking) {
    // Only the `timescaledb` part of the config is kept; the rest matters only when the pool is
    // opened.
    return std::make_shared<PostgresBackend>(Private{}, std::move(pool), config.timescaledb, std::move(blocking));
}

asio::awaitable<StorageResult<std::shared_ptr<PostgresBackend>>> PostgresBackend::open(
    PostgresConfig config, std::shared_ptr<platform::BlockingPool> blocking) {
    // `PgPool::open` blocks, so it runs on the blocking pool. The by-reference capture is valid
    // because `config` is a coroutine parameter that stays in the frame across the co_await.
    auto job = [&config] { return PgPool::open(config); };
    auto pool = co_await platform::offload(*blocking, std::move(job));
    if (!pool) co_return pool.error();
    co_return create(std::move(*pool), config, std::move(blocking));
}

// ---- audit events ----

namespace {

// One audit row on a connection the caller already holds.
StorageResult<void> insert_audit_row(PGconn* conn, const st::StorageAuditEvent& event) {
    Params params;
    std::string error;
    // `bind_audit_event` appends this event's values to `params` and returns the text placed after
    // VALUES. When it returns nothing, the reason is in `error`.
    const auto values = bind_audit_event(params, event, error);
    if (!values) return StorageError::query_failed(error);
    auto r = exec(conn, "INSERT INTO audit_events (" + std::string(kAuditColumns) + ") VALUES " + *values, params);
    if (!r.ok()) return StorageError::query_failed(r.error());
    return {};
}

}  // namespace

// Leases its own connection for the one row. It is also the fallback that `append_many_blocking`
// uses when no lease could be acquired.
StorageResult<void> PostgresBackend::append_blocking(const st::StorageAuditEvent& event) {
    std::string error;
    auto lease = pool_->acquire(error);
    if (!lease) return StorageError::query_failed(error);
    return insert_audit_row(lease.get(), event);
}

asio::awaitable<StorageResult<void>> PostgresBackend::append_audit_event(const st::StorageAuditEvent& event) {
    // `event` is captured by reference to the caller's object. The caller must keep it alive until
    // this coroutine resumes.
    auto job = [self = shared_from_this(), &event] { return self->append_blocking(event); };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

// Returns exactly one result per event, in input order. Example: 1200 events are handled as the
// slices [0,500), [500,1000) and [1000,1200).
std::vector<StorageResult<void>> PostgresBackend::append_many_blocking(
    const std::vector<st::StorageAuditEvent>& events) {
    std::vector<StorageResult<void>> results;
    results.reserve(events.size());
    std::string error;
    // One lease is acquired for the whole call. If that fails, `lease` is empty and every row
    // falls through to `append_blocking`, which tries to acquire a connection for each row.
    auto lease = pool_->acquire(error);
    for (std::size_t first = 0; first < events.size(); first += kBatchRows) {
        const std::size_t last = std::min(events.size(), first + kBatchRows);
        bool stored = false;
        if (lease) {
            Params params;
            std::string sql = "INSERT INTO audit_events (" + std::string(kAuditColumns) + ") VALUES ";
            bool encoded = true;
            // Encoding stops at the first row that fails to bind. That leaves the slice unstored,
            // so each of its rows is retried alone below and the bad row gets its own error.
            for (std::size_t i = first; i < last && encoded; ++i) {
                const auto values = bind_audit_event(params, events[i], error);
                encoded = values.has_value();
                if (encoded) sql += (i == first ? "" : ", ") + *values;
            }
            if (encoded) {
                Transaction tx(lease.get());
                // The conditions short-circuit: if begin fails, the INSERT never runs, and if the
                // INSERT fails, commit is never attempted.
                stored = tx.begin().empty() && exec(lease.get(), sql, params).ok() && tx.commit().empty();
            }
        }
        if (stored) {
            // At this point `results` holds exactly `first` entries. Resizing to `last` adds
            // value-initialized results, which are the same success value as `return {}`. Example:
            // after the first full slice, the size goes from 0 to 500.
            results.resize(last);
            continue;
        }
        // One row of the batch failed (or the batch could not run): give every row its own answer,
        // on the connection already held so that a pool of one cannot wait on itself.
        for (std::size_t i = first; i < last; ++i) {
            // Rows are tried one at a time, so rows that succeed alone are stored even when a
            // neighbour fails.
            results.push_back(lease ? insert_audit_row(lease.get(), events[i]) : append_blocking(events[i]));
        }
    }
    return results;
}

asio::awaitable<std::vector<StorageResult<void>>> PostgresBackend::append_audit_events(
    std::vector<st::StorageAuditEvent> events) {
    // `events` is a by-value coroutine parameter. The reference therefore stays valid in the frame
    // until the offloaded job finishes.
    auto job = [self = shared_from_this(), &events] { return self->append_many_blocking(events); };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

// Returns rows newest first. LIMIT and OFFSET are bound parameters, and OFFSET applies even
// without a LIMIT. If any row fails to decode, the whole query fails and no partial list is
// returned.
StorageResult<std::vector<st::StorageAuditEvent>> PostgresBackend::query_audit_blocking(const st::AuditQuery& q) {
    Statement s("SELECT " + std::string(kAuditColumns) + " FROM audit_events");
    add_audit_conditions(s, q);
    s.append(" ORDER BY ts DESC");
    if (q.limit) s.append_param(" LIMIT ", std::to_string(*q.limit));
    if (q.offset) s.append_param(" OFFSET ", std::to_string(*q.offset));
    std::string error;
    auto lease = pool_->acquire(error);
    if (!lease) return StorageError::query_failed(error);
    auto r = exec(lease.get(), s.sql(), s.params());
    if (!r.ok()) return StorageError::query_failed(r.error());
    std::vector<st::StorageAuditEvent> rows;
    rows.reserve(static_cast<std::size_t>(r.rows()));
    for (int i = 0; i < r.rows(); ++i) {
        auto e = decode_audit_row(r.get(), i, error);
        if (!e) return StorageError::query_failed(error);
        rows.push_back(std::move(*e));
    }
    return rows;
}

asio::awaitable<StorageResult<std::vector<st::StorageAuditEvent>>> PostgresBackend::query_audit_events(
    st::AuditQuery query) {
    auto job = [self = shared_from_this(), &query] { return self->query_audit_blocking(query); };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

// Uses the same filter as the query but ignores limit, offset and order, so it counts every
// matching row.
StorageResult<std::uint64_t> PostgresBackend::count_audit_blocking(const st::AuditQuery& q) {
    Statement s("SELECT count(*) FROM audit_events");
    add_audit_conditions(s, q);
    std::string error;
    auto lease = pool_->acquire(error);
    if (!lease) return StorageError::query_failed(error);
    auto n = single_integer(exec(lease.get(), s.sql(), s.params()), "count");
    if (!n) return n.error();
    // A count(*) is never negative, so the cast keeps the value unchanged.
    return static_cast<std::uint64_t>(*n);
}

asio::awaitable<StorageResult<std::uint64_t>> PostgresBackend::count_audit_events(st::AuditQuery query) {
    auto job = [self = shared_from_this(), &query] { return self->count_audit_blocking(query); };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

// ---- agents ----

StorageResult<void> PostgresBackend::upsert_blocking(const st::StoredZezuz& agent) {
    // A serialization failure is returned as `compact_json` produced it, not wrapped as a query
    // failure.
    auto metadata = st::compact_json(agent.metadata, "metadata serialize");
    if (!metadata) return metadata.error();
    Params p;
    // Parameters are added in the order of $1 to $7 in the statement below. Reordering these lines
    // would store values in the wrong columns.
    p.add(core::to_uuid_string(agent.zezuz_id));
    p.add(agent.team_id);
    p.add(agent.org_id);
    p.add(std::move(*metadata));
    p.add(timestamptz_text(agent.registered_at));
    p.add(timestamptz_text(agent.last_seen_at));
    p.add(agent.enforcement_mode);
    std::string error;
    auto lease = pool_->acquire(error);
    if (!lease) return StorageError::query_failed(error);
    // On a conflict every column except `registered_at` is overwritten. Re-registering an agent
    // refreshes its data but keeps its first registration time.
    auto r = exec(lease.get(),
                  "INSERT INTO zezuz_registry (zezuz_id, team_id, org_id, metadata, registered_at, last_seen_at, "
                  "enforcement_mode) VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (zezuz_id) DO UPDATE SET "
                  "team_id          = EXCLUDED.team_id, org_id           = EXCLUDED.org_id, metadata         = "
                  "EXCLUDED.metadata, last_seen_at     = EXCLUDED.last_seen_at, enforcement_mode = "
                  "EXCLUDED.enforcement_mode",
                  p);
    if (!r.ok()) return StorageError::query_failed(r.error());
    return {};
}

asio::awaitable<StorageResult<void>> PostgresBackend::upsert_zezuz(st::StoredZezuz agent) {
    auto job = [self = shared_from_this(), &agent] { return self->upsert_blocking(agent); };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

// An unknown id is an empty optional, not an error. `ON CONFLICT (zezuz_id)` in the upsert
// requires a unique key on that column, so only row 0 can exist.
StorageResult<std::optional<st::StoredZezuz>> PostgresBackend::get_zezuz_blocking(const core::ZezuzId& id) {
    Params p;
    p.add(core::to_uuid_string(id));
    std::string error;
    auto lease = pool_->acquire(error);
    if (!lease) return StorageError::query_failed(error);
    auto r = exec(lease.get(), std::string(kZezuzSelect) + " WHERE zezuz_id = $1", p);
    if (!r.ok()) return StorageError::query_failed(r.error());
    if (r.rows() == 0) return std::optional<st::StoredZezuz>{};
    auto z = decode_zezuz_row(r.get(), 0, error);
    if (!z) return StorageError::query_failed(error);
    return std::optional<st::StoredZezuz>(std::move(*z));
}

asio::awaitable<StorageResult<std::optional<st::StoredZezuz>>> PostgresBackend::get_zezuz(core::ZezuzId zezuz_id) {
    auto job = [self = shared_from_this(), zezuz_id] { return self->get_zezuz_blocking(zezuz_id); };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

StorageResult<std::vector<st::StoredZezuz>> PostgresBackend::list_agents_blocking(const st::ZezuzFilter& f) {
    Statement s{std::string(kZezuzSelect)};
    if (f.team_id) s.where("team_id = ", *f.team_id);
    if (f.org_id) s.where("org_id = ", *f.org_id);
    // Substring match on the metadata `name` field. Example: "web" becomes "%web%" and matches
    // "my-web-1". Any % or _ inside `f.name` keeps its LIKE meaning.
    if (f.name) s.where("metadata->>'name' LIKE ", "%" + *f.name + "%");
    // Ordering by id gives LIMIT and OFFSET a fixed row order, so consecutive pages do not
    // overlap.
    s.append(" ORDER BY zezuz_id");
    if (f.limit) {
        s.append_param(" LIMIT ", std::to_string(*f.limit));
        // OFFSET is applied only together with LIMIT; an offset without a limit is ignored here.
        if (f.offset) s.append_param(" OFFSET ", std::to_string(*f.offset));
    }
    std::string error;
    auto lease = pool_->acquire(error);
    if (!lease) return StorageError::query_failed(error);
    auto r = exec(lease.get(), s.sql(), s.params());
    if (!r.ok()) return StorageError::query_failed(r.error());
    std::vector<st::StoredZezuz> rows;
    for (int i = 0; i < r.rows(); ++i) {
        auto z = decode_zezuz_row(r.get(), i, error);
        if (!z) return StorageError::query_failed(error);
        rows.push_back(std::move(*z));
    }
    return rows;
}

asio::awaitable<StorageResult<std::vector<st::StoredZezuz>>> PostgresBackend::list_agents(st::ZezuzFilter filter) {
    auto job = [self = shared_from_this(), &filter] { return self->list_agents_blocking(filter); };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

StorageResult<void> PostgresBackend::delete_blocking(const core::ZezuzId& id) {
    Params p;
    const std::string text = core::to_uuid_string(id);
    p.add(text);
    std::string error;
    auto lease = pool_->acquire(error);
    if (!lease) return StorageError::query_failed(error);
    auto r = exec(lease.get(), "DELETE FROM zezuz_registry WHERE zezuz_id = $1", p);
    if (!r.ok()) return StorageError::query_failed(r.error());
    // Zero affected rows means the id was never stored or was already deleted. Both cases report
    // not_found with the UUID text.
    if (r.affected() == 0) return StorageError::not_found(text);
    return {};
}

asio::awaitable<StorageResult<void>> PostgresBackend::delete_zezuz(core::ZezuzId zezuz_id) {
    auto job = [self = shared_from_this(), zezuz_id] { return self->delete_blocking(zezuz_id); };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

// ---- policy versions ----

StorageResult<st::SavedPolicyVersion> PostgresBackend::save_policy_blocking(const st::StoredPolicyDocument& policy) {
    std::string error;
    // The document bytes are converted to their stored JSON form before any connection is leased.
    // A bad document therefore costs no database round trip.
    const auto document = stored_policy_json(policy.document, error);
    if (!document) return StorageError::query_failed("document bytes not UTF-8: " + error);
    auto lease = pool_->acquire(error);
    if (!lease) return StorageError::query_failed(error);
    // The next-version lookup and the INSERT share one transaction on one connection. Each early
    // return leaves the transaction uncommitted.
    Transaction tx(lease.get());
    if (auto e = tx.begin(); !e.empty()) return StorageError::query_failed("begin tx: " + e);

    Params next_params;
    next_params.add(policy.name);
    // COALESCE makes the first version of a new name 1: with no rows MAX is NULL, so the result is
    // 0 + 1. With versions 1 to 4 stored, the next is 5.
    auto next = single_integer(
        exec(lease.get(), "SELECT COALESCE(MAX(version), 0) + 1 FROM policy_versions WHERE name = $1", next_params),
        "version");
    if (!next) return StorageError::query_failed("compute next version: " + next.error().message());

    Params p;
    p.add(policy.name);
    p.add(std::to_string(*next));
    p.add(*document);
    // New versions are always stored inactive. Only `rollback_blocking` sets `is_active`.
    auto r = exec(lease.get(),
                  "INSERT INTO policy_versions (name, version, document, is_active) VALUES ($1, $2, $3, FALSE) "
                  "RETURNING id, version, created_at, is_active",
                  p);
    if (!r.ok()) {
        // A unique violation, for example a concurrent save that took the same number, is reported
        // as a conflict on name@version rather than as a generic failure.
        if (r.sqlstate() == kUniqueViolation) {
            return StorageError::conflict(policy.name + "@" + std::to_string(*next));
        }
        return StorageError::query_failed(r.error());
    }
    if (r.rows() != 1) return StorageError::query_failed("expected one row back, found " + std::to_string(r.rows()));
    RowReader row(r.get(), 0);
    std::int64_t version = 0;
    st::PolicyVersionInfo info;
    info.name = policy.name;
    // Columns are looked up by name, so the order in the RETURNING list does not matter.
    if (!row.integer(row.index("version"), "version", version) ||
        !row.timestamp(row.index("created_at"), "created_at", info.created_at) ||
        !row.boolean(row.index("is_active"), "is_active", info.is_active)) {
        return StorageError::query_failed(row.error());
    }
    if (auto e = tx.commit(); !e.empty()) return StorageError::query_failed("commit tx: " + e);
    // The version is checked after the commit. If `stored_version` rejects it, the row has still
    // been saved.
    auto checked = st::stored_version(version);
    if (!checked) return checked.error();
    info.version = *checked;
    return st::SavedPolicyVersion{std::move(info), policy};
}

asio::awaitable<StorageResult<st::SavedPolicyVersion>> PostgresBackend::save_policy(st::StoredPolicyDocument policy) {
    auto job = [self = shared_from_this(), &policy] { return self->save_policy_blocking(policy); };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

StorageResult<std::optional<st::StoredPolicyDocument>> PostgresBackend::active_policy_blocking(
    const std::string& name) {
    Params p;
    p.add(name);
    std::string error;
    auto lease = pool_->acquire(error);
    if (!lease) return StorageError::query_failed(error);
    // With LIMIT 1, if several rows of the name were active, one of them is returned with no order
    // applied.
    auto r = exec(lease.get(), "SELECT document FROM policy_versions WHERE name = $1 AND is_active = TRUE LIMIT 1", p);
    if (!r.ok()) return StorageError::query_failed(r.error());
    if (r.rows() == 0) return std::optional<st::StoredPolicyDocument>{};
    RowReader row(r.get(), 0);
    std::string stored;
    if (!row.json_text(0, "document", stored)) return StorageError::query_failed(row.error());
    auto bytes = policy_bytes_from_stored(stored, error);
    if (!bytes) return StorageError::query_failed("document parse: " + error);
    return std::optional<st::StoredPolicyDocument>(st::StoredPolicyDocument{name, std::move(*bytes)});
}

asio::awaitable<StorageResult<std::optional<st::StoredPolicyDocument>>> PostgresBackend::get_active_policy(
    std::string name) {
    auto job = [self = shared_from_this(), &name] { return self->active_policy_blocking(name); };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

// Returns versions newest first. An unknown name gives an empty list, not an error. One
// undecodable row fails the whole list.
StorageResult<std::vector<st::PolicyVersionInfo>> PostgresBackend::versions_blocking(const std::string& name) {
    Params p;
    p.add(name);
    std::string error;
    auto lease = pool_->acquire(error);
    if (!lease) return StorageError::query_failed(error);
    auto r =
        exec(lease.get(),
             "SELECT version, created_at, is_active FROM policy_versions WHERE name = $1 ORDER BY version DESC", p);
    if (!r.ok()) return StorageError::query_failed(r.error());
    std::vector<st::PolicyVersionInfo> out;
    for (int i = 0; i < r.rows(); ++i) {
        RowReader row(r.get(), i);
        st::PolicyVersionInfo info;
        info.name = name;
        std::int64_t version = 0;
        // Positions 0, 1 and 2 follow the SELECT list above.
        if (!row.integer(0, "version", version) || !row.timestamp(1, "created_at", info.created_at) ||
            !row.boolean(2, "is_active", info.is_active)) {
            return StorageError::query_failed(row.error());
        }
        auto checked = st::stored_version(version);
        if (!checked) return checked.error();
        info.version = *checked;
        out.push_back(std::move(info));
    }
    return out;
}

asio::awaitable<StorageResult<std::vector<st::PolicyVersionInfo>>> PostgresBackend::list_policy_versions(
    std::string name) {
    auto job = [self = shared_from_this(), &name] { return self->versions_blocking(name); };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

StorageResult<void> PostgresBackend::rollback_blocking(const std::string& name, std::uint32_t version) {
    // Versions above 2147483647, e.g. 3000000000, are rejected before a connection is leased.
    if (version > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
        return StorageError::query_failed("version overflow: " + std::string(st::kIntConversionError));
    }
    std::string error;
    auto lease = pool_->acquire(error);
    if (!lease) return StorageError::query_failed(error);
    // The existence check, the clear and the set run in one transaction. When the version is
    // missing, the return happens before any UPDATE, so no active flag changes.
    Transaction tx(lease.get());
    if (auto e = tx.begin(); !e.empty()) return StorageError::query_failed("begin tx: " + e);
    Params both;
    both.add(name);
    both.add(std::to_string(version));
    auto found = exec(lease.get(), "SELECT 1 FROM policy_versions WHERE name = $1 AND version = $2", both);
    if (!found.ok()) return StorageError::query_failed(found.error());
    if (found.rows() == 0) return StorageError::not_found(policy_ref(name, version));
    Params only_name;
    only_name.add(name);
    auto cleared = exec(lease.get(),
                        "UPDATE policy_versions SET is_active = FALSE WHERE name = $1 AND is_active = TRUE", only_name);
    if (!cleared.ok()) return StorageError::query_failed(cleared.error());
    // This runs after the clear. In the other order the clear would unset the version just
    // activated. After commit the chosen version is the only active row of the name.
    auto set = exec(lease.get(), "UPDATE policy_versions SET is_active = TRUE WHERE name = $1 AND version = $2", both);
    if (!set.ok()) return StorageError::query_failed(set.error());
    if (auto e = tx.commit(); !e.empty()) return StorageError::query_failed("commit tx: " + e);
    return {};
}

asio::awaitable<StorageResult<void>> PostgresBackend::rollback_policy(std::string name, std::uint32_t version) {
    auto job = [self = shared_from_this(), &name, version] { return self->rollback_blocking(name, version); };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

// ---- metrics ----

StorageResult<void> PostgresBackend::record_metric_blocking(const st::MetricSample& sample) {
    // Labels are serialized before leasing, and a failure is returned unchanged.
    auto labels = st::compact_json(sample.labels, "labels serialize");
    if (!labels) return labels.error();
    Params p;
    p.add(timestamptz_text(sample.ts));
    p.add(core::to_uuid_string(sample.zezuz_id));
    p.add(sample.metric);
    p.add(float8_text(sample.value));
    p.add(std::move(*labels));
    std::string error;
    auto lease = pool_->acquire(error);
    if (!lease) return StorageError::query_failed(error);
    auto r =
        exec(lease.get(), "INSERT INTO metrics (ts, zezuz_id, metric, value, labels) VALUES ($1, $2, $3, $4, $5)", p);
    if (!r.ok()) return StorageError::query_failed(r.error());
    return {};
}

asio::awaitable<StorageResult<void>> PostgresBackend::record_metric(st::MetricSample sample) {
    auto job = [self = shared_from_this(), &sample] { return self->record_metric_blocking(sample); };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

StorageResult<std::vector<st::MetricPoint>> PostgresBackend::query_metrics_blocking(const st::MetricQuery& q) {
    // With a bucket, points are averaged per truncated interval; without one, raw samples are
    // returned. `bucket_unit` decides which trimmed texts are accepted, e.g. " 1 hour " becomes "1
    // hour". Only the unit it returns is spliced into the SQL; every filter value is bound.
    std::optional<std::string_view> unit;
    if (q.bucket) {
        const auto bucket = trim(*q.bucket);
        unit = bucket_unit(bucket);
        if (!unit) {
            return StorageError::query_failed("unsupported metric bucket interval: " + platform::debug_quote(bucket) +
                                              " (supported: \"1 second\", \"1 minute\", \"1 hour\", \"1 day\")");
        }
    }
    // The same truncation expression is used in SELECT, GROUP BY and ORDER BY, so the grouped and
    // ordered expressions match the selected one exactly.
    const std::string trunc = unit ? "date_trunc('" + std::string(*unit) + "', ts)" : std::string();
    Statement s(unit ? "SELECT " + trunc + " AS bucket_ts, AVG(value) AS value FROM metrics"
                     : std::string("SELECT ts, value FROM metrics"));
    if (q.zezuz_id) s.where("zezuz_id = ", core::to_uuid_string(*q.zezuz_id));
    if (q.metric) s.where("metric = ", *q.metric);
    if (q.since) s.where("ts >= ", timestamptz_text(*q.since));
    if (q.until) s.where("ts < ", timestamptz_text(*q.until));
    s.append(unit ? " GROUP BY " + trunc + " ORDER BY " + trunc + " ASC" : std::string(" ORDER BY ts ASC"));
    if (q.limit) s.append_param(" LIMIT ", std::to_string(*q.limit));
    std::string error;
    auto lease = pool_->acquire(error);
    if (!lease) return StorageError::query_failed(error);
    auto r = exec(lease.get(), s.sql(), s.params());
    if (!r.ok()) return StorageError::query_failed(r.error());
    std::vector<st::MetricPoint> points;
    points.reserve(static_cast<std::size_t>(r.rows()));
    for (int i = 0; i < r.rows(); ++i) {
        RowReader row(r.get(), i);
        st::MetricPoint point;
        // Column 0 is the timestamp (bucket start or sample time) and column 1 the value (the
        // average or the raw sample). Both query shapes keep this order.
        if (!row.timestamp(0, unit ? "bucket_ts" : "ts", point.ts) || !row.float8(1, "value", point.value)) {
            return StorageError::query_failed(row.error());
        }
        points.push_back(point);
    }
    return points;
}

asio::awaitable<StorageResult<std::vector<st::MetricPoint>>> PostgresBackend::query_metrics(st::MetricQuery query) {
    auto job = [self = shared_from_this(), &query] { return self->query_metrics_blocking(query); };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

// ---- schema ----

StorageResult<MigrationReport> PostgresBackend::migrations_blocking() {
    std::string error;
    auto lease = pool_->acquire(error);
    if (!lease) return StorageError::migration_failed(error);
    MigrationReport report;
    // Server notices raised during the migrations are collected into the report. The collector is
    // cleared straight after, so the lease no longer points at this local `report` once the call
    // returns.
    lease.collect_notices(&report.notices);
    error = postgres::run_migrations(lease.get(), embedded_migrations(), report);
    lease.collect_notices(nullptr);
    if (!error.empty()) return StorageError::migration_failed(error);
    return report;
}

asio::awaitable<StorageResult<MigrationReport>> PostgresBackend::run_migrations() {
    auto job = [self = shared_from_this()] { return self->migrations_blocking(); };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

StorageResult<void> PostgresBackend::timescale_setup_blocking() {
    // When TimescaleDB is disabled, this returns success without leasing a connection.
    if (!timescaledb_.enabled) {
        log::info(kSetupSkipped);
        return {};
    }
    std::string error;
    auto lease = pool_->acquire(error);
    if (!lease) return StorageError::query_failed("pg_extension probe: " + error);
    auto r = exec(lease.get(), kExtensionProbeSql);
    if (!r.ok()) return StorageError::query_failed("pg_extension probe: " + r.error());
    bool present = false;
    RowReader row(r.get(), 0);
    // `row` is built before the row count is checked, but `boolean` is called only when exactly
    // one row exists, because of the short-circuit.
    if (r.rows() != 1 || !row.boolean(0, "exists", present)) {
        return StorageError::query_failed("pg_extension probe: " + (r.rows() != 1 ? "no row returned" : row.error()));
    }
    // A missing extension is only logged as a warning. The call still succeeds, so migrate does
    // not fail on plain PostgreSQL.
    if (present) {
        log::info(kExtensionActive);
    } else {
        log::warn(kExtensionMissing);
    }
    return {};
}

asio::awaitable<StorageResult<void>> PostgresBackend::apply_timescaledb_setup() {
    auto job = [self = shared_from_this()] { return self->timescale_setup_blocking(); };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

// A migration failure stops here and the probe never runs. On success the migration report is
// dropped and only the probe's result is returned.
asio::awaitable<StorageResult<void>> PostgresBackend::migrate() {
    auto report = co_await run_migrations();
    if (!report) co_return report.error();
    co_return co_await apply_timescaledb_setup();
}

// ---- retention ----

StorageResult<st::RetentionStats> PostgresBackend::retention_blocking(const st::RetentionPolicy& policy) {
    // Archive is refused before any clock read or database access, and nothing is deleted. The URL
    // appears only in redacted form.
    if (policy.cold_action == st::ColdAction::Archive) {
        // The URL may carry credentials: only its redacted form reaches the message.
        const std::string url = policy.archive_url
                                    ? "Some(" + platform::debug_quote(core::redact_url(*policy.archive_url)) + ")"
                                    : std::string("None");
        return StorageError::retention(
            "archive cold_action not supported by PostgresBackend yet (S-D will add drop_chunks); archive_url = " +
            url);
    }
    const std::int64_t now = floor_unix_micros(std::chrono::system_clock::now());
    Params drop;
    // Both day counts are widened to 64 bits before they are added. Example: hot 7 and warm 30
    // drop rows older than 37 days, while `hot_rows` counts rows from the last 7 days.
    drop.add(timestamptz_text(cutoff_micros(now, std::uint64_t{policy.hot_days} + policy.warm_days)));
    Params hot;
    hot.add(timestamptz_text(cutoff_micros(now, policy.hot_days)));
    std::string error;
    auto lease = pool_->acquire(error);
    if (!lease) return StorageError::query_failed(error);
    st::RetentionStats stats;
    // A dry run counts the rows that would be dropped with the same cutoff and deletes nothing.
    if (policy.dry_run) {
        auto n = single_integer(exec(lease.get(), "SELECT count(*) FROM audit_events WHERE ts < $1", drop), "count");
        if (!n) return n.error();
        stats.dropped_rows = st::non_negative(*n);
    } else {
        auto r = exec(lease.get(), "DELETE FROM audit_events WHERE ts < $1", drop);
        // A failed DELETE is reported as a retention error. A failed count is reported as a query
        // failure through `single_integer`.
        if (!r.ok()) return StorageError::retention(r.error());
        stats.dropped_rows = r.affected();
    }
    auto n = single_integer(exec(lease.get(), "SELECT count(*) FROM audit_events WHERE ts >= $1", hot), "count");
    if (!n) return n.error();
    stats.hot_rows = st::non_negative(*n);
    // `ran_at` is taken after both statements finish, at nanosecond precision, and is separate
    // from `now` used for the cutoffs.
    stats.ran_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    return stats;
}

asio::awaitable<StorageResult<st::RetentionStats>> PostgresBackend::apply_retention(const st::RetentionPolicy& policy) {
    // `policy` is a const reference to the caller's object. The caller must keep it alive until
    // this coroutine resumes.
    auto job = [self = shared_from_this(), &policy] { return self->retention_blocking(policy); };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

// ---- health ----

std::optional<st::TimescaleChunkStats> PostgresBackend::chunk_stats_blocking(PGconn* conn) {
    // Every failure here becomes nullopt instead of an error, so a missing extension or an
    // unreadable row never fails the health check. It runs on the connection the health check
    // already holds.
    auto probe = exec(conn, kExtensionProbeSql);
    bool present = false;
    if (!probe.ok() || probe.rows() != 1) return std::nullopt;
    if (RowReader row(probe.get(), 0); !row.boolean(0, "exists", present) || !present) return std::nullopt;
    auto r = exec(conn, kChunkStatsSql);
    if (!r.ok() || r.rows() != 1) return std::nullopt;
    RowReader row(r.get(), 0);
    std::int64_t total = 0, compressed = 0, age = 0;
    if (!row.integer(0, "total", total) || !row.integer(1, "compressed", compressed) || !row.integer(2, "age", age)) {
        return std::nullopt;
    }
    return chunk_stats_from_row(total, compressed, age);
}

StorageResult<st::StorageHealthReport> PostgresBackend::health_blocking() {
    // Latency is measured from before the lease, so it includes waiting for a connection, the
    // ping, the counts and the chunk probe.
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    auto lease = pool_->acquire(error);
    if (!lease) return StorageError::connection_failed(error);
    // A failed ping is reported as connection_failed, separate from the query_failed used when the
    // counts fail.
    if (auto ping = exec(lease.get(), "SELECT 1"); !ping.ok()) return StorageError::connection_failed(ping.error());
    auto counts = exec(lease.get(),
                       "SELECT (SELECT count(*) FROM audit_events), (SELECT count(*) FROM zezuz_registry), "
                       "(SELECT count(*) FROM policy_versions)");
    if (!counts.ok()) return StorageError::query_failed(counts.error());
    st::StorageHealthReport report;
    report.backend = "postgres";
    RowReader row(counts.get(), 0);
    std::int64_t audit = 0, agents = 0, policies = 0;
    // All three counts come from one row of scalar subqueries. `row` is read only after the row
    // count is confirmed to be one.
    if (counts.rows() != 1 || !row.integer(0, "audit_events", audit) || !row.integer(1, "zezuz_registry", agents) ||
        !row.integer(2, "policy_versions", policies)) {
        return StorageError::query_failed(counts.rows() != 1 ? "expected one row of counts" : row.error());
    }
    report.audit_events = st::non_negative(audit);
    report.zezuz_registry = st::non_negative(agents);
    report.policy_versions = st::non_negative(policies);
    report.timescale = chunk_stats_blocking(lease.get());
    report.latency_ms = saturating_millis(std::chrono::steady_clock::now() - started);
    // The status depends only on the measured latency. The counts and chunk stats do not affect
    // it.
    report.status = status_for_latency(report.latency_ms);
    return report;
}

asio::awaitable<StorageResult<st::StorageHealthReport>> PostgresBackend::healthcheck() {
    auto job = [self = shared_from_this()] { return self->health_blocking(); };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

}  // namespace vl::gateway::postgres
