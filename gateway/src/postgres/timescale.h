#pragma once
// TimescaleDB: the extension probe and the chunk statistics shown by the health check.

#include <cstdint>
#include <string_view>

#include "gateway/src/storage/records.h"

namespace vl::gateway::postgres {

inline constexpr std::string_view kExtensionProbeSql =
    "SELECT EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'timescaledb')";

inline constexpr std::string_view kChunkStatsSql =
    "SELECT COUNT(*)::bigint, COUNT(*) FILTER (WHERE is_compressed)::bigint, "
    "COALESCE(EXTRACT(DAY FROM NOW() - MIN(range_start))::int, 0) "
    "FROM timescaledb_information.chunks WHERE hypertable_name IN ('audit_events', 'metrics')";

/// Log lines of the set-up step that `migrate` runs after the migrations.
inline constexpr std::string_view kSetupSkipped =
    "storage.postgres.timescaledb.enabled = false; skipping hypertable setup";
inline constexpr std::string_view kExtensionActive =
    "TimescaleDB extension active; hypertables governed by 0002_timescaledb_hypertables.sql";
inline constexpr std::string_view kExtensionMissing =
    "TimescaleDB extension not found \xE2\x80\x94 using standard PostgreSQL tables. Install TimescaleDB for "
    "time-series query acceleration and auto-compression.";

/// The statistics row converted: counts outside 0..4294967295 become 4294967295, a negative age
/// becomes 0, and the compression ratio is always 0.
storage::TimescaleChunkStats chunk_stats_from_row(std::int64_t total, std::int64_t compressed, std::int64_t age_days);

}  // namespace vl::gateway::postgres
