#include "gateway/src/engine/rules.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

// Any text either yields a host made only of name characters (or an IPv6 literal) or none, and
// a URL without a host is never allowed, not even by "*".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view url(reinterpret_cast<const char*>(data), size);
    const auto host = vl::gateway::engine::url_host(url);
    const std::string wildcard[] = {"*"};
    const bool allowed = vl::gateway::engine::host_allowed_by_network_policy(url, wildcard);
    if (!host && allowed) std::abort();
    if (host && host->front() != '[') {
        for (const char c : *host) {
            if (c == '/' || c == '?' || c == '#' || c == '@' || c == ':' || c == '\0') std::abort();
        }
    }
    return 0;
}
