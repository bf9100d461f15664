#pragma once
// The action an agent asks the gateway to judge.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vl::core {

/// Kind of a file access, one byte.
enum class FileOpKind : std::uint8_t { Read = 0, Write = 1, Append = 2, Delete = 3 };

/// Debug text of the kind: "Read", "Write", "Append" or "Delete" (hashed by the decision cache).
std::string_view to_string(FileOpKind kind);

/// An agent invokes a tool. LLM calls arrive as a ToolCall named "llm_call" whose arguments carry
/// the model and token facts.
struct ToolCall {
    std::string tool_name;
    std::string args_json;  ///< the arguments as JSON text
    bool operator==(const ToolCall&) const = default;
};

/// A tool's result flowing back to the agent.
struct ToolResult {
    std::string tool_name;
    std::string result_json;
    bool operator==(const ToolResult&) const = default;
};

/// A file access.
struct FileOp {
    std::string path;
    FileOpKind op = FileOpKind::Read;
    bool operator==(const FileOp&) const = default;
};

/// An outbound network request.
struct NetworkCall {
    std::string url;
    std::string method;
    bool operator==(const NetworkCall&) const = default;
};

/// A process execution: command and arguments as one text.
struct ProcessExec {
    std::string command;
    bool operator==(const ProcessExec&) const = default;
};

/// A message between agents, possibly across teams.
struct Message {
    std::optional<std::string> source_team_id;
    std::optional<std::string> target_team_id;
    std::optional<std::string> target_channel_id;
    bool operator==(const Message&) const = default;
};

/// Exactly one of the six action kinds.
using GovernanceAction = std::variant<ToolCall, ToolResult, FileOp, NetworkCall, ProcessExec, Message>;

/// Tool name of the ToolCall through which LLM calls are judged.
inline constexpr std::string_view kLlmCallToolName = "llm_call";

}  // namespace vl::core
