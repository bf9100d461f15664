// What topology keeps stays within its stated bounds: an edge costs about what its metadata text says whatever the
// value's shape.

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
constexpr std::size_t kEdges = 2000;

std::string list_of(std::string_view item, std::size_t count) {
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) (out += i ? "," : "") += item;
    return out + "]";
}

// Through the service as a call reaches it, 2,000 edges of one agent with each shape of 4 KiB of metadata: the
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

}  // namespace
}  // namespace vl::gateway::service::testing
