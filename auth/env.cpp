#include "auth/env.h"

#include <charconv>
#include <cstdlib>

namespace vl::auth {

std::optional<std::string> env_var(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::uint64_t> parse_plus_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // from_chars takes no sign for an unsigned type; the end check refuses anything after the digits.
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace vl::auth
