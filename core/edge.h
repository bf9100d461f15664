#pragma once
// Topology edges between agents and the interface of the edge store.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/identity.h"

namespace vl::core {

/// Kind of a directed relation between two agents, one byte.
enum class EdgeType : std::uint8_t {
    DelegatesTo = 0,  ///< "delegates_to"
    Calls = 1,        ///< "calls"
    Reads = 2,        ///< "reads"
    Writes = 3,       ///< "writes"
    Approves = 4,     ///< "approves"
    Messages = 5,     ///< "messages"
};

/// The text form ("delegates_to", "calls", ...).
std::string_view to_string(EdgeType type);

/// A text that is none of the six edge type names; carries a copy of it.
struct EdgeTypeParseError {
    std::string text;
    bool operator==(const EdgeTypeParseError&) const = default;
};

/// Exact, case-sensitive match of one of the six text forms.
std::variant<EdgeType, EdgeTypeParseError> parse_edge_type(std::string_view text);

/// One stored topology edge.
struct Edge {
    std::uint64_t id = 0;  ///< assigned by the repository on insert
    ZezuzId source;
    ZezuzId target;
    EdgeType edge_type = EdgeType::DelegatesTo;
    std::optional<nlohmann::json> metadata;            ///< as supplied by the reporter
    std::chrono::system_clock::time_point created_at;  ///< stamped by the repository
};

/// A failure of the edge store.
struct EdgeRepoError {
    std::string message;

    /// "edge store error: " followed by the message.
    std::string to_string() const;

    bool operator==(const EdgeRepoError&) const = default;
};

/// Writes "edge store error: " and the message; the stream's width and adjustment apply to the
/// message text only.
std::ostream& operator<<(std::ostream& os, const EdgeRepoError& error);

using EdgeInsertResult = std::variant<std::uint64_t, EdgeRepoError>;

/// An edge store, shared between concurrent request tasks (implementations lock internally).
class EdgeRepo {
public:
    virtual ~EdgeRepo() = default;

    /// Stores a new edge and completes with its id, or with an EdgeRepoError.
    virtual boost::asio::awaitable<EdgeInsertResult> insert(ZezuzId source, ZezuzId target, EdgeType edge_type,
                                                            std::optional<nlohmann::json> metadata) = 0;
};

}  // namespace vl::core
