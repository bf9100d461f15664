#pragma once
// Integers read back from a database column into the unsigned types of the records.

#include <cstdint>
#include <limits>
#include <string>

#include "gateway/src/storage/result.h"

namespace vl::gateway::storage {

/// A row count as unsigned; a negative count, which no database returns, reads as 0.
inline std::uint64_t non_negative(std::int64_t n) { return n < 0 ? 0 : static_cast<std::uint64_t>(n); }

/// A stored policy version number; QueryFailed "version overflow: <kIntConversionError>" when it
/// does not fit in 32 unsigned bits.
inline StorageResult<std::uint32_t> stored_version(std::int64_t version) {
    if (version < 0 || version > std::numeric_limits<std::uint32_t>::max()) {
        return StorageError::query_failed("version overflow: " + std::string(kIntConversionError));
    }
    return static_cast<std::uint32_t>(version);
}

}  // namespace vl::gateway::storage
