#include "gateway/src/wire/acceptor.h"

#include <grpc/grpc.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/log.h"
#include "platform/log_limiter.h"

namespace vl::gateway::wire {

namespace {

using log = platform::log::Module<"vl_gateway::wire::acceptor">;
using boost::system::error_code;
using GenericEndpoint = asio::generic::stream_protocol::endpoint;

/// Connections accepted in one go before the loop lets other work on the runtime run.
constexpr int kAcceptBatch = 32;
/// How long sent data may stay unacknowledged before the kernel drops a TCP connection (gRPC's own setting).
constexpr unsigned kTcpUserTimeoutMs = 20'000;

void tune_tcp(int fd) {
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    const unsigned timeout = kTcpUserTimeoutMs;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof(timeout));
}

std::size_t descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 20;
    // Numbers above the table count as used (never shut down); a limit this large leaves them to gRPC's idle close.
    return static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, rlim_t{1} << 22));
}

}  // namespace

Acceptor::Acceptor(asio::io_context& io, ConnectionLimits limits)
    : strand_(asio::make_strand(io)),
      listener_(strand_),
      retry_(strand_),
      watch_timer_(strand_),
      use_(std::make_shared<ConnectionUse>(descriptor_limit())),
      limits_(limits) {}

Acceptor::~Acceptor() { stop(); }

void Acceptor::close_listener() {
    error_code ignored;
    listener_.close(ignored);
    if (!socket_path_) return;
    // Only the socket this acceptor created: a later server may have put its own at the path.
    struct stat st {};
    if (::lstat(socket_path_->c_str(), &st) == 0 && socket_file_ && st.st_dev == socket_file_->dev &&
        st.st_ino == socket_file_->ino) {
        ::unlink(socket_path_->c_str());
    }
    socket_path_.reset();
}

platform::Result<std::unique_ptr<Acceptor>, std::string> Acceptor::bind_tcp(asio::io_context& io,
                                                                            const asio::ip::tcp::endpoint& endpoint,
                                                                            ConnectionLimits limits) {
    std::unique_ptr<Acceptor> acceptor(new Acceptor(io, limits));
    acceptor->tcp_ = true;
    auto listen_on = [&](const asio::ip::tcp::endpoint& at, bool dual_stack) {
        error_code ec;
        Listener& l = acceptor->listener_;
        if (l.is_open()) l.close(ec);
        const GenericEndpoint generic(at);
        l.open(generic.protocol(), ec);
        if (!ec) l.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec && dual_stack) l.set_option(asio::ip::v6_only(false), ec);
        if (!ec) l.bind(generic, ec);
        if (!ec) l.listen(asio::socket_base::max_listen_connections, ec);
        return ec;
    };
    error_code ec;
    if (endpoint.address().is_unspecified()) {
        // Both families on one socket where the host has IPv6; IPv4 alone where it has not.
        ec = listen_on(asio::ip::tcp::endpoint(asio::ip::address_v6::any(), endpoint.port()), true);
        if (ec && ec != asio::error::address_in_use && ec != asio::error::access_denied) {
            ec = listen_on(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), endpoint.port()), false);
        }
    } else {
        ec = listen_on(endpoint, false);
    }
    if (!ec) acceptor->listener_.native_non_blocking(true, ec);
    if (ec) return platform::Err(ec.message());
    const GenericEndpoint local = acceptor->listener_.local_endpoint(ec);
    if (ec) return platform::Err(ec.message());
    // sin_port and sin6_port sit at the same place.
    acceptor->port_ = ntohs(reinterpret_cast<const sockaddr_in*>(local.data())->sin_port);
    return acceptor;
}

platform::Result<std::unique_ptr<Acceptor>, std::string> Acceptor::bind_unix(asio::io_context& io,
                                                                             const std::filesystem::path& path,
                                                                             ConnectionLimits limits) {
    if (path.native().size() >= sizeof(sockaddr_un::sun_path)) {
        return platform::Err(std::string(std::strerror(ENAMETOOLONG)));
    }
    std::unique_ptr<Acceptor> acceptor(new Acceptor(io, limits));
    const GenericEndpoint endpoint{asio::local::stream_protocol::endpoint(path.native())};
    error_code ec;
    Listener& l = acceptor->listener_;
    l.open(endpoint.protocol(), ec);
    if (!ec) l.bind(endpoint, ec);
    if (ec) return platform::Err(ec.message());
    acceptor->socket_path_ = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) acceptor->socket_file_ = SocketId{st.st_dev, st.st_ino};
    l.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) l.native_non_blocking(true, ec);
    if (ec) return platform::Err(ec.message());
    return acceptor;
}

void Acceptor::configure(grpc::ServerBuilder& builder) const {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, static_cast<int>(limits_.idle.count()));
}

void Acceptor::start(grpc::Server& server) {
    server_ = &server;
    auto ended = std::make_shared<std::promise<void>>();
    ended_ = ended->get_future();
    accepting_ = true;
    asio::co_spawn(strand_, run(), [this, ended](std::exception_ptr) {
        accepting_ = false;
        ended->set_value();
    });
    if (limits_.first_request) {
        auto watch_ended = std::make_shared<std::promise<void>>();
        watch_ended_ = watch_ended->get_future();
        asio::co_spawn(strand_, watch(), [watch_ended](std::exception_ptr) { watch_ended->set_value(); });
    }
}

void Acceptor::stop() {
    if (ended_) {
        // Waited for as well as the loop: when the loop has ended by itself (the listener failed), the loop's end
        // does not wait for this, which would otherwise run after the acceptor is gone.
        std::promise<void> stopped;
        asio::post(strand_, [this, &stopped] {
            stopping_ = true;
            error_code ignored;
            listener_.cancel(ignored);
            retry_.cancel();
            watch_timer_.cancel();
            stopped.set_value();
        });
        stopped.get_future().wait();
        ended_->wait();
        ended_.reset();
        if (watch_ended_) {
            watch_ended_->wait();
            watch_ended_.reset();
        }
    }
    close_listener();
}

std::size_t Acceptor::open_connections() {
    std::promise<std::size_t> counted;
    asio::post(strand_, [&] {
        recount();
        counted.set_value(handed_.size());
    });
    return counted.get_future().get();
}

bool Acceptor::names(int fd, const SocketId& id) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && SocketId{st.st_dev, st.st_ino} == id;
}

void Acceptor::recount() {
    for (auto it = handed_.begin(); it != handed_.end();) {
        it = names(it->first, it->second) ? std::next(it) : handed_.erase(it);
    }
    last_recount_ = std::chrono::steady_clock::now();
}

Acceptor::Accepted Acceptor::accept_one() {
    const int fd = ::accept4(listener_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        last_error_ = errno;
        switch (last_error_) {
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            case EWOULDBLOCK:
#endif
                return Accepted::none_waiting;
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                return Accepted::short_of_descriptors;
            case EBADF:
            case EINVAL:
            case ENOTSOCK:
            case EFAULT:
                return Accepted::listener_gone;
            default:  // the connection failed before it was taken (reset, aborted, network errors): the next one
                return Accepted::skipped;
        }
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return Accepted::skipped;
    }
    handed_.erase(fd);  // the number is ours again, so whatever it named before was closed
    if (handed_.size() >= limits_.max_connections &&
        std::chrono::steady_clock::now() - last_recount_ >= kRecountInterval) {
        recount();
    }
    if (handed_.size() >= limits_.max_connections) {
        ++refused_;  // counted before the client can see the close
        ::close(fd);
        ++refused_in_episode_;
        if (!at_limit_) {
            at_limit_ = true;
            log::warn("gRPC connection limit reached — new connections are closed until others end",
                      {{"max_connections", limits_.max_connections}});
        }
        return Accepted::skipped;
    }
    if (tcp_) tune_tcp(fd);
    const SocketId id{st.st_dev, st.st_ino};
    handed_.emplace(fd, id);
    if (limits_.first_request) {
        use_->clear(fd);
        if (watched_.empty()) watch_timer_.cancel();  // the watch sleeps with nothing to watch: wake it for this one
        watched_.push_back({fd, id, std::chrono::steady_clock::now() + *limits_.first_request});
    }
    grpc::AddInsecureChannelFromFd(server_, fd);
    if (at_limit_) {
        at_limit_ = false;
        log::info("gRPC connections below the limit again", {{"closed_at_limit", refused_in_episode_}});
        refused_in_episode_ = 0;
    }
    return Accepted::handed_over;
}

asio::awaitable<void> Acceptor::watch() {
    using asio::as_tuple;
    using asio::use_awaitable;
    while (!stopping_) {
        if (watched_.empty()) {
            watch_timer_.expires_after(std::chrono::hours(1));  // until a hand-over wakes it
        } else {
            watch_timer_.expires_at(watched_.front().deadline);
        }
        (void)co_await watch_timer_.async_wait(as_tuple(use_awaitable));
        if (stopping_) break;
        close_unused(std::chrono::steady_clock::now());
    }
}

void Acceptor::close_unused(std::chrono::steady_clock::time_point now) {
    while (!watched_.empty() && watched_.front().deadline <= now) {
        const Watched w = watched_.front();
        watched_.pop_front();
        if (use_->used(w.fd)) continue;
        // Still the connection handed over: not closed by gRPC, its number neither free nor taken by another file
        // (a later connection included).
        if (!names(w.fd, w.id)) continue;
        // Shut down, not closed: the descriptor stays gRPC's, which sees the connection end, ends its calls and
        // closes it.
        ::shutdown(w.fd, SHUT_RDWR);
        const auto closed = ++unused_closed_;
        platform::log::limited().warn(log::target, "gRPC connection closed: no request",
                                      "gRPC connection closed: no request arrived on it in time",
                                      {{"first_request_ms", static_cast<std::int64_t>(limits_.first_request->count())},
                                       {"closed", closed}});
    }
}

asio::awaitable<void> Acceptor::run() {
    using asio::as_tuple;
    using asio::use_awaitable;
    auto retry_after = kRetryFirst;
    bool paused = false;
    for (;;) {
        auto [ec] = co_await listener_.async_wait(Listener::wait_read, as_tuple(use_awaitable));
        if (stopping_) break;
        Accepted last = ec ? Accepted::listener_gone : Accepted::handed_over;
        for (int n = 0; n < kAcceptBatch && (last == Accepted::handed_over || last == Accepted::skipped); ++n) {
            last = accept_one();
        }
        if (last == Accepted::listener_gone) {
            log::error("gRPC listener failed — no longer accepting connections",
                       {{"error", ec ? ec.message() : std::string(std::strerror(last_error_))}});
            break;
        }
        if (last == Accepted::short_of_descriptors) {
            if (!paused) {
                paused = true;
                ++pauses_;
                log::warn("gRPC accept paused — out of descriptors or memory; waiting connections are served once "
                          "some are free",
                          {{"error", std::strerror(last_error_)}, {"open_connections", handed_.size()}});
            }
            retry_.expires_after(retry_after);
            (void)co_await retry_.async_wait(as_tuple(use_awaitable));
            if (stopping_) break;
            retry_after = std::min(retry_after * 2, kRetryMost);
            continue;
        }
        if (paused) {
            paused = false;
            retry_after = kRetryFirst;
            log::info("gRPC accept resumed");
        }
    }
}

}  // namespace vl::gateway::wire
