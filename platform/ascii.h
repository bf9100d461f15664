#pragma once
// Case folding for protocol text (host names, model names), where only ASCII letters fold.

#include <string>
#include <string_view>

namespace vl::platform {

/// `c` with 'A'..'Z' turned into 'a'..'z'; every other byte is kept as is.
constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// `text` with 'A'..'Z' turned into 'a'..'z'; every other byte, UTF-8 included, is kept as is.
inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

/// Equal once ASCII letters are folded on both sides.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

}  // namespace vl::platform
