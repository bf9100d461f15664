#pragma once
// A small pool of SQLite connections to one database file. All calls block: run them on the
// blocking pool, never on a runtime worker.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "gateway/src/storage/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vl::gateway::storage {

/// A value bound to a "?" parameter.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

/// Limits of the pool.
struct SqlitePoolOptions {
    std::size_t max_connections = 10;
    std::chrono::milliseconds acquire_timeout{30000};
    std::chrono::seconds idle_timeout{600};
    std::chrono::seconds max_lifetime{1800};
    /// How long a statement waits for another connection's write lock before failing.
    std::chrono::milliseconds busy_timeout{5000};
};

/// One prepared statement; finalised on destruction.
class SqliteStatement {
public:
    SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    SqliteStatement(SqliteStatement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    ~SqliteStatement();

    /// Advances one row: true with a row, false when done, an error with the database's text.
    StorageResult<bool> step();
    /// Resets the statement and binds new parameters, for running it again.
    StorageResult<void> rebind(std::span<const SqlValue> params);

    int column_type(int i) const;  ///< SQLITE_INTEGER, SQLITE_TEXT, ...
    std::string column_text(int i) const;
    std::int64_t column_int64(int i) const;
    double column_double(int i) const;
    sqlite3_stmt* raw() const { return stmt_; }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

/// An open connection with its age.
struct SqliteConnection {
    sqlite3* db = nullptr;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point last_used;
    ~SqliteConnection();
};

class SqlitePool;

/// A connection borrowed from the pool; returned to it on destruction.
class SqliteLease {
public:
    SqliteLease(std::shared_ptr<SqlitePool> pool, std::unique_ptr<SqliteConnection> conn);
    SqliteLease(SqliteLease&&) noexcept = default;
    SqliteLease& operator=(SqliteLease&&) noexcept = default;
    ~SqliteLease();

    sqlite3* db() const { return conn_->db; }

    /// Prepares `sql` and binds `params` to its "?" placeholders in order.
    StorageResult<SqliteStatement> prepare(std::string_view sql, std::span<const SqlValue> params = {});
    /// Runs a statement to completion; returns the number of rows it changed.
    StorageResult<std::int64_t> execute(std::string_view sql, std::span<const SqlValue> params = {});
    /// Runs a statement whose first row's first column is an integer (COUNT(*) and the like).
    StorageResult<std::int64_t> query_int(std::string_view sql, std::span<const SqlValue> params = {});

    /// The database's current error text and extended code.
    std::string error_text() const;
    int extended_error_code() const;

private:
    std::shared_ptr<SqlitePool> pool_;
    std::unique_ptr<SqliteConnection> conn_;
};

/// At most `max_connections` connections, opened on demand and closed when idle or old.
/// Waiters are served in arrival order.
class SqlitePool : public std::enable_shared_from_this<SqlitePool> {
public:
    /// `path` is a plain file name (never read as a URI). Opens one connection to check it.
    static StorageResult<std::shared_ptr<SqlitePool>> open(const std::string& path, SqlitePoolOptions options = {});

    /// Borrows a connection, waiting up to the acquire time-out. The error is a QueryFailed.
    StorageResult<SqliteLease> acquire();

    const std::string& path() const { return path_; }

private:
    friend class SqliteLease;
    SqlitePool(std::string path, SqlitePoolOptions options) : path_(std::move(path)), options_(options) {}
    StorageResult<std::unique_ptr<SqliteConnection>> connect() const;
    void release(std::unique_ptr<SqliteConnection> conn);

    std::string path_;
    SqlitePoolOptions options_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<SqliteConnection>> idle_;
    std::size_t open_count_ = 0;
    std::deque<std::uint64_t> waiters_;  // tickets in arrival order; the front is served next
    std::uint64_t next_ticket_ = 0;
};

}  // namespace vl::gateway::storage
