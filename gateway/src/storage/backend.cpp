/*
 * Gives StorageBackend its fallback batch operations: appending several rows one at a time,
 * storing audit rows as plain appends, and reporting no recorded file progress. Backends that keep
 * progress or batch in one transaction override these.
 */
#include "gateway/src/storage/backend.h"

namespace vl::gateway::storage {

std::string_view to_string(StorageHealthStatus status) {
    switch (status) {
        case StorageHealthStatus::Ok: return "ok";
        case StorageHealthStatus::Degraded: return "degraded";
        case StorageHealthStatus::Unavailable: return "unavailable";
    }
    // Any value outside the three cases reads as "unavailable".
    return "unavailable";
}

asio::awaitable<std::vector<StorageResult<void>>> StorageBackend::append_audit_events(
    std::vector<StorageAuditEvent> events) {
    std::vector<StorageResult<void>> results;
    results.reserve(events.size());
    // Each append is awaited before the next, so rows are written in order and one failure does
    // not stop the rest.
    for (const auto& event : events) results.push_back(co_await append_audit_event(event));
    co_return results;
}

asio::awaitable<AuditRowsOutcome> StorageBackend::store_audit_rows(std::vector<StorageAuditEvent> events,
                                                                 std::optional<AuditFileProgress>) {
    auto appending = append_audit_events(std::move(events));
    auto results = co_await std::move(appending);
    AuditRowsOutcome outcome;
    outcome.rows.reserve(results.size());
    for (auto& r : results) {
        if (r) {
            outcome.rows.emplace_back(true);
        } else {
            outcome.rows.emplace_back(std::move(r.error()));
        }
    }
    co_return outcome;
}

// With no progress kept, this always answers success with nullopt.
asio::awaitable<StorageResult<std::optional<AuditFileProgress>>> StorageBackend::audit_file_progress(std::string) {
    co_return std::optional<AuditFileProgress>{};
}

}  // namespace vl::gateway::storage
