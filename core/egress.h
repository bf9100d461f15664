#pragma once
// The network egress allow-list rule.

#include <span>
#include <string>
#include <string_view>

namespace vl::core {

/// Whether `host` (a bare host name: no scheme, path or port) may be reached under `allowlist`.
/// An empty list allows every host. Host and entries are compared with ASCII letters lower-cased,
/// in list order: "*" matches any host (the empty one included); "*.suffix" matches hosts ending
/// in ".suffix" that are longer than that (never "suffix" itself); any other entry must equal the
/// host. No port, trailing-dot, IDN or IP-form handling.
bool is_host_allowed_by_egress_allowlist(std::string_view host, std::span<const std::string> allowlist);

}  // namespace vl::core
