// The topology service through the real server: lineage, trees and team members over a registered delegation
// tree, edge reports into the repository, and every refusal with its code and text.

#include <gtest/gtest.h>

#include <algorithm>

#include "gateway/src/limits/limits.h"
#include "services_gateway.h"

namespace vl::gateway::service::testing {
namespace {

namespace tpb = ::velmora::topology::v1;

class TopologyServiceTest : public ::testing::TestWithParam<bool> {
protected:
    std::unique_ptr<tpb::TopologyService::Stub> stub() {
        return tpb::TopologyService::NewStub(gateway.channel(GetParam()));
    }
    template <class Resp, class Call>
    std::pair<grpc::Status, Resp> call(const TestAgent* caller, Call invoke) {
        grpc::ClientContext context;
        if (caller != nullptr) authenticate(context, *caller);
        set_deadline(context);
        Resp response;
        // The stub is held until `invoke` returns, since the call runs through it.
        auto s = stub();
        grpc::Status status = invoke(*s, &context, &response);
        return {status, response};
    }
    // The id goes out exactly as given, with no checking, so refusal cases can send odd lengths,
    // non-hex text or upper case.
    std::pair<grpc::Status, tpb::GetLineageResponse> lineage(const TestAgent* caller, const std::string& id) {
        tpb::GetLineageRequest request;
        request.set_zezuz_id(id);
        return call<tpb::GetLineageResponse>(caller,
                                             [&](auto& s, auto* c, auto* r) { return s.GetLineage(c, request, r); });
    }
    std::pair<grpc::Status, tpb::GetZezuzTreeResponse> tree(const TestAgent* caller, const std::string& id,
                                                            std::uint32_t max_depth) {
        tpb::GetZezuzTreeRequest request;
        request.set_zezuz_id(id);
        // 0 asks for the whole tree; N returns N levels below the root.
        request.set_max_depth(max_depth);
        return call<tpb::GetZezuzTreeResponse>(
            caller, [&](auto& s, auto* c, auto* r) { return s.GetZezuzTree(c, request, r); });
    }
    std::pair<grpc::Status, tpb::GetTeamMembersResponse> members(const TestAgent* caller, const std::string& team) {
        tpb::GetTeamMembersRequest request;
        request.set_team_id(team);
        return call<tpb::GetTeamMembersResponse>(
            caller, [&](auto& s, auto* c, auto* r) { return s.GetTeamMembers(c, request, r); });
    }
    std::pair<grpc::Status, tpb::ReportEdgeResponse> edge(const TestAgent* caller, const std::string& source,
                                                          const std::string& target, const std::string& type,
                                                          const std::string& metadata = {}) {
        tpb::ReportEdgeRequest request;
        request.set_source_zezuz_id(source);
        request.set_target_zezuz_id(target);
        request.set_edge_type(type);
        // An empty string is sent when no metadata is given; the ReportEdge test expects such an
        // edge to be stored with no metadata at all.
        request.set_metadata_json(metadata);
        return call<tpb::ReportEdgeResponse>(caller,
                                             [&](auto& s, auto* c, auto* r) { return s.ReportEdge(c, request, r); });
    }

    ServicesGateway gateway;
};

// Keeps the answer's order, so comparing against an expected vector checks order as well as
// membership.
std::vector<std::string> ids_of(const google::protobuf::RepeatedPtrField<tpb::TopologyZezuz>& agents) {
    std::vector<std::string> out;
    for (const auto& agent : agents) out.push_back(agent.zezuz_id());
    return out;
}

// The tree as "hex(children...)" text, children in order.
std::string shape(const tpb::ZezuzTreeNode& node) {
    std::string out = node.zezuz().name();
    if (node.children_size() == 0) return out;
    out += "(";
    // For example, root with children a (holding g) and b gives "root(a(g),b)"; a leaf prints its
    // name alone.
    for (int i = 0; i < node.children_size(); ++i) out += (i ? "," : "") + shape(node.children(i));
    return out + ")";
}

TEST_P(TopologyServiceTest, LineageTreesAndTeams) {
    // root -> child-a -> grandchild, root -> child-b; all of acme/red.
    const TestAgent root = gateway.agent("acme", "red", "did:key:zTopoRoot", std::nullopt, "root");
    const TestAgent child_a = gateway.agent("acme", "red", "did:key:zTopoA", root.key, "a");
    const TestAgent child_b = gateway.agent("acme", "red", "did:key:zTopoB", root.key, "b");
    const TestAgent grandchild = gateway.agent("acme", "red", "did:key:zTopoG", child_a.key, "g");
    // An empty org and team make an agent tenant-less. Here `shared` is read by a caller from
    // another organisation, and `nobody` serves as the tenant-less caller refused below.
    const TestAgent shared = gateway.agent("", "", "did:key:zTopoShared", std::nullopt, "shared");
    const TestAgent globex = gateway.agent("globex", "red", "did:key:zTopoGlobex", std::nullopt, "globex");
    const TestAgent blue = gateway.agent("acme", "blue", "did:key:zTopoBlue", std::nullopt, "blue");
    const TestAgent nobody = gateway.agent("", "", "did:key:zTopoNobody", std::nullopt, "nobody");
    ASSERT_TRUE(gateway.registry()->suspend_zezuz(child_b.key, registry::SuspendReason::manual()).has_value());

    // Lineage: the agent, then its ancestors nearest first; upper-case hex accepted.
    std::string upper = grandchild.hex();
    // `upper` is reused in the "tree of a non-root" refusal, whose message echoes the id in upper
    // case as it was sent.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
    // A suspended caller (child_b) is still answered.
    const auto [lineage_status, lineage_answer] = lineage(&child_b, upper);
    ASSERT_TRUE(lineage_status.ok()) << lineage_status.error_message();
    EXPECT_EQ(ids_of(lineage_answer.agents()), (std::vector<std::string>{grandchild.hex(), child_a.hex(), root.hex()}));
    const auto& first = lineage_answer.agents(0);
    EXPECT_EQ(first.name(), "g");
    EXPECT_EQ(first.depth(), 2u);
    EXPECT_EQ(first.status(), "active");
    EXPECT_EQ(first.team_id(), "red");
    // A root's lineage holds only itself.
    EXPECT_EQ(lineage(&root, root.hex()).second.agents_size(), 1);
    EXPECT_EQ(lineage(&root, child_b.hex()).second.agents(0).status(), "suspended");
    // An agent without tenant is visible to every caller.
    EXPECT_TRUE(lineage(&globex, shared.hex()).first.ok());

    // Trees: 0 is unlimited, N is N levels.
    struct TreeCase {
        std::uint32_t max_depth;
        std::string shape;
    };
    // Depth 2 matches depth 0 here because g, two levels down, is the deepest agent.
    for (const TreeCase& c : std::vector<TreeCase>{{0, "root(a(g),b)"}, {1, "root(a,b)"}, {2, "root(a(g),b)"}}) {
        const auto [status, answer] = tree(&child_a, root.hex(), c.max_depth);
        ASSERT_TRUE(status.ok()) << status.error_message();
        EXPECT_EQ(shape(answer.root()), c.shape) << c.max_depth;
    }

    // Team members: sorted by hex id, only the caller's organisation.
    const auto [team_status, team] = members(&root, "red");
    ASSERT_TRUE(team_status.ok()) << team_status.error_message();
    // Includes the suspended child_b. Excludes blue (another team), globex (another organisation)
    // and the tenant-less agents. Sorted so it matches the answer's hex order.
    std::vector<std::string> expected = {root.hex(), child_a.hex(), child_b.hex(), grandchild.hex()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids_of(team.agents()), expected);
    // The same team name in another organisation yields only that organisation's members.
    const auto [globex_status, globex_team] = members(&globex, "red");
    ASSERT_TRUE(globex_status.ok());
    EXPECT_EQ(ids_of(globex_team.agents()), std::vector<std::string>{globex.hex()});

    struct Refusal {
        std::string name;
        std::function<grpc::Status()> call;
        grpc::StatusCode code;
        std::string message;
    };
    // A fresh random id that names no agent; it is echoed in the NOT_FOUND text.
    const std::string missing = core::to_hex32(platform::Uuid::v4());
    // The first and third cases differ in parity: 32 − 1 = 31 characters fails as invalid hex,
    // while 32 − 2 = 30 fails the length check. An odd length is therefore caught as hex before
    // the length is checked. Asking for the members of a team with no agents is refused as another
    // tenant, not answered empty.
    const std::vector<Refusal> refusals = {
        {"31 characters", [&] { return lineage(&root, root.hex().substr(1)).first; }, grpc::INVALID_ARGUMENT,
         "zezuz_id is not valid hex"},
        {"not hex", [&] { return lineage(&root, "zz" + root.hex().substr(2)).first; }, grpc::INVALID_ARGUMENT,
         "zezuz_id is not valid hex"},
        {"30 characters", [&] { return lineage(&root, root.hex().substr(2)).first; }, grpc::INVALID_ARGUMENT,
         "zezuz_id must be 32 hex characters (16 bytes)"},
        {"empty", [&] { return tree(&root, "", 0).first; }, grpc::INVALID_ARGUMENT,
         "zezuz_id must be 32 hex characters (16 bytes)"},
        {"unknown agent", [&] { return lineage(&root, missing).first; }, grpc::NOT_FOUND,
         "zezuz not found: " + missing},
        {"other team", [&] { return lineage(&root, blue.hex()).first; }, grpc::PERMISSION_DENIED,
         "zezuz belongs to a different tenant"},
        {"tenant-less caller, team agent", [&] { return tree(&nobody, root.hex(), 0).first; }, grpc::PERMISSION_DENIED,
         "zezuz belongs to a different tenant"},
        {"tree of a non-root", [&] { return tree(&root, upper, 5).first; }, grpc::FAILED_PRECONDITION,
         "zezuz " + upper + " is not a root agent"},
        {"empty team", [&] { return members(&root, "").first; }, grpc::INVALID_ARGUMENT, "team_id must not be empty"},
        {"other team's members, even an empty team", [&] { return members(&root, "nobody-here").first; },
         grpc::PERMISSION_DENIED, "team belongs to a different tenant"},
        {"team-less caller", [&] { return members(&nobody, "red").first; }, grpc::PERMISSION_DENIED,
         "team belongs to a different tenant"},
        {"no credential token", [&] { return lineage(nullptr, root.hex()).first; }, grpc::UNAUTHENTICATED,
         "missing credential token"},
    };
    // Each refusal must match both the code and the exact message text.
    for (const Refusal& r : refusals) {
        const grpc::Status status = r.call();
        EXPECT_EQ(status.error_code(), r.code) << r.name << ": " << status.error_message();
        EXPECT_EQ(status.error_message(), r.message) << r.name;
    }
}

// Every case is reported with `a` as the caller, whatever the source and target are.
TEST_P(TopologyServiceTest, ReportEdge) {
    const TestAgent a = gateway.agent("acme", "red", "did:key:zEdgeA");
    const TestAgent b = gateway.agent("acme", "red", "did:key:zEdgeB");
    const TestAgent shared = gateway.agent("", "", "did:key:zEdgeShared");
    const TestAgent blue = gateway.agent("acme", "blue", "did:key:zEdgeBlue");
    const TestAgent globex = gateway.agent("globex", "red", "did:key:zEdgeGlobex");
    const std::string missing = core::to_hex32(platform::Uuid::v4());

    struct Case {
        std::string name;
        std::string source, target, type, metadata;
        grpc::StatusCode code;
        std::string message;
    };
    // "target parsed before any lookup" pairs an unknown but valid source with a malformed target
    // and still gets INVALID_ARGUMENT. So both ids are parsed before either is looked up. Tenant
    // checks apply to the source as well as the target, even when the caller is the same agent
    // throughout.
    const std::vector<Case> cases = {
        {"calls", a.hex(), b.hex(), "calls", R"({"via":"http"})", grpc::OK, ""},
        {"to itself, array metadata", a.hex(), a.hex(), "delegates_to", "[1,2]", grpc::OK, ""},
        {"to a tenant-less agent", a.hex(), shared.hex(), "messages", "", grpc::OK, ""},
        {"capitalised type", a.hex(), b.hex(), "Calls", "", grpc::INVALID_ARGUMENT, "unknown edge_type: Calls"},
        {"empty type", a.hex(), b.hex(), "", "", grpc::INVALID_ARGUMENT, "unknown edge_type: "},
        {"metadata not JSON", a.hex(), b.hex(), "reads", "{oops", grpc::INVALID_ARGUMENT,
         "metadata_json is not valid JSON: "},
        {"target parsed before any lookup", missing, "abc", "calls", "", grpc::INVALID_ARGUMENT,
         "zezuz_id is not valid hex"},
        {"bad source", "xyz0", b.hex(), "calls", "", grpc::INVALID_ARGUMENT, "zezuz_id is not valid hex"},
        {"unknown source", missing, b.hex(), "calls", "", grpc::NOT_FOUND, "zezuz not found: " + missing},
        {"unknown target", a.hex(), missing, "calls", "", grpc::NOT_FOUND, "zezuz not found: " + missing},
        {"source of another team", blue.hex(), a.hex(), "writes", "", grpc::PERMISSION_DENIED,
         "source agent belongs to a different tenant"},
        {"target in another organisation", a.hex(), globex.hex(), "approves", "", grpc::PERMISSION_DENIED,
         "target agent belongs to a different tenant"},
    };
    // Edge ids are expected to run 1, 2, 3 across the successful cases, so a refused report uses
    // up no id.
    std::uint64_t stored = 0;
    for (const Case& c : cases) {
        const auto [status, response] = edge(&a, c.source, c.target, c.type, c.metadata);
        EXPECT_EQ(status.error_code(), c.code) << c.name << ": " << status.error_message();
        if (c.code == grpc::OK) {
            EXPECT_EQ(response.edge_id(), ++stored) << c.name;
        } else if (c.message.ends_with(": ")) {
            EXPECT_TRUE(status.error_message().starts_with(c.message)) << c.name << ": " << status.error_message();
        } else {
            EXPECT_EQ(status.error_message(), c.message) << c.name;
        }
    }
    const auto edges = gateway.edges()->edges();
    // The three OK cases, in the order they were sent.
    ASSERT_EQ(edges.size(), 3u);  // failed calls stored nothing
    EXPECT_EQ(edges[0].source, a.key.bytes());
    EXPECT_EQ(edges[0].target, b.key.bytes());
    // "calls" maps to Calls, while "Calls" was refused above, so edge types are case-sensitive.
    EXPECT_EQ(edges[0].edge_type, core::EdgeType::Calls);
    ASSERT_TRUE(edges[0].metadata.has_value());
    EXPECT_EQ(edges[0].metadata->value(), nlohmann::json::parse(R"({"via":"http"})"));
    // The text is kept byte for byte beside its parsed value.
    EXPECT_EQ(edges[0].metadata->text(), R"({"via":"http"})");
    ASSERT_TRUE(edges[1].metadata.has_value());
    EXPECT_EQ(edges[1].metadata->value(), nlohmann::json::parse("[1,2]"));
    EXPECT_EQ(edges[1].metadata->text(), "[1,2]");
    EXPECT_FALSE(edges[2].metadata.has_value());

    // Without a token the report is refused, and the edge count stays at 3.
    EXPECT_EQ(edge(nullptr, a.hex(), b.hex(), "calls").first.error_code(), grpc::UNAUTHENTICATED);
    EXPECT_EQ(gateway.edges()->edges().size(), 3u);
}

// A team filled to its bound with agents whose every text is at its size bound, shown with the longest status, some
// of them without an organisation (which the team's callers of every organisation see): the answer still reaches
// a client that takes gRPC's default 4 MiB, and the team takes no more.
TEST_P(TopologyServiceTest, AFullTeamsAnswerFitsWhatAClientTakesByDefault) {
    // A team id at the id size bound, so each member's listing is as large as it can be.
    const std::string team(limits::kMaxIdBytes, 't');
    const TestAgent caller = gateway.agent("acme", team, "did:key:zCaller");
    std::size_t members = 1;
    for (int n = 0;; ++n) {
        // Every eighth agent (n = 0, 8, 16, …) has no organisation. `value_or("")` keys it with an
        // empty org, and the acme caller still sees it in the team.
        const std::optional<std::string> org = n % 8 == 0 ? std::nullopt : std::optional<std::string>("acme");
        registry::ZezuzRecord r;
        r.zezuz_id = registry::proto_zezuz_id_to_key({org.value_or(""), team, "did:key:zMember" + std::to_string(n)});
        r.root_zezuz_id = r.zezuz_id;
        r.name = std::string(limits::kMaxNameBytes, 'n');
        r.team_id = team;
        r.org_id = org;
        r.delegation_reason = std::string(limits::kMaxTextBytes, 'r');
        r.spawned_by_tool = std::string(limits::kMaxNameBytes, 's');
        r.depth = 3;
        r.status = registry::ZezuzStatus::deregistered();
        ASSERT_EQ(registry::team_listing_bytes(r), limits::kMaxTeamMemberBytes);
        // Registration applies only the team-answer bound. It is refused with team_full once one
        // more listing would pass that bound, which ends the loop.
        auto registered = gateway.registry()->register_zezuz(std::move(r), limits::kMaxTeamMembersAnswerBytes);
        if (!registered) {
            EXPECT_EQ(registered.error(), registry::RegistryError::team_full(limits::kMaxTeamMembersAnswerBytes));
            break;
        }
        ++members;
    }
    EXPECT_EQ(members, 851u);  // the caller and 850 agents at every bound

    // A channel made with default arguments, so the client uses gRPC's default receive limit.
    auto stub = tpb::TopologyService::NewStub(grpc::CreateChannel(
        GetParam() ? gateway.unix_target() : gateway.tcp_target(), grpc::InsecureChannelCredentials()));
    tpb::GetTeamMembersRequest request;
    request.set_team_id(team);
    grpc::ClientContext context;
    authenticate(context, caller);
    set_deadline(context);
    tpb::GetTeamMembersResponse response;
    const grpc::Status status = stub->GetTeamMembers(&context, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_code() << ": " << status.error_message();
    EXPECT_EQ(static_cast<std::size_t>(response.agents_size()), members);
    EXPECT_LE(response.ByteSizeLong(), limits::kMaxTeamMembersAnswerBytes);
    // Within one member of the bound, which shows the team was filled as far as the bound allows.
    EXPECT_GT(response.ByteSizeLong(), limits::kMaxTeamMembersAnswerBytes - limits::kMaxTeamMemberBytes);
}

// Suite names come from the bool: "UnixSocket" for true, "Tcp" for false.
INSTANTIATE_TEST_SUITE_P(Transports, TopologyServiceTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "UnixSocket" : "Tcp"; });

}  // namespace
}  // namespace vl::gateway::service::testing
