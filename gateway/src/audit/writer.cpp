#include "gateway/src/audit/writer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "gateway/src/audit/bridge.h"
#include "gateway/src/audit/paths.h"
#include "platform/log.h"

namespace vl::gateway::audit {

namespace log = platform::log;

AuditWriter::AuditWriter(AuditFileSink file, platform::Receiver<core::AuditEntry> receiver,
                         std::shared_ptr<storage::StorageBackend> storage,
                         std::shared_ptr<platform::BlockingPool> blocking, std::size_t max_group)
    : file_(std::make_shared<AuditFileSink>(std::move(file))),
      receiver_(std::move(receiver)),
      storage_(std::move(storage)),
      blocking_(std::move(blocking)),
      max_group_(max_group == 0 ? 1 : max_group) {}

asio::awaitable<void> AuditWriter::write_group(std::vector<core::AuditEntry>& group) {
    // File first, entry by entry, off the runtime workers.
    auto write_lines = [file = file_, &group]() {
        std::vector<bool> ok(group.size(), false);
        std::string json;
        json.reserve(128);
        for (std::size_t i = 0; i < group.size(); ++i) {
            json.clear();
            core::append_json(group[i], json);
            if (auto ec = file->append_line(json)) {
                log::error("audit write failed", {{"error", ec.message()}, {"seq", group[i].seq}});
            } else {
                ok[i] = true;
            }
        }
        return ok;
    };
    std::vector<bool> written = co_await platform::offload(*blocking_, std::move(write_lines));
    if (!storage_) co_return;

    std::vector<storage::StorageAuditEvent> events;
    std::vector<std::uint64_t> seqs;
    for (std::size_t i = 0; i < group.size(); ++i) {
        if (!written[i]) continue;
        events.push_back(audit_entry_to_storage_event(group[i]));
        seqs.push_back(group[i].seq);
    }
    if (events.empty()) co_return;
    auto results = co_await storage_->append_audit_events(std::move(events));
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (!results[i]) {
            log::error("audit storage write failed (JSONL line persisted; replay from JSONL on restart)",
                       {{"error", results[i].error().to_string()}, {"seq", seqs[i]}});
        }
    }
}

asio::awaitable<void> AuditWriter::run() {
    log::info("audit writer started", {{"path", file_->path().string()}});
    std::vector<core::AuditEntry> group;
    for (;;) {
        auto first = co_await receiver_.recv();
        if (!first) break;
        group.clear();
        group.push_back(std::move(*first));
        while (group.size() < max_group_) {
            auto next = receiver_.try_recv();
            if (!next) break;
            group.push_back(std::move(*next));
        }
        co_await write_group(group);
    }
    auto sync = [file = file_]() { return file->sync(); };
    auto ec = co_await platform::offload(*blocking_, std::move(sync));
    if (ec) log::error("audit writer final flush failed", {{"error", ec.message()}});
    log::info("audit writer stopped", {{"path", file_->path().string()}});
}

bool offer_audit_entry(platform::Sender<core::AuditEntry>& sender, std::atomic<std::uint64_t>& dropped,
                       core::AuditEntry entry) {
    const std::uint64_t seq = entry.seq;
    if (!sender.try_send(std::move(entry))) return true;
    if (sender.is_closed()) {
        log::warn("audit channel closed — entry dropped", {{"seq", seq}});
    } else {
        dropped.fetch_add(1, std::memory_order_relaxed);
        log::warn("audit channel full — entry dropped", {{"seq", seq}});
    }
    return false;
}

asio::awaitable<AuditStartResult> spawn_audit_writer(std::shared_ptr<storage::StorageBackend> storage,
                                                     std::shared_ptr<platform::BlockingPool> blocking,
                                                     AuditWriterOptions options) {
    const auto dir = options.dir ? *options.dir : default_audit_dir();
    const auto path = audit_file_path(dir, "gateway", "default");

    // Recover the chain, then open for appending; both block on the file system.
    using Opened = std::variant<std::pair<AuditScan, AuditFileSink>, AuditIoError>;
    auto open_file = [path]() -> Opened {
        auto scan = recover_audit_file(path);
        if (auto* error = std::get_if<AuditIoError>(&scan)) return *error;
        auto sink = AuditFileSink::open(path);
        if (auto* error = std::get_if<AuditIoError>(&sink)) return *error;
        return std::pair<AuditScan, AuditFileSink>(std::move(std::get<AuditScan>(scan)),
                                                   std::move(std::get<AuditFileSink>(sink)));
    };
    Opened opened = co_await platform::offload(*blocking, std::move(open_file));
    if (auto* error = std::get_if<AuditIoError>(&opened)) co_return *error;
    auto& [scan, sink] = std::get<0>(opened);

    auto [sender, receiver] = platform::make_channel<core::AuditEntry>(kAuditChannelCapacity);
    auto done = std::make_shared<std::promise<void>>();
    AuditWriterHandle handle{std::move(sender), std::make_shared<std::atomic<std::uint64_t>>(0), scan.last_hash,
                             scan.next_seq, done->get_future().share()};

    auto writer = std::make_shared<AuditWriter>(std::move(sink), std::move(receiver), std::move(storage),
                                                std::move(blocking), options.max_group);
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor, [writer]() mutable -> asio::awaitable<void> { co_await writer->run(); },
        [done, writer](std::exception_ptr error) mutable {
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    log::error("audit writer ended with an error", {{"error", e.what()}});
                } catch (...) {
                    log::error("audit writer ended with an error");
                }
            }
            writer.reset();  // close the file before reporting the end
            done->set_value();
        });
    co_return handle;
}

}  // namespace vl::gateway::audit
