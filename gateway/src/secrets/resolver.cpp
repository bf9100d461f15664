#include "gateway/src/secrets/resolver.h"

#include <optional>
#include <string_view>
#include <utility>

namespace vl::gateway::secrets {
namespace {

using nlohmann::json;

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_name_char(char c) { return is_upper(c) || (c >= '0' && c <= '9') || c == '_'; }

/// The length of the placeholder starting at `pos` ("${" upper [upper digit _]* "}"), or 0.
std::size_t placeholder_at(std::string_view text, std::size_t pos) {
    if (pos + 3 >= text.size() || text[pos] != '$' || text[pos + 1] != '{' || !is_upper(text[pos + 2])) return 0;
    std::size_t end = pos + 3;
    while (end < text.size() && is_name_char(text[end])) ++end;
    if (end >= text.size() || text[end] != '}') return 0;
    return end + 1 - pos;
}

class Walker {
public:
    explicit Walker(const SecretsStore& store) : store_(store) {}

    std::optional<json> walk(const json& value, std::size_t depth) {
        if (value.is_string()) return resolve_string(value.get_ref<const std::string&>());
        if (!value.is_array() && !value.is_object()) return value;
        if (depth >= kMaxResolveDepth) return fail(ResolveError::Kind::TooDeep, {});
        if (value.is_array()) {
            json out = json::array();
            for (const auto& item : value) {
                auto resolved = walk(item, depth + 1);
                if (!resolved) return std::nullopt;
                out.push_back(std::move(*resolved));
            }
            return out;
        }
        json out = json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            auto resolved = walk(it.value(), depth + 1);
            if (!resolved) return std::nullopt;
            out[it.key()] = std::move(*resolved);
        }
        return out;
    }

    std::vector<std::string> names;
    std::optional<ResolveError> error;

private:
    std::nullopt_t fail(ResolveError::Kind kind, std::string name) {
        error = ResolveError{kind, std::move(name)};
        return std::nullopt;
    }

    std::optional<json> resolve_string(std::string_view text) {
        std::string out;
        std::size_t copied = 0;
        for (std::size_t pos = text.find("${"); pos != std::string_view::npos; pos = text.find("${", pos)) {
            const std::size_t len = placeholder_at(text, pos);
            if (len == 0) {
                ++pos;
                continue;
            }
            const std::string name(text.substr(pos + 2, len - 3));
            auto secret = store_.lookup(name);
            if (!secret) return fail(ResolveError::Kind::UnknownPlaceholder, name);
            out.append(text.substr(copied, pos - copied));
            out.append(*secret);
            names.push_back(name);
            pos += len;
            copied = pos;
        }
        if (copied == 0) return json(std::string(text));
        out.append(text.substr(copied));
        return json(std::move(out));
    }

    const SecretsStore& store_;
};

}  // namespace

std::string ResolveError::message() const {
    if (kind == Kind::TooDeep) return "arguments nested too deeply";
    return "Unknown placeholder: ${" + name + "}";
}

platform::Result<ResolvedValue, ResolveError> resolve_placeholders(const json& value, const SecretsStore& store) {
    Walker walker(store);
    auto resolved = walker.walk(value, 0);
    if (!resolved) return *walker.error;
    return ResolvedValue{std::move(*resolved), std::move(walker.names)};
}

}  // namespace vl::gateway::secrets
