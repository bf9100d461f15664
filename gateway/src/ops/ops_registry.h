#pragma once
// The operation registry: operations (units of agent work named by a text key) recorded when an action
// check first names them, then allowed or terminated. Terminating an operation sends a terminate signal
// to the agent behind it through the op-control publisher. Entries are never removed.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/src/ops/publisher.h"
#include "platform/sharded_map.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace vl::gateway::ops {

enum class OpState : std::uint8_t { Pending, Allowed, Terminated };

/// "Pending", "Allowed" or "Terminated".
std::string_view to_string(OpState state);

/// One tracked operation; the registry hands out copies.
struct OpRecord {
    std::string op_id;
    std::string created_at;  // RFC 3339, UTC written as +00:00
    std::string updated_at;  // equal to created_at until the first change
    OpState state = OpState::Pending;

    bool operator==(const OpRecord&) const = default;
};

enum class OpsRegistryError : std::uint8_t { NotFound, InvalidTransition };

/// The debug text: "NotFound" or "InvalidTransition".
std::string_view to_string(OpsRegistryError error);

using OpResult = platform::Result<OpRecord, OpsRegistryError>;

/// `tp` as RFC 3339 with the offset +00:00 and the fewest of 0, 3, 6 or 9 fraction digits that hold the
/// sub-second part exactly ("2026-12-14T10:00:00+00:00", "2026-12-14T10:00:00.120+00:00").
std::string op_timestamp(std::chrono::system_clock::time_point tp);

class OpsRegistry {
public:
    /// An empty registry; without a publisher, terminate changes state but sends nothing.
    explicit OpsRegistry(std::shared_ptr<OpControlPublisher> publisher = nullptr,
                         std::shared_ptr<const platform::Clock> clock = nullptr);
    OpsRegistry(const OpsRegistry&) = delete;
    OpsRegistry& operator=(const OpsRegistry&) = delete;

    /// The record of `op_id`, created Pending when the key is new. A known record is returned unchanged.
    OpRecord ingest(std::string op_id);

    /// Remembers `target` as the agent behind the operation (replacing any earlier one, also for a known
    /// operation), then ingests it.
    OpRecord ingest_with_zezuz(std::string op_id, OpTarget target);

    /// Pending -> Allowed. NotFound without a record; InvalidTransition (record unchanged) otherwise.
    OpResult allow(std::string_view op_id);

    /// Pending or Allowed -> Terminated, then signal 3 to the operation's target when both a target and a
    /// publisher exist. A terminated record is returned unchanged and nothing is sent. Only error: NotFound.
    OpResult terminate(std::string_view op_id);

private:
    std::string now() const;

    platform::ShardedMap<std::string, OpRecord> ops_;
    platform::ShardedMap<std::string, OpTarget> targets_;
    std::shared_ptr<OpControlPublisher> publisher_;
    std::shared_ptr<const platform::Clock> clock_;
};

}  // namespace vl::gateway::ops
