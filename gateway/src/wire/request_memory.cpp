#include "gateway/src/wire/request_memory.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "platform/runtime.h"
#include "proto/wire_check.h"

namespace vl::gateway::wire {

namespace {

constexpr std::size_t kMinMegabytes = 16;
constexpr std::size_t kMaxMegabytes = 1048576;
constexpr std::size_t kMegabyte = 1'000'000;

std::string megabytes(std::size_t bytes) { return std::to_string((bytes + kMegabyte - 1) / kMegabyte) + " MB"; }

// ---- What each method's handling holds -------------------------------------------------------------------------

/// A BatchCheck: a decision for each of its requests (field 1), all kept until the batch is answered. The batch's own
/// check has refused more than 256 before this counts them.
std::size_t batch_decisions(std::span<const std::uint8_t> message) {
    std::size_t out = 0;
    proto::for_each_field(message, 1, [&out](std::span<const std::uint8_t> item) { out += decision_holds(item); });
    return out;
}

/// A DispatchTool: the tree of its arguments (args_json, field 2; the last one sent is the one decoded).
std::size_t arguments_tree(std::span<const std::uint8_t> message) {
    std::span<const std::uint8_t> args;
    proto::for_each_field(message, 2, [&args](std::span<const std::uint8_t> value) { args = value; });
    return json_tree_holds(args);
}

// Measured with the release build, worst shape of each (bench/wire/method_memory.py, 4 MiB requests; README.md,
// "Bounds"). Every other method decodes its request, checks a few bounded texts and answers: its bytes as received
// and as decoded, and the shape's objects, which request_cost counts besides.
constexpr MethodMemory kMethods[] = {
    // The bytes as received and decoded, the scanned text as converted (three times the bytes at most, for bytes
    // that are not UTF-8), the scan's spans, the redacted copy (up to four times the text, for text dense with the
    // shortest findings) and the audit line (the redacted copy escaped as JSON): 11.6 times at most.
    {"/velmora.policy.v1.PolicyService/CheckAction", 14, decision_holds},
    // As CheckAction for each item, all of whose redacted copies and lines are kept until the batch is answered,
    // and written in one write: 15.3 times at most besides the decisions.
    {"/velmora.policy.v1.PolicyService/BatchCheck", 18, batch_decisions},
    {"/velmora.policy.v1.PolicyService/OpControlStream", 3},
    // The bytes as received and decoded, the texts of the tree as parsed, and the compact text written out (kept in
    // a string that grows by doubling, so up to three times its size while it grows) and sent: 6 times at most
    // besides the tree, which arguments_tree counts.
    {"/velmora.secrets.v1.SecretsService/DispatchTool", 8, arguments_tree},
    {"/velmora.zezuz.v1.ZezuzLifecycleService/RequestChallenge", 3},
    {"/velmora.zezuz.v1.ZezuzLifecycleService/Register", 3},
    {"/velmora.zezuz.v1.ZezuzLifecycleService/Heartbeat", 3},
    {"/velmora.zezuz.v1.ZezuzLifecycleService/Deregister", 3},
    {"/velmora.zezuz.v1.ZezuzLifecycleService/ControlStream", 3},
    // Each event becomes an audit entry, waiting for the file in its agent's share of the trail's queue (at most 256
    // entries), so what they take does not grow with the request.
    {"/velmora.audit.v1.AuditService/ReportEvents", 3},
    {"/velmora.audit.v1.AuditService/StreamEvents", 3},
    {"/velmora.approval.v1.ApprovalService/ListPending", 3},
    {"/velmora.approval.v1.ApprovalService/Decide", 3},
    {"/velmora.approval.v1.ApprovalService/WatchApprovals", 3},
    {"/velmora.gateway.v1.InvalidationService/Subscribe", 3},
    {"/velmora.topology.v1.TopologyService/GetZezuzTree", 3},
    {"/velmora.topology.v1.TopologyService/GetLineage", 3},
    {"/velmora.topology.v1.TopologyService/GetTeamMembers", 3},
    {"/velmora.topology.v1.TopologyService/ReportEdge", 3},
};

// What nlohmann::json builds for one value (GCC 12's standard library, 64-bit; the allocator's size classes): a
// slot of 16 bytes in its array, counted three times for the moment the array doubles (the old and the new
// storage at once), or a node of 80 bytes in its object (the key's text, when longer than fits inside it, is
// among the text's bytes); an object's map (48), an array's vector (32 with rounding), a string's object (32).
// A number takes nothing of its own in the tree; one with a fraction or an exponent may be written out with up to 16
// characters more than it came in ("1e15" as "1000000000000000.0"), in the output that grows by doubling.
constexpr std::size_t kJsonArraySlot = 48;
constexpr std::size_t kJsonObjectMember = 96;
constexpr std::size_t kJsonObject = 64;
constexpr std::size_t kJsonArray = 32;
constexpr std::size_t kJsonString = 32;
constexpr std::size_t kJsonFloat = 48;
/// Values nested deeper than this are read and checked, never kept (the placeholder walk refuses them anyway).
constexpr std::size_t kJsonKeptDepth = 128;

}  // namespace

std::size_t decision_holds(std::span<const std::uint8_t> request) {
    // The action judged is inside the request's context; several contexts sent are merged, so their sizes add up.
    std::size_t action = 0;
    proto::for_each_field(request, 6, [&action](std::span<const std::uint8_t> context) { action += context.size(); });
    return kDecisionBytes + kListedFindingBytes * std::min(kMaxListedFindings, action);
}

std::span<const MethodMemory> method_memory_table() { return kMethods; }

const MethodMemory* method_memory(std::string_view path) {
    for (const auto& method : kMethods) {
        if (method.path == path) return &method;
    }
    return nullptr;
}

std::size_t request_cost(const MethodMemory& method, std::span<const std::uint8_t> message, std::size_t decoded_bytes) {
    std::size_t cost = method.multiple * message.size() + decoded_bytes;
    if (method.holds != nullptr) cost += method.holds(message);
    return cost;
}

std::size_t json_tree_holds(std::span<const std::uint8_t> text) {
    // One pass over the text, as the parser reads it: the containers open around the place read (their kind as far
    // as values are kept) and whether a string met in an object is a key. Malformed text is counted as far as it
    // goes, which is at least as far as a parse builds before it fails.
    std::vector<bool> in_object;  // the kinds of the containers open, up to the kept depth
    std::size_t depth = 0;
    bool expect_key = false;
    std::size_t out = 0;
    const auto value = [&](std::size_t own) {
        if (depth > kJsonKeptDepth) return;
        if (depth > 0) out += in_object.back() ? kJsonObjectMember : kJsonArraySlot;
        out += own;
    };
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t c = text[i];
        switch (c) {
            case '"': {
                const bool key = depth > 0 && depth <= kJsonKeptDepth && in_object.back() && expect_key;
                if (!key) value(kJsonString);
                for (++i; i < n && text[i] != '"'; ++i) {
                    if (text[i] == '\\') ++i;
                }
                break;
            }
            case '{':
            case '[':
                value(c == '{' ? kJsonObject : kJsonArray);
                ++depth;
                if (depth <= kJsonKeptDepth) in_object.push_back(c == '{');
                expect_key = c == '{';
                break;
            case '}':
            case ']':
                if (depth == 0) break;
                if (depth <= kJsonKeptDepth) in_object.pop_back();
                --depth;
                expect_key = false;
                break;
            case ':': expect_key = false; break;
            case ',': expect_key = depth > 0 && depth <= kJsonKeptDepth && in_object.back(); break;
            case 't':
            case 'f':
            case 'n':
                value(0);
                while (i + 1 < n && text[i + 1] >= 'a' && text[i + 1] <= 'z') ++i;
                break;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    bool written_longer = false;
                    while (i + 1 < n && (std::isdigit(text[i + 1]) || text[i + 1] == '.' || text[i + 1] == 'e' ||
                                         text[i + 1] == 'E' || text[i + 1] == '+' || text[i + 1] == '-')) {
                        ++i;
                        written_longer = written_longer || text[i] == '.' || text[i] == 'e' || text[i] == 'E';
                    }
                    value(written_longer ? kJsonFloat : 0);
                }
                break;
        }
    }
    return out;
}

std::variant<RequestMemorySettings, std::string> request_memory_from_env() {
    RequestMemorySettings settings;
    const char* value = std::getenv(std::string(kRequestMemoryVariable).c_str());
    if (value == nullptr || *value == '\0') return settings;
    const std::string text = value;
    std::size_t megabytes_set = 0;
    bool valid = text.size() <= 7;
    for (char c : text) {
        if (c < '0' || c > '9') valid = false;
        if (valid) megabytes_set = megabytes_set * 10 + static_cast<std::size_t>(c - '0');
    }
    if (!valid || megabytes_set < kMinMegabytes || megabytes_set > kMaxMegabytes) {
        std::string shown;
        for (char c : text.substr(0, 32)) shown.push_back(static_cast<unsigned char>(c) < 0x20 ? '?' : c);
        return std::string(kRequestMemoryVariable) + " must be a whole number of MB from " +
               std::to_string(kMinMegabytes) + " to " + std::to_string(kMaxMegabytes) + ", not \"" + shown + "\"";
    }
    settings.total = megabytes_set * kMegabyte;
    return settings;
}

struct RequestMemory::Waiting {
    enum class State : std::uint8_t { Queued, Granted, TimedOut, Stopped, Gone };
    std::size_t cost = 0;
    std::size_t held = 0;
    State state = State::Queued;
    platform::detail::Waiter waiter;                   // stored by the wait once it suspends
    std::list<std::shared_ptr<Waiting>>::iterator at;  // its place in the queue while Queued
};

RequestMemory::Charge::Charge(Charge&& other) noexcept
    : owner_(std::move(other.owner_)), bytes_(std::exchange(other.bytes_, 0)), held_(std::exchange(other.held_, false)) {}

RequestMemory::Charge& RequestMemory::Charge::operator=(Charge&& other) noexcept {
    if (this != &other) {
        if (owner_) owner_->give_back(bytes_, held_);
        owner_ = std::move(other.owner_);
        bytes_ = std::exchange(other.bytes_, 0);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

RequestMemory::Charge::~Charge() {
    if (owner_) owner_->give_back(bytes_, held_);
}

std::shared_ptr<RequestMemory> RequestMemory::create(RequestMemorySettings settings) {
    return std::shared_ptr<RequestMemory>(new RequestMemory(settings));
}

RequestMemory::RequestMemory(RequestMemorySettings settings) : settings_(settings) {}

std::size_t RequestMemory::limit_for(std::size_t cost) const {
    return small(cost) ? settings_.total : settings_.total - settings_.total / 8;
}

bool RequestMemory::try_add(std::size_t cost) {
    const std::size_t limit = limit_for(cost);
    std::size_t used = in_use_.load(std::memory_order_seq_cst);
    do {
        if (cost > limit || used > limit - cost) return false;
    } while (!in_use_.compare_exchange_weak(used, used + cost, std::memory_order_seq_cst));
    if (used + cost > settings_.total / 8) burst_.store(true, std::memory_order_relaxed);
    return true;
}

RequestMemory::Taken RequestMemory::take_now(std::size_t cost) {
    if (cost > limit_for(cost)) return Refusal::TooLarge;
    // A large request that comes while others wait queues behind them.
    if (!small(cost) && queued_large_.load(std::memory_order_acquire) > 0) return Refusal::NoRoom;
    if (!try_add(cost)) return Refusal::NoRoom;
    return Charge(shared_from_this(), cost);
}

bool RequestMemory::hold(Charge& charge, std::size_t bytes, Charge& rest) {
    if (!charge.owner_) return true;
    const std::size_t before = charge.held_ ? charge.bytes_ : 0;
    // Held charges stay out of the share kept for small requests, however many calls wait.
    const std::size_t limit = settings_.total - settings_.total / 8;
    std::size_t held = held_.load(std::memory_order_seq_cst);
    do {
        const std::size_t others = held - before;
        if (bytes > limit || others > limit - bytes) return false;
    } while (!held_.compare_exchange_weak(held, held - before + bytes, std::memory_order_seq_cst));
    if (bytes > charge.bytes_) {
        // Kept beyond what the request was counted at: taken now, within the total.
        const std::size_t more = bytes - charge.bytes_;
        std::size_t used = in_use_.load(std::memory_order_seq_cst);
        do {
            if (more > settings_.total || used > settings_.total - more) {
                held_.fetch_sub(bytes - before, std::memory_order_seq_cst);
                return false;
            }
        } while (!in_use_.compare_exchange_weak(used, used + more, std::memory_order_seq_cst));
    } else {
        // The part no longer held is an ordinary charge now, given back when `rest` goes.
        rest = Charge(charge.owner_, charge.bytes_ - bytes);
    }
    charge.bytes_ = bytes;
    charge.held_ = true;
    return true;
}

void RequestMemory::give_back(std::size_t cost, bool held) {
    if (held) held_.fetch_sub(cost, std::memory_order_seq_cst);
    if (cost == 0) return;
    const std::size_t now = in_use_.fetch_sub(cost, std::memory_order_seq_cst) - cost;
    // Paired with the waits' own look once they are queued (both sequentially consistent): either this sees the
    // queued request, or the request sees the room given back.
    if (queued_.load(std::memory_order_seq_cst) > 0) {
        std::vector<std::shared_ptr<Waiting>> woken;
        {
            std::lock_guard lock(mutex_);
            grant_locked(woken);
        }
        for (auto& waiting : woken) waiting->waiter.complete();
    }
    if (now < settings_.total / 16 && burst_.load(std::memory_order_relaxed) &&
        burst_.exchange(false, std::memory_order_relaxed)) {
        std::function<void()> report;
        {
            std::lock_guard lock(mutex_);
            report = burst_end_;
        }
        if (report) report();
    }
}

void RequestMemory::grant_locked(std::vector<std::shared_ptr<Waiting>>& woken) {
    for (auto it = queue_.begin(); it != queue_.end();) {
        const std::shared_ptr<Waiting> waiting = *it;
        if (!try_add(waiting->cost)) {
            ++it;
            continue;
        }
        it = queue_.erase(it);
        waiting->state = Waiting::State::Granted;
        waiting_bytes_ -= waiting->held;
        queued_.fetch_sub(1, std::memory_order_seq_cst);
        if (!small(waiting->cost)) queued_large_.fetch_sub(1, std::memory_order_release);
        woken.push_back(waiting);
    }
}

void RequestMemory::leave(const std::shared_ptr<Waiting>& waiting) {
    queue_.erase(waiting->at);
    waiting_bytes_ -= waiting->held;
    queued_.fetch_sub(1, std::memory_order_seq_cst);
    if (!small(waiting->cost)) queued_large_.fetch_sub(1, std::memory_order_release);
}

void RequestMemory::expire(const std::shared_ptr<Waiting>& waiting) {
    {
        std::lock_guard lock(mutex_);
        if (waiting->state != Waiting::State::Queued) return;
        leave(waiting);
        waiting->state = Waiting::State::TimedOut;
    }
    waiting->waiter.complete();
}

asio::awaitable<RequestMemory::Taken> RequestMemory::take(std::size_t cost, std::size_t held) {
    Taken now = take_now(cost);
    if (const auto* refused = std::get_if<Refusal>(&now); refused == nullptr || *refused != Refusal::NoRoom) {
        co_return now;
    }
    auto waiting = std::make_shared<Waiting>();
    waiting->cost = cost;
    waiting->held = held;
    std::optional<Refusal> refused;
    std::vector<std::shared_ptr<Waiting>> woken;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            refused = Refusal::Stopping;
        } else if (waiting_bytes_ + held > settings_.total / 4) {
            refused = Refusal::Busy;
        } else {
            waiting->at = queue_.insert(queue_.end(), waiting);
            waiting_bytes_ += held;
            queued_.fetch_add(1, std::memory_order_seq_cst);
            if (!small(cost)) queued_large_.fetch_add(1, std::memory_order_release);
            // Room given back since take_now looked, by a caller that saw no one queued.
            grant_locked(woken);
        }
    }
    for (auto& other : woken) other->waiter.complete();  // its own waiter is not stored yet: a no-op for it
    if (refused) co_return *refused;

    // Whatever ends the wait (room, the time, the stop, the call's cancellation, the frame destroyed unresumed), the
    // request leaves the queue, and room granted to it that it did not claim is given back.
    struct Leave {
        std::shared_ptr<RequestMemory> self;
        std::shared_ptr<Waiting> waiting;
        bool claimed = false;
        ~Leave() {
            bool unclaimed = false;
            {
                std::lock_guard lock(self->mutex_);
                if (waiting->state == Waiting::State::Queued) {
                    self->leave(waiting);
                    waiting->state = Waiting::State::Gone;
                } else if (waiting->state == Waiting::State::Granted && !claimed) {
                    waiting->state = Waiting::State::Gone;
                    unclaimed = true;
                }
            }
            if (unclaimed) self->give_back(waiting->cost);
        }
    };
    Leave leave{shared_from_this(), waiting};

    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, settings_.wait);
    timer.async_wait([weak = weak_from_this(), waiting](const boost::system::error_code& error) {
        if (error) return;
        if (auto self = weak.lock()) self->expire(waiting);
    });
    const auto arm = [self = shared_from_this(), waiting](platform::detail::Waiter waiter) {
        {
            std::lock_guard lock(self->mutex_);
            if (waiting->state == Waiting::State::Queued) {
                waiting->waiter = std::move(waiter);
                return;
            }
        }
        waiter.complete();
    };
    const auto disarm = [weak = weak_from_this(), waiting] {
        auto self = weak.lock();
        if (!self) return;
        platform::detail::Waiter waiter;
        {
            std::lock_guard lock(self->mutex_);
            if (waiting->state != Waiting::State::Queued) return;  // granted, timed out or stopped: woken already
            self->leave(waiting);
            waiting->state = Waiting::State::Gone;
            waiter = std::move(waiting->waiter);
        }
        waiter.complete(platform::detail::aborted());
    };
    co_await platform::detail::suspend_until(arm, disarm);
    timer.cancel();

    Waiting::State state;
    {
        std::lock_guard lock(mutex_);
        state = waiting->state;
        if (state == Waiting::State::Granted) leave.claimed = true;
    }
    switch (state) {
        case Waiting::State::Granted: co_return Charge(shared_from_this(), cost);
        case Waiting::State::Stopped: co_return Refusal::Stopping;
        default: co_return Refusal::NoRoom;
    }
}

Status RequestMemory::refusal(Refusal why, std::size_t cost) const {
    const std::string bound = megabytes(settings_.total) + ", " + std::string(kRequestMemoryVariable);
    switch (why) {
        case Refusal::Stopping: {
            std::lock_guard lock(mutex_);
            if (stopped_) return *stopped_;
            return Status::error(code::kUnavailable, std::string(kStopping));
        }
        case Refusal::TooLarge:
            return Status::error(code::kResourceExhausted,
                                 "the request would take " + megabytes(cost) +
                                     " of memory while it is served, more than the gateway's bound on requests in "
                                     "progress allows one request (" +
                                     megabytes(limit_for(cost)) + " of " + bound + "); send a smaller request");
        case Refusal::NoRoom:
        case Refusal::Busy: break;
    }
    return Status::error(code::kResourceExhausted,
                         "the gateway's memory for requests in progress is taken (" + bound +
                             "): this request would take " + megabytes(cost) + "; try again shortly");
}

void RequestMemory::stop(Status status) {
    std::vector<std::shared_ptr<Waiting>> woken;
    {
        std::lock_guard lock(mutex_);
        if (!stopped_) stopped_ = std::move(status);
        while (!queue_.empty()) {
            auto waiting = queue_.front();
            leave(waiting);
            waiting->state = Waiting::State::Stopped;
            woken.push_back(std::move(waiting));
        }
    }
    for (auto& waiting : woken) waiting->waiter.complete();
}

void RequestMemory::on_burst_end(std::function<void()> report) {
    std::lock_guard lock(mutex_);
    burst_end_ = std::move(report);
}

std::size_t RequestMemory::waiting() const { return queued_.load(std::memory_order_acquire); }

}  // namespace vl::gateway::wire
