/*
 * Keeps a mutex-guarded stack of idle libpq connections and a count, open_, of every connection
 * that is idle, leased or being opened. acquire reuses the most recently returned healthy
 * connection; failing that it reserves a slot and dials, and failing that it waits on available_
 * until the deadline. PgLease holds the connection with its pool and calls release when destroyed
 * or reassigned. release closes broken or over-age connections and wakes one waiter.
 */
#include "gateway/src/postgres/pool.h"

#include <algorithm>

#include "gateway/src/postgres/pg_exec.h"

namespace vl::gateway::postgres {

namespace {

using Clock = std::chrono::steady_clock;

// Registered with the PgConnection's heap address, which stays fixed while the owning unique_ptr
// moves between pool and lease.
void keep_notice(void* arg, const PGresult* result) {
    auto* conn = static_cast<PgConnection*>(arg);
    if (!conn || !conn->notices) return;  // notices are dropped unless someone collects them
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    conn->notices->push_back(primary ? primary : trimmed(PQresultErrorMessage(result)));
}

}  // namespace

PoolOptions PoolOptions::from(const PostgresConfig& config) {
    PoolOptions o;
    // A zero max becomes 1 and min is clamped to max: max 0 with min 5 gives 1 and 1.
    o.max_connections = std::max<std::uint32_t>(config.max_connections, 1);
    o.min_connections = std::min(config.min_connections, o.max_connections);
    // The cap keeps the value positive when cast to int64 and keeps deadline sums such as now()
    // plus acquire_timeout in range.
    o.acquire_timeout = std::chrono::seconds{
        static_cast<std::int64_t>(std::min<std::uint64_t>(config.connect_timeout_secs, 365ULL * 86400ULL))};
    return o;
}

PgConnection::~PgConnection() {
    if (raw) PQfinish(raw);
}

PgLease::PgLease(std::shared_ptr<PgPool> pool, std::unique_ptr<PgConnection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PgLease& PgLease::operator=(PgLease&& other) noexcept {
    if (this != &other) {
        // The current connection goes back before the other's is taken; the self check stops a
        // lease from releasing and then moving from itself.
        give_back();
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
    }
    return *this;
}

PgLease::~PgLease() { give_back(); }

void PgLease::give_back() {
    if (pool_ && conn_) {
        // Detaches the caller's notice vector so notices raised under a later lease never land in
        // it.
        conn_->notices = nullptr;
        pool_->release(std::move(conn_));
    }
    pool_.reset();
    conn_.reset();
}

PgPool::PgPool(Private, std::string url, PoolOptions options)
    : url_(std::move(url)), text_(url_), options_(options) {}

PgPool::~PgPool() = default;

storage::StorageResult<std::shared_ptr<PgPool>> PgPool::open(const PostgresConfig& config) {
    if (!config.database_url || config.database_url->empty()) {
        return storage::StorageError::connection_failed("database_url is not set");
    }
    const std::string& url = *config.database_url;
    const ConnectionText text(url);
    if (text.parse_error()) {
        return storage::StorageError::connection_failed("invalid database URL " + text.shown() + ": " +
                                                        *text.parse_error());
    }
    auto pool = std::make_shared<PgPool>(Private{}, url, PoolOptions::from(config));
    const auto deadline = Clock::now() + pool->options_.acquire_timeout;
    // At least one connection is opened even when min_connections is 0; on an error the pool is
    // dropped and its idle connections are closed with it.
    const std::uint32_t warm = std::max<std::uint32_t>(pool->options_.min_connections, 1);
    for (std::uint32_t i = 0; i < warm; ++i) {
        std::string error;
        auto conn = pool->connect(deadline, error);
        if (!conn) return storage::StorageError::connection_failed(error);
        std::lock_guard lock(pool->mutex_);
        ++pool->open_;
        pool->idle_.push_back(std::move(conn));
    }
    std::string error;
    // Checks out one warm connection, and the temporary lease returns it at once.
    if (!pool->acquire(error)) return storage::StorageError::connection_failed(error);
    return pool;
}

std::string PgPool::scrub(std::string_view text) const { return text_.scrub(text); }

std::unique_ptr<PgConnection> PgPool::connect(Clock::time_point deadline, std::string& error) {
    // Seconds left, rounded up: 0.3 s left gives 1 and then the floor of 2; a deadline already
    // passed also gives 2.
    const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now()).count();
    // libpq waits at least two seconds per attempt whatever is asked.
    const std::string timeout = std::to_string(std::max<std::int64_t>(left, 2));
    const char* keys[] = {"dbname", "connect_timeout", "client_encoding", nullptr};
    const char* values[] = {url_.c_str(), timeout.c_str(), "UTF8", nullptr};
    auto conn = std::make_unique<PgConnection>();
    conn->raw = PQconnectdbParams(keys, values, /*expand_dbname=*/1);
    if (!conn->raw) {
        error = "out of memory";
        return nullptr;
    }
    if (PQstatus(conn->raw) != CONNECTION_OK) {
        // libpq's message may quote the URL, so it passes through scrub before leaving the pool.
        error = scrub(trimmed(PQerrorMessage(conn->raw)));
        return nullptr;
    }
    PQsetNoticeReceiver(conn->raw, keep_notice, conn.get());
    // Day buckets and any text rendering of instants are in UTC.
    auto set = exec_script(conn->raw, "SET TIME ZONE 'UTC'");
    if (!set.ok()) {
        error = scrub(set.error());
        return nullptr;
    }
    conn->created = conn->last_used = Clock::now();
    return conn;
}

bool PgPool::expired(const PgConnection& conn, Clock::time_point now, bool idle_check) const {
    if (now - conn.created >= options_.max_lifetime) return true;
    // Idle expiry applies only while open_ exceeds min_connections, so the pool stops closing idle
    // connections at its minimum; callers hold mutex_.
    return idle_check && now - conn.last_used >= options_.idle_timeout && open_ > options_.min_connections;
}

PgLease PgPool::acquire(std::string& error) {
    const auto deadline = Clock::now() + options_.acquire_timeout;
    std::vector<std::unique_ptr<PgConnection>> retired;  // closed outside the lock
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto now = Clock::now();
        // Takes from the back, so the most recently returned connection is reused first and older
        // ones age out.
        while (!idle_.empty()) {
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            if (expired(*conn, now, true) || PQstatus(conn->raw) != CONNECTION_OK) {
                --open_;
                retired.push_back(std::move(conn));
                continue;
            }
            lock.unlock();
            retired.clear();
            return PgLease(shared_from_this(), std::move(conn));
        }
        if (open_ < options_.max_connections) {
            // The slot is reserved before unlocking so that concurrent acquirers cannot dial past
            // max_connections.
            ++open_;
            lock.unlock();
            retired.clear();
            auto conn = connect(deadline, error);
            if (conn) return PgLease(shared_from_this(), std::move(conn));
            lock.lock();
            // A failed dial frees its slot and wakes one waiter, which may then dial itself.
            --open_;
            available_.notify_one();
            return {};
        }
        // Fails only on a time-out with still no idle connection and no free slot; other wakeups
        // loop back and retry.
        if (available_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
            open_ >= options_.max_connections) {
            error = "pool timed out while waiting for an open connection";
            return {};
        }
    }
}

void PgPool::release(std::unique_ptr<PgConnection> conn) {
    const auto now = Clock::now();
    // A connection left inside a transaction, or whose link is lost, is closed rather than reused.
    const bool broken = PQstatus(conn->raw) != CONNECTION_OK || PQtransactionStatus(conn->raw) != PQTRANS_IDLE;
    std::unique_lock lock(mutex_);
    // Only lifetime is checked here, since the connection was just in use.
    if (broken || expired(*conn, now, false)) {
        --open_;
        lock.unlock();
        available_.notify_one();
        conn.reset();
        return;
    }
    conn->last_used = now;
    idle_.push_back(std::move(conn));
    lock.unlock();
    available_.notify_one();
}

std::size_t PgPool::size() const {
    std::lock_guard lock(mutex_);
    return open_;
}

std::size_t PgPool::idle() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

}  // namespace vl::gateway::postgres
