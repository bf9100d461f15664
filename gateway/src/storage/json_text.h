#pragma once
// JSON values written to a text or JSON column.

#include <string>
#include <string_view>

#include "gateway/src/storage/records.h"
#include "gateway/src/storage/result.h"

namespace vl::gateway::storage {

/// Compact JSON text (object members in key order); a failure (text that is not UTF-8) is
/// QueryFailed "<label>: ...".
inline StorageResult<std::string> compact_json(const Json& value, std::string_view label) {
    try {
        return value.dump();
    } catch (const Json::exception& e) {
        return StorageError::query_failed(std::string(label) + ": " + e.what());
    }
}

}  // namespace vl::gateway::storage
