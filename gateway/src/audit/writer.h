#pragma once
// The audit writer: the single consumer of the audit channel. It appends each entry as one JSON
// line to the audit file and then, when a store is attached, inserts its row. The file is the
// primary record: a row is written only after its line.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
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

/// What start-up hands to the producers.
struct AuditWriterHandle {
    platform::Sender<core::AuditEntry> sender;  ///< cloned for every producer
    /// Entries dropped by producers because the channel was full; shared by all producers.
    std::shared_ptr<std::atomic<std::uint64_t>> dropped;
    core::AuditHash last_hash{};  ///< continue the hash chain from here
    std::uint64_t next_seq = 0;   ///< and the numbering from here
    /// Ready once the writer has drained the channel, flushed and ended.
    std::shared_future<void> stopped;
};

/// Tuning of the writer; the defaults are what the gateway runs with.
struct AuditWriterOptions {
    /// The audit directory; default_audit_dir() when absent.
    std::optional<std::filesystem::path> dir;
    /// Most entries taken from the channel in one go (their rows share one transaction).
    std::size_t max_group = 512;
};

using AuditStartResult = std::variant<AuditWriterHandle, AuditIoError>;

/// Recovers the chain from `gateway-default.jsonl` in the audit directory, opens the file and
/// starts the writer task on the calling coroutine's executor (it does not wait for the task).
/// File work runs on `blocking`. Must be awaited on the runtime.
asio::awaitable<AuditStartResult> spawn_audit_writer(std::shared_ptr<storage::StorageBackend> storage,
                                                     std::shared_ptr<platform::BlockingPool> blocking,
                                                     AuditWriterOptions options = {});

/// The producers' side: offers `entry` without waiting. A full channel drops it with a warning
/// and adds 1 to `dropped`; a closed channel drops it with a warning. True when accepted.
bool offer_audit_entry(platform::Sender<core::AuditEntry>& sender, std::atomic<std::uint64_t>& dropped,
                       core::AuditEntry entry);

/// The writer task's state; `run` consumes it and ends when the channel is closed and drained.
class AuditWriter {
public:
    AuditWriter(AuditFileSink file, platform::Receiver<core::AuditEntry> receiver,
                std::shared_ptr<storage::StorageBackend> storage, std::shared_ptr<platform::BlockingPool> blocking,
                std::size_t max_group);

    asio::awaitable<void> run();

private:
    asio::awaitable<void> write_group(std::vector<core::AuditEntry>& group);

    std::shared_ptr<AuditFileSink> file_;
    platform::Receiver<core::AuditEntry> receiver_;
    std::shared_ptr<storage::StorageBackend> storage_;
    std::shared_ptr<platform::BlockingPool> blocking_;
    std::size_t max_group_;
};

}  // namespace vl::gateway::audit
