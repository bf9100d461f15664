#pragma once
// In-memory store of topology edges, announcing edges that cross team boundaries.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "core/edge.h"
#include "core/identity.h"
#include "gateway/src/edges/events.h"
#include "platform/broadcast.h"

namespace vl::gateway::registry {
class ZezuzRegistry;
}

namespace vl::gateway::edges {

/// The edges in insertion order and four indexes of positions in `edges`.
struct RepoData {
    std::vector<core::Edge> edges;
    std::map<std::pair<core::ZezuzId, core::EdgeType>, std::vector<std::size_t>> by_source_and_type;
    std::map<std::pair<core::ZezuzId, core::EdgeType>, std::vector<std::size_t>> by_target_and_type;
    std::map<core::ZezuzId, std::vector<std::size_t>> by_source;
    std::map<core::ZezuzId, std::vector<std::size_t>> by_target;
    std::uint64_t next_id = 1;
};

/// Edge store kept in memory. Inserts are serialised by one lock; ids start at 1 and rise by one
/// per insert. After an insert (outside the lock) the teams of both ends are read from the
/// registry and, when they differ, a CrossTeamEdgeEvent is broadcast.
class InMemoryEdgeRepo final : public core::EdgeRepo {
public:
    using EventReceiver = platform::BroadcastReceiver<CrossTeamEdgeEvent>;

    /// A repository without registry or events: edges are stored, nothing is announced.
    InMemoryEdgeRepo();

    /// A repository that announces cross-team edges, and one receiver of those announcements.
    static std::pair<std::shared_ptr<InMemoryEdgeRepo>, EventReceiver> with_events(
        std::shared_ptr<registry::ZezuzRegistry> registry);

    /// Stores the edge and returns its id. Completes without waiting; never fails.
    boost::asio::awaitable<core::EdgeInsertResult> insert(core::ZezuzId source, core::ZezuzId target,
                                                          core::EdgeType edge_type,
                                                          std::optional<core::EdgeMetadata> metadata) override;

    /// The synchronous body of insert.
    std::uint64_t insert_now(core::ZezuzId source, core::ZezuzId target, core::EdgeType edge_type,
                             std::optional<core::EdgeMetadata> metadata);

    /// Copy of the stored edges, in insertion order (for inspection).
    std::vector<core::Edge> edges() const;

    /// Positions in edges() of the edges leaving `source` (for inspection).
    std::vector<std::size_t> positions_from(const core::ZezuzId& source) const;

private:
    void announce_if_cross_team(const core::Edge& edge) const;

    mutable std::shared_mutex mutex_;
    RepoData data_;
    std::shared_ptr<registry::ZezuzRegistry> registry_;
    std::shared_ptr<platform::Broadcast<CrossTeamEdgeEvent>> events_;
};

}  // namespace vl::gateway::edges
