/*
 * Brings a database up to the given migrations while holding a session advisory lock. It creates
 * the tracking table if needed and reads every recorded version. It refuses to continue when a
 * record is unsuccessful, unknown, or carries a checksum that differs from the embedded text. It
 * then applies each missing migration in span order, in its own transaction together with its
 * tracking row. An empty string means success; the first error stops the run and leaves earlier
 * migrations committed.
 */
#include "gateway/src/postgres/migrator.h"

#include <chrono>
#include <map>

#include "gateway/src/postgres/pg_exec.h"
#include "gateway/src/postgres/pg_value.h"
#include "platform/hex.h"

namespace vl::gateway::postgres {

namespace {

// This runner inserts only rows with success TRUE; execution_time holds the script's nanoseconds.
const std::string kCreateTable = std::string("CREATE TABLE IF NOT EXISTS ") + std::string(kMigrationTable) + R"( (
    version        BIGINT PRIMARY KEY,
    description    TEXT NOT NULL,
    installed_on   TIMESTAMPTZ NOT NULL DEFAULT now(),
    success        BOOLEAN NOT NULL,
    checksum       BYTEA NOT NULL,
    execution_time BIGINT NOT NULL
))";

struct Applied {
    bool success = false;
    std::string checksum;
};

class LockGuard {
public:
    explicit LockGuard(PGconn* conn) : conn_(conn) {}
    // The unlock in the destructor releases the lock on every early return. Without it, the
    // session would keep the lock and other migrators would wait until the connection closed.
    ~LockGuard() {
        if (!held_) return;
        Params p;
        p.add(std::to_string(kMigrationLockKey));
        exec(conn_, "SELECT pg_advisory_unlock($1)", p);
    }
    // pg_advisory_lock waits for any other holder of the key, so migrators starting at the same
    // time run one after another. held_ is set only on success, so a failed lock is never
    // unlocked.
    std::string lock() {
        Params p;
        p.add(std::to_string(kMigrationLockKey));
        auto r = exec(conn_, "SELECT pg_advisory_lock($1)", p);
        if (!r.ok()) return r.error();
        held_ = true;
        return {};
    }

private:
    PGconn* conn_;
    bool held_ = false;
};

std::string read_applied(PGconn* conn, std::map<std::int64_t, Applied>& out) {
    auto r = exec(conn, "SELECT version, success, checksum FROM " + std::string(kMigrationTable) + " ORDER BY version");
    if (!r.ok()) return r.error();
    for (int i = 0; i < r.rows(); ++i) {
        RowReader row(r.get(), i);
        std::int64_t version = 0;
        Applied a;
        if (!row.integer(0, "version", version) || !row.boolean(1, "success", a.success)) return row.error();
        // A NULL checksum could never match a digest, so it is reported rather than read as empty.
        if (PQgetisnull(r.get(), i, 2)) return "checksum column: unexpected NULL";
        a.checksum.assign(PQgetvalue(r.get(), i, 2), static_cast<std::size_t>(PQgetlength(r.get(), i, 2)));
        out.emplace(version, std::move(a));
    }
    return {};
}

// Checks only recorded versions; listed migrations that are not recorded are left for the apply
// loop. For records {1 ok, 2 failed}, the map's order reaches 2 and returns the partial-apply
// message.
std::string check_applied(const std::map<std::int64_t, Applied>& applied, std::span<const Migration> migrations) {
    for (const auto& [version, record] : applied) {
        const Migration* embedded = nullptr;
        for (const auto& m : migrations) {
            if (m.version == version) embedded = &m;
        }
        const std::string v = std::to_string(version);
        if (!record.success) return "migration " + v + " is partially applied; repair the database before migrating";
        if (!embedded) return "migration " + v + " was applied but is not among the embedded migrations";
        const auto digest = migration_checksum(embedded->sql);
        // The stored bytes are compared with the raw 48-byte digest.
        if (record.checksum != std::string(reinterpret_cast<const char*>(digest.data()), digest.size())) {
            return "migration " + v + " was applied but its text has changed since (checksum mismatch)";
        }
    }
    return {};
}

std::string apply_one(PGconn* conn, const Migration& m) {
    const std::string v = std::to_string(m.version);
    Transaction tx(conn);
    if (auto e = tx.begin(); !e.empty()) return "begin migration " + v + ": " + e;
    const auto started = std::chrono::steady_clock::now();
    // The timer covers the script only, not the tracking insert.
    auto run = exec_script(conn, std::string(m.sql));
    if (!run.ok()) return "while executing migration " + v + ": " + run.error();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    const auto digest = migration_checksum(m.sql);
    Params p;
    const std::string sql = "INSERT INTO " + std::string(kMigrationTable) +
                            " (version, description, success, checksum, execution_time) VALUES (" + p.add(v) + ", " +
                            p.add(std::string(m.description)) + ", TRUE, " +
                            p.add("\\x" + platform::hex_encode(digest)) + ", " +
                            p.add(std::to_string(elapsed.count())) + ")";
    auto record = exec(conn, sql, p);
    if (!record.ok()) return "record migration " + v + ": " + record.error();
    // The commit runs only after the script and its tracking row both succeed, so they are
    // committed together.
    if (auto e = tx.commit(); !e.empty()) return "commit migration " + v + ": " + e;
    return {};
}

}  // namespace

std::string run_migrations(PGconn* conn, std::span<const Migration> migrations, MigrationReport& report) {
    LockGuard guard(conn);
    if (auto e = guard.lock(); !e.empty()) return "acquire migration lock: " + e;
    if (auto r = exec_script(conn, kCreateTable); !r.ok())
        return "create " + std::string(kMigrationTable) + ": " + r.error();
    std::map<std::int64_t, Applied> applied;
    if (auto e = read_applied(conn, applied); !e.empty()) return "read applied migrations: " + e;
    if (auto e = check_applied(applied, migrations); !e.empty()) return e;
    report.notices.clear();  // only what the migrations themselves raise ("already exists, skipping" is noise)
    for (const auto& m : migrations) {
        // Recorded versions have already passed check_applied, so they are skipped rather than run
        // again.
        if (applied.contains(m.version)) continue;
        if (auto e = apply_one(conn, m); !e.empty()) return e;
        report.applied.push_back(m.version);
    }
    return {};
}

}  // namespace vl::gateway::postgres
