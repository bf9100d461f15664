/*
 * Replaces ${NAME} placeholders in every string of a JSON value with secrets from a store. Walker
 * recurses through arrays and objects, rewriting each string in place and appending each
 * substituted name to names. It stops at the first unknown name or at the depth limit, leaving the
 * reason in error. resolve_placeholders runs the same walk on a copy, so the caller's value is
 * untouched.
 */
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
    // A placeholder needs at least four characters from pos; "${a}" and "${1}" are rejected
    // because the name must start with an uppercase letter.
    if (pos + 3 >= text.size() || text[pos] != '$' || text[pos + 1] != '{' || !is_upper(text[pos + 2])) return 0;
    std::size_t end = pos + 3;
    while (end < text.size() && is_name_char(text[end])) ++end;
    if (end >= text.size() || text[end] != '}') return 0;
    // Example: "${AB}" at pos 0 scans to the brace at 4 and returns 5; the caller then takes the
    // name as the 2 characters from pos + 2.
    return end + 1 - pos;
}

class Walker {
public:
    explicit Walker(const SecretsStore& store) : store_(store) {}

    /// Resolves the strings of `value` in place; false at the first failure (`error` says which).
    bool walk(json& value, std::size_t depth) {
        if (value.is_string()) return resolve_string(value.get_ref<std::string&>());
        if (!value.is_array() && !value.is_object()) return true;
        // Depth counts containers only: the top-level value is depth 0, a container reached at
        // depth 128 fails, and strings are resolved at whatever depth they sit.
        if (depth >= kMaxResolveDepth) return fail(ResolveError::Kind::TooDeep, {});
        // An object's members come in ascending key order: the map keeps them so.
        for (auto& item : value) {
            if (!walk(item, depth + 1)) return false;
        }
        return true;
    }

    std::vector<std::string> names;
    std::optional<ResolveError> error;

private:
    bool fail(ResolveError::Kind kind, std::string name) {
        error = ResolveError{kind, std::move(name)};
        return false;
    }

    bool resolve_string(std::string& text) {
        std::string out;
        std::size_t copied = 0;
        for (std::size_t pos = text.find("${"); pos != std::string::npos; pos = text.find("${", pos)) {
            const std::size_t len = placeholder_at(text, pos);
            if (len == 0) {
                // A "${" that is not a valid placeholder is skipped by one character, so a later
                // "${" inside it can still match.
                ++pos;
                continue;
            }
            std::string name = text.substr(pos + 2, len - 3);
            auto secret = store_.lookup(name);
            // Returning here leaves this string untouched, since text is only reassigned after the
            // loop, but strings resolved earlier in the walk stay changed.
            if (!secret) return fail(ResolveError::Kind::UnknownPlaceholder, std::move(name));
            out.append(text, copied, pos - copied);
            out.append(*secret);
            names.push_back(std::move(name));
            // The search continues in the original text after the placeholder, so substituted
            // values are never rescanned for further placeholders.
            pos += len;
            copied = pos;
        }
        if (copied == 0) return true;  // nothing replaced: the text stays as it is
        out.append(text, copied, std::string::npos);
        text = std::move(out);
        return true;
    }

    const SecretsStore& store_;
};

}  // namespace

std::string ResolveError::message() const {
    if (kind == Kind::TooDeep) return "arguments nested too deeply";
    return "Unknown placeholder: ${" + name + "}";
}

platform::Result<std::vector<std::string>, ResolveError> resolve_placeholders_in_place(json& value,
                                                                                        const SecretsStore& store) {
    Walker walker(store);
    if (!walker.walk(value, 0)) return *walker.error;
    return std::move(walker.names);
}

platform::Result<ResolvedValue, ResolveError> resolve_placeholders(const json& value, const SecretsStore& store) {
    json copy = value;
    auto names = resolve_placeholders_in_place(copy, store);
    if (!names.has_value()) return std::move(names).error();
    return ResolvedValue{std::move(copy), std::move(names).value()};
}

}  // namespace vl::gateway::secrets
