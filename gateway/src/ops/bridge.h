#pragma once
// The op-control bridge: a long-running task that carries operator signals from the NATS JetStream
// stream "VL_OPCONTROL" into the process. Each bus session connects, makes sure the stream exists with
// its configuration, attaches a fresh ephemeral pull consumer, and for every message decodes the envelope,
// checks its delivery subject, forwards it to the publisher and acknowledges it. A failed session is
// reported through the health state, logged, and retried after a back-off of 1 s doubling to 32 s. A session
// that got up (subscribed and reading) before it failed is followed by the first step again: only failures in a
// row make the wait grow.
//
// A message that carries an acknowledgement subject comes from the stream, whatever its headers say: it is read
// as a signal, dropped with a warning when it is none, and acknowledged. Only the server's own notices on the
// pull (no acknowledgement subject) are read by their status line, so no bus publisher can end a session or
// stall the messages behind its own. Any bus publisher can send what is not a signal, at any rate: the warnings
// about such messages (undecodable, forged, an unknown signal) are rate-limited as the client-caused lines are
// (platform::log::limited), and what a line quotes of a message is bounded (quote_for_log).
//
// Each stream message is forwarded at most once per process, and none is skipped while the stream holds
// it. The task remembers the stream it reads (by its creation time) and the last message it handled, forwarded
// or not, by its sequence number and the time the stream stored it. A session on that same stream starts its
// consumer right after that message, so a reconnect neither replays what was forwarded nor loses what was
// published meanwhile, and a redelivered message is acknowledged without being forwarded again. Before it does,
// it looks the message up by its sequence: a stream that went back (a server that lost the tail it had not
// written, a stream restored from a backup) numbers new messages with sequences handled already, and may have
// stored some by the time the session starts, so a sequence alone cannot tell them from what was handled. When
// the message at that sequence is another one (its stored time differs), or the stream now ends before it, the
// session starts at the first message stored after the one handled, with a warning: every new signal comes once,
// however soon after the server's return it was published. A message gone from below the stream's end (a purge,
// its age) is no sign of that: the sequence goes on. The first session, and any session that finds a stream it
// has not read (deleted and created again, a new server), starts at the time the process started
// (`BridgeOptions::forward_from`): signals published before that were meant for agents of an earlier process and
// are not replayed to this one. The stream's timestamps are the server's clock, so a server whose clock runs
// ahead or behind moves that boundary by as much, and one whose clock went back past the message handled hides
// the messages it stores until it catches up.
//
// A consumer the server ended because it was deleted (by hand, or with its stream) is a warning, not the
// delivery-down alarm: the next session creates it again, and raises the alarm if it cannot.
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
/// The wall-clock time this process started (taken as the program is loaded).
std::chrono::system_clock::time_point process_started_at();

struct BridgeOptions {
    /// Cancelled at shutdown: the task then ends promptly (it never ends on its own).
    platform::CancellationToken stop;
    /// One step of the back-off: waits are 1, 2, 4, ... 32 units, logged as `backoff_secs` in units.
    std::chrono::nanoseconds backoff_unit = std::chrono::seconds(1);
    /// The oldest stream messages a first reading of the stream forwards: those stored at or after this time.
    std::chrono::system_clock::time_point forward_from = process_started_at();
};

/// Where the task is in the stream, carried from one session to the next.
struct BridgeProgress {
    std::int64_t stream_created = 0;  ///< the creation time the server gives the stream read; 0 before any
    /// The stream sequence of the last message handled; 0 for none, or when the stream went back and no message
    /// has been handled since (the session then starts after `last_stored`).
    std::uint64_t last_seq = 0;
    /// The time the stream stored the last message handled, in nanoseconds since 1970; 0 for none.
    std::int64_t last_stored = 0;
};

using SessionResult = platform::Result<void, OpControlNatsError>;

/// How one bus session ended.
struct SessionEnd {
    /// Success when the consumer's message stream ended, otherwise ConnectFailed, StreamSetupFailed or
    /// ConsumerFailed.
    SessionResult result;
    bool was_up = false;            ///< it subscribed and read before it ended
    bool stream_deleted = false;    ///< the server ended its consumer because the stream was deleted
    bool consumer_deleted = false;  ///< the server ended its consumer because it was deleted, the stream kept
};

/// One bus session, run to its end. `progress` says where to start and is advanced by every message handled; the
/// lines about the messages go through `lines`. Blocks the calling thread; never call it on a runtime worker
/// (run_bridge runs it on the bridge's own thread).
SessionEnd bridge_session(const OpControlNatsConfig& config, const std::shared_ptr<OpControlPublisher>& publisher,
                          const OpControlBridgeHealth& health, const platform::CancellationToken& stop,
                          BridgeProgress& progress, std::chrono::system_clock::time_point forward_from,
                          platform::log::LineLimiter& lines);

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
