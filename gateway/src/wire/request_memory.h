#pragma once
// The memory that requests take while they are served, bounded across every caller and connection together.
//
// A request is counted before it is decoded, at what it will cost: what decoding its shape builds
// (proto::WireShape) and what its method's handling holds at worst, from the table of every method below
// (method_memory): a multiple of its size, measured per method (bench/wire/method_memory.py), and for a method whose
// work grows with what the message holds rather than with its bytes, that too (each decision of a batch, the tree
// of a JSON document). The charge is held until the framework is done with the call (its answer sent); a stream's
// request until it is decoded and the stream has taken what it needs of it (an open stream keeps nothing of it), a
// message of an inbound stream until the next one is read. So the sum of the charges held bounds what requests in
// progress take, however many callers send them.
//
// A call that goes on to wait long with part of its request (a decision waiting for a human) gives back what it no
// longer holds and keeps a held charge of what it does (hold()). Held charges together never take the share kept for
// small requests below: a call that would take it is refused instead, so however many calls wait, a small request
// finds room, and a large one once a wait or a call ends.
//
// A request that finds no room waits for it, in a queue, for a short while (RequestMemorySettings::wait), and is
// then refused with status 8 (RESOURCE_EXHAUSTED) and a text that says why; it is never reset, and nothing of it
// has been decoded or decided, so a refused request leaves no trace. Those waiting hold the bytes they arrived with,
// so they are bounded too: a quarter of the total; beyond it a request is refused at once. A request that would cost
// more than the total allows is refused at once as well. An eighth of the total is kept for small requests (at most
// a sixty-fourth of the total each): a flood of the largest requests cannot keep an agent's ordinary check from
// being answered. Room given back goes to the waiting requests in the order they came, each that fits.
//
// When, after a burst (more than an eighth of the total in use), the memory in use falls back below a sixteenth, the
// burst's end is reported (on_burst_end), so that the process can give the allocator's free memory back to the
// system (platform/memory.h): otherwise it would keep the burst's peak for good. One of the largest requests alone
// makes a burst.
//
//     auto memory = RequestMemory::create({.total = 256'000'000});
//     const std::size_t cost = request_cost(*method_memory(path), bytes, shape.object_bytes);
//     if (auto charge = memory->take_now(cost); std::holds_alternative<RequestMemory::Charge>(charge)) ...
//     auto waited = co_await memory->take(cost, received_bytes);  // on the call's strand; cancellable
//     // hold the Charge until the call's answer is sent; destroying it gives the room back
//     RequestMemory::Charge rest;
//     if (!memory->hold(charge, kept_bytes, rest)) ...  // about to wait long: keep only kept_bytes, held

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/wire/call.h"

namespace vl::gateway::wire {

/// The default total: 256 MB, which a small machine spares (with gRPC's own 256 MiB for messages still arriving).
inline constexpr std::size_t kDefaultRequestMemory = 256'000'000;
/// The environment variable that sets the total, in MB (1,000,000 bytes).
inline constexpr std::string_view kRequestMemoryVariable = "VL_REQUEST_MEMORY_MB";

/// What a request message of one method costs while it is served, besides what decoding its shape builds: the row of
/// the method in the table of every method (method_memory). Measured per method with the shapes of request that make
/// its handling grow most (bench/wire/method_memory.py; README.md, "Bounds"), with room above the figures for the
/// allocator's rounding.
struct MethodMemory {
    std::string_view path;  ///< "/velmora.policy.v1.PolicyService/CheckAction"
    /// Times the message's size: its bytes as received and as decoded, and what the handling makes of them.
    std::size_t multiple = 0;
    /// What the handling builds for what the message holds rather than for its bytes, estimated from the bytes
    /// before they are decoded (each decision of a batch, the tree of a JSON document); null: nothing.
    std::size_t (*holds)(std::span<const std::uint8_t> message) = nullptr;
};

/// Every method the gateway serves, one row each.
std::span<const MethodMemory> method_memory_table();
/// The row of the method at `path` (no query string); nullptr when the table has none.
const MethodMemory* method_memory(std::string_view path);
/// What a message of `method` costs: its multiple of `message`'s size, what decoding its shape builds
/// (`decoded_bytes`, proto::WireShape::object_bytes) and what its handling holds for what it holds.
std::size_t request_cost(const MethodMemory& method, std::span<const std::uint8_t> message, std::size_t decoded_bytes);

/// What one decision (a CheckAction, an item of a BatchCheck) holds until its answer is sent besides its request's
/// multiple, however small its request: its check, audit entry, line and answer (kDecisionBytes), and each finding it
/// lists (kListedFindingBytes: the finding with its label, in the entry, the line and the answer), at most 64 of them
/// and one for each byte of the action it judges at the densest (a policy's own literal may be one character long).
/// Measured: about 7 KB for a decision without findings and 31 KB for one listing 64 (bench/wire/method_memory.py,
/// BatchCheck "fill" and "mail64").
inline constexpr std::size_t kDecisionBytes = 8 * 1024;
inline constexpr std::size_t kListedFindingBytes = 384;
/// What a call waiting for a human holds besides its request and its decisions, for as long as it waits: its
/// coroutine frames and timer, its approval in the queue with its routing record, the framework's state of the call.
/// Measured: about 36 KB a waiting call (README.md, "What one client can keep").
inline constexpr std::size_t kWaitBytes = 40 * 1024;
/// The most findings a decision lists.
inline constexpr std::size_t kMaxListedFindings = 64;
/// What one decision of the CheckActionRequest `request` (its encoded bytes) holds beside its multiple, as above: the
/// findings it may list are counted from the size of its action (field 6, context).
std::size_t decision_holds(std::span<const std::uint8_t> request);
/// What parsing `text` as one JSON document builds at most, besides its texts' bytes: an estimate read from the
/// text without parsing it (a slot, an object and a member node for each value, as deep as the parse keeps values).
std::size_t json_tree_holds(std::span<const std::uint8_t> text);

struct RequestMemorySettings {
    /// What requests in progress may take together, in bytes.
    std::size_t total = kDefaultRequestMemory;
    /// How long a request that finds no room waits for it before it is refused.
    std::chrono::milliseconds wait = std::chrono::seconds(1);
};

/// The settings with the total read from VL_REQUEST_MEMORY_MB (a whole number of MB from 16 to 1,048,576; unset or
/// empty: the default), or the text of why the value is refused.
std::variant<RequestMemorySettings, std::string> request_memory_from_env();

class RequestMemory : public std::enable_shared_from_this<RequestMemory> {
public:
    static std::shared_ptr<RequestMemory> create(RequestMemorySettings settings = {});

    RequestMemory(const RequestMemory&) = delete;
    RequestMemory& operator=(const RequestMemory&) = delete;

    /// Room taken for one request, given back when destroyed. Move-only; a moved-from charge holds nothing.
    class Charge {
    public:
        Charge() = default;
        Charge(Charge&& other) noexcept;
        Charge& operator=(Charge&& other) noexcept;
        ~Charge();
        std::size_t bytes() const { return bytes_; }
        /// A held charge: one of a call that waits long (hold()).
        bool held() const { return held_; }

    private:
        friend class RequestMemory;
        Charge(std::shared_ptr<RequestMemory> owner, std::size_t bytes) : owner_(std::move(owner)), bytes_(bytes) {}
        std::shared_ptr<RequestMemory> owner_;
        std::size_t bytes_ = 0;
        bool held_ = false;
    };

    /// Why a request was given no room.
    enum class Refusal : std::uint8_t {
        NoRoom,    ///< none now (take_now), or none came while it waited (take)
        Busy,      ///< as many requests wait as may (their bytes a quarter of the total)
        TooLarge,  ///< it would cost more than the total allows a request of its size
        Stopping,  ///< the gateway is stopping (stop)
    };
    using Taken = std::variant<Charge, Refusal>;

    /// Room for a request of `cost` bytes now, without waiting: NoRoom when it may come (take waits for it).
    Taken take_now(std::size_t cost);
    /// Room for a request of `cost` bytes, waiting for it for up to the settings' wait, in the queue, while the
    /// request holds `held` bytes. Run it on the strand of the call, whose cancellation ends the wait (the call is
    /// then done with; nothing of the room stays taken).
    asio::awaitable<Taken> take(std::size_t cost, std::size_t held);

    /// Makes `charge` a held charge of `bytes`, for a call about to wait long with what it keeps: what it no longer
    /// holds moves into `rest`, whose destruction gives it back (let it go outside any lock: giving room back may
    /// wake requests waiting for it), and what it holds beyond what it was counted at is taken, never past the
    /// total. False, and `charge` unchanged, when held charges would then take the share kept for small requests, or
    /// the total has no room for the more: the call must not wait (refusal(NoRoom, bytes) says why). Again on a held
    /// charge, it sets what the charge holds from then on. A charge of no RequestMemory (none counted) is left as it
    /// is: true.
    bool hold(Charge& charge, std::size_t bytes, Charge& rest);

    /// The answer to a request refused for `why` that would have cost `cost` bytes: status 8 with the reason, or
    /// the stop's status.
    Status refusal(Refusal why, std::size_t cost) const;

    /// Ends every wait with `status` (a stop's), and refuses every later wait with it.
    void stop(Status status);

    /// Calls `report` (from the thread giving room back: hand the work elsewhere) each time a burst ends.
    void on_burst_end(std::function<void()> report);

    std::size_t total() const { return settings_.total; }
    std::size_t in_use() const { return in_use_.load(std::memory_order_acquire); }
    /// Of which held charges (hold()).
    std::size_t held() const { return held_.load(std::memory_order_acquire); }
    /// Requests waiting for room now.
    std::size_t waiting() const;

private:
    struct Waiting;
    explicit RequestMemory(RequestMemorySettings settings);

    /// The most a request of `cost` may find in use with it: the total for a small one, the total less the share
    /// kept for small ones otherwise.
    std::size_t limit_for(std::size_t cost) const;
    bool small(std::size_t cost) const { return cost <= settings_.total / 64; }
    /// Adds `cost` to what is in use when it fits under its limit.
    bool try_add(std::size_t cost);
    void give_back(std::size_t cost, bool held = false);
    /// Grants room to the waiting requests that fit, in their order; their waiters go to `wake`.
    void grant_locked(std::vector<std::shared_ptr<Waiting>>& woken);
    void expire(const std::shared_ptr<Waiting>& waiting);
    void leave(const std::shared_ptr<Waiting>& waiting);

    const RequestMemorySettings settings_;
    std::atomic<std::size_t> in_use_{0};
    std::atomic<std::size_t> held_{0};  // of in_use_, the held charges
    std::atomic<std::size_t> queued_{0};        // requests in queue_, read without the lock by give_back
    std::atomic<std::size_t> queued_large_{0};  // of which are not small: new large requests queue behind them
    std::atomic<bool> burst_{false};

    mutable std::mutex mutex_;  // guards what follows
    std::list<std::shared_ptr<Waiting>> queue_;
    std::size_t waiting_bytes_ = 0;
    std::optional<Status> stopped_;
    std::function<void()> burst_end_;
};

}  // namespace vl::gateway::wire
