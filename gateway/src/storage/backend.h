#pragma once
// The asynchronous storage interface shared by the SQLite and PostgreSQL backends.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/storage/records.h"
#include "gateway/src/storage/result.h"

namespace vl::gateway::storage {

namespace asio = boost::asio;

/// What storing a group of audit rows came to: `failed` when the group could not be stored at all (no connection,
/// a locked or missing table, a full disk or file-size limit, a failed commit: nothing of it was stored, try again
/// later); otherwise one result per row, true when the row was added and false when a row with its (`ts`,
/// `event_id`) was there already.
struct AuditRowsOutcome {
    std::optional<StorageError> failed;
    std::vector<StorageResult<bool>> rows;
};

/// Durable store of audit events, agents, policy versions and metric samples. Shared as one
/// reference-counted handle; every operation may be called from any number of tasks at once.
/// Implementations never block the calling executor: database work runs on a blocking pool and
/// the coroutine resumes on its own executor. Reference arguments must outlive the co_await.
class StorageBackend {
public:
    virtual ~StorageBackend() = default;

    /// Inserts one row; a second row with the same (ts, event_id) fails.
    virtual asio::awaitable<StorageResult<void>> append_audit_event(const StorageAuditEvent& event) = 0;
    /// Matching rows, newest first, after offset, at most limit.
    virtual asio::awaitable<StorageResult<std::vector<StorageAuditEvent>>> query_audit_events(AuditQuery query) = 0;
    /// Number of matching rows; limit and offset play no part.
    virtual asio::awaitable<StorageResult<std::uint64_t>> count_audit_events(AuditQuery query) = 0;
    /// Creates or replaces the agent's row.
    virtual asio::awaitable<StorageResult<void>> upsert_zezuz(StoredZezuz agent) = 0;
    virtual asio::awaitable<StorageResult<std::optional<StoredZezuz>>> get_zezuz(core::ZezuzId zezuz_id) = 0;
    /// Matching agents ordered by id; offset honoured only with a limit.
    virtual asio::awaitable<StorageResult<std::vector<StoredZezuz>>> list_agents(ZezuzFilter filter) = 0;
    /// Removes the agent; NotFound (the hyphenated id) when there was no row.
    virtual asio::awaitable<StorageResult<void>> delete_zezuz(core::ZezuzId zezuz_id) = 0;
    /// Stores a new inactive version numbered one above the highest of its name.
    virtual asio::awaitable<StorageResult<SavedPolicyVersion>> save_policy(StoredPolicyDocument policy) = 0;
    virtual asio::awaitable<StorageResult<std::optional<StoredPolicyDocument>>> get_active_policy(std::string name) = 0;
    /// Every version of the name, highest first.
    virtual asio::awaitable<StorageResult<std::vector<PolicyVersionInfo>>> list_policy_versions(std::string name) = 0;
    /// Makes the version the only active one of its name; NotFound ("name@version") when absent.
    virtual asio::awaitable<StorageResult<void>> rollback_policy(std::string name, std::uint32_t version) = 0;
    virtual asio::awaitable<StorageResult<void>> record_metric(MetricSample sample) = 0;
    /// Matching samples oldest first, at most limit.
    virtual asio::awaitable<StorageResult<std::vector<MetricPoint>>> query_metrics(MetricQuery query) = 0;
    /// Creates the schema when absent; harmless to repeat.
    virtual asio::awaitable<StorageResult<void>> migrate() = 0;
    /// Deletes (or counts, in a dry run) audit rows older than hot + warm days.
    virtual asio::awaitable<StorageResult<RetentionStats>> apply_retention(const RetentionPolicy& policy) = 0;
    /// Liveness query plus row counts, timed.
    virtual asio::awaitable<StorageResult<StorageHealthReport>> healthcheck() = 0;

    /// Appends several audit rows, one result per event in order. A backend may do this in one
    /// transaction; a failing row does not stop the others. The default appends one at a time.
    virtual asio::awaitable<std::vector<StorageResult<void>>> append_audit_events(
        std::vector<StorageAuditEvent> events);

    /// Stores audit rows that may be stored already (the audit writer's rows, live or read back from its file):
    /// a row whose (ts, event_id) is there already is left as it is. With `progress`, records it in the same
    /// transaction unless a row of the group failed, so that it never claims a row that was not stored. The default stores the rows with
    /// append_audit_events (a row already there reads as a failure), keeps no progress and never reports the
    /// group as failed as a whole.
    virtual asio::awaitable<AuditRowsOutcome> store_audit_rows(std::vector<StorageAuditEvent> events,
                                                              std::optional<AuditFileProgress> progress);
    /// The progress last recorded for the audit file `file`; nullopt when none was (or the backend keeps none).
    virtual asio::awaitable<StorageResult<std::optional<AuditFileProgress>>> audit_file_progress(std::string file);
};

}  // namespace vl::gateway::storage
