#include "gateway/src/audit/writer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "gateway/src/audit/bridge.h"
#include "gateway/src/audit/paths.h"
#include "platform/log.h"

namespace vl::gateway::audit {

using log = platform::log::Module<"vl_gateway::audit::writer">;

std::optional<std::uint64_t> AuditProgress::send(platform::Sender<core::AuditEntry>& sender, core::AuditEntry entry) {
    std::lock_guard lock(mutex_);
    if (sender.try_send(std::move(entry))) return std::nullopt;
    return ++enqueued_;
}

void AuditProgress::advance(std::uint64_t count) {
    std::vector<platform::detail::Waiter> ready;
    {
        std::lock_guard lock(mutex_);
        written_ += count;
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if (it->second.ticket <= written_) {
                ready.push_back(std::move(it->second.waiter));
                it = waiting_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& w : ready) w.complete();
}

void AuditProgress::end() {
    std::vector<platform::detail::Waiter> ready;
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        for (auto& [id, waiting] : waiting_) ready.push_back(std::move(waiting.waiter));
        waiting_.clear();
    }
    for (auto& w : ready) w.complete();
}

asio::awaitable<void> AuditProgress::written(std::uint64_t ticket) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (ended_ || written_ >= ticket) co_return;
        id = ++next_id_;
    }
    // The waiter may be completed by the writer on another thread as soon as it is stored: `arm` captures only
    // what it needs by value.
    std::shared_ptr<AuditProgress> self(shared_from_this());
    auto arm = [self, id, ticket](platform::detail::Waiter w) {
        {
            std::lock_guard lock(self->mutex_);
            if (!self->ended_ && self->written_ < ticket) {
                self->waiting_.emplace(id, Waiting{ticket, std::move(w)});
                return;
            }
        }
        w.complete();
    };
    auto disarm = [weak = std::weak_ptr<AuditProgress>(self), id] {
        auto s = weak.lock();
        if (!s) return;
        platform::detail::Waiter w;
        {
            std::lock_guard lock(s->mutex_);
            auto it = s->waiting_.find(id);
            if (it == s->waiting_.end()) return;
            w = std::move(it->second.waiter);
            s->waiting_.erase(it);
        }
        w.complete(platform::detail::aborted());
    };
    co_await platform::detail::suspend_until(arm, disarm);
}

AuditProducer::AuditProducer(platform::Sender<core::AuditEntry> sender, std::shared_ptr<AuditProgress> progress)
    : sender_(std::move(sender)),
      dropped_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      progress_(std::move(progress)) {}

bool AuditProducer::submit(core::AuditEntry entry, std::string_view full_warning) const {
    return submit_tracked(std::move(entry), full_warning).has_value();
}

std::optional<std::uint64_t> AuditProducer::submit_tracked(core::AuditEntry entry,
                                                           std::string_view full_warning) const {
    if (sender_) {
        if (auto ticket = progress_->send(*sender_, std::move(entry))) return ticket;
    }
    if (is_closed()) {
        log::error("audit channel closed — AuditWriter task has exited");
    } else {
        const auto count = dropped_->fetch_add(1, std::memory_order_relaxed) + 1;
        log::warn(full_warning, {{"dropped", count}});
    }
    return std::nullopt;
}

asio::awaitable<void> AuditProducer::written(std::uint64_t ticket) const {
    if (!progress_) co_return;
    auto waiting = progress_->written(ticket);
    co_await std::move(waiting);
}

std::uint64_t AuditProducer::dropped() const { return dropped_ ? dropped_->load(std::memory_order_relaxed) : 0; }

bool AuditProducer::is_closed() const { return !sender_ || sender_->is_closed(); }

AuditWriter::AuditWriter(AuditFileSink file, core::AuditChainHead head, platform::Receiver<core::AuditEntry> receiver,
                         std::shared_ptr<storage::StorageBackend> storage,
                         std::shared_ptr<platform::BlockingPool> blocking, std::size_t max_group,
                         std::shared_ptr<AuditProgress> progress)
    : trail_(std::make_shared<Trail>(Trail{std::move(file), head})),
      receiver_(std::move(receiver)),
      storage_(std::move(storage)),
      blocking_(std::move(blocking)),
      max_group_(max_group == 0 ? 1 : max_group),
      progress_(std::move(progress)) {}

// Whatever ends the writer (its channel closed, an error, the runtime going away), nobody waits on it any more.
AuditWriter::~AuditWriter() {
    if (progress_) progress_->end();
}

asio::awaitable<void> AuditWriter::write_group(std::vector<core::AuditEntry>& group) {
    // Number, link and write entry by entry, off the runtime workers. The head moves only past a
    // line that reached the file, so a failed write leaves neither a gap nor a dangling link.
    auto write_lines = [trail = trail_, &group]() {
        std::vector<bool> ok(group.size(), false);
        std::string json;
        json.reserve(128);
        for (std::size_t i = 0; i < group.size(); ++i) {
            auto& entry = group[i];
            core::AuditChainHead next = trail->head;
            next.append(entry);
            json.clear();
            core::append_json(entry, json);
            if (auto ec = trail->file.append_line(json)) {
                log::error("audit write failed", {{"error", ec.message()}, {"seq", entry.seq}});
            } else {
                trail->head = next;
                ok[i] = true;
            }
        }
        return ok;
    };
    std::vector<bool> written = co_await platform::offload(*blocking_, std::move(write_lines));
    // The lines are in the file (a failed one is logged): callers waiting for them may answer now.
    if (progress_) progress_->advance(group.size());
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
    log::info("audit writer started", {{"path", trail_->file.path().string()}});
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
    auto sync = [trail = trail_]() { return trail->file.sync(); };
    auto ec = co_await platform::offload(*blocking_, std::move(sync));
    if (ec) log::error("audit writer final flush failed", {{"error", ec.message()}});
    log::info("audit writer stopped", {{"path", trail_->file.path().string()}});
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

    auto [sender, receiver] = platform::make_channel<core::AuditEntry>(options.channel_capacity);
    auto done = std::make_shared<std::promise<void>>();
    const core::AuditChainHead head{scan.next_seq, scan.last_hash};
    auto progress = std::make_shared<AuditProgress>();
    AuditWriterHandle handle{AuditProducer(std::move(sender), progress), head, done->get_future().share()};

    auto writer = std::make_shared<AuditWriter>(std::move(sink), head, std::move(receiver), std::move(storage),
                                                std::move(blocking), options.max_group, std::move(progress));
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
