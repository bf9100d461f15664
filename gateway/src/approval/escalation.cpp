/*
 * Keeps escalation timers in a map and mirrors them to a JSON file, then fires each due timer as
 * an EscalationEvent. create loads the file, keeps the timers whose approval the queue still holds
 * as pending, and rewrites the file if it dropped any. Each change raises version_ under mutex_
 * and asks for a save. At most one save runs at a time on the blocking pool; it writes a snapshot
 * and then answers every caller waiting for that version or an earlier one. tick and run remove
 * due timers, wait for the save that drops them from the file, and only then fire them.
 */
#include "gateway/src/approval/escalation.h"

#include <variant>

#include <boost/asio/post.hpp>

#include "gateway/src/approval/json_file.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/timer.h"
#include "runtime/approval_queue.h"

namespace vl::gateway::approval {

namespace fs = std::filesystem;
using log = platform::log::Module<"vl_gateway::approval::escalation">;
using nlohmann::json;

std::string EscalationError::to_string() const {
    return (kind == Kind::Io ? "escalation I/O error: " : "escalation JSON error: ") + message;
}

fs::path default_escalations_path() { return state_home() / ".vl" / "pending_escalations.json"; }

namespace {

EscalationError json_error(std::string message) { return {EscalationError::Kind::Json, std::move(message)}; }
EscalationError io_error(std::string message) { return {EscalationError::Kind::Io, std::move(message)}; }

// Unlike operator[] on a const json, a missing key here gives null instead of undefined behaviour.
const json* find_member(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

/// One timer object, or the reason it is not one.
std::variant<PersistedEscalation, std::string> read_timer(const json& v) {
    if (!v.is_object()) return std::string("invalid type: ") + v.type_name() + ", expected a pending escalation";
    // All four keys are checked for presence before any type is checked. So a missing key is
    // reported ahead of a wrong type elsewhere, and only the first problem found is returned.
    for (const char* key : {"request_id", "team_id", "escalation_approvers", "escalate_at"}) {
        if (find_member(v, key) == nullptr) return std::string("missing field `") + key + "`";
    }
    PersistedEscalation timer;
    // The const operator[] is used only after find_member has confirmed the key, so each lookup
    // here hits.
    const json& id = v["request_id"];
    if (!id.is_string()) return std::string("invalid type: ") + id.type_name() + ", expected a UUID string";
    auto parsed = Uuid::parse(id.get_ref<const std::string&>());
    if (!parsed) return "invalid UUID `" + id.get<std::string>() + "`";
    timer.request_id = *parsed;
    const json& team = v["team_id"];
    if (!team.is_string()) return std::string("invalid type: ") + team.type_name() + ", expected a string";
    timer.team_id = team.get<std::string>();
    const json& approvers = v["escalation_approvers"];
    if (!approvers.is_array()) return std::string("invalid type: ") + approvers.type_name() + ", expected a sequence";
    for (const auto& a : approvers) {
        if (!a.is_string()) return std::string("invalid type: ") + a.type_name() + ", expected a string";
        timer.escalation_approvers.push_back(a.get<std::string>());
    }
    const json& at = v["escalate_at"];
    // Only an integer stored as unsigned passes. A negative number, or a float such as 10.0, is
    // rejected.
    if (!at.is_number_unsigned()) return std::string("invalid type: ") + at.type_name() + ", expected u64";
    timer.escalate_at = at.get<std::uint64_t>();
    return timer;
}

/// The wall clock in whole Unix seconds, a second started counting as a whole one (0 before the epoch).
std::uint64_t unix_now_secs_rounded_up() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before the epoch gives 0 instead of wrapping in the unsigned cast.
    if (since.count() < 0) return 0;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    // For example, 5.2 s past the epoch truncates to 5 and rounds up to 6, while exactly 5 s stays
    // 5.
    return static_cast<std::uint64_t>(secs.count()) + (since > secs ? 1 : 0);
}

}  // namespace

EscalationResult<std::vector<PersistedEscalation>> load_escalations(const fs::path& path) {
    // The result is either error text or an optional. When the optional holds no contents, the
    // load gives an empty list of timers instead of an error.
    auto text = read_utf8_file(path);
    if (auto* err = std::get_if<std::string>(&text)) return io_error(std::move(*err));
    const auto& contents = std::get<std::optional<std::string>>(text);
    if (!contents) return std::vector<PersistedEscalation>{};
    auto parsed = parse_json_strict(*contents);
    if (auto* err = std::get_if<std::string>(&parsed)) return json_error(std::move(*err));
    const json& doc = std::get<json>(parsed);
    // The document must be an object with a `pending` array. One bad timer fails the whole load;
    // it is not skipped.
    if (!doc.is_object()) return json_error(std::string("invalid type: ") + doc.type_name() + ", expected an object");
    const json* pending = find_member(doc, "pending");
    if (pending == nullptr) return json_error("missing field `pending`");
    if (!pending->is_array())
        return json_error(std::string("invalid type: ") + pending->type_name() + ", expected a sequence");
    std::vector<PersistedEscalation> out;
    out.reserve(pending->size());
    for (const auto& item : *pending) {
        auto timer = read_timer(item);
        if (auto* err = std::get_if<std::string>(&timer)) return json_error(std::move(*err));
        out.push_back(std::move(std::get<PersistedEscalation>(timer)));
    }
    return out;
}

std::string escalations_document(const std::vector<PersistedEscalation>& pending) {
    // ordered_json keeps insertion order, so the fields appear as written below instead of sorted.
    // dump(2) indents by two spaces.
    nlohmann::ordered_json timers = nlohmann::ordered_json::array();
    for (const auto& p : pending) {
        nlohmann::ordered_json t;
        t["request_id"] = p.request_id.to_string();
        t["team_id"] = p.team_id;
        t["escalation_approvers"] = p.escalation_approvers;
        t["escalate_at"] = p.escalate_at;
        timers.push_back(std::move(t));
    }
    nlohmann::ordered_json doc;
    doc["pending"] = std::move(timers);
    return doc.dump(2);
}

EscalationResult<void> escalation::save_json_atomic(const fs::path& path, std::string_view document) {
    // A path with a parent gets its directory created first through ensure_private_dir. A bare
    // file name skips that step.
    if (path.has_parent_path()) {
        if (auto ec = platform::ensure_private_dir(path.parent_path())) return io_error(os_error_text(ec));
    }
    if (auto ec = platform::atomic_write_file(path, document, 0600)) return io_error(os_error_text(ec));
    return {};
}

EscalationScheduler::EscalationScheduler(fs::path path, std::shared_ptr<platform::Broadcast<EscalationEvent>> events,
                                         std::chrono::nanoseconds tick_period,
                                         std::shared_ptr<platform::BlockingPool> blocking,
                                         std::shared_ptr<runtime::ApprovalQueue> queue)
    : path_(std::move(path)),
      tick_period_(tick_period),
      events_(std::move(events)),
      blocking_(std::move(blocking)),
      queue_(std::move(queue)) {}

// create fails only when the file cannot be read or parsed. A failed rewrite after dropping timers
// is logged, and the scheduler is still returned.
EscalationResult<std::shared_ptr<EscalationScheduler>> EscalationScheduler::create(
    fs::path path, std::shared_ptr<platform::Broadcast<EscalationEvent>> events, std::chrono::nanoseconds tick_period,
    std::shared_ptr<platform::BlockingPool> blocking, std::shared_ptr<runtime::ApprovalQueue> queue) {
    auto loaded = load_escalations(path);
    if (!loaded) return loaded.error();
    std::shared_ptr<EscalationScheduler> scheduler(new EscalationScheduler(
        std::move(path), std::move(events), tick_period, std::move(blocking), std::move(queue)));
    std::size_t dropped = 0;
    for (auto& timer : *loaded) {
        const Uuid id = timer.request_id;
        // With no queue, every loaded timer is kept, because still_pending then answers true.
        if (!scheduler->still_pending(id)) {
            ++dropped;
            continue;
        }
        scheduler->pending_.insert_or_assign(id, std::move(timer));  // a later duplicate wins
    }
    if (dropped > 0) {
        // Nothing else holds the scheduler yet: the file is rewritten here, on the caller's thread.
        log::info("dropped saved escalation timers of approvals this gateway does not hold",
                  {{"dropped", dropped}, {"path", scheduler->path_.string()}});
        EscalationResult<void> saved;
        // dump throws nlohmann's exception on a string that is not valid UTF-8, such as a bad team
        // id. Here that exception becomes a Json error.
        try {
            saved = escalation::save_json_atomic(scheduler->path_, escalations_document(scheduler->copy_locked()));
        } catch (const nlohmann::json::exception& e) {
            saved = json_error(e.what());
        }
        if (!saved) {
            log::warn("failed to save the escalation timers without the dropped ones",
                      {{"error", saved.error().to_string()}});
        }
    }
    return scheduler;
}

// Anything other than a pending view counts as not pending, whether the id is unknown or the
// approval is resolved.
bool EscalationScheduler::still_pending(const Uuid& request_id) const {
    if (!queue_) return true;
    const auto found = queue_->get_by_id(request_id);
    return found && std::holds_alternative<runtime::PendingApprovalView>(*found);
}

// Callers hold mutex_. The one exception is create, which runs before any other thread can reach
// the scheduler.
std::vector<PersistedEscalation> EscalationScheduler::copy_locked() const {
    std::vector<PersistedEscalation> out;
    out.reserve(pending_.size());
    for (const auto& [id, timer] : pending_) out.push_back(timer);
    return out;
}

std::vector<PersistedEscalation> EscalationScheduler::pending() const {
    std::lock_guard lock(mutex_);
    return copy_locked();
}

// ---- Saves: one in flight, every change that arrives meanwhile carried by the next ----------------------

void EscalationScheduler::request_save() {
    {
        // saving_ stays true from the request until a save_round finds no newer version, so two
        // saves never write the file at once.
        std::lock_guard lock(saves_mutex_);
        if (saving_) return;  // the save in flight starts the next one when it ends
        saving_ = true;
    }
    post_save();
}

void EscalationScheduler::post_save() {
    // The posted job holds a shared_ptr, so the scheduler outlives a save that is still queued on
    // the pool.
    asio::post(blocking_->pool(), [self = shared_from_this()] { self->save_round(); });
}

void EscalationScheduler::save_round() {
    std::vector<PersistedEscalation> snapshot;
    std::uint64_t version = 0;
    {
        // The version is read together with the snapshot under mutex_, so saved_ names exactly the
        // changes that this write contains.
        std::lock_guard lock(mutex_);
        version = version_.load();
        snapshot = copy_locked();
    }
    EscalationResult<void> result;
    try {
        result = escalation::save_json_atomic(path_, escalations_document(snapshot));
    } catch (const nlohmann::json::exception& e) {
        result = json_error(e.what());
    }

    std::vector<platform::OneshotSender<EscalationResult<void>>> ready;
    bool again = false;
    {
        std::lock_guard lock(saves_mutex_);
        saved_ = version;
        last_result_ = result;
        // For example, take waiters at versions 3, 4 and 6 and a snapshot at 4. upper_bound(4)
        // stops at 6, so 3 and 4 are answered now and 6 waits for the next round.
        const auto held = waiting_.upper_bound(version);
        for (auto it = waiting_.begin(); it != held; ++it) ready.push_back(std::move(it->second));
        waiting_.erase(waiting_.begin(), held);
        // A change made after the snapshot raised the version before it asked for a save, and found this
        // one in flight: it is this save's to start the next.
        again = version_.load() > version;
        saving_ = again;
    }
    // This wakes saved_blocking callers, and each rechecks saved_ against its own version.
    saved_cv_.notify_all();
    for (auto& waiter : ready) waiter.send(result);  // a caller that went away is not there to hear it
    // Queued behind whatever else waits for the pool, so a stream of changes never holds a pool thread
    // for longer than one save at a time.
    if (again) post_save();
}

asio::awaitable<EscalationResult<void>> EscalationScheduler::saved(std::uint64_t version) {
    std::optional<platform::OneshotReceiver<EscalationResult<void>>> receiver;
    {
        std::lock_guard lock(saves_mutex_);
        // A version that is already written returns the result of the latest save, which may be
        // later than the save that wrote it.
        if (saved_ >= version) co_return last_result_;
        auto channel = platform::make_oneshot<EscalationResult<void>>();
        waiting_.emplace(version, std::move(channel.first));
        receiver.emplace(std::move(channel.second));
    }
    // The sender was registered under saves_mutex_, so a save that ends between the check and this
    // wait still finds and answers it.
    auto waiting = receiver->wait();
    auto result = co_await std::move(waiting);
    // Only a save that never ran (its pool stopped at shutdown) drops its waiters unanswered.
    if (!result) co_return io_error("the save was abandoned at shutdown");
    co_return std::move(*result);
}

EscalationResult<void> EscalationScheduler::saved_blocking(std::uint64_t version) {
    std::unique_lock lock(saves_mutex_);
    // save_round's notify_all wakes this wait. The predicate also covers spurious wake-ups and a
    // save that ended before the wait began.
    saved_cv_.wait(lock, [&] { return saved_ >= version; });
    return last_result_;
}

EscalationResult<void> EscalationScheduler::persist() {
    std::uint64_t version = 0;
    {
        std::lock_guard lock(mutex_);
        version = ++version_;  // asks for a save of the timers as they are, changed or not
    }
    request_save();
    return saved_blocking(version);
}

// ---- Changes ------------------------------------------------------------------------------------------

asio::awaitable<EscalationResult<void>> EscalationScheduler::register_escalation(
    Uuid request_id, std::string team_id, std::vector<std::string> escalation_approvers, std::uint64_t timeout_secs) {
    // Counted from the next whole second: a timer never fires before its time-out has passed, so one as long
    // as the approval's own time-out fires after the approval has ended, never just before.
    const std::uint64_t now = unix_now_secs_rounded_up();
    // The sum saturates instead of wrapping. With now at 100 and a time-out of UINT64_MAX - 50, at
    // becomes UINT64_MAX.
    const std::uint64_t at = timeout_secs > UINT64_MAX - now ? UINT64_MAX : now + timeout_secs;
    std::uint64_t version = 0;
    {
        std::lock_guard lock(mutex_);
        // Registering the same id again replaces its timer.
        pending_.insert_or_assign(
            request_id, PersistedEscalation{request_id, std::move(team_id), std::move(escalation_approvers), at});
        version = ++version_;
    }
    request_save();
    // This completes once a save covering this version ends, and returns that save's result. The
    // timer stays in the map even if the save fails.
    auto saving = saved(version);
    co_return co_await std::move(saving);
}

asio::awaitable<EscalationResult<bool>> EscalationScheduler::cancel(Uuid request_id) {
    std::uint64_t version = 0;
    {
        std::lock_guard lock(mutex_);
        // An unknown id returns false at once and asks for no save.
        if (pending_.erase(request_id) == 0) co_return false;
        version = ++version_;
    }
    request_save();
    auto saving = saved(version);
    auto result = co_await std::move(saving);
    if (!result) co_return result.error();
    co_return true;
}

std::pair<std::vector<PersistedEscalation>, std::uint64_t> EscalationScheduler::take_due() {
    // The clock is read in whole seconds before the lock is taken.
    const std::uint64_t now = runtime::unix_now_secs();
    std::vector<PersistedEscalation> due;
    std::lock_guard lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.escalate_at <= now) {
            due.push_back(std::move(it->second));
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    // version_ rises only when a timer was removed, so a tick with nothing due asks for no save.
    const std::uint64_t version = due.empty() ? version_.load() : ++version_;
    return {std::move(due), version};
}

void EscalationScheduler::fire(std::vector<PersistedEscalation> due) {
    for (auto& timer : due) {
        // A timer whose approval is resolved has already been removed and saved away; it only
        // sends no event.
        if (!still_pending(timer.request_id)) {
            log::debug("escalation fired but approval already resolved — no event emitted",
                       {{"approval_id", timer.request_id.to_string()}});
            continue;
        }
        log::info("approval escalation fired",
                  {{"request_id", timer.request_id.to_string()}, {"team_id", timer.team_id}});
        // The timer's strings are moved into the event, so fire consumes the vector it is given.
        events_->send(
            EscalationEvent{timer.request_id, std::move(timer.team_id), std::move(timer.escalation_approvers)});
    }
}

// A failed save is not reported: the fired timers stay in the old file until the next save succeeds, and
// fire again after a restart.
void EscalationScheduler::tick() {
    auto [due, version] = take_due();
    if (due.empty()) return;
    // This blocks the calling thread until the save covering the removal ends. fire runs only
    // afterwards, whatever that save returned.
    request_save();
    (void)saved_blocking(version);
    fire(std::move(due));
}

asio::awaitable<void> EscalationScheduler::run(platform::CancellationToken token) {
    platform::Interval interval(tick_period_);
    auto self = shared_from_this();  // the loop outlives every other holder at shutdown
    for (;;) {
        const bool ticked = co_await interval.tick(token);
        if (!ticked) co_return;
        // This follows the same order as tick, but the coroutine suspends instead of blocking a
        // thread. A cancelled token ends the loop with no final pass.
        auto taken = take_due();
        if (taken.first.empty()) continue;
        request_save();
        auto saving = saved(taken.second);
        (void)co_await std::move(saving);
        fire(std::move(taken.first));
    }
}

}  // namespace vl::gateway::approval
