#pragma once
// Lookups of `args.<path>` / `tool_result.<path>` values inside an action's
// JSON payload. The reference is the DOM: parse the text with nlohmann::json
// and walk the path. Building that DOM costs far more than the comparison it
// serves, so `JsonPathValues` walks the text once, allocation-free, and reads
// only the values the paths name. It gives up (and the caller falls back to
// the DOM) whenever it could answer differently from the DOM: invalid or
// unusual JSON, escaped keys, a key repeated on a path, numbers out of range.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vl::gateway::policy {

/// A path's reference tokens ("~0" and "~1" already unescaped).
using JsonPathTokens = std::vector<std::string>;

/// What a path names in a JSON document, reduced to what a comparison reads.
struct JsonLeaf {
    enum class Kind : std::uint8_t {
        Missing,  ///< the path names nothing (or the text is not JSON)
        Number,   ///< `number` holds the value as a double
        String,   ///< `text` holds the decoded text
        Other,    ///< true, false, null, an object or an array
    };
    Kind kind = Kind::Missing;
    double number = 0.0;
    std::string_view text;
    bool operator==(const JsonLeaf&) const = default;
};

/// The DOM lookup: objects by key, arrays by a decimal index without leading
/// zeros; nullptr when the path names nothing.
const nlohmann::json* find_json_path(const nlohmann::json& root, const JsonPathTokens& tokens);

/// The leaf of a DOM node (Missing for nullptr). A String views the node's text.
JsonLeaf json_leaf(const nlohmann::json* node);

/// The values that up to `kMaxPaths` paths name in one JSON text, read in a
/// single pass over the text. Not copyable: leaves view into it.
class JsonPathValues {
public:
    static constexpr std::size_t kMaxPaths = 64;
    /// Deeper documents are left to the DOM.
    static constexpr std::size_t kMaxDepth = 64;

    JsonPathValues() noexcept {}  // slots are written by scan() before they are read
    JsonPathValues(const JsonPathValues&) = delete;
    JsonPathValues& operator=(const JsonPathValues&) = delete;

    /// Reads `json` for every path. True when every leaf is what the DOM
    /// lookup would give; false when unsure (the text may still be valid JSON:
    /// ask the DOM). `json` must outlive the leaves.
    bool scan(std::string_view json, std::span<const JsonPathTokens> paths);

    /// The leaf of paths[i] after a successful scan; valid while this object
    /// and the scanned text live.
    JsonLeaf leaf(std::size_t i) const;

private:
    friend class JsonScanner;
    struct Slot {
        JsonLeaf::Kind kind;
        bool decoded;  ///< text lives in decoded_ rather than in the JSON text
        double number;
        std::size_t offset;
        std::size_t size;
    };
    std::array<Slot, kMaxPaths> slots_;
    std::string_view json_;
    std::string decoded_;  ///< decoded texts of escaped string leaves, back to back
};

}  // namespace vl::gateway::policy
