/*
 * Formats system errors and paths for error texts. Errors in the system or generic category show
 * their numeric code, and any other category shows its name, with names and messages quoted by
 * debug_quote. Paths are converted lossily to UTF-8.
 */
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

std::string display_path(const std::filesystem::path& path) { return platform::to_utf8_lossy(path.native()); }

}  // namespace vl::gateway::http
