/*
 * Turns the bigint columns of the chunk statistics query into the unsigned fields the health check
 * shows, clamping values that do not fit.
 */
#include "gateway/src/postgres/timescale.h"

#include <limits>

namespace vl::gateway::postgres {

namespace {

std::uint32_t count_u32(std::int64_t n) {
    constexpr auto max = std::numeric_limits<std::uint32_t>::max();
    // A count that is negative or too large becomes the maximum, so 5000000000 gives 4294967295.
    return n >= 0 && n <= static_cast<std::int64_t>(max) ? static_cast<std::uint32_t>(n) : max;
}

}  // namespace

storage::TimescaleChunkStats chunk_stats_from_row(std::int64_t total, std::int64_t compressed, std::int64_t age_days) {
    storage::TimescaleChunkStats stats;
    stats.total_chunks = count_u32(total);
    stats.compressed_chunks = count_u32(compressed);
    stats.compression_ratio_tenths = 0;
    // Age is tested separately so that a negative value becomes 0 rather than the clamped maximum.
    stats.oldest_chunk_age_days = age_days < 0 ? 0 : count_u32(age_days);
    return stats;
}

}  // namespace vl::gateway::postgres
