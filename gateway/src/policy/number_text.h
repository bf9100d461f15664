#pragma once
// Decimal floating-point text: an optional sign, then "inf", "infinity" or
// "nan" (any case), or digits with an optional fraction and exponent
// ("10", "-2.5", ".5", "1.", "1e3"). Values too large are infinite, values too
// small are zero. Nothing else: no spaces, no hexadecimal, no "_" separators.

#include <optional>
#include <string_view>

namespace vl::gateway::policy {

std::optional<double> parse_float_text(std::string_view text);

}  // namespace vl::gateway::policy
