#pragma once
// The file-backed escalation scheduler: one timer per approval request routed with escalation
// approvers, saved as `~/.vl/pending_escalations.json` after every change so timers survive a
// restart. A tick every 30 s (the first at once) fires the due timers: it removes them, saves the
// file, logs each and broadcasts an EscalationEvent, which the escalation audit task consumes.
//
// The file (written pretty with a two-space indent; timer order unspecified):
//   {
//     "pending": [
//       {
//         "request_id": "0b7c...-...",
//         "team_id": "payments",
//         "escalation_approvers": [
//           "sec-lead"
//         ],
//         "escalate_at": 1767225600
//       }
//     ]
//   }
//
// Saves are serialised and each takes its snapshot inside the save lock, so the last file written
// always holds the newest state; the temporary sibling `pending_escalations.json.tmp` is fsynced before
// the rename and the directory after; the file is 0600 in a 0700 directory.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/broadcast.h"
#include "platform/cancellation.h"
#include "platform/result.h"
#include "platform/runtime.h"
#include "platform/uuid.h"

namespace vl::gateway::approval {

namespace asio = boost::asio;
using platform::Uuid;

/// One escalation timer: the element of the file and the value kept in memory.
struct PersistedEscalation {
    Uuid request_id;
    std::string team_id;
    std::vector<std::string> escalation_approvers;
    std::uint64_t escalate_at = 0;  ///< Unix seconds at or after which it fires

    bool operator==(const PersistedEscalation&) const = default;
};

/// Broadcast once for each escalation that fires (by both schedulers).
struct EscalationEvent {
    Uuid request_id;
    std::string team_id;
    std::vector<std::string> escalation_approvers;

    bool operator==(const EscalationEvent&) const = default;
};

/// Capacity of an escalation event broadcast.
inline constexpr std::size_t kEscalationBroadcastCapacity = 256;
/// Period of both schedulers' ticks.
inline constexpr std::chrono::seconds kEscalationTickPeriod{30};

/// A failed load or save of the escalation file.
struct EscalationError {
    enum class Kind : std::uint8_t { Io, Json };
    Kind kind;
    std::string message;  ///< the carried error's own text

    /// "escalation I/O error: {}" or "escalation JSON error: {}".
    std::string to_string() const;
    bool operator==(const EscalationError&) const = default;
};

template <class T>
using EscalationResult = platform::Result<T, EscalationError>;

/// `$HOME/.vl/pending_escalations.json` ("." in place of $HOME when it is unset).
std::filesystem::path default_escalations_path();

/// The timers in the file; an empty list when the file does not exist.
EscalationResult<std::vector<PersistedEscalation>> load_escalations(const std::filesystem::path& path);

/// The file's text for `pending` (pretty, two-space indent, no final newline).
std::string escalations_document(const std::vector<PersistedEscalation>& pending);

namespace escalation {
/// Creates the parent directory (0700) when missing and replaces `path` with `document` through its
/// `.json.tmp` sibling (fsynced, renamed, directory fsynced; file mode 0600).
EscalationResult<void> save_json_atomic(const std::filesystem::path& path, std::string_view document);
}  // namespace escalation

class EscalationScheduler : public std::enable_shared_from_this<EscalationScheduler> {
public:
    /// Loads the timers from `path` (blocking file I/O: call it from start-up or the blocking pool).
    /// `blocking` runs the saves of register_escalation, cancel and the ticks of run().
    static EscalationResult<std::shared_ptr<EscalationScheduler>> create(
        std::filesystem::path path, std::shared_ptr<platform::Broadcast<EscalationEvent>> events,
        std::chrono::nanoseconds tick_period, std::shared_ptr<platform::BlockingPool> blocking);

    /// Arms (or re-arms) the timer of `request_id` to fire `timeout_secs` from now and saves the file.
    /// The timer stays armed in memory even when the save fails.
    asio::awaitable<EscalationResult<void>> register_escalation(Uuid request_id, std::string team_id,
                                                                std::vector<std::string> escalation_approvers,
                                                                std::uint64_t timeout_secs);

    /// Removes the timer of `request_id`; saves the file only when one existed. True when one existed.
    asio::awaitable<EscalationResult<bool>> cancel(Uuid request_id);

    /// Ticks every tick period, the first at once, until `token` is cancelled.
    asio::awaitable<void> run(platform::CancellationToken token);

    /// Fires every due timer (blocking: it saves the file when one fired). Never fails.
    void tick();
    /// Saves a snapshot of all timers (blocking).
    EscalationResult<void> persist();

    /// A receiver of the escalation events sent from now on.
    platform::BroadcastReceiver<EscalationEvent> subscribe() { return events_->subscribe(); }

    /// A copy of the armed timers, in no defined order.
    std::vector<PersistedEscalation> pending() const;
    const std::filesystem::path& path() const { return path_; }

private:
    EscalationScheduler(std::filesystem::path path, std::shared_ptr<platform::Broadcast<EscalationEvent>> events,
                        std::chrono::nanoseconds tick_period, std::shared_ptr<platform::BlockingPool> blocking);

    std::filesystem::path path_;
    std::chrono::nanoseconds tick_period_;
    std::shared_ptr<platform::Broadcast<EscalationEvent>> events_;
    std::shared_ptr<platform::BlockingPool> blocking_;
    mutable std::mutex mutex_;  // guards pending_; never held during file I/O or sends
    std::unordered_map<Uuid, PersistedEscalation> pending_;
    std::mutex save_mutex_;  // serialises saves; each snapshot is taken while it is held
};

}  // namespace vl::gateway::approval
