#include "core/edge.h"

#include <array>

namespace vl::core {
namespace {

constexpr std::array<std::string_view, 6> kEdgeTypeNames{"delegates_to", "calls",    "reads",
                                                         "writes",       "approves", "messages"};

// Reads a JSON text and drops every value as it is read: nothing is built, so a text of many small values costs
// no allocation per value. Keeps the reader's error, the same one nlohmann::json::parse would throw.
class JsonChecker final : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        message = error.what();
        return false;
    }

    std::string message;
};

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

platform::Result<EdgeMetadata, std::string> EdgeMetadata::parse(std::string_view text) {
    JsonChecker checker;
    if (!nlohmann::json::sax_parse(text, &checker)) return platform::Err(std::move(checker.message));
    return EdgeMetadata(text);
}

nlohmann::json EdgeMetadata::value() const {
    // Checked when made: this read never fails.
    return nlohmann::json::parse(text_.begin(), text_.end(), nullptr, /*allow_exceptions=*/false);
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
