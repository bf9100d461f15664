#pragma once
// Internal: the maps and locks behind ZezuzRegistry. Not part of the registry's interface.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gateway/src/registry/control.h"
#include "gateway/src/registry/record.h"
#include "platform/keyed_hash.h"
#include "platform/sharded_map.h"

namespace vl::gateway::storage {
class StorageBackend;
}

namespace vl::gateway::registry {

using platform::ShardedMap;

/// Agent ids are chosen by callers: sets of them hash with the per-process key.
using IdSet = std::unordered_set<ZezuzKey, ZezuzKeyHash>;

/// A stored control sender with the number of the open call that stored it, so a late cleanup
/// never removes a newer stream's sender.
struct ControlSlot {
    std::uint64_t generation = 0;
    ControlSender sender;
};

/// Number of reference counts each snapshot is spread over (see AgentEntry).
inline constexpr std::size_t kSnapshotCounts = 8;

/// One stored record. Readers on different CPUs would otherwise all increment the one reference
/// count of the record, moving its cache line from core to core on every lookup. So a record read
/// from several CPUs gets up to kSnapshotCounts handles: aliases of the record, each with a
/// reference count of its own on its own cache line; a reader takes the handle of its CPU. A
/// handle is made by the first reader of its slot, so an agent nobody reads keeps only the record
/// and the empty slots (64 bytes), and one read from a single CPU one handle. (Made up front, the
/// handles were 1.2 KB of the 2.8 KB resident that a registered, idle agent cost.)
class AgentEntry {
public:
    explicit AgentEntry(RecordSnapshot record = nullptr) : record_(std::move(record)) {}
    ~AgentEntry() { release(); }
    // Moved only under the shard's write lock, or before the entry is shared.
    AgentEntry(AgentEntry&& other) noexcept : record_(std::move(other.record_)) { take_handles(other); }
    AgentEntry& operator=(AgentEntry&& other) noexcept {
        if (this != &other) {
            release();
            record_ = std::move(other.record_);
            take_handles(other);
        }
        return *this;
    }
    AgentEntry(const AgentEntry&) = delete;
    AgentEntry& operator=(const AgentEntry&) = delete;

    const ZezuzRecord& record() const { return *record_; }
    const RecordSnapshot& record_snapshot() const { return record_; }

    /// The calling CPU's handle, made on the slot's first use. Safe under the shard's read lock:
    /// concurrent first readers of one slot race to publish theirs and all but one discard it.
    RecordSnapshot snapshot() const {
        std::atomic<const RecordSnapshot*>& slot = handles_[platform::reader_slot() % kSnapshotCounts];
        const RecordSnapshot* handle = slot.load(std::memory_order_acquire);
        if (handle == nullptr) {
            struct alignas(platform::kCacheLine) Holder {
                RecordSnapshot record;
            };
            auto holder = std::make_shared<Holder>(Holder{record_});
            auto made = std::make_unique<const RecordSnapshot>(holder, record_.get());
            if (slot.compare_exchange_strong(handle, made.get(), std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
                handle = made.release();
            }
        }
        return *handle;
    }

private:
    void release() noexcept {
        for (auto& slot : handles_) delete slot.exchange(nullptr, std::memory_order_relaxed);
    }
    void take_handles(AgentEntry& other) noexcept {
        for (std::size_t i = 0; i < kSnapshotCounts; ++i) {
            handles_[i].store(other.handles_[i].exchange(nullptr, std::memory_order_relaxed),
                              std::memory_order_relaxed);
        }
    }

    RecordSnapshot record_;
    mutable std::array<std::atomic<const RecordSnapshot*>, kSnapshotCounts> handles_{};
};

/// The agents map. Each record is held as an immutable snapshot, so handing out a copy costs one
/// reference count instead of copying every text of the record under the shard lock; a change
/// copies the record, edits the copy and swaps it in (copy-on-write, under the shard's write lock).
class AgentMap {
public:
    /// Runs `f(const ZezuzRecord&)` under the read lock; nullopt when absent.
    template <class F>
    auto read(const ZezuzKey& id, F&& f) const {
        return map_.read(id, [&](const AgentEntry& e) { return f(e.record()); });
    }

    /// The current snapshot, or null.
    RecordSnapshot snapshot(const ZezuzKey& id) const {
        return map_.read(id, [](const AgentEntry& e) { return e.snapshot(); }).value_or(nullptr);
    }

    bool contains(const ZezuzKey& id) const { return map_.contains(id); }

    /// Copy-on-write change; false when absent. The replaced entry is released after the lock.
    template <class F>
    bool modify(const ZezuzKey& id, F&& f) {
        AgentEntry replaced;
        return map_.modify(id, [&](AgentEntry& slot) {
            auto next = std::make_shared<ZezuzRecord>(slot.record());
            f(*next);
            replaced = std::exchange(slot, AgentEntry(std::move(next)));
        });
    }

    /// Inserts when absent; false (record untouched) when present.
    bool insert_if_absent(const ZezuzKey& id, ZezuzRecord&& record) {
        return map_.insert_if_absent(id, AgentEntry(std::make_shared<const ZezuzRecord>(std::move(record))));
    }

    /// Removes and returns the record's last snapshot, or null.
    RecordSnapshot remove(const ZezuzKey& id) {
        auto entry = map_.remove(id);
        return entry ? entry->record_snapshot() : nullptr;
    }

    /// Calls `f(const ZezuzKey&, const ZezuzRecord&)` for every record, one shard at a time.
    template <class F>
    void for_each(F&& f) const {
        map_.for_each([&](const ZezuzKey& id, const AgentEntry& e) { f(id, e.record()); });
    }

    std::size_t size() const { return map_.size(); }

private:
    ShardedMap<ZezuzKey, AgentEntry, ZezuzKeyHash> map_;
};

struct RegistryState {
    AgentMap agents;
    ShardedMap<ZezuzKey, ControlSlot, ZezuzKeyHash> control_senders;
    ShardedMap<std::string, IdSet> team_index;
    ShardedMap<std::string, IdSet> org_index;
    ShardedMap<std::string, ZezuzKey> token_index;
    ShardedMap<std::string, std::uint64_t> team_max_age;

    /// What the agents of each team add at most to its GetTeamMembers answer (team_listing_bytes), by
    /// organisation; written with the index entries, under the registration lock.
    struct TeamListing {
        std::size_t without_org = 0;
        std::unordered_map<std::string, std::size_t, platform::KeyedHash, std::equal_to<>> by_org;
    };
    std::unordered_map<std::string, TeamListing, platform::KeyedHash, std::equal_to<>> team_listing;

    /// Delegation trees as GetZezuzTree walks them: an agent and, through the children lists, its descendants. A
    /// tree is named by its top, an agent that is in no registered parent's children (a root, or one whose parent
    /// has left or registered again since). `trees` holds, for each top with descendants, what the tree adds at most
    /// to its answer (tree_node_bytes of its agents, the top's included) and how many descendants it has;
    /// `tree_tops` the top of every descendant. An agent in neither is a tree alone. Written under the
    /// registration lock.
    struct Tree {
        std::size_t bytes = 0;
        std::size_t descendants = 0;
    };
    std::unordered_map<ZezuzKey, Tree, ZezuzKeyHash> trees;
    std::unordered_map<ZezuzKey, ZezuzKey, ZezuzKeyHash> tree_tops;

    /// Serialises registrations (lineage checks, insert, index entries) against each other and
    /// against the removals of deregistration; queries and status changes never take it.
    std::mutex registration_lock;
    std::atomic<std::uint64_t> control_generation{0};
    std::shared_ptr<storage::StorageBackend> storage;
};

/// Adds a just-inserted record's entries: the parent's children and the team, org and token
/// indexes. Called under the registration lock.
void add_indexes(RegistryState& state, const ZezuzRecord& added);

/// Removes a removed record's entries from its parent's children and from the team, org and
/// token indexes (the token only while it still names this agent). Called under the
/// registration lock.
void remove_indexes(RegistryState& state, const ZezuzRecord& removed);

/// The top of the tree that the registered agent is in (itself when it is a top). Under the registration lock.
ZezuzKey tree_top(const RegistryState& state, const ZezuzKey& id);

/// What the tree topped by `top` adds at most to its GetZezuzTree answer. Under the registration lock.
std::size_t tree_bytes(const RegistryState& state, const ZezuzKey& top);

}  // namespace vl::gateway::registry
