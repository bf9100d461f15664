#include "gateway/src/server/listen.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "gateway/src/iam/grpc_tls.h"
#include "platform/descriptors.h"
#include "platform/log.h"

namespace vl::gateway::server {

namespace {

using log = platform::log::Module<"vl_gateway::server::listen">;

/// The usual default, assumed when the limit cannot be read.
constexpr std::uint64_t kAssumedDescriptorLimit = 1024;

}  // namespace

std::optional<boost::asio::ip::tcp::endpoint> parse_listen_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    if (port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(host), ec);
    if (ec || address.is_v6() != bracketed) return std::nullopt;
    if (address.is_v6() && address.to_v6().scope_id() != 0) return std::nullopt;
    return boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(value));
}

std::optional<std::string> grpc_tls_refusal() {
    const auto request = iam::GrpcTlsRequest::from_env();
    if (!request.asked) return std::nullopt;
    const std::string mutual = request.mutual ? "true" : "false";
    if (request.missing.empty()) {
        return "gRPC TLS requested (mutual=" + mutual +
               ") via VL_GATEWAY_GRPC_TLS_CERT/VL_GATEWAY_GRPC_TLS_KEY but TLS support is not yet compiled into "
               "vl-gateway (tracked under VLMOR-3418). Refusing to start plaintext; unset the TLS env vars to run the "
               "default loopback posture.";
    }
    // Half a TLS set-up is still a request for TLS: a key that did not mount must not leave the listener plaintext.
    std::string what;
    for (const std::string& m : request.missing) what += (what.empty() ? "" : ", ") + m;
    return "gRPC TLS requested (mutual=" + mutual + ") but not complete: " + what +
           " (VL_GATEWAY_GRPC_TLS_CERT and VL_GATEWAY_GRPC_TLS_KEY name the certificate and key files, "
           "VL_GATEWAY_GRPC_CLIENT_CA the CA of client certificates). Refusing to start plaintext; TLS support is "
           "not yet compiled into vl-gateway (tracked under VLMOR-3418): unset the TLS env vars to run the default "
           "loopback posture.";
}

namespace {

/// What a connection to a socket file says about it.
enum class SocketState { Free, Stale, Answering, Unknown };

struct Probe {
    SocketState state = SocketState::Free;
    int error = 0;  ///< Unknown: why the file could not be judged
};

/// Tries a connection to the socket at `path`, without sending anything: a server that listens there accepts it
/// (or its queue is full), a file nobody listens on refuses it.
Probe probe_socket(const std::filesystem::path& path) {
    sockaddr_un addr{};
    if (path.native().size() >= sizeof(addr.sun_path)) return {SocketState::Unknown, ENAMETOOLONG};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return {SocketState::Unknown, errno};
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int error = rc == 0 ? 0 : errno;
    ::close(fd);
    if (rc == 0 || error == EAGAIN || error == EINPROGRESS) return {SocketState::Answering, 0};
    if (error == ECONNREFUSED) return {SocketState::Stale, 0};
    if (error == ENOENT) return {SocketState::Free, 0};
    return {SocketState::Unknown, error};
}

std::string in_use(const std::filesystem::path& path) {
    return "transport error: cannot listen on unix:" + path.string() +
           ": Address already in use (a server answers on this socket; it was left in place); choose another --listen "
           "or --socket";
}

/// The socket path judged: nullopt when it is free or holds a socket nobody listens on (`stale` then set), else
/// the error naming it.
std::optional<std::string> judge_socket_path(const std::filesystem::path& path, bool& stale) {
    stale = false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return "cannot inspect socket path " + path.string() + ": " + std::strerror(errno);
    }
    if (!S_ISSOCK(st.st_mode)) {
        return "socket path " + path.string() +
               " exists and is not a socket; it was left untouched: remove it or choose another --socket path";
    }
    const Probe probe = probe_socket(path);
    switch (probe.state) {
        case SocketState::Free: return std::nullopt;
        case SocketState::Stale: stale = true; return std::nullopt;
        case SocketState::Answering: return in_use(path);
        case SocketState::Unknown: break;
    }
    return "cannot tell whether a server answers on socket " + path.string() + " (" + std::strerror(probe.error) +
           "); it was left untouched: remove it or choose another --socket path";
}

/// How long a start waits for another one in the same folder to be listening before it goes on without the lock
/// (the probe alone still keeps it off a socket that answers); and after how long it says that it waits.
constexpr std::chrono::seconds kFolderLockWait{30};
constexpr std::chrono::seconds kFolderLockPatience{1};

}  // namespace

SocketPathClaim::~SocketPathClaim() {
    if (folder_ >= 0) ::close(folder_);  // the lock goes with the descriptor
}

SocketPathClaim::SocketPathClaim(SocketPathClaim&& other) noexcept : folder_(std::exchange(other.folder_, -1)) {}

platform::Result<SocketPathClaim, std::string> SocketPathClaim::take(const std::filesystem::path& path) {
    SocketPathClaim claim;
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    claim.folder_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (claim.folder_ >= 0) {
        const auto began = std::chrono::steady_clock::now();
        bool said = false;
        while (::flock(claim.folder_, LOCK_EX | LOCK_NB) != 0) {
            const auto waited = std::chrono::steady_clock::now() - began;
            if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= kFolderLockWait) {
                ::close(claim.folder_);
                claim.folder_ = -1;
                break;
            }
            if (!said && waited >= kFolderLockPatience) {
                said = true;
                log::info("waiting for another start in the socket's folder to be listening",
                          {{"socket", path.string()}});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    bool stale = false;
    if (auto refused = judge_socket_path(path, stale)) return platform::Err(std::move(*refused));
    if (stale && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return platform::Err("cannot remove stale socket " + path.string() + ": " + std::strerror(errno));
    }
    return claim;
}

std::uint64_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kAssumedDescriptorLimit;
    rlim_t target = limit.rlim_max;
    if (target == RLIM_INFINITY) {
        // The kernel refuses an unlimited descriptor count; its ceiling is fs.nr_open.
        std::uint64_t nr_open = 1 << 20;
        std::ifstream("/proc/sys/fs/nr_open") >> nr_open;
        target = static_cast<rlim_t>(nr_open);
    }
    if (target > limit.rlim_cur) {
        rlimit raised{target, limit.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
    }
    return limit.rlim_cur;
}

std::uint64_t current_descriptor_limit() { return platform::open_descriptor_limit(); }

std::size_t connection_cap(std::uint64_t descriptor_limit) {
    return platform::connections_within(descriptor_limit, kMaxGrpcConnections);
}

}  // namespace vl::gateway::server
