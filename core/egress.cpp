/*
 * Checks a host against an allow-list: an empty list admits every host, otherwise the lower-cased
 * host is compared with each lower-cased entry in order until one matches.
 */
#include "core/egress.h"

#include "platform/ascii.h"

namespace vl::core {
namespace {

bool entry_matches(std::string_view entry, std::string_view host) {
    if (entry == "*") return true;
    if (entry.starts_with("*.")) {
        const std::string_view suffix = entry.substr(1);  // ".rest", dot included
        // The suffix keeps its dot, so "*.rest" admits "a.rest" (6 > 5 bytes) but neither "xrest"
        // nor ".rest" alone.
        return host.size() > suffix.size() && host.ends_with(suffix);
    }
    return entry == host;
}

}  // namespace

bool is_host_allowed_by_egress_allowlist(std::string_view host, std::span<const std::string> allowlist) {
    if (allowlist.empty()) return true;
    const std::string lower_host = platform::ascii_lower(host);
    for (const auto& entry : allowlist) {
        if (entry_matches(platform::ascii_lower(entry), lower_host)) return true;
    }
    return false;
}

}  // namespace vl::core
