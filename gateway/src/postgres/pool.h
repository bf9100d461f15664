#pragma once
// A blocking pool of libpq connections with size limits, an acquire time-out, and idle and
// lifetime limits. Every call may block: use it from the blocking pool, never on a runtime worker.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "gateway/src/postgres/config.h"
#include "gateway/src/postgres/connection_text.h"
#include "gateway/src/storage/result.h"

namespace vl::gateway::postgres {

class PgPool;

/// One pooled connection with its bookkeeping. Server notices go to `notices` while it is set.
struct PgConnection {
    PGconn* raw = nullptr;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point last_used;
    std::vector<std::string>* notices = nullptr;

    ~PgConnection();
};

/// A connection checked out of the pool; given back (or closed when broken) on destruction.
class PgLease {
public:
    PgLease() = default;
    PgLease(std::shared_ptr<PgPool> pool, std::unique_ptr<PgConnection> conn);
    PgLease(PgLease&&) noexcept = default;
    PgLease& operator=(PgLease&&) noexcept;
    ~PgLease();

    explicit operator bool() const { return conn_ != nullptr; }
    PGconn* get() const { return conn_->raw; }
    /// Collects the primary text of server notices into `sink` until reset with nullptr.
    void collect_notices(std::vector<std::string>* sink) { conn_->notices = sink; }

private:
    void give_back();

    std::shared_ptr<PgPool> pool_;
    std::unique_ptr<PgConnection> conn_;
};

class PgPool : public std::enable_shared_from_this<PgPool> {
public:
    /// Parses the URL and opens `min_connections` (at least one) within the acquire time-out,
    /// handing one out and back. Errors are ConnectionFailed; their texts show the URL and libpq's
    /// words about it only as ConnectionText does, so never a part of a password. Blocks.
    static storage::StorageResult<std::shared_ptr<PgPool>> open(const PostgresConfig& config);

    ~PgPool();
    PgPool(const PgPool&) = delete;
    PgPool& operator=(const PgPool&) = delete;

    /// A connection within the acquire time-out; an empty lease and `error` set otherwise. Blocks.
    PgLease acquire(std::string& error);

    /// Open connections (idle and checked out).
    std::size_t size() const;
    std::size_t idle() const;
    const PoolOptions& options() const { return options_; }

private:
    friend class PgLease;
    struct Private {};

public:
    PgPool(Private, std::string url, PoolOptions options);

private:
    std::unique_ptr<PgConnection> connect(std::chrono::steady_clock::time_point deadline, std::string& error);
    void release(std::unique_ptr<PgConnection> conn);
    bool expired(const PgConnection& conn, std::chrono::steady_clock::time_point now, bool idle_check) const;
    std::string scrub(std::string_view text) const;

    const std::string url_;
    const ConnectionText text_;  ///< what may be shown of url_, and of libpq's words about it
    const PoolOptions options_;

    mutable std::mutex mutex_;
    std::condition_variable available_;
    std::vector<std::unique_ptr<PgConnection>> idle_;
    std::size_t open_ = 0;  // idle + checked out + being connected
};

}  // namespace vl::gateway::postgres
