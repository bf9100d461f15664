#pragma once
// The memory that requests take while they are served, bounded across every caller and connection together.
//
// A request is counted before it is decoded, at what it will cost: a multiple of its size that its method's work is
// known to stay within (the bytes as received, decoded and converted, what a decision scans, redacts and writes to
// the trail) plus what decoding its shape builds (proto::WireShape). The charge is held until the framework is done
// with the call (its answer sent), or for a message of a stream until the next one is read, so that the sum of the
// charges held bounds what requests in progress take, however many callers send them.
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
//     if (auto charge = memory->take_now(cost); std::holds_alternative<RequestMemory::Charge>(charge)) ...
//     auto waited = co_await memory->take(cost, received_bytes);  // on the call's strand; cancellable
//     // hold the Charge until the call's answer is sent; destroying it gives the room back

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/wire/call.h"

namespace vl::gateway::wire {

/// The default total: 256 MB, which a small machine spares (with gRPC's own 256 MiB for messages still arriving).
inline constexpr std::size_t kDefaultRequestMemory = 256'000'000;
/// The environment variable that sets the total, in MB (1,000,000 bytes).
inline constexpr std::string_view kRequestMemoryVariable = "VL_REQUEST_MEMORY_MB";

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

    private:
        friend class RequestMemory;
        Charge(std::shared_ptr<RequestMemory> owner, std::size_t bytes) : owner_(std::move(owner)), bytes_(bytes) {}
        std::shared_ptr<RequestMemory> owner_;
        std::size_t bytes_ = 0;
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

    /// The answer to a request refused for `why` that would have cost `cost` bytes: status 8 with the reason, or
    /// the stop's status.
    Status refusal(Refusal why, std::size_t cost) const;

    /// Ends every wait with `status` (a stop's), and refuses every later wait with it.
    void stop(Status status);

    /// Calls `report` (from the thread giving room back: hand the work elsewhere) each time a burst ends.
    void on_burst_end(std::function<void()> report);

    std::size_t total() const { return settings_.total; }
    std::size_t in_use() const { return in_use_.load(std::memory_order_acquire); }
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
    void give_back(std::size_t cost);
    /// Grants room to the waiting requests that fit, in their order; their waiters go to `wake`.
    void grant_locked(std::vector<std::shared_ptr<Waiting>>& woken);
    void expire(const std::shared_ptr<Waiting>& waiting);
    void leave(const std::shared_ptr<Waiting>& waiting);

    const RequestMemorySettings settings_;
    std::atomic<std::size_t> in_use_{0};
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
