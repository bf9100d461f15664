#pragma once
// The 32-hex-digit text of an agent id used in the saved budget state.

#include <optional>
#include <string>
#include <string_view>

#include "core/identity.h"

namespace vl::gateway::budget {

/// Reads 16 bytes from exactly 32 hex digits (either case, high nibble first). On failure returns
/// nullopt and stores in `error` (when given) "expected 32 hex chars, got {length}" or
/// "invalid hex byte: {value}" (the first offending byte, in decimal).
std::optional<core::ZezuzId> hex_to_zezuz_id(std::string_view text, std::string* error = nullptr);

/// 32 lower-case hex digits, two per byte.
std::string zezuz_id_to_hex(const core::ZezuzId& id);

}  // namespace vl::gateway::budget
