// What topology keeps and answers stays within its stated bounds: an edge costs about what its metadata text says
// whatever the value's shape, and a delegation tree, with a team or without one, answers within what a gRPC client
// takes by default (4 MiB), its registrations refused past that.

#include <gtest/gtest.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define VL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VL_TEST_ASAN 1
#endif
#endif
#if defined(VL_TEST_ASAN)
// The sanitizer runtime's own count (GCC ships the runtime without its interface headers).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/src/limits/limits.h"
#include "services_gateway.h"

namespace vl::gateway::service::testing {
namespace {

namespace tpb = ::velmora::topology::v1;

// The heap the process holds now, in bytes asked for (the sanitizer's allocator count, or glibc's).
std::size_t heap_in_use() {
#if defined(VL_TEST_ASAN)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// README.md ("What one client can keep"): an edge with 4 KiB of metadata takes about 5.7 KB.
constexpr std::size_t kStatedBytesPerEdge = 5700;
constexpr std::size_t kEdges = 1000;

std::string list_of(std::string_view item, std::size_t count) {
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) (out += i ? "," : "") += item;
    return out + "]";
}

// Through the service as a call reaches it, 1,000 edges of one agent with each shape of 4 KiB of metadata: the
// heap they keep stays within the stated figure per edge, and each edge reads back its text as sent.
TEST(TopologyBounds, AnEdgeCostsWhatItsTextSaysWhateverTheShape) {
    ServicesGateway gateway;
    const TestAgent target = gateway.agent("acme", "red", "did:key:zEdgeTarget");
    struct Shape {
        const char* name;
        std::string text;
    };
    const std::vector<Shape> shapes = {
        {"a string", "\"" + std::string(limits::kMaxEdgeMetadataBytes - 2, 'm') + "\""},
        {"empty objects", list_of("{}", 1365)},
        {"empty arrays", list_of("[]", 1365)},
        {"one-digit numbers", list_of("7", 2047)},
        {"nesting", std::string(2048, '[') + std::string(2048, ']')},
        {"objects of one-digit numbers", list_of(R"({"":7})", 585)},
    };
    std::size_t stored = 0;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        ASSERT_LE(shape.text.size(), limits::kMaxEdgeMetadataBytes);
        ASSERT_GT(shape.text.size(), limits::kMaxEdgeMetadataBytes - 8);
        // One reporter per shape: an agent reports at most 10,000 edges.
        const TestAgent reporter = gateway.agent("acme", "red", std::string("did:key:zEdges ") + shape.name);
        const std::size_t before = heap_in_use();
        const std::size_t refused = gateway.run([&]() -> asio::awaitable<std::size_t> {
            std::size_t failed = 0;
            for (std::size_t n = 0; n < kEdges; ++n) {
                wire::Request<tpb::ReportEdgeRequest> request;
                request.extensions.insert(iam::VerifiedCaller{reporter.key, reporter.team, reporter.org});
                request.message.set_source_zezuz_id(reporter.hex());
                request.message.set_target_zezuz_id(target.hex());
                request.message.set_edge_type("calls");
                request.message.set_metadata_json(shape.text);
                auto reporting = gateway.topology_service()->report_edge(std::move(request));
                auto reported = co_await std::move(reporting);
                if (!reported.has_value()) ++failed;
            }
            co_return failed;
        });
        const std::size_t after = heap_in_use();
        ASSERT_EQ(refused, 0u);
        stored += kEdges;
        const std::size_t per_edge = after > before ? (after - before) / kEdges : 0;
        EXPECT_LE(per_edge, kStatedBytesPerEdge);
        EXPECT_GE(per_edge, shape.text.size());  // the count sees the kept texts
        RecordProperty(std::string("bytes_per_edge ") + shape.name, static_cast<int>(per_edge));
    }

    const std::vector<core::Edge> edges = gateway.edges()->edges();
    ASSERT_EQ(edges.size(), stored);
    for (std::size_t s = 0; s < shapes.size(); ++s) {
        SCOPED_TRACE(shapes[s].name);
        const nlohmann::json value = nlohmann::json::parse(shapes[s].text);
        for (std::size_t n = s * kEdges; n < (s + 1) * kEdges; n += kEdges / 4) {
            ASSERT_TRUE(edges[n].metadata.has_value());
            EXPECT_EQ(edges[n].metadata->text(), shapes[s].text);
            EXPECT_EQ(edges[n].metadata->value(), value);
        }
    }
}

struct TreeCase {
    const char* name;
    std::string team;  ///< empty: no team
};

class TreeBounds : public ::testing::TestWithParam<TreeCase> {
protected:
    /// An agent of the root's tenant whose every text is at its bound, shown with the longest status; registered
    /// with the bounds the registration call applies.
    registry::RegistryResult<void> add(const std::string& did, std::optional<registry::ZezuzKey> parent,
                                       std::uint32_t depth, const std::string& token = {}) {
        registry::ZezuzRecord r;
        r.zezuz_id = registry::proto_zezuz_id_to_key({"acme", GetParam().team, did});
        r.name = std::string(limits::kMaxNameBytes, 'n');
        if (!GetParam().team.empty()) r.team_id = GetParam().team;
        r.org_id = "acme";
        r.delegation_reason = std::string(limits::kMaxTextBytes, 'r');
        r.spawned_by_tool = std::string(limits::kMaxNameBytes, 's');
        r.credential_token = token;
        r.parent = parent;
        r.root_zezuz_id = parent ? root.key : r.zezuz_id;
        r.depth = depth;
        r.status = registry::ZezuzStatus::deregistered();
        return gateway.registry()->register_zezuz(std::move(r), limits::kMaxTeamMembersAnswerBytes,
                                                  limits::kMaxTreeAnswerBytes);
    }

    /// The root's tree as a client with gRPC's default limits reads it.
    std::pair<grpc::Status, tpb::GetZezuzTreeResponse> read_tree() {
        auto stub = tpb::TopologyService::NewStub(
            grpc::CreateChannel(gateway.tcp_target(), grpc::InsecureChannelCredentials()));
        tpb::GetZezuzTreeRequest request;
        request.set_zezuz_id(root.hex());
        grpc::ClientContext context;
        authenticate(context, root);
        set_deadline(context, std::chrono::seconds(120));
        tpb::GetZezuzTreeResponse response;
        grpc::Status status = stub->GetZezuzTree(&context, request, &response);
        return {status, response};
    }

    ServicesGateway gateway;
    TestAgent root;
};

std::size_t nodes_in(const tpb::ZezuzTreeNode& node) {
    std::size_t n = 1;
    for (const auto& child : node.children()) n += nodes_in(child);
    return n;
}

// A root with every text at its bound, then agents below it (a chain eight deep, then children spread over it)
// until a registration is refused: the tree's answer, read at several sizes on the way, reaches a client that takes
// gRPC's default 4 MiB whole, and so does the deepest agent's lineage.
TEST_P(TreeBounds, EveryAnswerOfATreeReachesADefaultClient) {
    root = TestAgent{"acme", GetParam().team, "did:key:zTreeRoot", "token-tree-root", {}};
    root.key = registry::proto_zezuz_id_to_key({"acme", GetParam().team, root.did});
    ASSERT_TRUE(add(root.did, std::nullopt, 0, root.token));

    std::vector<registry::ZezuzKey> chain{root.key};
    registry::ZezuzKey last = root.key;
    std::size_t agents = 1;
    const std::vector<std::size_t> read_at = {1, 9, 100, 450};
    auto read_whole = [&] {
        const auto [status, answer] = read_tree();
        ASSERT_TRUE(status.ok()) << agents << " agents: " << status.error_code() << " " << status.error_message();
        EXPECT_EQ(nodes_in(answer.root()), agents);
        EXPECT_LE(answer.ByteSizeLong(), limits::kMaxTreeAnswerBytes);
    };
    for (; agents < 2000;) {  // far past the bound, should it not hold
        if (std::find(read_at.begin(), read_at.end(), agents) != read_at.end()) read_whole();
        const bool in_chain = chain.size() < 9;
        const registry::ZezuzKey parent = in_chain ? chain.back() : chain[agents % chain.size()];
        const auto depth = static_cast<std::uint32_t>(in_chain ? chain.size() : agents % chain.size() + 1);
        const std::string did = "did:key:zTreeAgent" + std::to_string(agents);
        auto added = add(did, parent, depth);
        if (!added) {
            EXPECT_EQ(added.error(), registry::RegistryError::tree_full(limits::kMaxTreeAnswerBytes));
            break;
        }
        last = registry::proto_zezuz_id_to_key({"acme", GetParam().team, did});
        if (in_chain) chain.push_back(last);
        ++agents;
    }
    // The tree's bound, before the team's: as many agents as the answer holds with each counted at its largest.
    const std::size_t team_field = GetParam().team.empty() ? 0 : 2 + GetParam().team.size();
    const std::size_t each = limits::kMaxTreeNodeBytes - (3 + limits::kMaxIdBytes) + team_field;
    EXPECT_EQ(agents, limits::kMaxTreeAnswerBytes / each);

    const auto [status, answer] = read_tree();
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    EXPECT_EQ(nodes_in(answer.root()), agents);
    EXPECT_LE(answer.ByteSizeLong(), limits::kMaxTreeAnswerBytes);
    EXPECT_GT(answer.ByteSizeLong(), limits::kMaxTreeAnswerBytes - 2 * each);
    RecordProperty("agents", static_cast<int>(agents));
    RecordProperty("answer_bytes", static_cast<int>(answer.ByteSizeLong()));

    auto stub =
        tpb::TopologyService::NewStub(grpc::CreateChannel(gateway.tcp_target(), grpc::InsecureChannelCredentials()));
    tpb::GetLineageRequest request;
    request.set_zezuz_id(core::to_hex32(chain.back().bytes()));
    grpc::ClientContext context;
    authenticate(context, root);
    set_deadline(context);
    tpb::GetLineageResponse lineage;
    ASSERT_TRUE(stub->GetLineage(&context, request, &lineage).ok());
    EXPECT_EQ(lineage.agents_size(), 9);

    // An agent that leaves gives its place back.
    ASSERT_TRUE(gateway.registry()->deregister(last, registry::kOrphanCascade));
    EXPECT_TRUE(add("did:key:zTreeLate", root.key, 1));
    EXPECT_FALSE(add("did:key:zTreeLater", root.key, 1));
}

// A tree that holds more than the bound at once (registered past it, as only registrations made without the bound
// can: agents restored from storage come back without their parents) is not answered with a message a default
// client cannot read: status 8 saying so, and no work past the bound; once enough of its agents leave, it answers
// whole.
TEST_P(TreeBounds, ATreeKeptPastTheBoundIsNotAnsweredUntilAgentsLeave) {
    root = gateway.agent("acme", GetParam().team, "did:key:zTreeRoot");
    std::vector<registry::ZezuzKey> children;
    for (int n = 0; n < 1000; ++n) {
        registry::ZezuzRecord r;
        r.zezuz_id = registry::proto_zezuz_id_to_key({"acme", GetParam().team, "did:key:zOver" + std::to_string(n)});
        r.name = std::string(limits::kMaxNameBytes, 'n');
        if (!GetParam().team.empty()) r.team_id = GetParam().team;
        r.org_id = "acme";
        r.delegation_reason = std::string(limits::kMaxTextBytes, 'r');
        r.parent = root.key;
        r.depth = 1;
        children.push_back(r.zezuz_id);
        ASSERT_TRUE(gateway.registry()->register_zezuz(std::move(r)));
    }
    {
        const auto [status, answer] = read_tree();
        EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
        EXPECT_EQ(status.error_message(), kTreeKeptPastTheBound);
    }
    // About 4.7 KB an agent: 150 leaving takes the tree below the bound.
    for (std::size_t n = 0; n < 150; ++n) {
        ASSERT_TRUE(gateway.registry()->deregister(children[n], registry::kOrphanCascade));
    }
    const auto [status, answer] = read_tree();
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    EXPECT_EQ(nodes_in(answer.root()), 851u);
    EXPECT_LE(answer.ByteSizeLong(), limits::kMaxTreeAnswerBytes);
}

INSTANTIATE_TEST_SUITE_P(Tenants, TreeBounds,
                         ::testing::Values(TreeCase{"no_team", ""},
                                           TreeCase{"team", "t1"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vl::gateway::service::testing
