#include "gateway/src/server/listen.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <boost/asio/ip/address.hpp>

#include "gateway/src/iam/grpc_tls.h"
#include "platform/descriptors.h"

namespace vl::gateway::server {

namespace {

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
    const auto tls = iam::GrpcTlsConfig::from_env();
    if (!tls) return std::nullopt;
    return std::string("gRPC TLS requested (mutual=") + (tls->client_ca_path ? "true" : "false") +
           ") via VL_GATEWAY_GRPC_TLS_CERT/VL_GATEWAY_GRPC_TLS_KEY but TLS support is not yet compiled into "
           "vl-gateway (tracked under VLMOR-3418). Refusing to start plaintext; unset the TLS env vars to run the "
           "default loopback posture.";
}

std::optional<std::string> clear_stale_socket(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return "cannot inspect socket path " + path.string() + ": " + std::strerror(errno);
    }
    if (!S_ISSOCK(st.st_mode)) {
        return "socket path " + path.string() +
               " exists and is not a socket; it was left untouched: remove it or choose another --socket path";
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return "cannot remove stale socket " + path.string() + ": " + std::strerror(errno);
    }
    return std::nullopt;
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
