#pragma once
// The storage-side description of the PostgreSQL connection and its pool.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/config.h"

namespace vl::gateway::postgres {

/// Connection settings of the PostgreSQL store. Mirrors the configuration file's section of the
/// same name, but is its own value: start-up builds it from the defaults and sets only the URL.
struct PostgresConfig {
    std::optional<std::string> database_url;  ///< required to open the pool; may carry a password
    std::uint32_t max_connections = 20;       ///< most connections the pool holds
    std::uint32_t min_connections = 2;        ///< connections the pool keeps open
    std::uint64_t connect_timeout_secs = 10;  ///< seconds to wait for a pooled connection
    core::TimescaleConfig timescaledb;        ///< enabled, chunk_interval, compression_policy

    bool operator==(const PostgresConfig&) const = default;
};

/// Pool limits derived from a PostgresConfig.
struct PoolOptions {
    std::uint32_t max_connections = 20;
    std::uint32_t min_connections = 2;
    std::chrono::seconds acquire_timeout{10};
    std::chrono::seconds idle_timeout{600};
    std::chrono::seconds max_lifetime{1800};

    /// max/min/acquire from the config; idle 600 s and lifetime 1800 s.
    static PoolOptions from(const PostgresConfig& config);
};

}  // namespace vl::gateway::postgres
