#pragma once
// Conversion of an audit entry into its storage row.

#include "core/audit.h"
#include "gateway/src/storage/records.h"

namespace vl::gateway::audit {

/// The row of `entry`: its time, a name-based event id over (zezuz_id, session_id, seq) so the
/// same entry always maps to the same row, the event type name as action and decision, and the
/// payload as JSON (a JSON string when it is not JSON; absent when empty). Never fails.
storage::StorageAuditEvent audit_entry_to_storage_event(const core::AuditEntry& entry);

/// The namespace of audit event ids, b1913344-5566-7788-99aa-bbccddeeff01.
platform::Uuid audit_event_namespace();

}  // namespace vl::gateway::audit
