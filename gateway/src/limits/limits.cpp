/*
 * Builds the status-3 and status-8 refusals declared in limits.h: each check returns nullopt
 * within its bound and otherwise a status whose text names the field, the measured size or count
 * and the bound, so callers can return it unchanged.
 */
#include "gateway/src/limits/limits.h"

#include <string>
#include <utility>

namespace vl::gateway::limits {

std::optional<iam::Status> check_length(std::string_view field, std::string_view text, std::size_t max) {
    // Reaching the bound exactly is still allowed: a 256-byte id passes, 257 bytes are refused.
    if (text.size() <= max) return std::nullopt;
    return iam::Status::error(iam::code::kInvalidArgument, std::string(field) +
                                                               " is too long: " + std::to_string(text.size()) +
                                                               " bytes (at most " + std::to_string(max) + ")");
}

std::optional<iam::Status> check_count(std::string_view field, std::size_t count, std::size_t max) {
    if (count <= max) return std::nullopt;
    return iam::Status::error(iam::code::kInvalidArgument, std::string(field) +
                                                               " has too many entries: " + std::to_string(count) +
                                                               " (at most " + std::to_string(max) + ")");
}

std::optional<iam::Status> check_total(std::string_view field, std::size_t bytes, std::size_t max) {
    if (bytes <= max) return std::nullopt;
    return iam::Status::error(iam::code::kInvalidArgument, std::string(field) +
                                                               " is too large: " + std::to_string(bytes) +
                                                               " bytes (at most " + std::to_string(max) + ")");
}

std::optional<iam::Status> check_agent_id(std::string_view field, std::string_view org_id, std::string_view team_id,
                                          std::string_view zezuz_id) {
    // The field's name is only spelled out for a refusal: the decision path checks every request.
    const std::pair<std::string_view, std::string_view> parts[] = {
        {".org_id", org_id}, {".team_id", team_id}, {".zezuz_id", zezuz_id}};
    // Checked in the order org, team, agent, so only the first over-long part is reported; for
    // field "caller" with a 300-byte team id the text is "caller.team_id is too long: 300 bytes
    // (at most 256)".
    for (const auto& [suffix, text] : parts) {
        if (text.size() > kMaxIdBytes) return check_length(std::string(field).append(suffix), text, kMaxIdBytes);
    }
    return std::nullopt;
}

// Status 8 rather than 3: the request itself is well formed, and the caller has only reached a
// holding bound.
iam::Status exhausted(std::string_view what, std::size_t max) {
    return iam::Status::error(iam::code::kResourceExhausted,
                              "too many " + std::string(what) + " (at most " + std::to_string(max) + ")");
}

}  // namespace vl::gateway::limits
