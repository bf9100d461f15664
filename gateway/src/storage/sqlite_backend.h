#pragma once
// StorageBackend on one SQLite database file (WAL journal), through a connection pool.

#include <memory>
#include <string>

#include "gateway/src/storage/backend.h"
#include "gateway/src/storage/sqlite_pool.h"
#include "platform/runtime.h"

namespace vl::gateway::storage {

/// The SQLite store of the local and gRPC deployment modes. Every operation runs its statements
/// on the blocking pool and resumes the caller on its own executor.
class SqliteBackend final : public StorageBackend, public std::enable_shared_from_this<SqliteBackend> {
public:
    /// Expands a leading "~", creates the missing parent directories (mode 0700), creates the
    /// file (mode 0600) when missing, opens the pool and switches the database to WAL.
    /// Errors are ConnectionFailed. Blocks: call it off the runtime workers (see `open`).
    static StorageResult<std::shared_ptr<SqliteBackend>> open_blocking(const std::string& path,
                                                                       std::shared_ptr<platform::BlockingPool> blocking,
                                                                       SqlitePoolOptions options = {});

    /// `open_blocking` run on the blocking pool.
    static asio::awaitable<StorageResult<std::shared_ptr<SqliteBackend>>> open(
        std::string path, std::shared_ptr<platform::BlockingPool> blocking, SqlitePoolOptions options = {});

    asio::awaitable<StorageResult<void>> append_audit_event(const StorageAuditEvent& event) override;
    asio::awaitable<StorageResult<std::vector<StorageAuditEvent>>> query_audit_events(AuditQuery query) override;
    asio::awaitable<StorageResult<std::uint64_t>> count_audit_events(AuditQuery query) override;
    asio::awaitable<StorageResult<void>> upsert_zezuz(StoredZezuz agent) override;
    asio::awaitable<StorageResult<std::optional<StoredZezuz>>> get_zezuz(core::ZezuzId zezuz_id) override;
    asio::awaitable<StorageResult<std::vector<StoredZezuz>>> list_agents(ZezuzFilter filter) override;
    asio::awaitable<StorageResult<void>> delete_zezuz(core::ZezuzId zezuz_id) override;
    asio::awaitable<StorageResult<SavedPolicyVersion>> save_policy(StoredPolicyDocument policy) override;
    asio::awaitable<StorageResult<std::optional<StoredPolicyDocument>>> get_active_policy(std::string name) override;
    asio::awaitable<StorageResult<std::vector<PolicyVersionInfo>>> list_policy_versions(std::string name) override;
    asio::awaitable<StorageResult<void>> rollback_policy(std::string name, std::uint32_t version) override;
    asio::awaitable<StorageResult<void>> record_metric(MetricSample sample) override;
    asio::awaitable<StorageResult<std::vector<MetricPoint>>> query_metrics(MetricQuery query) override;
    asio::awaitable<StorageResult<void>> migrate() override;
    asio::awaitable<StorageResult<RetentionStats>> apply_retention(const RetentionPolicy& policy) override;
    asio::awaitable<StorageResult<StorageHealthReport>> healthcheck() override;

    /// All rows in one transaction; a row that fails (a duplicate key) does not stop the others.
    asio::awaitable<std::vector<StorageResult<void>>> append_audit_events(
        std::vector<StorageAuditEvent> events) override;
    asio::awaitable<AuditRowsOutcome> store_audit_rows(std::vector<StorageAuditEvent> events,
                                                      std::optional<AuditFileProgress> progress) override;
    asio::awaitable<StorageResult<std::optional<AuditFileProgress>>> audit_file_progress(std::string file) override;

    /// The pool, for callers that need a raw connection to the same file (tests, tools).
    const std::shared_ptr<SqlitePool>& pool() const { return pool_; }

private:
    SqliteBackend(std::shared_ptr<SqlitePool> pool, std::shared_ptr<platform::BlockingPool> blocking)
        : pool_(std::move(pool)), blocking_(std::move(blocking)) {}

    std::shared_ptr<SqlitePool> pool_;
    std::shared_ptr<platform::BlockingPool> blocking_;
};

}  // namespace vl::gateway::storage
