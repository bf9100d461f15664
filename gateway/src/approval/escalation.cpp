#include "gateway/src/approval/escalation.h"

#include <variant>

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

const json* find_member(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

/// One timer object, or the reason it is not one.
std::variant<PersistedEscalation, std::string> read_timer(const json& v) {
    if (!v.is_object()) return std::string("invalid type: ") + v.type_name() + ", expected a pending escalation";
    for (const char* key : {"request_id", "team_id", "escalation_approvers", "escalate_at"}) {
        if (find_member(v, key) == nullptr) return std::string("missing field `") + key + "`";
    }
    PersistedEscalation timer;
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
    if (!at.is_number_unsigned()) return std::string("invalid type: ") + at.type_name() + ", expected u64";
    timer.escalate_at = at.get<std::uint64_t>();
    return timer;
}

}  // namespace

EscalationResult<std::vector<PersistedEscalation>> load_escalations(const fs::path& path) {
    auto text = read_utf8_file(path);
    if (auto* err = std::get_if<std::string>(&text)) return io_error(std::move(*err));
    const auto& contents = std::get<std::optional<std::string>>(text);
    if (!contents) return std::vector<PersistedEscalation>{};
    auto parsed = parse_json_strict(*contents);
    if (auto* err = std::get_if<std::string>(&parsed)) return json_error(std::move(*err));
    const json& doc = std::get<json>(parsed);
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
    if (path.has_parent_path()) {
        if (auto ec = platform::ensure_private_dir(path.parent_path())) return io_error(os_error_text(ec));
    }
    if (auto ec = platform::atomic_write_file(path, document, 0600)) return io_error(os_error_text(ec));
    return {};
}

EscalationScheduler::EscalationScheduler(fs::path path, std::shared_ptr<platform::Broadcast<EscalationEvent>> events,
                                         std::chrono::nanoseconds tick_period,
                                         std::shared_ptr<platform::BlockingPool> blocking)
    : path_(std::move(path)), tick_period_(tick_period), events_(std::move(events)), blocking_(std::move(blocking)) {}

EscalationResult<std::shared_ptr<EscalationScheduler>> EscalationScheduler::create(
    fs::path path, std::shared_ptr<platform::Broadcast<EscalationEvent>> events, std::chrono::nanoseconds tick_period,
    std::shared_ptr<platform::BlockingPool> blocking) {
    auto loaded = load_escalations(path);
    if (!loaded) return loaded.error();
    std::shared_ptr<EscalationScheduler> scheduler(
        new EscalationScheduler(std::move(path), std::move(events), tick_period, std::move(blocking)));
    for (auto& timer : *loaded) {
        const Uuid id = timer.request_id;
        scheduler->pending_.insert_or_assign(id, std::move(timer));  // a later duplicate wins
    }
    return scheduler;
}

std::vector<PersistedEscalation> EscalationScheduler::pending() const {
    std::lock_guard lock(mutex_);
    std::vector<PersistedEscalation> out;
    out.reserve(pending_.size());
    for (const auto& [id, timer] : pending_) out.push_back(timer);
    return out;
}

EscalationResult<void> EscalationScheduler::persist() {
    // The snapshot is taken under the save lock: a save that starts later always writes a state at
    // least as new as every save before it, so an older snapshot is never the last one written.
    std::lock_guard save(save_mutex_);
    std::string document;
    try {
        document = escalations_document(pending());
    } catch (const nlohmann::json::exception& e) {
        return json_error(e.what());
    }
    return escalation::save_json_atomic(path_, document);
}

asio::awaitable<EscalationResult<void>> EscalationScheduler::register_escalation(
    Uuid request_id, std::string team_id, std::vector<std::string> escalation_approvers, std::uint64_t timeout_secs) {
    const std::uint64_t now = runtime::unix_now_secs();
    const std::uint64_t at = timeout_secs > UINT64_MAX - now ? UINT64_MAX : now + timeout_secs;
    {
        std::lock_guard lock(mutex_);
        pending_.insert_or_assign(
            request_id, PersistedEscalation{request_id, std::move(team_id), std::move(escalation_approvers), at});
    }
    auto self = shared_from_this();
    auto job = [self]() { return self->persist(); };
    co_return co_await platform::offload(*blocking_, std::move(job));
}

asio::awaitable<EscalationResult<bool>> EscalationScheduler::cancel(Uuid request_id) {
    {
        std::lock_guard lock(mutex_);
        if (pending_.erase(request_id) == 0) co_return false;
    }
    auto self = shared_from_this();
    auto job = [self]() { return self->persist(); };
    auto saved = co_await platform::offload(*blocking_, std::move(job));
    if (!saved) co_return saved.error();
    co_return true;
}

void EscalationScheduler::tick() {
    const std::uint64_t now = runtime::unix_now_secs();
    std::vector<PersistedEscalation> due;
    {
        std::lock_guard lock(mutex_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->second.escalate_at <= now) {
                due.push_back(std::move(it->second));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (due.empty()) return;
    // A failed save is not reported: the fired timers stay in the old file until the next save
    // succeeds, and fire again after a restart.
    (void)persist();
    for (auto& timer : due) {
        log::info("approval escalation fired",
                  {{"request_id", timer.request_id.to_string()}, {"team_id", timer.team_id}});
        events_->send(
            EscalationEvent{timer.request_id, std::move(timer.team_id), std::move(timer.escalation_approvers)});
    }
}

asio::awaitable<void> EscalationScheduler::run(platform::CancellationToken token) {
    platform::Interval interval(tick_period_);
    auto self = shared_from_this();
    for (;;) {
        const bool ticked = co_await interval.tick(token);
        if (!ticked) co_return;
        auto job = [self]() { self->tick(); };
        co_await platform::offload(*blocking_, std::move(job));
    }
}

}  // namespace vl::gateway::approval
