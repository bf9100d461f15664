/*
 * Keeps topology edges in memory and, when built through with_events, announces edges that join
 * agents of different teams. insert_now appends each edge under the exclusive lock and records its
 * position in four indexes: by source, by target, and each of these paired with the edge type. It
 * then releases the lock, looks up both agents' teams in the registry and sends a
 * CrossTeamEdgeEvent on the broadcast. Readers take the shared lock and receive copies.
 */
#include "gateway/src/edges/repo.h"

#include <mutex>

#include "gateway/src/registry/store.h"
#include "platform/log.h"

namespace vl::gateway::edges {

using log = platform::log::Module<"vl_gateway::edges::repo">;
namespace {

// Edges name their agents by the bytes of their registry keys (the ids topology answers carry).
std::optional<std::string> team_of(const registry::ZezuzRegistry& registry, const core::ZezuzId& id) {
    std::optional<std::string> team;
    // team stays empty when the callback does not run for this key.
    registry.read_record(registry::ZezuzKey(id), [&](const registry::ZezuzRecord& r) { team = r.team_id; });
    return team;
}

}  // namespace

InMemoryEdgeRepo::InMemoryEdgeRepo() = default;

// A repository built with the default constructor has no registry or broadcast, so it never
// announces.
std::pair<std::shared_ptr<InMemoryEdgeRepo>, InMemoryEdgeRepo::EventReceiver> InMemoryEdgeRepo::with_events(
    std::shared_ptr<registry::ZezuzRegistry> registry) {
    auto repo = std::make_shared<InMemoryEdgeRepo>();
    repo->registry_ = std::move(registry);
    repo->events_ = platform::Broadcast<CrossTeamEdgeEvent>::create(kCrossTeamEventCapacity);
    // The subscription is taken before the repository is returned, so the receiver can see every
    // event from the first insert on.
    auto receiver = repo->events_->subscribe();
    return {std::move(repo), std::move(receiver)};
}

boost::asio::awaitable<core::EdgeInsertResult> InMemoryEdgeRepo::insert(core::ZezuzId source, core::ZezuzId target,
                                                                        core::EdgeType edge_type,
                                                                        std::optional<core::EdgeMetadata> metadata) {
    // All the work is synchronous; the coroutine awaits nothing itself.
    co_return insert_now(source, target, edge_type, std::move(metadata));
}

std::uint64_t InMemoryEdgeRepo::insert_now(core::ZezuzId source, core::ZezuzId target, core::EdgeType edge_type,
                                           std::optional<core::EdgeMetadata> metadata) {
    core::Edge announced;
    {
        std::unique_lock lock(mutex_);
        // Each insert takes the current counter value and advances it, so ids are distinct among
        // inserts.
        const std::uint64_t id = data_.next_id++;
        // The indexes store the slot the edge takes by the push_back below, which is the current
        // size.
        const std::size_t position = data_.edges.size();
        data_.by_source_and_type[{source, edge_type}].push_back(position);
        data_.by_target_and_type[{target, edge_type}].push_back(position);
        data_.by_source[source].push_back(position);
        data_.by_target[target].push_back(position);
        data_.edges.push_back(
            core::Edge{id, source, target, edge_type, std::move(metadata), std::chrono::system_clock::now()});
        // Copied field by field, leaving out metadata. Once the lock is released, another insert
        // may reallocate the vector, so stored must not be used past this block.
        const core::Edge& stored = data_.edges.back();
        announced.id = stored.id;
        announced.source = stored.source;
        announced.target = stored.target;
        announced.edge_type = stored.edge_type;
        announced.created_at = stored.created_at;
    }
    // The edge is stored; the check below reads the registry without this repository's lock and
    // cannot fail the insert.
    announce_if_cross_team(announced);
    return announced.id;
}

void InMemoryEdgeRepo::announce_if_cross_team(const core::Edge& edge) const {
    if (!registry_ || !events_) return;
    auto source_team = team_of(*registry_, edge.source);
    auto target_team = team_of(*registry_, edge.target);
    // An agent missing from the registry or without a team skips the event but keeps the edge.
    if (!source_team || !target_team) {
        log::debug("cross-team check skipped: one or both agents have no team_id", {{"edge_id", edge.id}});
        return;
    }
    if (*source_team == *target_team) return;
    // No live receiver is fine: the event is simply not seen.
    events_->send(CrossTeamEdgeEvent{std::move(*source_team), std::move(*target_team), edge.id, edge.source,
                                     edge.target, edge.edge_type, edge.created_at});
}

// Returns a full copy, so callers never hold references into the locked vector.
std::vector<core::Edge> InMemoryEdgeRepo::edges() const {
    std::shared_lock lock(mutex_);
    return data_.edges;
}

// The returned numbers are positions in edges(); a source with no edges gives an empty vector.
std::vector<std::size_t> InMemoryEdgeRepo::positions_from(const core::ZezuzId& source) const {
    std::shared_lock lock(mutex_);
    auto it = data_.by_source.find(source);
    return it == data_.by_source.end() ? std::vector<std::size_t>{} : it->second;
}

}  // namespace vl::gateway::edges
