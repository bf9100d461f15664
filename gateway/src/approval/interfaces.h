#pragma once
// The small interfaces of the approval code: a clock reading whole Unix seconds and a sink for
// escalation audit events. One implementation of each is chosen at start-up and shared.

#include <cstdint>
#include <string>

#include "core/audit.h"

namespace vl::gateway::approval {

/// Current Unix time in whole seconds.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::uint64_t now_secs() const = 0;
};

/// The wall clock; 0 when it reads earlier than the epoch.
class SystemClock final : public Clock {
public:
    std::uint64_t now_secs() const override;
};

/// Receives an audit event kind and its payload text. Never waits.
class AuditEventSink {
public:
    virtual ~AuditEventSink() = default;
    virtual void emit(core::AuditEventType type, std::string payload) = 0;
};

/// Discards every event (what the gateway gives the database-backed escalation scheduler).
class NoopAuditSink final : public AuditEventSink {
public:
    void emit(core::AuditEventType, std::string) override {}
};

}  // namespace vl::gateway::approval
