#pragma once
// The 16-byte agent identifier and its text forms.

#include <optional>
#include <string>
#include <string_view>

#include "platform/uuid.h"

namespace vl::core {

/// Exactly 16 raw bytes naming one agent: the platform's 128-bit identifier. Compared and hashed by
/// its bytes; the key of every per-agent map. Agent ids have no text form of their own: callers pick
/// one of the helpers below.
using ZezuzId = platform::Uuid;

/// Lower-case hyphenated UUID text (8-4-4-4-12), 36 characters.
std::string to_uuid_string(const ZezuzId& id);

/// Parses a UUID in any standard text form: hyphenated 8-4-4-4-12, 32 hex digits, either of them
/// in braces, or the hyphenated form after "urn:uuid:"; hex digits in either case. No blanks are
/// trimmed. On failure returns nullopt and, when `error` is given, stores a readable reason there.
std::optional<ZezuzId> parse_uuid(std::string_view text, std::string* error = nullptr);

/// 32 lower-case hex digits.
std::string to_hex32(const ZezuzId& id);

/// Exactly 32 hex digits, either case; nullopt otherwise.
std::optional<ZezuzId> parse_hex32(std::string_view text);

}  // namespace vl::core
