#include "gateway/src/storage/backend.h"

namespace vl::gateway::storage {

std::string_view to_string(StorageHealthStatus status) {
    switch (status) {
        case StorageHealthStatus::Ok: return "ok";
        case StorageHealthStatus::Degraded: return "degraded";
        case StorageHealthStatus::Unavailable: return "unavailable";
    }
    return "unavailable";
}

asio::awaitable<std::vector<StorageResult<void>>> StorageBackend::append_audit_events(
    std::vector<StorageAuditEvent> events) {
    std::vector<StorageResult<void>> results;
    results.reserve(events.size());
    for (const auto& event : events) results.push_back(co_await append_audit_event(event));
    co_return results;
}

}  // namespace vl::gateway::storage
