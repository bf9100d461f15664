#pragma once
// Listener checks of the gRPC server: the TCP address text, the TLS refusal, the stale Unix socket rule, and
// the descriptor budget the connections get.

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vl::gateway::server {

/// An IPv4 address or a bracketed IPv6 address, a colon and a decimal port; nullopt for anything else (a host
/// name or an IPv6 scope included).
std::optional<boost::asio::ip::tcp::endpoint> parse_listen_address(std::string_view text);

/// The refusal to serve plaintext when the gRPC TLS variables are set; nullopt when they are not.
std::optional<std::string> grpc_tls_refusal();

/// Makes the socket path free for binding. A socket left by an earlier run is removed; any other kind of file at
/// the path is never touched, and an error names it. Returns the error text, or nullopt when the path is free.
std::optional<std::string> clear_stale_socket(const std::filesystem::path& path);

/// Raises the process's soft limit on open descriptors to its hard limit (to the kernel's per-process maximum
/// when the hard limit is unlimited) and returns the soft limit now in force; when raising fails, the limit
/// stays as it was and that is returned.
std::uint64_t raise_descriptor_limit();

/// The soft limit on open descriptors in force.
std::uint64_t current_descriptor_limit();

/// Most gRPC connections open at once, for a process allowed `descriptor_limit` descriptors: the limit less a
/// reserve for everything else the process opens (SQLite, the audit file, state files, gRPC's and the runtime's
/// own descriptors), a quarter of the limit kept between 64 and 1024 and never more than half of it; and never
/// more than kMaxGrpcConnections. 256 descriptors give 192 connections, 20,000 give 18,976.
std::size_t connection_cap(std::uint64_t descriptor_limit);

/// The ceiling whatever the descriptor limit: an idle connection holds about 15 KiB in gRPC (measured with
/// 1.51), so this many hold about 1 GiB.
inline constexpr std::size_t kMaxGrpcConnections = 65'536;

}  // namespace vl::gateway::server
