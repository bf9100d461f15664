#pragma once
// JSON reading for credential-bearing input: duplicate member names and very deep nesting are
// refused, and error texts never echo the input.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace vl::auth {

/// Nesting deeper than this is refused.
inline constexpr int kMaxJsonDepth = 64;

/// Parses `text` as one JSON document. Errors: the reader's position text ("parse error at line
/// L, column C: ...") with any quoted input removed, "duplicate member `name`", or "nesting too
/// deep".
platform::Result<nlohmann::json, std::string> parse_strict_json(std::string_view text);

}  // namespace vl::auth
