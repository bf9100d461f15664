#pragma once
// Records to statement parameters and result rows back to records.

#include <optional>
#include <string>

#include <libpq-fe.h>

#include "gateway/src/postgres/pg_exec.h"
#include "gateway/src/storage/records.h"

namespace vl::gateway::postgres {

/// The ten audit columns of one row as parameters, returned as "($1, ..., $10)"; nullopt with
/// `error` set ("payload serialize: ...") when the payload cannot be written as JSON.
std::optional<std::string> bind_audit_event(Params& params, const storage::StorageAuditEvent& event,
                                            std::string& error);

/// Parameter text of a double (shortest round-trip form; NaN and infinities by name).
std::string float8_text(double value);

/// Decodes one audit row (columns by name); nullopt with `error` set on the first failure.
std::optional<storage::StorageAuditEvent> decode_audit_row(const PGresult* result, int row, std::string& error);

/// Decodes one zezuz_registry row (columns by name); nullopt with `error` set on the first failure.
std::optional<storage::StoredZezuz> decode_zezuz_row(const PGresult* result, int row, std::string& error);

}  // namespace vl::gateway::postgres
