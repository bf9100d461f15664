#pragma once
// Capabilities that policy documents allow and deny, and the rule that merges them.

#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "core/action.h"

namespace vl::core {

/// Kind of a capability, in its ordering position.
enum class CapabilityKind : std::uint8_t {
    FileRead = 0,         ///< "file_read"
    FileWrite = 1,        ///< "file_write"
    FileDelete = 2,       ///< "file_delete"
    NetworkOutbound = 3,  ///< "network_outbound"
    NetworkInbound = 4,   ///< "network_inbound"
    TerminalExec = 5,     ///< "terminal_exec"
    McpTool = 6,          ///< "mcp_tool:<tool name>"
    Model = 7,            ///< "model:<model name>"
    ZezuzSpawn = 8,       ///< "zezuz_spawn"
};

/// One permission. `name` is non-empty for McpTool and Model and empty for every other kind.
/// Ordered by kind, then by name byte by byte (a prefix first); sets therefore list in this order.
struct Capability {
    CapabilityKind kind = CapabilityKind::FileRead;
    std::string name;

    static Capability file_read() { return {CapabilityKind::FileRead, {}}; }
    static Capability file_write() { return {CapabilityKind::FileWrite, {}}; }
    static Capability file_delete() { return {CapabilityKind::FileDelete, {}}; }
    static Capability network_outbound() { return {CapabilityKind::NetworkOutbound, {}}; }
    static Capability network_inbound() { return {CapabilityKind::NetworkInbound, {}}; }
    static Capability terminal_exec() { return {CapabilityKind::TerminalExec, {}}; }
    static Capability zezuz_spawn() { return {CapabilityKind::ZezuzSpawn, {}}; }
    static Capability mcp_tool(std::string tool) { return {CapabilityKind::McpTool, std::move(tool)}; }
    static Capability model(std::string model_name) { return {CapabilityKind::Model, std::move(model_name)}; }

    auto operator<=>(const Capability&) const = default;
    bool operator==(const Capability&) const = default;
};

/// Why a capability text was refused; `message` is the fixed text, e.g. "unknown capability: 'x'".
struct CapabilityParseError {
    std::string message;
    bool operator==(const CapabilityParseError&) const = default;
};

using CapabilityParseResult = std::variant<Capability, CapabilityParseError>;

/// Parses the exact, case-sensitive text form (no trimming): one of the seven fixed words,
/// "mcp_tool:<name>" or "model:<name>" (name kept unchanged, colons included, never empty).
CapabilityParseResult parse_capability(std::string_view text);

/// The text form: the fixed word, or "mcp_tool:"/"model:" followed by the name.
std::string to_string(const Capability& capability);
std::ostream& operator<<(std::ostream& os, const Capability& capability);

/// The merged capability record of a policy cascade.
struct CapabilitySet {
    std::set<Capability> allow;
    std::set<Capability> deny;
    /// True once some merged document declared a non-empty allow list: tells an allow list whose
    /// intersection came out empty (nothing allowed) apart from no allow list at all.
    bool allow_declared = false;

    bool operator==(const CapabilitySet&) const = default;
};

/// Merges two capability records; both inputs are only read and the order of arguments does not
/// matter. deny = union. A side counts as having declared an allow list when its `allow` is
/// non-empty or its `allow_declared` is set: both declared → intersection of the allow lists,
/// one declared → a copy of that side's list, neither → empty. allow_declared = either side declared.
CapabilitySet merge_capabilities(const CapabilitySet& a, const CapabilitySet& b);

/// Readable text of a set: "allow=[a, b] deny=[c] allow_declared=true".
std::string to_string(const CapabilitySet& set);
std::ostream& operator<<(std::ostream& os, const CapabilitySet& set);

/// The one capability an action needs, or nullopt (a Message needs none).
std::optional<Capability> action_to_capability(const GovernanceAction& action);

}  // namespace vl::core
