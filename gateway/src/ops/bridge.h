#pragma once
// The op-control bridge: a long-running task that carries operator signals from the NATS JetStream
// stream "VL_OPCONTROL" into the process. Each bus session connects, makes sure the stream exists with
// its configuration, attaches a fresh ephemeral pull consumer (so every session replays what the stream
// still holds), and for every message decodes the envelope, checks its delivery subject, forwards it to
// the publisher and acknowledges it. A failed session is reported through the health state, logged,
// and retried after a back-off of 1 s doubling to 32 s.
//
// The NATS client blocks, so every client call of a session runs on a thread owned by the bridge; the
// task on the runtime only awaits the session's end. Accepted envelopes reach the runtime through the
// publisher's broadcast, whose send never waits.

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "gateway/src/ops/publisher.h"
#include "gateway/src/ops/wire.h"
#include "platform/cancellation.h"
#include "platform/oneshot.h"
#include "platform/result.h"

namespace vl::gateway::ops {

namespace asio = boost::asio;

inline constexpr std::string_view kStreamName = "VL_OPCONTROL";
inline constexpr std::string_view kStreamSubject = "velmora.opcontrol.>";
inline constexpr std::chrono::seconds kStreamMaxAge{600};
inline constexpr std::uint64_t kBackoffCeiling = 32;  // in back-off units
inline constexpr int kPullBatch = 200;
inline constexpr std::chrono::seconds kPullExpiry{30};
inline constexpr std::chrono::seconds kPullHeartbeat{15};

/// How the bridge task is run. The defaults are the production behaviour.
struct BridgeOptions {
    /// Cancelled at shutdown: the task then ends promptly (it never ends on its own).
    platform::CancellationToken stop;
    /// One step of the back-off: waits are 1, 2, 4, ... 32 units, logged as `backoff_secs` in units.
    std::chrono::nanoseconds backoff_unit = std::chrono::seconds(1);
};

using SessionResult = platform::Result<void, OpControlNatsError>;

/// One bus session, run to its end: success when the consumer's message stream ends, otherwise
/// ConnectFailed, StreamSetupFailed or ConsumerFailed. Blocks the calling thread; never call it on a
/// runtime worker (run_bridge runs it on the bridge's own thread).
SessionResult bridge_session(const OpControlNatsConfig& config, const std::shared_ptr<OpControlPublisher>& publisher,
                             const OpControlBridgeHealth& health, const platform::CancellationToken& stop);

/// The task body: sessions one after another with back-off; completes only when `options.stop` is
/// cancelled.
asio::awaitable<void> run_bridge(OpControlNatsConfig config, std::shared_ptr<OpControlPublisher> publisher,
                                 OpControlBridgeHealth health, BridgeOptions options = {});

/// Ends when the bridge task ends (after its stop token was cancelled).
struct BridgeTask {
    platform::OneshotReceiver<bool> done;
};

/// Creates a health handle (Starting), spawns run_bridge on `executor` and returns the task handle and
/// the health handle.
std::pair<BridgeTask, OpControlBridgeHealth> spawn_bridge_with_health(asio::any_io_executor executor,
                                                                      OpControlNatsConfig config,
                                                                      std::shared_ptr<OpControlPublisher> publisher,
                                                                      BridgeOptions options = {});

}  // namespace vl::gateway::ops
