#pragma once
// Listener checks of the gRPC server: the TCP address text, the TLS refusal, and the stale Unix socket rule.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vl::gateway::server {

/// An IPv4 address or a bracketed IPv6 address, a colon and a decimal port, in the form gRPC listens on;
/// nullopt for anything else (a host name included).
std::optional<std::string> parse_listen_address(std::string_view text);

/// The refusal to serve plaintext when the gRPC TLS variables are set; nullopt when they are not.
std::optional<std::string> grpc_tls_refusal();

/// Makes the socket path free for binding. A socket left by an earlier run is removed; any other kind of file at
/// the path is never touched, and an error names it. Returns the error text, or nullopt when the path is free.
std::optional<std::string> clear_stale_socket(const std::filesystem::path& path);

}  // namespace vl::gateway::server
