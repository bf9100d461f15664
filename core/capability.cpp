#include "core/capability.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

namespace vl::core {
namespace {

constexpr std::string_view kMcpToolPrefix = "mcp_tool:";
constexpr std::string_view kModelPrefix = "model:";

struct FixedForm {
    std::string_view text;
    CapabilityKind kind;
};

constexpr std::array<FixedForm, 7> kFixedForms{{
    {"file_read", CapabilityKind::FileRead},
    {"file_write", CapabilityKind::FileWrite},
    {"file_delete", CapabilityKind::FileDelete},
    {"network_outbound", CapabilityKind::NetworkOutbound},
    {"network_inbound", CapabilityKind::NetworkInbound},
    {"terminal_exec", CapabilityKind::TerminalExec},
    {"zezuz_spawn", CapabilityKind::ZezuzSpawn},
}};

bool declares_allow(const CapabilitySet& s) { return !s.allow.empty() || s.allow_declared; }

std::string join(const std::set<Capability>& caps) {
    std::string out = "[";
    bool first = true;
    for (const auto& c : caps) {
        if (!first) out += ", ";
        first = false;
        out += to_string(c);
    }
    return out + "]";
}

}  // namespace

CapabilityParseResult parse_capability(std::string_view text) {
    for (const auto& form : kFixedForms) {
        if (text == form.text) return Capability{form.kind, {}};
    }
    if (text.starts_with(kMcpToolPrefix)) {
        const auto name = text.substr(kMcpToolPrefix.size());
        if (name.empty()) return CapabilityParseError{"mcp_tool: name must not be empty"};
        return Capability::mcp_tool(std::string(name));
    }
    if (text.starts_with(kModelPrefix)) {
        const auto name = text.substr(kModelPrefix.size());
        if (name.empty()) return CapabilityParseError{"model: name must not be empty"};
        return Capability::model(std::string(name));
    }
    return CapabilityParseError{"unknown capability: '" + std::string(text) + "'"};
}

std::string to_string(const Capability& capability) {
    switch (capability.kind) {
        case CapabilityKind::McpTool: return std::string(kMcpToolPrefix) + capability.name;
        case CapabilityKind::Model: return std::string(kModelPrefix) + capability.name;
        default: break;
    }
    for (const auto& form : kFixedForms) {
        if (form.kind == capability.kind) return std::string(form.text);
    }
    return "unknown";
}

std::ostream& operator<<(std::ostream& os, const Capability& capability) { return os << to_string(capability); }

CapabilitySet merge_capabilities(const CapabilitySet& a, const CapabilitySet& b) {
    CapabilitySet out;
    out.deny = a.deny;
    out.deny.insert(b.deny.begin(), b.deny.end());

    const bool a_declared = declares_allow(a);
    const bool b_declared = declares_allow(b);
    if (a_declared && b_declared) {
        // Once a document has narrowed the list to nothing, a later one cannot widen it again.
        std::set_intersection(a.allow.begin(), a.allow.end(), b.allow.begin(), b.allow.end(),
                              std::inserter(out.allow, out.allow.end()));
    } else if (a_declared) {
        out.allow = a.allow;
    } else if (b_declared) {
        out.allow = b.allow;
    }
    out.allow_declared = a_declared || b_declared;
    return out;
}

std::string to_string(const CapabilitySet& set) {
    return "allow=" + join(set.allow) + " deny=" + join(set.deny) +
           " allow_declared=" + (set.allow_declared ? "true" : "false");
}

std::ostream& operator<<(std::ostream& os, const CapabilitySet& set) { return os << to_string(set); }

std::optional<Capability> action_to_capability(const GovernanceAction& action) {
    struct Visitor {
        std::optional<Capability> operator()(const ToolCall& a) const { return Capability::mcp_tool(a.tool_name); }
        std::optional<Capability> operator()(const ToolResult& a) const { return Capability::mcp_tool(a.tool_name); }
        std::optional<Capability> operator()(const FileOp& a) const {
            switch (a.op) {
                case FileOpKind::Read: return Capability::file_read();
                case FileOpKind::Write:
                case FileOpKind::Append: return Capability::file_write();
                case FileOpKind::Delete: return Capability::file_delete();
            }
            return std::nullopt;
        }
        std::optional<Capability> operator()(const NetworkCall&) const { return Capability::network_outbound(); }
        std::optional<Capability> operator()(const ProcessExec&) const { return Capability::terminal_exec(); }
        std::optional<Capability> operator()(const Message&) const { return std::nullopt; }
    };
    return std::visit(Visitor{}, action);
}

}  // namespace vl::core
