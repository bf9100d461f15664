/*
 * Tests the edge vocabulary: the six edge type names in both directions, the store error's text
 * and stream padding, and metadata that keeps JSON text as sent while accepting and refusing
 * exactly what nlohmann::json::parse does. The last test drives the store interface's asynchronous
 * insert through a vector-backed repo on an io_context. The futures from co_spawn can only be read
 * after io.run() has run both coroutines.
 */
#include "core/edge.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

namespace vl::core {
namespace {

// Each name must parse to its enumerator, carry its fixed integer 0 to 5, and print back to the
// same text; the static_assert pins the enum to one byte.
TEST(EdgeTypeText, ParsesAndDisplaysTheSixNames) {
    const struct {
        const char* text;
        EdgeType type;
        int value;
    } cases[] = {
        {"delegates_to", EdgeType::DelegatesTo, 0},
        {"calls", EdgeType::Calls, 1},
        {"reads", EdgeType::Reads, 2},
        {"writes", EdgeType::Writes, 3},
        {"approves", EdgeType::Approves, 4},
        {"messages", EdgeType::Messages, 5},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_edge_type(c.text);
        ASSERT_TRUE(std::holds_alternative<EdgeType>(parsed)) << c.text;
        EXPECT_EQ(std::get<EdgeType>(parsed), c.type);
        EXPECT_EQ(static_cast<int>(c.type), c.value);
        EXPECT_EQ(to_string(c.type), c.text);
    }
    static_assert(sizeof(EdgeType) == 1);
}

TEST(EdgeTypeText, RefusalCarriesTheInputText) {
    // Matching is exact and case sensitive, so a changed case, surrounding spaces, a hyphen for
    // the underscore or empty input are all refused, and the error keeps the input unchanged.
    for (const char* bad : {"Calls", "", " calls", "calls ", "delegates-to", "CALLS"}) {
        const auto parsed = parse_edge_type(bad);
        ASSERT_TRUE(std::holds_alternative<EdgeTypeParseError>(parsed)) << bad;
        EXPECT_EQ(std::get<EdgeTypeParseError>(parsed).text, bad);
    }
}

TEST(EdgeRepoErrorText, PrefixesTheMessageAndPadsOnlyTheMessage) {
    const EdgeRepoError error{"disk full"};
    EXPECT_EQ(error.to_string(), "edge store error: disk full");

    std::ostringstream plain;
    plain << error;
    EXPECT_EQ(plain.str(), "edge store error: disk full");

    std::ostringstream right;
    // The width pads only the message: "disk full" has 9 characters, so setw(12) puts 3 spaces
    // after the prefix and before the message.
    right << std::setw(12) << error;
    EXPECT_EQ(right.str(), "edge store error:    disk full");

    std::ostringstream left;
    left << std::left << std::setw(12) << error << '|';
    EXPECT_EQ(left.str(), "edge store error: disk full   |");
}

// Builds open, then count copies of piece joined by commas, then close; repeated("7", 3) gives
// "[7,7,7]".
std::string repeated(std::string_view piece, std::size_t count, std::string_view open = "[",
                     std::string_view close = "]") {
    std::string out(open);
    // The comma goes in before the piece and only when i is nonzero, so no comma leads or trails.
    for (std::size_t i = 0; i < count; ++i) (out += i ? "," : "") += piece;
    return out += close;
}

// Accepted texts are kept byte for byte and read back as nlohmann::json::parse reads them; refused ones carry the
// error that parse throws, word for word.
TEST(EdgeMetadataText, KeepsTheTextAndRefusesWhatTheParserRefuses) {
    // 2048 opening brackets then 2048 closing ones: deeply nested but balanced.
    const std::string deepest = std::string(2048, '[') + std::string(2048, ']');
    const std::vector<std::string> accepted = {
        R"({"via":"http"})",
        " {\n \"b\" : 1 ,\t\"a\" : [ ] }\r\n",  // white space and key order as sent
        R"({"k":1,"k":2})",                          // the last of duplicate keys wins on reading
        "[1,2]",
        "7",
        "-0.5e-3",
        R"("caf\u00e9 \ud83d\ude00")",
        "\"caf\xC3\xA9\"",
        "null",
        deepest,
        repeated("{}", 1365),
        repeated("[]", 1365),
        repeated("7", 2047),
    };
    for (const std::string& text : accepted) {
        SCOPED_TRACE(text.substr(0, 40));
        auto metadata = EdgeMetadata::parse(text);
        ASSERT_TRUE(metadata.has_value()) << metadata.error();
        EXPECT_EQ(metadata->text(), text);
        EXPECT_EQ(metadata->value(), nlohmann::json::parse(text));
    }

    // Among these, "1e400" is too large for a double and the long entry has one more opening
    // bracket than closing ones.
    const std::vector<std::string> refused = {
        "", "{oops", "[1,2] x", "[1,2]]", "1e400", "\"\xFF\"", "// note\n1", "/* note */ 1", "{\"a\":1,}",
        "'single'", "[" + std::string(2048, '[') + std::string(2048, ']'), "NaN", "\"\\ud800\"",
    };
    for (const std::string& text : refused) {
        SCOPED_TRACE(text.substr(0, 40));
        std::string thrown;
        // The expected message is whatever nlohmann throws; the empty check below makes sure the
        // library really refuses each entry.
        try {
            [[maybe_unused]] const nlohmann::json parsed = nlohmann::json::parse(text);
        } catch (const nlohmann::json::exception& error) {
            thrown = error.what();
        }
        ASSERT_FALSE(thrown.empty());
        auto metadata = EdgeMetadata::parse(text);
        ASSERT_FALSE(metadata.has_value());
        EXPECT_EQ(metadata.error(), thrown);
    }
}

// The smallest store that honours the interface: ids from 1, edges kept in order.
class VectorEdgeRepo final : public EdgeRepo {
public:
    boost::asio::awaitable<EdgeInsertResult> insert(ZezuzId source, ZezuzId target, EdgeType edge_type,
                                                    std::optional<EdgeMetadata> metadata) override {
        // The id is the count before the push plus one, so ids start at 1 and follow insert order.
        Edge edge{edges.size() + 1, source, target, edge_type, std::move(metadata), std::chrono::system_clock::now()};
        edges.push_back(edge);
        co_return edge.id;
    }
    std::vector<Edge> edges;
};

TEST(EdgeRepoInterface, InsertCompletesWithTheNewId) {
    boost::asio::io_context io;
    VectorEdgeRepo repo;
    EdgeRepo& shared = repo;
    ZezuzId a, b;
    b.bytes[0] = 1;
    // co_spawn with use_future only queues the coroutine; neither insert runs until io.run(),
    // which takes them in spawn order, so first gets 1 and second gets 2.
    auto first = boost::asio::co_spawn(io, shared.insert(a, b, EdgeType::Calls, *EdgeMetadata::parse(R"({"k":1})")),
                                       boost::asio::use_future);
    auto second =
        boost::asio::co_spawn(io, shared.insert(b, a, EdgeType::Reads, std::nullopt), boost::asio::use_future);
    io.run();
    // The result is a variant; std::get throws if it holds anything but the id.
    EXPECT_EQ(std::get<std::uint64_t>(first.get()), 1u);
    EXPECT_EQ(std::get<std::uint64_t>(second.get()), 2u);
    ASSERT_EQ(repo.edges.size(), 2u);
    ASSERT_TRUE(repo.edges[0].metadata.has_value());
    EXPECT_EQ(repo.edges[0].metadata->value(), (nlohmann::json{{"k", 1}}));
    EXPECT_EQ(repo.edges[1].edge_type, EdgeType::Reads);
}

}  // namespace
}  // namespace vl::core
