/*
 * Wraps the SQLite C API in a thread-shared connection pool with RAII statements and leases.
 * `SqlitePool::open` creates the file with mode 0600, opens one connection to prove the file
 * usable and parks it idle. `acquire` serves callers first-come-first-served by ticket: it reuses
 * an unexpired idle connection, opens a new one below `max_connections`, or waits until
 * `acquire_timeout`. A lease hands its connection back through `release` on destruction, which
 * first rolls back any open transaction. Statements finalize themselves, and SQLite codes become
 * `StorageError` values.
 */
#include "gateway/src/storage/sqlite_pool.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace vl::gateway::storage {

namespace {

// `db` is null when `sqlite3_open_v2` could not even allocate a handle.
std::string db_error(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// Parameters bind to positions 1..n in order, since SQLite indexes are 1-based; the first failing
// bind stops the loop.
StorageResult<void> bind_all(sqlite3* db, sqlite3_stmt* stmt, std::span<const SqlValue> params) {
    int index = 1;
    for (const auto& p : params) {
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::nullptr_t>(p)) {
            rc = sqlite3_bind_null(stmt, index);
        } else if (const auto* i = std::get_if<std::int64_t>(&p)) {
            rc = sqlite3_bind_int64(stmt, index, *i);
        } else if (const auto* d = std::get_if<double>(&p)) {
            rc = sqlite3_bind_double(stmt, index, *d);
        } else {
            const auto& s = std::get<std::string>(p);
            // `SQLITE_TRANSIENT` makes SQLite copy the text, so the caller's string need not
            // outlive the statement.
            rc = sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        if (rc != SQLITE_OK) return StorageError::query_failed(db_error(db));
        ++index;
    }
    return {};
}

// SQLite here is built to read names starting with "file:" as URIs even without the URI flag, and
// ":memory:" names an in-memory database: a relative path is therefore always given as "./path",
// so the configured text is only ever a file name.
std::string plain_file_name(const std::string& path) {
    // "data/gw.db" becomes "./data/gw.db", while "/var/gw.db" is kept as is.
    if (!path.empty() && path.front() == '/') return path;
    return "./" + path;
}

}  // namespace

SqliteStatement::~SqliteStatement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

// Any code other than ROW or DONE, such as SQLITE_BUSY once the busy timeout has passed, becomes
// `query_failed`.
StorageResult<bool> SqliteStatement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return StorageError::query_failed(db_error(db_));
}

StorageResult<void> SqliteStatement::rebind(std::span<const SqlValue> params) {
    // Reset first so the statement can run again, then clear the old values before binding the new
    // ones.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    return bind_all(db_, stmt_, params);
}

int SqliteStatement::column_type(int i) const { return sqlite3_column_type(stmt_, i); }

std::string SqliteStatement::column_text(int i) const {
    const auto* text = sqlite3_column_text(stmt_, i);
    // Read after `sqlite3_column_text` so the byte count matches the converted text; a NULL column
    // yields an empty string.
    const int n = sqlite3_column_bytes(stmt_, i);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n)) : std::string();
}

std::int64_t SqliteStatement::column_int64(int i) const { return sqlite3_column_int64(stmt_, i); }
double SqliteStatement::column_double(int i) const { return sqlite3_column_double(stmt_, i); }

SqliteConnection::~SqliteConnection() {
    // `close_v2` defers the close until outstanding statements are finalized, so destruction order
    // between them does not matter.
    if (db) sqlite3_close_v2(db);
}

SqliteLease::SqliteLease(std::shared_ptr<SqlitePool> pool, std::unique_ptr<SqliteConnection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

SqliteLease::~SqliteLease() {
    // A moved-from lease has a null `conn_`, so a connection is released only once.
    if (pool_ && conn_) pool_->release(std::move(conn_));
}

StorageResult<SqliteStatement> SqliteLease::prepare(std::string_view sql, std::span<const SqlValue> params) {
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement of `sql` is compiled; any tail is ignored.
    if (sqlite3_prepare_v2(db(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        return StorageError::query_failed(error_text());
    }
    // Wrapped before binding so that a bind failure still finalizes the statement on return.
    SqliteStatement statement(db(), stmt);
    if (auto bound = bind_all(db(), stmt, params); !bound) return bound.error();
    return statement;
}

StorageResult<std::int64_t> SqliteLease::execute(std::string_view sql, std::span<const SqlValue> params) {
    auto stmt = prepare(sql, params);
    if (!stmt) return stmt.error();
    for (;;) {
        auto row = stmt->step();
        if (!row) return row.error();
        if (!*row) break;
    }
    // `sqlite3_changes64` counts rows touched by the last INSERT, UPDATE or DELETE completed on
    // this connection.
    return static_cast<std::int64_t>(sqlite3_changes64(db()));
}

StorageResult<std::int64_t> SqliteLease::query_int(std::string_view sql, std::span<const SqlValue> params) {
    auto stmt = prepare(sql, params);
    if (!stmt) return stmt.error();
    auto row = stmt->step();
    if (!row) return row.error();
    // Only the first column of the first row is read; an empty result is an error, not zero.
    if (!*row)
        return StorageError::query_failed("no rows returned by a query that expected to return at least one row");
    return stmt->column_int64(0);
}

std::string SqliteLease::error_text() const { return db_error(db()); }
int SqliteLease::extended_error_code() const { return sqlite3_extended_errcode(db()); }

StorageResult<std::shared_ptr<SqlitePool>> SqlitePool::open(const std::string& path, SqlitePoolOptions options) {
    // Create the file ourselves so that it is private from the start (SQLite would use 0644);
    // SQLite gives its -wal and -shm files the mode of the database file.
    const std::string name = plain_file_name(path);
    // `O_CREAT` without `O_EXCL`: an existing file is opened and its mode is left unchanged.
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return StorageError::connection_failed("unable to open database file: " + std::string(std::strerror(errno)));
    ::close(fd);

    // Held by `shared_ptr` because leases keep the pool alive through `shared_from_this`.
    std::shared_ptr<SqlitePool> pool(new SqlitePool(name, options));
    auto first = pool->connect();
    if (!first) return StorageError::connection_failed(first.error().message());
    // `open_count_` counts every open connection, leased or idle, against `max_connections`.
    pool->open_count_ = 1;
    pool->release(std::move(*first));
    return pool;
}

StorageResult<std::unique_ptr<SqliteConnection>> SqlitePool::connect() const {
    sqlite3* db = nullptr;
    // `NOMUTEX` relies on a lease giving one owner at a time to each connection.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path_.c_str(), &db, flags, nullptr);
    auto conn = std::make_unique<SqliteConnection>();
    conn->db = db;  // closed by the destructor, also on failure
    if (rc != SQLITE_OK) return StorageError::query_failed(db_error(db));
    sqlite3_extended_result_codes(db, 1);
    // `sqlite3_busy_timeout` takes int milliseconds, so a larger configured value is capped at
    // INT_MAX.
    const auto busy =
        std::min<std::chrono::milliseconds::rep>(options_.busy_timeout.count(), std::numeric_limits<int>::max());
    sqlite3_busy_timeout(db, static_cast<int>(busy));
    conn->created = conn->last_used = std::chrono::steady_clock::now();
    return conn;
}

StorageResult<SqliteLease> SqlitePool::acquire() {
    // The deadline is taken before locking, so time spent waiting for the mutex counts toward the
    // timeout.
    const auto deadline = std::chrono::steady_clock::now() + options_.acquire_timeout;
    std::unique_lock lock(mu_);
    // Only the waiter whose ticket is at the front may take a connection, which keeps service in
    // arrival order.
    const std::uint64_t ticket = next_ticket_++;
    waiters_.push_back(ticket);
    for (;;) {
        if (waiters_.front() == ticket) {
            const auto now = std::chrono::steady_clock::now();
            while (!idle_.empty()) {
                auto conn = std::move(idle_.front());
                idle_.pop_front();
                // With `idle_timeout` at 5 minutes, a connection last used 6 minutes ago is
                // dropped here, freeing a slot for a fresh one.
                if (now - conn->last_used > options_.idle_timeout || now - conn->created > options_.max_lifetime) {
                    --open_count_;  // closed by its destructor
                    continue;
                }
                waiters_.pop_front();
                lock.unlock();
                // The next waiter is woken because it is now at the front of the queue.
                cv_.notify_all();
                return SqliteLease(shared_from_this(), std::move(conn));
            }
            if (open_count_ < options_.max_connections) {
                // The slot is reserved under the lock, but the connection is opened after
                // unlocking so a slow open does not stall other callers; on failure the slot is
                // given back.
                ++open_count_;
                waiters_.pop_front();
                lock.unlock();
                cv_.notify_all();
                auto conn = connect();
                if (!conn) {
                    {
                        std::lock_guard relock(mu_);
                        --open_count_;
                    }
                    cv_.notify_all();
                    return conn.error();
                }
                return SqliteLease(shared_from_this(), std::move(*conn));
            }
        }
        // Woken by a release or by a waiter leaving; a spurious or early wake simply loops back to
        // re-check.
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // On timeout, a caller that is at the front and can be served now loops once more to
            // take the connection rather than fail.
            const bool served_now =
                waiters_.front() == ticket && (!idle_.empty() || open_count_ < options_.max_connections);
            if (!served_now) {
                // The ticket may be anywhere in the queue; waiters are woken so the new front
                // re-checks.
                waiters_.erase(std::find(waiters_.begin(), waiters_.end(), ticket));
                lock.unlock();
                cv_.notify_all();
                return StorageError::query_failed("pool timed out while waiting for an open connection");
            }
        }
    }
}

void SqlitePool::release(std::unique_ptr<SqliteConnection> conn) {
    // A connection never goes back inside a transaction.
    if (!sqlite3_get_autocommit(conn->db)) sqlite3_exec(conn->db, "ROLLBACK", nullptr, nullptr, nullptr);
    conn->last_used = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mu_);
        idle_.push_back(std::move(conn));
    }
    cv_.notify_all();
}

}  // namespace vl::gateway::storage
