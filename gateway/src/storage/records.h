#pragma once
// The records that cross the storage interface.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/identity.h"
#include "platform/uuid.h"

namespace vl::gateway::storage {

/// A UTC instant with nanosecond resolution.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

/// A JSON value; objects keep their members sorted by key (a repeated key keeps its last value).
using Json = nlohmann::json;

/// One row of `audit_events`; (`ts`, `event_id`) is the primary key.
struct StorageAuditEvent {
    Timestamp ts{};
    platform::Uuid event_id{};
    core::ZezuzId zezuz_id{};
    std::optional<std::string> team_id;
    std::string action;
    std::string decision;
    bool dry_run = false;
    std::optional<std::string> shadow_decision;
    std::optional<std::string> matched_rule_id;
    std::optional<Json> payload;
    /// The payload's stored text when the writer already holds it in that form (see `is_compact_json`);
    /// stored instead of `payload`, which is then empty. Rows read back carry `payload` only.
    std::optional<std::string> payload_text;

    bool operator==(const StorageAuditEvent&) const = default;
};

/// How far the rows of one audit file are known to be stored: every line before byte `stored_end` of the file is
/// stored (or was given up after a retry). The line that ends there is named by its `seq` and `entry_hash`, so that
/// a file replaced or cut since is noticed.
struct AuditFileProgress {
    std::string file;  ///< the audit file's path as the writer opened it
    std::uint64_t stored_end = 0;
    std::uint64_t seq = 0;
    std::array<std::uint8_t, 32> entry_hash{};

    bool operator==(const AuditFileProgress&) const = default;
};

/// Filter of the audit queries; every present condition must hold.
struct AuditQuery {
    std::optional<core::ZezuzId> zezuz_id;
    std::optional<std::string> team_id;
    std::optional<Timestamp> since;  ///< ts at or after
    std::optional<Timestamp> until;  ///< ts strictly before
    bool dry_run_only = false;
    std::optional<std::uint32_t> limit;   ///< ignored by counting
    std::optional<std::uint32_t> offset;  ///< ignored by counting; SQLite honours it only with a limit
};

/// One row of `zezuz_registry`.
struct StoredZezuz {
    core::ZezuzId zezuz_id{};
    std::optional<std::string> team_id;
    std::optional<std::string> org_id;
    Json metadata = Json::object();  ///< a JSON object; the display name lives under "name"
    Timestamp registered_at{};
    Timestamp last_seen_at{};
    std::string enforcement_mode = "enforce";

    bool operator==(const StoredZezuz&) const = default;
};

/// Filter of `list_agents`; every present condition must hold.
struct ZezuzFilter {
    std::optional<std::string> team_id;
    std::optional<std::string> org_id;
    /// The metadata member "name" contains this text. It is placed unescaped inside a LIKE
    /// pattern, so "%" and "_" in it are wildcards too.
    std::optional<std::string> name;
    std::optional<std::uint32_t> limit;
    std::optional<std::uint32_t> offset;  ///< honoured only together with a limit
};

/// A named policy document. `document` holds raw bytes, which must be UTF-8 text.
struct StoredPolicyDocument {
    std::string name;
    std::string document;

    bool operator==(const StoredPolicyDocument&) const = default;
};

/// One version of a named policy.
struct PolicyVersionInfo {
    std::string name;
    std::uint32_t version = 0;
    Timestamp created_at{};
    bool is_active = false;

    bool operator==(const PolicyVersionInfo&) const = default;
};

/// Result of `save_policy`: the new (inactive) version and the policy as saved.
struct SavedPolicyVersion {
    PolicyVersionInfo info;
    StoredPolicyDocument policy;
};

/// One row of `metrics`.
struct MetricSample {
    Timestamp ts{};
    core::ZezuzId zezuz_id{};
    std::string metric;
    double value = 0.0;
    Json labels = Json::object();
};

/// Filter of `query_metrics`; every present condition must hold.
struct MetricQuery {
    std::optional<core::ZezuzId> zezuz_id;
    std::optional<std::string> metric;
    std::optional<Timestamp> since;
    std::optional<Timestamp> until;
    /// "1 second", "1 minute", "1 hour" or "1 day": averaged buckets where the backend supports it.
    std::optional<std::string> bucket;
    std::optional<std::uint32_t> limit;
};

/// One point of a metric query: a sample, or the average of one bucket.
struct MetricPoint {
    Timestamp ts{};
    double value = 0.0;

    bool operator==(const MetricPoint&) const = default;
};

/// What happens to audit rows older than hot + warm days.
enum class ColdAction : std::uint8_t { Archive, Drop };

/// Argument of `apply_retention`.
struct RetentionPolicy {
    std::optional<std::string> archive_url;
    std::uint32_t hot_days = 30;
    std::uint32_t warm_days = 90;
    ColdAction cold_action = ColdAction::Drop;
    bool dry_run = false;
};

/// Result of `apply_retention`.
struct RetentionStats {
    std::uint64_t hot_rows = 0;
    std::uint64_t compressed_rows = 0;
    std::uint64_t archived_rows = 0;
    std::uint64_t dropped_rows = 0;
    std::uint64_t freed_bytes = 0;
    Timestamp ran_at{};
};

enum class StorageHealthStatus : std::uint8_t { Ok, Degraded, Unavailable };

/// "ok", "degraded" or "unavailable".
std::string_view to_string(StorageHealthStatus status);

/// Chunk statistics of a TimescaleDB-backed store.
struct TimescaleChunkStats {
    std::uint32_t total_chunks = 0;
    std::uint32_t compressed_chunks = 0;
    std::uint32_t compression_ratio_tenths = 0;
    std::uint32_t oldest_chunk_age_days = 0;
};

/// Result of `healthcheck`.
struct StorageHealthReport {
    std::string backend;  ///< "sqlite" or "postgres"
    StorageHealthStatus status = StorageHealthStatus::Ok;
    std::uint32_t latency_ms = 0;
    std::uint64_t audit_events = 0;
    std::uint64_t zezuz_registry = 0;
    std::uint64_t policy_versions = 0;
    std::optional<TimescaleChunkStats> timescale;
};

}  // namespace vl::gateway::storage
