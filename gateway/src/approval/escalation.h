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
// Only pending approvals escalate. Given the approval queue, the scheduler fires a due timer only while the
// queue still holds its approval pending: a timer whose approval has ended (decided, timed out, withdrawn)
// is dropped with the debug line "escalation fired but approval already resolved — no event emitted", and
// nothing is logged at info level or broadcast for it. Approvals live only as long as the process, so the
// timers loaded at start-up, all of approvals an earlier process held, are dropped at once (one info line
// with their number) and the file is rewritten without them. A timer is armed for whole seconds counted from
// the next whole second, so it never fires before its time-out has passed.
//
// Saves are group commits: at most one save is in flight, on the blocking pool. It writes a snapshot of
// every timer taken when it starts; every register, cancel or tick that changes the timers meanwhile is
// carried by the next save, which starts as soon as the one in flight ends. A caller that awaits its
// change waits for the first save that holds it and gets that save's result. So N changes that arrive
// together cost a few saves, not N, the last file written always holds the newest state, and the saves
// never take more than one thread of the blocking pool that SQLite and the audit writer share. The
// temporary sibling `pending_escalations.json.tmp` is fsynced before the rename and the directory after;
// the file is 0600 in a 0700 directory.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform/broadcast.h"
#include "platform/cancellation.h"
#include "platform/oneshot.h"
#include "platform/result.h"
#include "platform/runtime.h"
#include "platform/uuid.h"
#include "runtime/approval_queue.h"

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
    /// `blocking` runs the saves. With `queue`, timers fire only for approvals it holds pending, and the
    /// loaded timers of approvals it does not hold are dropped (and the file saved without them) here.
    static EscalationResult<std::shared_ptr<EscalationScheduler>> create(
        std::filesystem::path path, std::shared_ptr<platform::Broadcast<EscalationEvent>> events,
        std::chrono::nanoseconds tick_period, std::shared_ptr<platform::BlockingPool> blocking,
        std::shared_ptr<runtime::ApprovalQueue> queue = nullptr);

    /// Arms (or re-arms) the timer of `request_id` to fire `timeout_secs` after the next whole second,
    /// and completes once a save holding it has ended, with that save's result. The timer stays armed in memory even
    /// when the save fails.
    asio::awaitable<EscalationResult<void>> register_escalation(Uuid request_id, std::string team_id,
                                                                std::vector<std::string> escalation_approvers,
                                                                std::uint64_t timeout_secs);

    /// Removes the timer of `request_id`; when one existed, completes once a save without it has ended
    /// (with that save's error, if it failed). True when one existed; the file is not touched otherwise.
    asio::awaitable<EscalationResult<bool>> cancel(Uuid request_id);

    /// Ticks every tick period, the first at once, until `token` is cancelled: fires every due timer
    /// after a save without them has ended (a failed save is not reported).
    asio::awaitable<void> run(platform::CancellationToken token);

    /// One tick of run(), blocking the calling thread until its save has ended. Never fails. Not on a
    /// thread of the blocking pool: the save runs there.
    void tick();
    /// Saves a snapshot of all timers and returns the result (blocking, as tick()).
    EscalationResult<void> persist();

    /// A receiver of the escalation events sent from now on.
    platform::BroadcastReceiver<EscalationEvent> subscribe() { return events_->subscribe(); }

    /// A copy of the armed timers, in no defined order.
    std::vector<PersistedEscalation> pending() const;
    const std::filesystem::path& path() const { return path_; }

private:
    EscalationScheduler(std::filesystem::path path, std::shared_ptr<platform::Broadcast<EscalationEvent>> events,
                        std::chrono::nanoseconds tick_period, std::shared_ptr<platform::BlockingPool> blocking,
                        std::shared_ptr<runtime::ApprovalQueue> queue);

    /// A copy of the timers; mutex_ must be held.
    std::vector<PersistedEscalation> copy_locked() const;
    /// Removes the due timers; with the version of the timers without them when there were any.
    std::pair<std::vector<PersistedEscalation>, std::uint64_t> take_due();
    /// Logs and broadcasts each fired timer whose approval is still pending; drops the others.
    void fire(std::vector<PersistedEscalation> due);
    /// Whether the timer of `request_id` may fire: always without a queue, else while the queue holds it.
    bool still_pending(const Uuid& request_id) const;

    /// Makes sure a save will write the timers as they are now: starts one unless one is in flight (which
    /// then starts the next when it ends).
    void request_save();
    void post_save();
    /// One save on the blocking pool: writes a snapshot, releases the waiters whose version it holds, and
    /// starts the next save when the timers changed meanwhile.
    void save_round();
    /// Completes once a save holding `version` has ended, with its result.
    asio::awaitable<EscalationResult<void>> saved(std::uint64_t version);
    /// The same, blocking the calling thread.
    EscalationResult<void> saved_blocking(std::uint64_t version);

    std::filesystem::path path_;
    std::chrono::nanoseconds tick_period_;
    std::shared_ptr<platform::Broadcast<EscalationEvent>> events_;
    std::shared_ptr<platform::BlockingPool> blocking_;
    std::shared_ptr<runtime::ApprovalQueue> queue_;  // may be null
    mutable std::mutex mutex_;                       // guards pending_; never held during file I/O or sends
    std::unordered_map<Uuid, PersistedEscalation> pending_;
    // Raised (under mutex_) by every change of pending_, so a snapshot taken under mutex_ holds exactly the
    // changes up to the version read with it. Read without mutex_ by a save that ends.
    std::atomic<std::uint64_t> version_{0};

    // The saves. Never held together with mutex_.
    std::mutex saves_mutex_;
    std::condition_variable saved_cv_;  // a save has ended
    bool saving_ = false;               // a save is queued or running on the blocking pool
    std::uint64_t saved_ = 0;           // the version the last ended save wrote (or failed to write)
    EscalationResult<void> last_result_;
    // The callers waiting for a save, by the version their change made.
    std::multimap<std::uint64_t, platform::OneshotSender<EscalationResult<void>>> waiting_;
};

}  // namespace vl::gateway::approval
