#include "core/edge.h"

#include <array>

namespace vl::core {
namespace {

constexpr std::array<std::string_view, 6> kEdgeTypeNames{"delegates_to", "calls",    "reads",
                                                         "writes",       "approves", "messages"};

}  // namespace

std::string_view to_string(EdgeType type) {
    const auto index = static_cast<std::size_t>(type);
    return index < kEdgeTypeNames.size() ? kEdgeTypeNames[index] : std::string_view("unknown");
}

std::variant<EdgeType, EdgeTypeParseError> parse_edge_type(std::string_view text) {
    for (std::size_t i = 0; i < kEdgeTypeNames.size(); ++i) {
        if (text == kEdgeTypeNames[i]) return static_cast<EdgeType>(i);
    }
    return EdgeTypeParseError{std::string(text)};
}

std::string EdgeRepoError::to_string() const { return "edge store error: " + message; }

std::ostream& operator<<(std::ostream& os, const EdgeRepoError& error) {
    // Padding from the caller's width applies to the message, not to the fixed prefix.
    const auto width = os.width(0);
    os << "edge store error: ";
    os.width(width);
    return os << error.message;
}

}  // namespace vl::core
