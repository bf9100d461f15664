/*
 * Picks the audit directory from an environment override or the per-user data directory, and names
 * each audit file inside it from two parts.
 */
#include "gateway/src/audit/paths.h"

#include <cstdlib>
#include <string>

#include "platform/fs.h"
#include "platform/utf8.h"

namespace vl::gateway::audit {

namespace {

std::filesystem::path data_dir() {
    // A relative or empty value is ignored, so the home directory is used instead.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return xdg;
    const auto home = platform::home_dir();
    if (home.empty()) return ".";
    return home / ".local" / "share";
}

}  // namespace

std::filesystem::path default_audit_dir() {
    if (const char* dir = std::getenv("VL_AUDIT_DIR"); dir && dir[0] != '\0' && platform::is_valid_utf8(dir))
        return dir;
    return data_dir() / "vl" / "audit";
}

std::filesystem::path audit_file_path(const std::filesystem::path& dir, std::string_view first,
                                      std::string_view second) {
    // For first "a" and second "b", the result is dir/a-b.jsonl.
    std::string name(first);
    name += '-';
    name += second;
    name += ".jsonl";
    return dir / name;
}

}  // namespace vl::gateway::audit
