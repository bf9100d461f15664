#pragma once
// StorageBackend on a PostgreSQL database (optionally with TimescaleDB), through a connection pool.

#include <memory>

#include "gateway/src/postgres/config.h"
#include "gateway/src/postgres/migrator.h"
#include "gateway/src/postgres/pool.h"
#include "gateway/src/storage/backend.h"
#include "platform/runtime.h"

namespace vl::gateway::postgres {

namespace asio = boost::asio;
using storage::StorageResult;

/// The store of the remote deployment mode. Every operation runs its libpq calls on the blocking
/// pool and resumes the caller on its own executor; the backend holds no lock of its own.
class PostgresBackend final : public storage::StorageBackend, public std::enable_shared_from_this<PostgresBackend> {
public:
    /// A backend over an opened pool, keeping the config's TimescaleDB settings.
    static std::shared_ptr<PostgresBackend> create(std::shared_ptr<PgPool> pool, const PostgresConfig& config,
                                                   std::shared_ptr<platform::BlockingPool> blocking);

    /// Opens the pool on the blocking pool (see PgPool::open) and builds the backend.
    static asio::awaitable<StorageResult<std::shared_ptr<PostgresBackend>>> open(
        PostgresConfig config, std::shared_ptr<platform::BlockingPool> blocking);

    asio::awaitable<StorageResult<void>> append_audit_event(const storage::StorageAuditEvent& event) override;
    asio::awaitable<StorageResult<std::vector<storage::StorageAuditEvent>>> query_audit_events(
        storage::AuditQuery query) override;
    asio::awaitable<StorageResult<std::uint64_t>> count_audit_events(storage::AuditQuery query) override;
    asio::awaitable<StorageResult<void>> upsert_zezuz(storage::StoredZezuz agent) override;
    asio::awaitable<StorageResult<std::optional<storage::StoredZezuz>>> get_zezuz(core::ZezuzId zezuz_id) override;
    asio::awaitable<StorageResult<std::vector<storage::StoredZezuz>>> list_agents(storage::ZezuzFilter filter) override;
    asio::awaitable<StorageResult<void>> delete_zezuz(core::ZezuzId zezuz_id) override;
    asio::awaitable<StorageResult<storage::SavedPolicyVersion>> save_policy(
        storage::StoredPolicyDocument policy) override;
    asio::awaitable<StorageResult<std::optional<storage::StoredPolicyDocument>>> get_active_policy(
        std::string name) override;
    asio::awaitable<StorageResult<std::vector<storage::PolicyVersionInfo>>> list_policy_versions(
        std::string name) override;
    asio::awaitable<StorageResult<void>> rollback_policy(std::string name, std::uint32_t version) override;
    asio::awaitable<StorageResult<void>> record_metric(storage::MetricSample sample) override;
    asio::awaitable<StorageResult<std::vector<storage::MetricPoint>>> query_metrics(
        storage::MetricQuery query) override;
    /// The embedded migrations, then `apply_timescaledb_setup`.
    asio::awaitable<StorageResult<void>> migrate() override;
    asio::awaitable<StorageResult<storage::RetentionStats>> apply_retention(
        const storage::RetentionPolicy& policy) override;
    asio::awaitable<StorageResult<storage::StorageHealthReport>> healthcheck() override;

    /// Several rows in one multi-row INSERT inside one transaction; when that fails, each row is
    /// inserted on its own so that one bad row does not stop the others.
    asio::awaitable<std::vector<StorageResult<void>>> append_audit_events(
        std::vector<storage::StorageAuditEvent> events) override;

    /// Only the embedded migrations (MigrationFailed on refusal or failure), with what they did.
    asio::awaitable<StorageResult<MigrationReport>> run_migrations();

    /// After the migrations: probes for the TimescaleDB extension and logs whether it is active.
    /// Skipped (logged) when disabled; fails only when the probe cannot run ("pg_extension probe: ").
    asio::awaitable<StorageResult<void>> apply_timescaledb_setup();

    const core::TimescaleConfig& timescaledb() const { return timescaledb_; }
    const std::shared_ptr<PgPool>& pool() const { return pool_; }

    struct Private {};
    PostgresBackend(Private, std::shared_ptr<PgPool> pool, core::TimescaleConfig timescaledb,
                    std::shared_ptr<platform::BlockingPool> blocking);

private:
    StorageResult<void> append_blocking(const storage::StorageAuditEvent& event);
    std::vector<StorageResult<void>> append_many_blocking(const std::vector<storage::StorageAuditEvent>& events);
    StorageResult<std::vector<storage::StorageAuditEvent>> query_audit_blocking(const storage::AuditQuery& query);
    StorageResult<std::uint64_t> count_audit_blocking(const storage::AuditQuery& query);
    StorageResult<void> upsert_blocking(const storage::StoredZezuz& agent);
    StorageResult<std::optional<storage::StoredZezuz>> get_zezuz_blocking(const core::ZezuzId& id);
    StorageResult<std::vector<storage::StoredZezuz>> list_agents_blocking(const storage::ZezuzFilter& filter);
    StorageResult<void> delete_blocking(const core::ZezuzId& id);
    StorageResult<storage::SavedPolicyVersion> save_policy_blocking(const storage::StoredPolicyDocument& policy);
    StorageResult<std::optional<storage::StoredPolicyDocument>> active_policy_blocking(const std::string& name);
    StorageResult<std::vector<storage::PolicyVersionInfo>> versions_blocking(const std::string& name);
    StorageResult<void> rollback_blocking(const std::string& name, std::uint32_t version);
    StorageResult<void> record_metric_blocking(const storage::MetricSample& sample);
    StorageResult<std::vector<storage::MetricPoint>> query_metrics_blocking(const storage::MetricQuery& query);
    StorageResult<MigrationReport> migrations_blocking();
    StorageResult<void> timescale_setup_blocking();
    StorageResult<storage::RetentionStats> retention_blocking(const storage::RetentionPolicy& policy);
    StorageResult<storage::StorageHealthReport> health_blocking();
    std::optional<storage::TimescaleChunkStats> chunk_stats_blocking(PGconn* conn);

    core::TimescaleConfig timescaledb_;
    std::shared_ptr<PgPool> pool_;
    std::shared_ptr<platform::BlockingPool> blocking_;
};

}  // namespace vl::gateway::postgres
