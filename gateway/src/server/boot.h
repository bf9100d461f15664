#pragma once
// The legacy-grpc boot: configuration, the SQLite store, the registry with the stored agents, retention, the
// approval queue and budget alerts, then every object the gRPC services need, in a fixed order, and the server on
// TCP or a Unix socket. Nothing listens until every service is built; a failure before that is returned with
// what failed, and nothing is left listening.
//
// Stopping is the caller's: Gateway::stop runs on a thread that is not a runtime worker (the process's main
// thread), because the gRPC server's shutdown blocks until its calls have ended and those calls finish on the
// workers.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/server/budget_setup.h"
#include "gateway/src/server/cli.h"
#include "gateway/src/wire/call.h"
#include "platform/cancellation.h"
#include "platform/result.h"
#include "platform/runtime.h"

namespace grpc {
class Server;
}

namespace vl::gateway::server {

/// How long a stop takes at most, from its signal to the process's end (README). What would not end by itself does
/// not wait: the stop ends open streams and decisions waiting for a human at once with status 14 and kStopping.
/// Calls that end by themselves (a decision being made, an upload) get kShutdownDrain; what is still running then is
/// cancelled, and the rest of the stop (the cancellations, the budget's save, the audit trail's last lines) takes
/// the remainder: about 3 s with every stream bound of the gateway reached (16,384 streams, a quarter of them
/// uploads left open) and 4,096 approval waits.
inline constexpr std::chrono::seconds kShutdownGrace{30};
inline constexpr std::chrono::seconds kShutdownDrain{20};
static_assert(kShutdownDrain < kShutdownGrace);
static_assert(kShutdownDrain + kLastSaveRoom < kShutdownGrace);
using wire::kStopping;

/// A start-up failure, in the form the process prints after "Error: ".
struct BootError {
    std::string debug;
    /// A plain message, printed quoted and escaped.
    static BootError message(std::string_view text);
};

/// The running legacy-grpc gateway.
class Gateway {
public:
    Gateway();
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    /// Cancels the shutdown token (the SQLite escalation scheduler runs its final tick, the escalation audit task
    /// ends, every decision waiting for a human is answered with status 14 and kStopping), ends every open stream
    /// (status 14, kStopping), stops the server (calls still open at `deadline` are
    /// cancelled), releases every audit producer, waits until the audit writer has written and flushed what it was
    /// given and the decisions of its last lines have settled, and then saves the budget state
    /// (close_trail_then_save_budget). The trail is waited for until kShutdownGrace - kShutdownDrain - kLastSaveRoom
    /// past `deadline`, each save of the budget half of kLastSaveRoom longer (the other half is the exit's).
    /// Unfinished when the trail had not settled by then (the budget was saved without it) or a save had not ended:
    /// the gateway must then not be destroyed (its writer's tasks, or a save, may be blocked on the disk) and the
    /// process ends as it is.
    /// Unsynced when the trail's last sync failed. Call once, off the runtime workers.
    StopEnd stop(std::chrono::system_clock::time_point deadline);

    /// The budget tracker and where it is saved (for a save before a second signal ends the process).
    BudgetSetup budget() const;

    /// "127.0.0.1:50051" or "unix:/path".
    const std::string& listening_on() const { return listening_on_; }

    struct Parts;  // everything the boot built; defined in boot.cpp
    std::unique_ptr<Parts> parts;
    std::string listening_on_;
};

/// Boots legacy-grpc mode as the command line says. `before_listen` runs right before the server binds (the
/// process installs its signal handlers there). Must be awaited on `runtime`.
boost::asio::awaitable<platform::Result<std::unique_ptr<Gateway>, BootError>> boot_legacy_grpc(
    Cli cli, platform::Runtime& runtime, std::function<void()> before_listen);

}  // namespace vl::gateway::server
