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

#include "platform/result.h"

namespace vl::gateway::server {

/// An IPv4 address or a bracketed IPv6 address, a colon and a decimal port; nullopt for anything else (a host
/// name or an IPv6 scope included).
std::optional<boost::asio::ip::tcp::endpoint> parse_listen_address(std::string_view text);

/// The refusal to serve plaintext when any gRPC TLS variable is set, naming what is missing when the set-up is
/// partial (one of the pair, an empty value, a client CA without the pair); nullopt when none is set.
std::optional<std::string> grpc_tls_refusal();

/// The socket path made ours, before anything of the server is started: nothing there, or a socket that nobody
/// listens on (left by a run that was killed; a connection to it is refused), which is removed. A socket a server
/// answers on (another gateway's, or any program's) is never touched, and neither is any other kind of file: the
/// error names the path ("... Address already in use ..."). The claim holds a lock on the socket's folder until it
/// is dropped once the listener listens, so that two starts on one path at once are taken one after the other: the
/// second finds the first answering, and neither removes the other's socket between its bind and its listen. A
/// start waits for another in the same folder to be listening (at most 30 s; then it goes on without the lock).
///
///     auto claim = SocketPathClaim::take(path);   // the error names the path
///     ... start the server's parts ...
///     auto bound = bind and listen on path;
///     // the claim is dropped here: the next start finds this server answering
class SocketPathClaim {
public:
    static platform::Result<SocketPathClaim, std::string> take(const std::filesystem::path& path);
    SocketPathClaim(SocketPathClaim&& other) noexcept;
    SocketPathClaim& operator=(SocketPathClaim&&) = delete;
    ~SocketPathClaim();

private:
    SocketPathClaim() = default;
    int folder_ = -1;  ///< the locked folder, or -1 when it could not be locked
};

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
