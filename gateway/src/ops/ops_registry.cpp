/*
 * Implements the operation registry over two sharded maps, one of records and one of the agent
 * behind each operation, stamping times from an injected clock (the system clock when none is
 * given). Records are created on first ingest and change state only inside modify, under their
 * shard's lock. terminate looks up the target map only after the record lock is released, then
 * hands the signal to the publisher.
 */
#include "gateway/src/ops/ops_registry.h"

#include <optional>
#include <utility>

#include "gateway/src/storage/timestamp_text.h"

namespace vl::gateway::ops {

std::string_view to_string(OpState state) {
    switch (state) {
        case OpState::Pending: return "Pending";
        case OpState::Allowed: return "Allowed";
        case OpState::Terminated: return "Terminated";
    }
    // Reached only for a value outside the enumeration.
    return "Pending";
}

std::string_view to_string(OpsRegistryError error) {
    switch (error) {
        case OpsRegistryError::NotFound: return "NotFound";
        case OpsRegistryError::InvalidTransition: return "InvalidTransition";
    }
    return "NotFound";
}

std::string op_timestamp(std::chrono::system_clock::time_point tp) {
    // Records carry the stores' timestamp form.
    return storage::format_timestamp_text(tp);
}

OpsRegistry::OpsRegistry(std::shared_ptr<OpControlPublisher> publisher, std::shared_ptr<const platform::Clock> clock)
    : publisher_(std::move(publisher)),
      clock_(clock ? std::move(clock) : std::make_shared<const platform::SystemClock>()) {}

std::string OpsRegistry::now() const { return op_timestamp(clock_->now()); }

OpRecord OpsRegistry::ingest(std::string op_id) {
    // A known record is returned without reading the clock.
    if (auto existing = ops_.get(op_id)) return std::move(*existing);
    // Read the clock before taking the shard lock. Two first ingests of one key may overlap: the first
    // stored record stays and both callers see it.
    const std::string stamp = now();
    return ops_.get_or_create(op_id, [&] { return OpRecord{op_id, stamp, stamp, OpState::Pending}; });
}

OpRecord OpsRegistry::ingest_with_zezuz(std::string op_id, OpTarget target) {
    // The target is stored even when the record already exists, so a later terminate signals the
    // latest caller's target.
    targets_.insert_or_replace(op_id, std::move(target));
    return ingest(std::move(op_id));
}

OpResult OpsRegistry::allow(std::string_view op_id) {
    std::optional<OpResult> result;
    const bool found = ops_.modify(op_id, [&](OpRecord& record) {
        if (record.state != OpState::Pending) {
            result.emplace(OpsRegistryError::InvalidTransition);
            return;
        }
        record.state = OpState::Allowed;
        // allow reads the clock inside the record lock, so the stamp follows the state change.
        record.updated_at = now();
        result.emplace(record);
    });
    // When the record is found, the lambda has run and set result in both branches.
    if (!found) return OpsRegistryError::NotFound;
    return std::move(*result);
}

OpResult OpsRegistry::terminate(std::string_view op_id) {
    std::optional<OpRecord> copy;
    bool changed = false;
    const bool found = ops_.modify(op_id, [&](OpRecord& record) {
        if (record.state != OpState::Terminated) {
            record.state = OpState::Terminated;
            record.updated_at = now();
            changed = true;
        }
        copy = record;
    });
    if (!found) return OpsRegistryError::NotFound;
    // The record lock is released before the target is looked up: no two map locks are ever held.
    if (changed && publisher_) {
        if (auto target = targets_.get(op_id)) publisher_->publish(*target, std::string(op_id), kSignalTerminate);
    }
    return std::move(*copy);
}

}  // namespace vl::gateway::ops
