#pragma once
// Fills "${NAME}" placeholders in tool-call arguments from a secrets store.

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "gateway/src/secrets/store.h"

namespace vl::gateway::secrets {

/// Arguments nested deeper than this are refused rather than walked.
inline constexpr std::size_t kMaxResolveDepth = 128;

struct ResolvedValue {
    nlohmann::json value;                   ///< the arguments with the secrets filled in
    std::vector<std::string> secret_names;  ///< one entry per substitution, in walk order
};

struct ResolveError {
    enum class Kind {
        UnknownPlaceholder,  ///< `name` is the first placeholder the store does not hold
        TooDeep,             ///< nesting beyond kMaxResolveDepth
    };
    Kind kind = Kind::UnknownPlaceholder;
    std::string name;

    /// "Unknown placeholder: ${NAME}" (the dispatch service's status message), or
    /// "arguments nested too deeply".
    std::string message() const;
    bool operator==(const ResolveError&) const = default;
};

/// Replaces every match of \$\{([A-Z][A-Z0-9_]*)\} in every string of `value` (depth first:
/// arrays in order, object members in key order; keys untouched) by the store's value for the
/// name, inserted literally, in place: no second tree is built. Other text, including look-alikes
/// that do not fit the pattern, stays unchanged. Returns the names replaced, one entry per
/// substitution, in walk order. Stops at the first unknown name, leaving `value` partly resolved:
/// discard it then.
platform::Result<std::vector<std::string>, ResolveError> resolve_placeholders_in_place(nlohmann::json& value,
                                                                                        const SecretsStore& store);

/// resolve_placeholders_in_place on a copy of `value`, which is not changed.
platform::Result<ResolvedValue, ResolveError> resolve_placeholders(const nlohmann::json& value,
                                                                   const SecretsStore& store);

}  // namespace vl::gateway::secrets
