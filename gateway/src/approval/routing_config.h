#pragma once
// The approval routing file `~/.vl/approval_routing.json`: per-team approvers and escalation
// settings, loaded once into a read-only store.
//
// {"teams": [{"team_id": "payments", "approvers": ["alice"], "escalation_timeout_secs": 300,
//             "escalation_approvers": ["sec-lead"], "approval_kind": "tool_use"}]}
//
// Unknown keys are skipped, a key given twice is an error, and each structure may also be written as
// a JSON array of its members in order (a team as four or five elements).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/result.h"

namespace vl::gateway::approval {

/// The kind of approval a routing entry is for.
struct ApprovalKind {
    enum class Kind : std::uint8_t { Spawn, ToolUse, BudgetIncrease, Custom };
    Kind kind = Kind::Spawn;
    std::string custom;  ///< Custom only: the custom kind's text

    bool operator==(const ApprovalKind&) const = default;
};

/// One team's routing.
struct TeamRoutingConfig {
    std::string team_id;
    std::vector<std::string> approvers;
    std::uint64_t escalation_timeout_secs = 0;
    std::vector<std::string> escalation_approvers;
    std::optional<ApprovalKind> approval_kind;

    bool operator==(const TeamRoutingConfig&) const = default;
};

/// Why the routing file could not be loaded.
struct RoutingConfigError {
    enum class Kind : std::uint8_t {
        Io,    ///< the file exists but cannot be read as text
        Json,  ///< the text is not a valid routing document
    };
    Kind kind;
    std::string message;

    /// "approval routing I/O error: {}" or "approval routing JSON error: {}".
    std::string to_string() const;
};

/// `$HOME/.vl/approval_routing.json` ("." in place of $HOME when it is unset or not UTF-8).
std::filesystem::path default_routing_config_path();

/// The loaded routing file; never changed after loading.
class RoutingConfigStore {
public:
    /// A missing file gives an empty store. When several entries share a team id, the last one wins.
    static platform::Result<RoutingConfigStore, RoutingConfigError> load(std::filesystem::path path);

    /// The entry of `team_id` (compared byte for byte), or null.
    const TeamRoutingConfig* get(std::string_view team_id) const;

    const std::filesystem::path& path() const { return path_; }
    std::size_t size() const { return teams_.size(); }

private:
    std::filesystem::path path_;
    std::unordered_map<std::string, TeamRoutingConfig> teams_;
};

/// An error of a database-backed routing repository (the gateway has none; kept for the texts).
struct RepoError {
    enum class Kind : std::uint8_t { Database, Migration, Serialisation };
    Kind kind;
    std::string message;  ///< the wrapped error's own text

    /// "approval routing repo database error: {}", "... migration error: {}", "... serialisation error: {}".
    std::string to_string() const;
};

}  // namespace vl::gateway::approval
