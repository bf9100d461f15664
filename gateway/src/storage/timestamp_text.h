#pragma once
// Timestamp text of the SQLite store: RFC 3339 in UTC written with "+00:00", seconds always
// present, and a 3-, 6- or 9-digit fraction only when it is not zero. Because the columns are
// TEXT, range conditions compare these texts, which order correctly only in this one format.

#include <string>
#include <string_view>
#include <variant>

#include "gateway/src/storage/records.h"

namespace vl::gateway::storage {

/// "2025-03-01T12:00:00+00:00", "2025-03-01T12:00:00.250+00:00".
std::string format_timestamp_text(Timestamp ts);

/// Any RFC 3339 date-time ("T", "t" or a blank between date and time; "Z", "z" or a numeric
/// offset), converted to UTC. Fractions beyond nanoseconds are truncated. Returns the timestamp,
/// or the reason as text.
std::variant<Timestamp, std::string> parse_timestamp_text(std::string_view text);

}  // namespace vl::gateway::storage
