#pragma once
// The topology service: lineage, delegation trees and team members read from the registry, and edges between
// agents reported into the edge repository. Agents are named by the 32 hexadecimal characters of their 16-byte
// registry key. Every agent, team or edge end a call names must lie in the caller's tenant (organisation and
// team); team listings hold only members of the caller's organisation, since team names repeat across
// organisations.

#include <memory>
#include <string_view>

#include "core/edge.h"
#include "gateway/src/limits/quota.h"
#include "gateway/src/registry/store.h"
#include "gateway/src/wire/dispatcher.h"
#include "gateway/src/wire/services.h"

namespace vl::gateway::service {

namespace topology_pb = ::velmora::topology::v1;

inline constexpr std::string_view kTopologyUnauthenticated =
    "missing verified caller; topology queries require authentication";
inline constexpr std::string_view kReportEdgeUnauthenticated =
    "missing verified caller; reporting a topology edge requires authentication";
/// GetZezuzTree's status 10: the tree read record by record passed limits::kMaxTreeAnswerBytes, which it never does
/// at any one moment, so agents joined it while it was read; asking again reads it anew.
inline constexpr std::string_view kTreeChangedWhileRead = "the tree grew while it was read; ask again";
/// GetZezuzTree's status 8: the tree holds more than limits::kMaxTreeAnswerBytes at once, as only agents registered
/// without the bound can make it (ZezuzRegistry::register_zezuz without `max_tree_bytes`); it answers once enough of
/// its agents leave.
inline constexpr std::string_view kTreeKeptPastTheBound =
    "too many agents in this delegation tree to answer (at most 4194304 bytes of GetZezuzTree nodes); it answers "
    "once enough of them leave";

/// A record as the topology answers show it: hex id, name, depth, "active" / "suspended" / "deregistered",
/// team, delegation reason and spawning tool (absent texts empty).
topology_pb::TopologyZezuz topology_entry(const registry::ZezuzRecord& record);

class TopologyServiceImpl final : public wire::TopologyService {
public:
    /// `totals.kept_edges` is the process-wide bound on the edges every agent together has reported.
    TopologyServiceImpl(std::shared_ptr<registry::ZezuzRegistry> registry, std::shared_ptr<core::EdgeRepo> edges,
                        const limits::Totals& totals = limits::Totals::create());

    /// The agent, then its ancestors nearest first (those still registered): ten agents at most
    /// (registry::ZezuzRegistry::ancestors_of), about 50 KB with every text at its bound.
    wire::UnaryResult<topology_pb::GetLineageResponse> get_lineage(
        wire::Request<topology_pb::GetLineageRequest> request) override;
    /// The tree below a root agent, `max_depth` levels deep (0: all). The registry keeps a tree's answer within
    /// limits::kMaxTreeAnswerBytes, what a client takes by default; a tree read past it while agents join (status
    /// 10, kTreeChangedWhileRead) is not answered.
    wire::UnaryResult<topology_pb::GetZezuzTreeResponse> get_zezuz_tree(
        wire::Request<topology_pb::GetZezuzTreeRequest> request) override;
    /// The members of the caller's own team within its organisation, sorted by hex id.
    wire::UnaryResult<topology_pb::GetTeamMembersResponse> get_team_members(
        wire::Request<topology_pb::GetTeamMembersRequest> request) override;
    /// Stores an edge between two agents of the caller's tenant and answers its id. Status 3 for a metadata
    /// text longer than limits::kMaxEdgeMetadataBytes, status 8 once the caller has reported
    /// limits::kMaxEdgesPerAgent edges, or the gateway keeps limits::kMaxKeptEdges (edges are kept for good).
    wire::UnaryResult<topology_pb::ReportEdgeResponse> report_edge(
        wire::Request<topology_pb::ReportEdgeRequest> request) override;

    const std::shared_ptr<registry::ZezuzRegistry>& registry() const { return registry_; }

private:
    std::shared_ptr<registry::ZezuzRegistry> registry_;
    std::shared_ptr<core::EdgeRepo> edges_;
    const std::shared_ptr<limits::Quota> reported_edges_;  // edges stored per reporting caller
};

/// The topology service behind the strict credential-token interceptor, ready for the dispatch.
wire::InterceptedDispatcher topology_dispatcher(std::shared_ptr<TopologyServiceImpl> service,
                                                std::shared_ptr<const registry::ZezuzRegistry> registry);

}  // namespace vl::gateway::service
