#pragma once
// Where the audit trail lives.

#include <filesystem>
#include <string_view>

namespace vl::gateway::audit {

/// $VL_AUDIT_DIR when set to a non-empty UTF-8 value; otherwise the per-user data directory
/// ($XDG_DATA_HOME when absolute, else ~/.local/share; "." without a home) joined with "vl/audit".
std::filesystem::path default_audit_dir();

/// `dir` / "{first}-{second}.jsonl".
std::filesystem::path audit_file_path(const std::filesystem::path& dir, std::string_view first,
                                      std::string_view second);

}  // namespace vl::gateway::audit
