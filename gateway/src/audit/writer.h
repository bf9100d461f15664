#pragma once
// The audit writer: the single consumer of the audit channel and the sole owner of the hash
// chain. It numbers each entry, links it to the entry written before it, appends it as one JSON
// line to the audit file and then, when a store is attached, inserts its row. The file is the
// primary record: a row is written only after its line. Because numbering and linking happen in
// the writer, in file order, the file is one chain however many producers there are, and an
// entry dropped on a full channel leaves no gap in it.
//
// How a producer submits an entry (policy decisions, audit ingestion, approvals, escalations):
//
//     // held by the service, copied from AuditWriterHandle::producer at start-up
//     gateway::audit::AuditProducer audit;
//
//     auto entry = core::AuditEntry::unchained(core::now_unix_nanos(), core::AuditEventType::PolicyViolation,
//                                              zezuz_id, session_id, std::move(payload), std::move(lineage),
//                                              std::move(redaction) /* optional */);
//     audit.submit(std::move(entry), "audit channel full — event dropped");
//
// `submit` never waits and never fails the caller: on a full channel the entry is dropped, counted
// and logged with the caller's warning text; `seq`, `previous_hash` and `entry_hash` of the
// submitted entry are ignored (the writer sets them).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/audit.h"
#include "gateway/src/audit/file_sink.h"
#include "gateway/src/audit/recovery.h"
#include "gateway/src/storage/backend.h"
#include "platform/channel.h"
#include "platform/runtime.h"

namespace vl::gateway::audit {

namespace asio = boost::asio;

/// Entries the audit channel holds before producers start dropping.
inline constexpr std::size_t kAuditChannelCapacity = 4096;

/// How far the writer has got: producers take a ticket (their entry's place in the writer's order) and may
/// wait until the writer has appended that entry to the audit file. Shared by the producers and the writer.
class AuditProgress : public std::enable_shared_from_this<AuditProgress> {
public:
    /// Offers `entry` to `sender` and, when it is taken, returns its ticket. Every entry goes through here, so
    /// that ticket order is the channel's order.
    std::optional<std::uint64_t> send(platform::Sender<core::AuditEntry>& sender, core::AuditEntry entry);
    /// The writer has appended (or failed to append, which it logs) `count` more entries.
    void advance(std::uint64_t count);
    /// The writer has ended: nothing more will be written, every waiter is released.
    void end();
    /// Completes once the entry of `ticket` is in the file or the writer has ended.
    asio::awaitable<void> written(std::uint64_t ticket);

private:
    struct Waiting {
        std::uint64_t ticket;
        platform::detail::Waiter waiter;
    };
    std::mutex mutex_;
    std::uint64_t enqueued_ = 0;
    std::uint64_t written_ = 0;
    bool ended_ = false;
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, Waiting> waiting_;  // by waiter id
};

/// The producers' handle on the audit trail. Cheap to copy; every copy feeds the same writer and
/// shares one drop counter, and one object may be used from many threads at once. The channel
/// closes for the writer once every copy (and the start-up handle's) is gone.
class AuditProducer {
public:
    /// The warning logged for an entry dropped on a full channel, unless the caller names its own.
    static constexpr std::string_view kDefaultFullWarning = "audit channel full — entry dropped";

    AuditProducer() = default;
    explicit AuditProducer(platform::Sender<core::AuditEntry> sender,
                           std::shared_ptr<AuditProgress> progress = std::make_shared<AuditProgress>());

    /// Offers `entry` to the writer without waiting. Accepted: true. A full channel drops it,
    /// adds 1 to the drop counter and logs `full_warning` at warning level with the field
    /// `dropped` (the count so far); a closed channel (the writer has ended) drops it and logs
    /// "audit channel closed — AuditWriter task has exited" at error level, uncounted.
    /// The entry's `seq`, `previous_hash` and `entry_hash` are ignored: the writer sets them.
    bool submit(core::AuditEntry entry, std::string_view full_warning = kDefaultFullWarning) const;

    /// submit(), returning the entry's ticket for written(); nullopt when the entry was dropped.
    std::optional<std::uint64_t> submit_tracked(core::AuditEntry entry,
                                                std::string_view full_warning = kDefaultFullWarning) const;

    /// Completes once the writer has appended the entry of `ticket` to the audit file (or has ended). A caller
    /// that answers only after this has its entry in the trail even if the process is killed right after.
    asio::awaitable<void> written(std::uint64_t ticket) const;

    /// Entries dropped so far because the channel was full, by all copies together.
    std::uint64_t dropped() const;

    /// True when the writer no longer takes entries (or this handle was never connected).
    bool is_closed() const;

private:
    // try_send only reads the sender's shared state, so it is safe to call on one object from
    // several threads; `mutable` lets services submit from const member functions.
    mutable std::optional<platform::Sender<core::AuditEntry>> sender_;
    std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
    std::shared_ptr<AuditProgress> progress_;
};

/// What start-up hands to its caller.
struct AuditWriterHandle {
    AuditProducer producer;  ///< copied into every producer
    /// Where the writer resumes the chain recovered from the file (the next entry's number and
    /// previous hash). For start-up logs and tests only: producers never number entries.
    core::AuditChainHead resumed;
    /// Ready once the writer has drained the channel, flushed and ended.
    std::shared_future<void> stopped;
};

/// Tuning of the writer; the defaults are what the gateway runs with.
struct AuditWriterOptions {
    /// The audit directory; default_audit_dir() when absent.
    std::optional<std::filesystem::path> dir;
    /// Most entries taken from the channel in one go (their rows share one transaction).
    std::size_t max_group = 512;
    /// Entries the channel holds; tests shrink it to make producers drop.
    std::size_t channel_capacity = kAuditChannelCapacity;
};

using AuditStartResult = std::variant<AuditWriterHandle, AuditIoError>;

/// Recovers the chain from `gateway-default.jsonl` in the audit directory, opens the file and
/// starts the writer task on the calling coroutine's executor (it does not wait for the task).
/// File work runs on `blocking`. Must be awaited on the runtime.
asio::awaitable<AuditStartResult> spawn_audit_writer(std::shared_ptr<storage::StorageBackend> storage,
                                                     std::shared_ptr<platform::BlockingPool> blocking,
                                                     AuditWriterOptions options = {});

/// The writer task's state; `run` consumes it and ends when the channel is closed and drained.
class AuditWriter {
public:
    /// `head` is where the chain continues: the recovered end of the existing file.
    AuditWriter(AuditFileSink file, core::AuditChainHead head, platform::Receiver<core::AuditEntry> receiver,
                std::shared_ptr<storage::StorageBackend> storage, std::shared_ptr<platform::BlockingPool> blocking,
                std::size_t max_group, std::shared_ptr<AuditProgress> progress = nullptr);
    ~AuditWriter();

    asio::awaitable<void> run();

private:
    asio::awaitable<void> write_group(std::vector<core::AuditEntry>& group);

    // The file and the chain head are only touched by the write step on the blocking pool, one
    // group at a time (the writer awaits each group before taking the next).
    struct Trail {
        AuditFileSink file;
        core::AuditChainHead head;
    };
    std::shared_ptr<Trail> trail_;
    platform::Receiver<core::AuditEntry> receiver_;
    std::shared_ptr<storage::StorageBackend> storage_;
    std::shared_ptr<platform::BlockingPool> blocking_;
    std::size_t max_group_;
    std::shared_ptr<AuditProgress> progress_;
};

}  // namespace vl::gateway::audit
