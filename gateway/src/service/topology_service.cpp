/*
 * Serves the topology calls by reading agent records from the shared registry and writing edges
 * through the edge repository. Each handler first requires a verified caller from the request
 * extensions. It then turns every hex agent id into a registry key with parse_agent_id and checks
 * the record against the caller's tenant with tenant_admits before it answers. Tree answers are
 * built by TreeBuild, which charges each node against one byte budget shared by the whole walk.
 * ReportEdge takes a place in the per-caller edge quota before the asynchronous insert and keeps
 * it only once the insert has succeeded.
 */
#include "gateway/src/service/topology_service.h"

#include <algorithm>
#include <variant>

#include "gateway/src/limits/limits.h"
#include "gateway/src/service/caller_tenant.h"
#include "gateway/src/wire/auth.h"
#include "platform/hex.h"

namespace vl::gateway::service {

namespace {

using Status = wire::Status;

constexpr std::string_view kNotHex = "zezuz_id is not valid hex";
// The length is checked on the decoded bytes, so 32 hex characters pass and 30 (15 bytes) or 34
// (17 bytes) fail with this text.
constexpr std::string_view kNot16Bytes = "zezuz_id must be 32 hex characters (16 bytes)";

// Topology answers name agents by their registry keys, and requests name them the same way.
std::variant<registry::ZezuzKey, Status> parse_agent_id(std::string_view text) {
    // Bad hex is refused before the length, so a text that is both too short and not hex reports
    // kNotHex.
    const auto bytes = platform::hex_decode(text);
    if (!bytes) return status(wire::code::kInvalidArgument, std::string(kNotHex));
    if (bytes->size() != 16) return status(wire::code::kInvalidArgument, std::string(kNot16Bytes));
    platform::Uuid id;
    // The size check above ensures exactly 16 bytes are copied into the id.
    std::copy(bytes->begin(), bytes->end(), id.bytes.begin());
    return registry::ZezuzKey(id);
}

Status not_found(std::string_view text) {
    // Echoes the caller's own text rather than a re-encoded id, so the message shows what was
    // asked for.
    return status(wire::code::kNotFound, "zezuz not found: " + std::string(text));
}

std::string_view status_text(const registry::ZezuzStatus& status) {
    switch (status.kind) {
        case registry::ZezuzStatus::Kind::Active: return "active";
        case registry::ZezuzStatus::Kind::Suspended: return "suspended";
        case registry::ZezuzStatus::Kind::Deregistered: return "deregistered";
    }
    // Reached only for a kind outside the three cases above, which then reads as "active".
    return "active";
}

// The named agent's record, checked against the caller's tenant.
std::variant<registry::RecordSnapshot, Status> visible_agent(const registry::ZezuzRegistry& registry,
                                                             const iam::VerifiedCaller& caller, std::string_view text) {
    // Checks run in this order: a malformed id gives kInvalidArgument, an unknown agent kNotFound,
    // and an agent of another tenant kPermissionDenied.
    auto parsed = parse_agent_id(text);
    if (auto* error = std::get_if<Status>(&parsed)) return std::move(*error);
    registry::RecordSnapshot record = registry.get(std::get<registry::ZezuzKey>(parsed));
    if (!record) return not_found(text);
    if (!tenant_admits(caller, record->team_id, record->org_id)) {
        return status(wire::code::kPermissionDenied, "zezuz belongs to a different tenant");
    }
    return record;
}

// kTreeKeptPastTheBound spells the bound out in its text, so changing the constant fails the build
// here until that text is changed with it.
static_assert(limits::kMaxTreeAnswerBytes == 4194304, "kTreeKeptPastTheBound states the bound");

// Builds a tree node by node, counting each as the registry does (tree_node_bytes). The registry keeps every tree
// within `room` at any one moment, but a tree is read record by record while agents come and go; should what is
// read pass it all the same, the build stops there (`overflowed`), so that neither the answer nor the work to build
// it passes the bound.
struct TreeBuild {
    // Read per node; it must outlive the build.
    const registry::ZezuzRegistry& registry;
    // Bytes still free for the answer, lowered by each node taken; starts at the bound.
    std::size_t room;
    // Sticky: once set, every further child loop stops and the caller discards the whole result.
    bool overflowed = false;

    // One node and, while the budget lasts, its children; nullopt when the agent has gone or there is no room. The
    // registry refuses cyclic lineage and caps its depth, so the recursion ends.
    std::optional<topology_pb::ZezuzTreeNode> node(const registry::ZezuzKey& id, std::uint32_t budget,
                                                   bool unlimited) {
        // An agent listed by children_of may be gone by the time it is read; it is then skipped
        // and costs nothing.
        registry::RecordSnapshot record = registry.get(id);
        if (!record) return std::nullopt;
        const std::size_t bytes = registry::tree_node_bytes(*record);
        // With room 100, a node of 120 bytes sets overflowed, while a node of 80 is taken and
        // leaves room 20 for what follows.
        if (bytes > room) {
            overflowed = true;
            return std::nullopt;
        }
        room -= bytes;
        topology_pb::ZezuzTreeNode node;
        *node.mutable_zezuz() = topology_entry(*record);
        // budget counts the levels still allowed below this node: max_depth 2 gives the root 2,
        // its children 1 and grandchildren 0, so grandchildren list no children. With unlimited
        // the budget passed on is 0 but the flag keeps the walk going.
        if (budget > 0 || unlimited) {
            for (const registry::ZezuzKey& child : registry.children_of(id)) {
                // this-> is needed because the local `node` hides the member function of the same
                // name.
                auto built = this->node(child, unlimited ? 0 : budget - 1, unlimited);
                // Stops at the first overflow; the partial node returned is never answered, since
                // get_zezuz_tree checks overflowed before it looks at the root.
                if (overflowed) break;
                if (built) *node.add_children() = std::move(*built);
            }
        }
        return node;
    }
};

}  // namespace

topology_pb::TopologyZezuz topology_entry(const registry::ZezuzRecord& record) {
    topology_pb::TopologyZezuz entry;
    // The id is the hex of the record's key bytes, the same form parse_agent_id accepts, so an
    // answer's ids can be sent back in requests.
    entry.set_zezuz_id(core::to_hex32(record.zezuz_id.bytes()));
    entry.set_name(record.name);
    entry.set_depth(record.depth);
    entry.set_status(std::string(status_text(record.status)));
    entry.set_team_id(record.team_id.value_or(std::string()));
    entry.set_delegation_reason(record.delegation_reason.value_or(std::string()));
    entry.set_spawned_by_tool(record.spawned_by_tool.value_or(std::string()));
    return entry;
}

// The edge quota bounds each caller by kMaxEdgesPerAgent and draws on totals.kept_edges, which
// other services built from the same Totals share.
TopologyServiceImpl::TopologyServiceImpl(std::shared_ptr<registry::ZezuzRegistry> registry,
                                         std::shared_ptr<core::EdgeRepo> edges, const limits::Totals& totals)
    : registry_(std::move(registry)),
      edges_(std::move(edges)),
      reported_edges_(
          limits::Quota::create(limits::kMaxEdgesPerAgent, "edges reported by this agent", totals.kept_edges)) {}

// Answers the named agent first, then its ancestors in the order ancestors_of yields them.
wire::UnaryResult<topology_pb::GetLineageResponse> TopologyServiceImpl::get_lineage(
    wire::Request<topology_pb::GetLineageRequest> request) {
    using Answer = wire::Result<wire::Response<topology_pb::GetLineageResponse>>;
    const iam::VerifiedCaller* caller = verified_caller(request.extensions);
    if (caller == nullptr) co_return Answer(unauthenticated(kTopologyUnauthenticated));

    auto found = visible_agent(*registry_, *caller, request.message.zezuz_id());
    if (auto* error = std::get_if<Status>(&found)) co_return Answer(std::move(*error));
    const registry::RecordSnapshot& record = std::get<registry::RecordSnapshot>(found);

    topology_pb::GetLineageResponse response;
    *response.add_agents() = topology_entry(*record);
    for (const registry::ZezuzKey& ancestor : registry_->ancestors_of(record->zezuz_id)) {
        // An ancestor that has left the registry between ancestors_of and get is left out, so the
        // list can be shorter than the lineage.
        if (registry::RecordSnapshot up = registry_->get(ancestor)) *response.add_agents() = topology_entry(*up);
    }
    co_return Answer(wire::Response<topology_pb::GetLineageResponse>(std::move(response)));
}

wire::UnaryResult<topology_pb::GetZezuzTreeResponse> TopologyServiceImpl::get_zezuz_tree(
    wire::Request<topology_pb::GetZezuzTreeRequest> request) {
    using Answer = wire::Result<wire::Response<topology_pb::GetZezuzTreeResponse>>;
    const iam::VerifiedCaller* caller = verified_caller(request.extensions);
    if (caller == nullptr) co_return Answer(unauthenticated(kTopologyUnauthenticated));

    const std::string& text = request.message.zezuz_id();
    auto found = visible_agent(*registry_, *caller, text);
    if (auto* error = std::get_if<Status>(&found)) co_return Answer(std::move(*error));
    const registry::RecordSnapshot& record = std::get<registry::RecordSnapshot>(found);
    // Only an agent without a parent can be asked for; asking for any other gives
    // kFailedPrecondition with the caller's text.
    if (record->parent) {
        co_return Answer(status(wire::code::kFailedPrecondition, "zezuz " + text + " is not a root agent"));
    }

    // 0 asks for the whole tree; 1 gives the root and its direct children.
    const std::uint32_t max_depth = request.message.max_depth();
    TreeBuild build{*registry_, limits::kMaxTreeAnswerBytes};
    auto root = build.node(record->zezuz_id, max_depth, max_depth == 0);
    if (build.overflowed) {
        // Past the bound as it stands (registered without it), or only as read while agents came and went.
        if (registry_->tree_answer_bytes(record->zezuz_id) > limits::kMaxTreeAnswerBytes) {
            co_return Answer(status(wire::code::kResourceExhausted, std::string(kTreeKeptPastTheBound)));
        }
        co_return Answer(status(wire::code::kAborted, std::string(kTreeChangedWhileRead)));
    }
    // Without an overflow, an empty root means the root agent left between visible_agent and the
    // build.
    if (!root) co_return Answer(not_found(text));
    topology_pb::GetZezuzTreeResponse response;
    *response.mutable_root() = std::move(*root);
    co_return Answer(wire::Response<topology_pb::GetZezuzTreeResponse>(std::move(response)));
}

wire::UnaryResult<topology_pb::GetTeamMembersResponse> TopologyServiceImpl::get_team_members(
    wire::Request<topology_pb::GetTeamMembersRequest> request) {
    using Answer = wire::Result<wire::Response<topology_pb::GetTeamMembersResponse>>;
    const iam::VerifiedCaller* caller = verified_caller(request.extensions);
    if (caller == nullptr) co_return Answer(unauthenticated(kTopologyUnauthenticated));

    const std::string& team = request.message.team_id();
    if (team.empty()) co_return Answer(status(wire::code::kInvalidArgument, "team_id must not be empty"));
    // A caller with no team is always refused, and so is any team name other than its own.
    if (!caller->team_id || *caller->team_id != team) {
        co_return Answer(status(wire::code::kPermissionDenied, "team belongs to a different tenant"));
    }

    // The team index spans organisations: a same-named team of another organisation is not the caller's.
    std::vector<topology_pb::TopologyZezuz> members;
    // The team index holds the name across organisations, so each member is read and checked with
    // tenant_admits; members that have left are skipped.
    for (const registry::ZezuzKey& id : registry_->team_members(team)) {
        registry::RecordSnapshot record = registry_->get(id);
        if (record && tenant_admits(*caller, record->team_id, record->org_id))
            members.push_back(topology_entry(*record));
    }
    // Also reached when every member found belongs to another organisation, which keeps such teams
    // indistinguishable from absent ones.
    if (members.empty()) {
        co_return Answer(status(wire::code::kNotFound, "team not found or has no agents: " + team));
    }
    // All ids come from topology_entry at one fixed width, so ordering their text orders the
    // agents by key.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.zezuz_id() < b.zezuz_id(); });

    topology_pb::GetTeamMembersResponse response;
    for (auto& member : members) *response.add_agents() = std::move(member);
    co_return Answer(wire::Response<topology_pb::GetTeamMembersResponse>(std::move(response)));
}

wire::UnaryResult<topology_pb::ReportEdgeResponse> TopologyServiceImpl::report_edge(
    wire::Request<topology_pb::ReportEdgeRequest> request) {
    using Answer = wire::Result<wire::Response<topology_pb::ReportEdgeResponse>>;
    const iam::VerifiedCaller* caller = verified_caller(request.extensions);
    // Checks run cheapest first: auth, both ids, edge type, metadata length and syntax, then the
    // two registry lookups, and the quota only last, so a refused request takes no place.
    if (caller == nullptr) co_return Answer(unauthenticated(kReportEdgeUnauthenticated));
    const topology_pb::ReportEdgeRequest& message = request.message;

    auto source = parse_agent_id(message.source_zezuz_id());
    if (auto* error = std::get_if<Status>(&source)) co_return Answer(std::move(*error));
    auto target = parse_agent_id(message.target_zezuz_id());
    if (auto* error = std::get_if<Status>(&target)) co_return Answer(std::move(*error));

    auto edge_type = core::parse_edge_type(message.edge_type());
    if (!std::holds_alternative<core::EdgeType>(edge_type)) {
        co_return Answer(status(wire::code::kInvalidArgument, "unknown edge_type: " + message.edge_type()));
    }

    // The length is checked before parsing, so an oversized text is never parsed.
    if (auto too_long = limits::check_length("metadata_json", message.metadata_json(), limits::kMaxEdgeMetadataBytes)) {
        co_return Answer(std::move(*too_long));
    }
    // Kept as the text it came in: an edge then costs what its text says, whatever the value's shape.
    std::optional<core::EdgeMetadata> metadata;
    // Empty metadata means none rather than a parse error.
    if (!message.metadata_json().empty()) {
        auto checked = core::EdgeMetadata::parse(message.metadata_json());
        if (!checked) {
            co_return Answer(status(wire::code::kInvalidArgument, "metadata_json is not valid JSON: " + checked.error()));
        }
        metadata = std::move(checked).value();
    }

    registry::RecordSnapshot from = registry_->get(std::get<registry::ZezuzKey>(source));
    if (!from) co_return Answer(not_found(message.source_zezuz_id()));
    if (!tenant_admits(*caller, from->team_id, from->org_id)) {
        co_return Answer(status(wire::code::kPermissionDenied, "source agent belongs to a different tenant"));
    }
    registry::RecordSnapshot to = registry_->get(std::get<registry::ZezuzKey>(target));
    if (!to) co_return Answer(not_found(message.target_zezuz_id()));
    if (!tenant_admits(*caller, to->team_id, to->org_id)) {
        co_return Answer(status(wire::code::kPermissionDenied, "target agent belongs to a different tenant"));
    }

    // Refused with the quota's own status (kResourceExhausted) when the caller or the process-wide
    // total is at its bound.
    auto place = reported_edges_->take(caller->zezuz_id);
    if (!place) co_return Answer(std::move(place).error());
    // Edges keep the agents' registry keys as their ids.
    auto insert = edges_->insert(from->zezuz_id.bytes(), to->zezuz_id.bytes(), std::get<core::EdgeType>(edge_type),
                                 std::move(metadata));
    // The place is held across this await, so concurrent reports by one caller cannot together
    // pass its bound.
    core::EdgeInsertResult inserted = co_await std::move(insert);
    // A storage failure returns before keep(), so the failed edge is not counted as kept.
    if (auto* error = std::get_if<core::EdgeRepoError>(&inserted)) {
        co_return Answer(status(wire::code::kInternal, error->to_string()));
    }
    place->keep();
    topology_pb::ReportEdgeResponse response;
    // The id is the one the repository assigned to the stored row.
    response.set_edge_id(std::get<std::uint64_t>(inserted));
    co_return Answer(wire::Response<topology_pb::ReportEdgeResponse>(std::move(response)));
}

wire::InterceptedDispatcher topology_dispatcher(std::shared_ptr<TopologyServiceImpl> service,
                                                std::shared_ptr<const registry::ZezuzRegistry> registry) {
    // Every call reaches the service only through the strict credential-token interceptor, which
    // checks tokens against the given registry.
    return wire::InterceptedDispatcher{
        wire::make_dispatcher(std::shared_ptr<wire::TopologyService>(std::move(service))),
        wire::strict_auth_interceptor(std::move(registry))};
}

}  // namespace vl::gateway::service
