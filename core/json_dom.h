#pragma once
// A JSON document read into a tree that stops at a nesting depth.
//
// nlohmann::json::parse builds every level a text holds: one allocation per
// container, so a few MiB of "[[[[..." from outside become hundreds of MiB of
// tree and seconds of allocation, although every reader here refuses or ignores
// anything that deep. `parse_json_within_depth` reads the text with the same
// parser (the same grammar, the same error texts, the last of repeated keys
// kept) but builds only the values that have at most `max_depth` containers
// around them. A container at that depth is kept, empty: whatever it holds is
// read and checked, never stored. Memory is the kept tree plus one bit per open
// level; time is linear in the text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vl::core {

struct BoundedJson {
    /// The kept tree; discarded (is_discarded()) when the text is not JSON.
    nlohmann::json value;
    /// When the text is not JSON: the parser's message, exactly as nlohmann::json::parse throws it.
    std::optional<std::string> error;
};

/// Reads `text` (one JSON document, nothing but white space after it) keeping the values that have
/// at most `max_depth` enclosing containers; the document itself has none.
BoundedJson parse_json_within_depth(std::string_view text, std::size_t max_depth);

}  // namespace vl::core
