#pragma once
// The schema migrations compiled into the program. A migration's text is frozen once it has been
// applied anywhere: its checksum is recorded and a changed text is refused. Corrections go into a
// new migration with the next version.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vl::gateway::postgres {

struct Migration {
    std::int64_t version;
    std::string_view description;
    std::string_view file_name;  ///< the name the script is known by in messages
    std::string_view sql;
};

/// Versions 1 ("initial"), 2 ("timescaledb hypertables") and 3 ("timescaledb compression policies"),
/// in version order.
std::span<const Migration> embedded_migrations();

/// SHA-384 digest of a migration's SQL text, as recorded in the tracking table.
std::array<std::uint8_t, 48> migration_checksum(std::string_view sql);

}  // namespace vl::gateway::postgres
