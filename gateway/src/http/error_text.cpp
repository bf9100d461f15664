#include "gateway/src/http/error_text.h"

#include "platform/debug_quote.h"
#include "platform/utf8.h"

namespace vl::gateway::http {

std::string io_error_debug(const std::error_code& error) {
    const std::string message = error.message();
    if (error.category() == std::system_category() || error.category() == std::generic_category()) {
        return "Os { code: " + std::to_string(error.value()) + ", message: " + platform::debug_quote(message) + " }";
    }
    return "Custom { category: " + platform::debug_quote(error.category().name()) +
           ", message: " + platform::debug_quote(message) + " }";
}

std::string display_path(const std::filesystem::path& path) {
    const std::string& text = path.native();
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = platform::utf8_sequence_length(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

}  // namespace vl::gateway::http
