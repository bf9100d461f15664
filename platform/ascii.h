#pragma once
// Case folding for protocol text (host names, model names), where only ASCII letters fold.

#include <string>
#include <string_view>

namespace vl::platform {

/// `text` with 'A'..'Z' turned into 'a'..'z'; every other byte, UTF-8 included, is kept as is.
inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace vl::platform
