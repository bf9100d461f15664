/*
 * Loads the team approval routing file into a map keyed by team id, and gives its errors a display
 * text. The file is read and strictly parsed by the json_file helpers. Small readers then walk the
 * document's shape and throw Invalid, which load turns into a Json error, so one bad field rejects
 * the whole file. The document and each team may be written either as an object with named fields
 * or as an array in field order.
 */
#include "gateway/src/approval/routing_config.h"

#include <limits>
#include <set>
#include <variant>

#include <nlohmann/json.hpp>

#include "gateway/src/approval/json_file.h"

namespace vl::gateway::approval {

namespace fs = std::filesystem;
using nlohmann::json;

std::string RoutingConfigError::to_string() const {
    return (kind == Kind::Io ? "approval routing I/O error: " : "approval routing JSON error: ") + message;
}

std::string RepoError::to_string() const {
    switch (kind) {
        case Kind::Database: return "approval routing repo database error: " + message;
        case Kind::Migration: return "approval routing repo migration error: " + message;
        // Serialisation leaves the switch and takes the serialisation text below, so every kind
        // gets a prefixed message.
        case Kind::Serialisation: break;
    }
    return "approval routing repo serialisation error: " + message;
}

// With HOME unset this is ./.vl/approval_routing.json.
fs::path default_routing_config_path() { return state_home() / ".vl" / "approval_routing.json"; }

namespace {

/// A shape error while reading the document; its text becomes the Json error.
struct Invalid {
    std::string message;
};

// nlohmann's names such as "string", "number" or "object" appear inside the error messages.
std::string type_name(const json& v) { return v.type_name(); }

std::string read_string(const json& v, std::string_view what) {
    if (!v.is_string())
        throw Invalid{"invalid type: " + type_name(v) + ", expected a string for `" + std::string(what) + "`"};
    return v.get<std::string>();
}

std::vector<std::string> read_strings(const json& v, std::string_view what) {
    if (!v.is_array())
        throw Invalid{"invalid type: " + type_name(v) + ", expected an array of strings for `" + std::string(what) +
                      "`"};
    std::vector<std::string> out;
    out.reserve(v.size());
    // Every element is reported under the array's own name, so a number inside approvers gives
    // "expected a string for `approvers`".
    for (const auto& item : v) out.push_back(read_string(item, what));
    return out;
}

std::uint64_t read_u64(const json& v, std::string_view what) {
    // nlohmann keeps non-negative integer literals as unsigned, so 300 passes while -5 and 300.0
    // are rejected.
    if (!v.is_number_unsigned()) {
        throw Invalid{"invalid type: " + type_name(v) + ", expected an unsigned 64-bit integer for `" +
                      std::string(what) + "`"};
    }
    return v.get<std::uint64_t>();
}

std::optional<ApprovalKind> read_kind(const json& v) {
    // An explicit null means no kind, the same as leaving the field out of an object entry.
    if (v.is_null()) return std::nullopt;
    const auto unit = [](std::string_view name) -> std::optional<ApprovalKind::Kind> {
        if (name == "spawn") return ApprovalKind::Kind::Spawn;
        if (name == "tool_use") return ApprovalKind::Kind::ToolUse;
        if (name == "budget_increase") return ApprovalKind::Kind::BudgetIncrease;
        return std::nullopt;
    };
    // A bare string names a kind that carries no value, so "custom" alone is refused: it needs its
    // text.
    if (v.is_string()) {
        const auto& name = v.get_ref<const std::string&>();
        if (auto k = unit(name)) return ApprovalKind{*k, {}};
        if (name == "custom") throw Invalid{"approval_kind `custom` needs its text: {\"custom\": \"...\"}"};
        throw Invalid{"unknown approval_kind `" + name +
                      "`, expected one of `spawn`, `tool_use`, `budget_increase`, `custom`"};
    }
    // In the one-member object form, {"custom": "refund"} gives Custom with that text and
    // {"spawn": null} equals "spawn". Objects with zero or several members fall through to the
    // type error.
    if (v.is_object() && v.size() == 1) {
        const auto only = v.begin();
        const std::string& name = only.key();
        const json& value = only.value();
        if (name == "custom") {
            if (!value.is_string()) throw Invalid{"approval_kind `custom` needs a string value"};
            return ApprovalKind{ApprovalKind::Kind::Custom, value.get<std::string>()};
        }
        if (auto k = unit(name)) {
            if (!value.is_null()) throw Invalid{"approval_kind `" + name + "` takes no value"};
            return ApprovalKind{*k, {}};
        }
        throw Invalid{"unknown approval_kind `" + name +
                      "`, expected one of `spawn`, `tool_use`, `budget_increase`, `custom`"};
    }
    throw Invalid{"invalid type: " + type_name(v) + ", expected an approval_kind"};
}

// Looks the key up without inserting anything; an absent key becomes a "missing field" error.
const json& member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) throw Invalid{std::string("missing field `") + key + "`"};
    return *it;
}

TeamRoutingConfig read_team(const json& v) {
    TeamRoutingConfig team;
    if (v.is_array()) {
        // Array order is team_id, approvers, escalation_timeout_secs, escalation_approvers and an
        // optional approval_kind, so only 4 or 5 elements are accepted.
        if (v.size() < 4 || v.size() > 5) {
            throw Invalid{"invalid length " + std::to_string(v.size()) + ", expected a team entry of 4 or 5 elements"};
        }
        team.team_id = read_string(v[0], "team_id");
        team.approvers = read_strings(v[1], "approvers");
        team.escalation_timeout_secs = read_u64(v[2], "escalation_timeout_secs");
        team.escalation_approvers = read_strings(v[3], "escalation_approvers");
        if (v.size() == 5) team.approval_kind = read_kind(v[4]);
        return team;
    }
    // In the object form only the named fields are looked up, so extra members are ignored.
    if (!v.is_object()) throw Invalid{"invalid type: " + type_name(v) + ", expected a team entry"};
    team.team_id = read_string(member(v, "team_id"), "team_id");
    team.approvers = read_strings(member(v, "approvers"), "approvers");
    team.escalation_timeout_secs = read_u64(member(v, "escalation_timeout_secs"), "escalation_timeout_secs");
    team.escalation_approvers = read_strings(member(v, "escalation_approvers"), "escalation_approvers");
    // When approval_kind is absent, the team keeps that field's default value.
    if (auto it = v.find("approval_kind"); it != v.end()) team.approval_kind = read_kind(*it);
    return team;
}

std::vector<TeamRoutingConfig> read_document(const json& v) {
    const json* teams = nullptr;
    // The array form must be a single-element array holding the teams list, for example
    // [[["payments",["a"],300,["lead"]]]].
    if (v.is_array()) {
        if (v.size() != 1)
            throw Invalid{"invalid length " + std::to_string(v.size()) + ", expected a document of 1 element"};
        teams = &v[0];
    } else if (v.is_object()) {
        teams = &member(v, "teams");
    } else {
        throw Invalid{"invalid type: " + type_name(v) + ", expected a routing document"};
    }
    if (!teams->is_array()) throw Invalid{"invalid type: " + type_name(*teams) + ", expected an array for `teams`"};
    std::vector<TeamRoutingConfig> out;
    out.reserve(teams->size());
    for (const auto& t : *teams) out.push_back(read_team(t));
    return out;
}

}  // namespace

platform::Result<RoutingConfigStore, RoutingConfigError> RoutingConfigStore::load(fs::path path) {
    RoutingConfigStore store;
    // Any read failure other than a missing file becomes an Io error carrying the OS text.
    auto text = read_utf8_file(path);
    if (auto* err = std::get_if<std::string>(&text)) {
        return RoutingConfigError{RoutingConfigError::Kind::Io, std::move(*err)};
    }
    auto& contents = std::get<std::optional<std::string>>(text);
    // The path is stored before the contents are checked, so a store made from a missing file
    // still records where it came from.
    store.path_ = std::move(path);
    // A missing file is not an error: the store is empty and get returns nullptr for every team.
    if (!contents) return store;

    auto parsed = parse_json_strict(*contents);
    if (auto* err = std::get_if<std::string>(&parsed)) {
        return RoutingConfigError{RoutingConfigError::Kind::Json, std::move(*err)};
    }
    std::vector<TeamRoutingConfig> teams;
    // Only the shape errors thrown as Invalid are caught here; parse errors were already returned
    // above.
    try {
        teams = read_document(std::get<json>(parsed));
    } catch (const Invalid& e) {
        return RoutingConfigError{RoutingConfigError::Kind::Json, e.message};
    }
    store.teams_.reserve(teams.size());
    // The key is copied first because the team, including its id, is moved into the map. A
    // repeated team id is not an error: the later entry replaces the earlier one.
    for (auto& team : teams) {
        std::string key = team.team_id;
        store.teams_.insert_or_assign(std::move(key), std::move(team));
    }
    return store;
}

const TeamRoutingConfig* RoutingConfigStore::get(std::string_view team_id) const {
    // An empty store returns at once, without building a key string. A returned pointer refers
    // into the store and must not outlive it.
    if (teams_.empty()) return nullptr;
    auto it = teams_.find(std::string(team_id));
    return it == teams_.end() ? nullptr : &it->second;
}

}  // namespace vl::gateway::approval
