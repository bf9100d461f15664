#pragma once
// Shannon entropy of a byte string, in bits per byte.

#include <string_view>

namespace vl::security {

/// Sum over the byte values present of -(c/n)*log2(c/n), c the value's count
/// and n the length, accumulated in ascending byte order in double precision.
/// The empty string has entropy 0.
double shannon_entropy(std::string_view bytes);

}  // namespace vl::security
