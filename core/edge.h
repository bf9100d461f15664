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
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/identity.h"
#include "platform/result.h"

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

/// The metadata of an edge: one JSON value of any kind (an object, an array, a number ...), kept as the exact
/// text the reporter sent and checked to be JSON when it is made. Edges are kept for the life of the process, so
/// what one costs must follow its text's length whatever the value's shape: held as a JSON tree, 4 KiB of
/// `[{},{},...]` is 1,365 objects and about 90 KB; held as text it is its 4 KiB.
class EdgeMetadata {
public:
    /// The text when it is exactly one JSON value (as nlohmann::json reads it: no comments, nothing after the
    /// value but white space), else the reader's error text, the one nlohmann::json::parse throws ("[json.exception
    /// .parse_error.101] parse error at line 1, column 2: ..."). The text is read without building its tree, so the
    /// check allocates nothing per element either; an accepted text is copied into one allocation of its own size.
    static platform::Result<EdgeMetadata, std::string> parse(std::string_view text);

    /// The text as the reporter sent it, byte for byte.
    std::string_view text() const { return {text_.data(), text_.size()}; }

    /// The value, read again from the text (as nlohmann::json::parse reads it: the last of duplicate keys wins).
    nlohmann::json value() const;

    bool operator==(const EdgeMetadata&) const = default;

private:
    explicit EdgeMetadata(std::string_view text) : text_(text.begin(), text.end()) {}

    // Without a string's terminating byte: 4,096 bytes of text take the allocator's 4 KiB size class, not the next
    // one (measured on the release build, about 4.9 KB an edge against 6.0 KB).
    std::vector<char> text_;
};

/// One stored topology edge.
struct Edge {
    std::uint64_t id = 0;  ///< assigned by the repository on insert
    ZezuzId source;
    ZezuzId target;
    EdgeType edge_type = EdgeType::DelegatesTo;
    std::optional<EdgeMetadata> metadata;              ///< as supplied by the reporter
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
                                                            std::optional<EdgeMetadata> metadata) = 0;
};

}  // namespace vl::core
