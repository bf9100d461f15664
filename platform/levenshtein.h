#pragma once
// Edit distance, used for "did you mean" suggestions.

#include <cstddef>
#include <string_view>

namespace vl::platform {

/// Number of single-byte insertions, deletions and substitutions turning `a` into `b`.
/// Works on bytes, not characters. O(|a|·|b|) time, O(min(|a|, |b|)) memory: callers facing
/// outside input should bound the lengths.
std::size_t levenshtein(std::string_view a, std::string_view b);

}  // namespace vl::platform
