#pragma once
// JSON values written to a text or JSON column.

#include <cstddef>
#include <optional>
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

/// Whether `text` is already the compact text `compact_json` would write for the value it parses to, so that
/// a writer may store it as it is. Conservative: it says yes only for a subset of that form (integers and no
/// fractions, keys without escapes, strings escaped exactly as `Json::dump` escapes them, UTF-8 that parses,
/// at most `max_depth` nested arrays and objects); everything else is answered no and takes the parse.
bool is_compact_json(std::string_view text, std::size_t max_depth);

/// The stored text of an audit row's payload: the text the writer handed over, else the compact form of
/// its value; none without a payload.
StorageResult<std::optional<std::string>> audit_payload_text(const StorageAuditEvent& event);

}  // namespace vl::gateway::storage
