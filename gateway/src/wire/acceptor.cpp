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

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <cerrno>
#include <cstring>
#include <system_error>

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

Acceptor::~Acceptor() {
    stop();
    end_looks();
}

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
    // Frames no larger than HTTP/2's initial 16 KiB, so that every look finds the frames among the bytes it peeks.
    // gRPC's bandwidth probing raises the frame size it allows along with its window (to 4 MiB: a whole message in
    // one DATA frame, inside which a look sees no frame header); without it, the window is set to what the probing
    // reaches instead.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, static_cast<int>(kMaxFrame));
    builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, static_cast<int>(kStreamWindow));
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
        looker_ = std::thread([this] { look_loop(); });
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
        stop_handing_over();
        // Nothing runs on the strand any more but this.
        std::promise<void> released;
        asio::post(strand_, [this, &released] {
            fresh_.clear();
            waiting_.clear();
            released.set_value();
        });
        released.get_future().wait();
        if (looker_.joinable()) {
            // A look at once, which shuts down the connections still sending a header block.
            std::unique_lock lock(look_mutex_);
            const std::uint64_t after = rounds_;
            stop_look_ = true;
            look_wake_.notify_all();
            look_done_.wait(lock, [&] { return looks_end_ || (!stop_look_ && rounds_ > after); });
        }
    }
    close_listener();
}

void Acceptor::stop_handing_over() {
    std::vector<Job> never;
    std::unique_lock lock(jobs_mutex_);
    jobs_closed_ = true;
    never.assign(std::make_move_iterator(jobs_.begin()), std::make_move_iterator(jobs_.end()));
    jobs_.clear();
    jobs_ready_.notify_all();
    if (!jobs_done_.wait_for(lock, kStopHandOverWait, [this] { return busy_threads_ == 0; })) {
        // gRPC is still reading what these connections send, on the hand-over threads: end them.
        for (const auto& w : running_) {
            if (!w) continue;
            std::lock_guard held(w->mutex);
            if (w->held >= 0) ::shutdown(w->held, SHUT_RDWR);
        }
    }
    lock.unlock();
    for (const Job& job : never) ::close(job.fd);
    for (auto& thread : hand_over_threads_) thread.join();
    hand_over_threads_.clear();
}

void Acceptor::hand_over(int fd, std::shared_ptr<Watched> watched) {
    std::lock_guard lock(jobs_mutex_);
    jobs_.push_back({fd, std::move(watched)});
    // A thread for every job waiting beyond the idle ones, so that a hand-over that takes long (gRPC reading a
    // flood inline) holds up no other.
    if (jobs_.size() > idle_threads_ && hand_over_threads_.size() < kHandOverThreads) {
        try {
            hand_over_threads_.emplace_back([this] { hand_over_loop(); });
        } catch (const std::system_error& e) {
            // The threads there are take the job; the first one the process cannot start is retried with the
            // next connection.
            log::warn("gRPC hand-over thread not started", {{"error", e.what()}});
        }
    }
    jobs_ready_.notify_one();
}

void Acceptor::hand_over_loop() {
    std::unique_lock lock(jobs_mutex_);
    for (;;) {
        ++idle_threads_;
        jobs_ready_.wait(lock, [this] { return jobs_closed_ || !jobs_.empty(); });
        --idle_threads_;
        if (jobs_.empty()) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        ++busy_threads_;
        running_.insert(job.watched);
        lock.unlock();
        if (job.watched) job.watched->stage = Watched::handing_over;
        grpc::AddInsecureChannelFromFd(server_, job.fd);
        if (job.watched) job.watched->stage = Watched::handed_over;
        lock.lock();
        running_.erase(running_.find(job.watched));
        job.watched.reset();
        if (--busy_threads_ == 0) jobs_done_.notify_all();
    }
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
    sweep();
    for (auto it = handed_.begin(); it != handed_.end();) {
        it = names(it->first, it->second) ? std::next(it) : handed_.erase(it);
    }
    for (auto* list : {&fresh_, &waiting_}) {
        std::erase_if(*list, [this](const std::shared_ptr<Watched>& w) { return settled(*w); });
    }
    last_recount_ = std::chrono::steady_clock::now();
}

void Acceptor::sweep() {
    std::vector<std::shared_ptr<Watched>> all;
    std::vector<std::pair<int, SocketId>> shut;
    {
        std::lock_guard lock(look_mutex_);
        all = watched_;
        shut.swap(looks_shut_);
    }
    // Counted as gone now; gRPC closes them shortly.
    for (const auto& [fd, id] : shut) {
        if (auto it = handed_.find(fd); it != handed_.end() && it->second == id) handed_.erase(it);
    }
    // The duplicates of connections gRPC has closed, given back now rather than at the next look.
    for (const auto& w : all) {
        if (w->ended.load() || w->stage.load() != Watched::handed_over) continue;
        std::lock_guard held(w->mutex);
        if (w->held >= 0 && !names(w->fd, w->id)) release(*w);
    }
}

bool Acceptor::settled(Watched& w) {
    // A request arrived, or gRPC closed the connection: its number no longer names the socket, which the
    // duplicate keeps from being reused meanwhile.
    return w.ended.load() || use_->used(w.fd) || (w.stage.load() == Watched::handed_over && !names(w.fd, w.id));
}

void Acceptor::release(Watched& w) {
    if (w.held < 0) return;
    ::close(w.held);
    w.held = -1;
    w.ended = true;
    --held_;
}

std::optional<std::uint64_t> Acceptor::shut_down(Watched& w, std::atomic<std::uint64_t>& count) {
    std::lock_guard held(w.mutex);
    if (w.held < 0) return std::nullopt;
    const std::uint64_t counted = ++count;  // before the client can see the close
    // Shut down, not closed: the descriptor stays gRPC's, which sees the connection end, ends its calls and closes
    // it. Through the duplicate, so the shut-down reaches this connection whatever gRPC did with its number.
    ::shutdown(w.held, SHUT_RDWR);
    if (tcp_) {
        // A TCP shut-down still takes in what the client sends, and gRPC would go on reading a flood queued in
        // the kernel: dissolving the connection (connect to AF_UNSPEC) drops what is queued and resets it.
        sockaddr none{};
        none.sa_family = AF_UNSPEC;
        (void)::connect(w.held, &none, sizeof(none));
    }
    release(w);
    return counted;
}

void Acceptor::close_watched(Watched& w, const char* reason) {
    const auto closed = shut_down(w, unused_closed_);
    if (!closed) return;
    // Counted as gone now; gRPC closes it shortly.
    if (auto it = handed_.find(w.fd); it != handed_.end() && it->second == w.id) handed_.erase(it);
    platform::log::limited().warn(log::target, "gRPC connection closed: no request",
                                  "gRPC connection closed: no request arrived on it in time",
                                  {{"reason", reason}, {"closed", *closed}});
}

bool Acceptor::make_room() {
    while (!waiting_.empty()) {
        const std::shared_ptr<Watched> w = std::move(waiting_.front());
        waiting_.pop_front();
        if (settled(*w)) continue;
        ++room_closed_;
        close_watched(*w, "room needed for a new connection");
        return true;
    }
    return false;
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
    const bool watch = limits_.first_request.has_value();
    if (watch) {
        // What the looks shut down is uncounted before the count decides.
        std::lock_guard lock(look_mutex_);
        for (const auto& [gone, id] : looks_shut_) {
            if (auto it = handed_.find(gone); it != handed_.end() && it->second == id) handed_.erase(it);
        }
        looks_shut_.clear();
    }
    // A watched connection holds a second descriptor, the watch's duplicate.
    const auto over = [&] { return handed_.size() + held_ + (watch ? 2 : 1) > limits_.max_connections; };
    if (over() && std::chrono::steady_clock::now() - last_recount_ >= kRecountInterval) recount();
    while (over() && watch && make_room()) {}
    if (over()) {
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
    const SocketId id{st.st_dev, st.st_ino};
    std::shared_ptr<Watched> watched;
    if (watch) {
        const int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (held < 0) {
            last_error_ = errno;
            ::close(fd);
            return last_error_ == EMFILE || last_error_ == ENFILE ? Accepted::short_of_descriptors : Accepted::skipped;
        }
        ++held_;
        watched = std::make_shared<Watched>();
        watched->fd = fd;
        watched->held = held;
        watched->id = id;
        watched->accepted = std::chrono::steady_clock::now();
        use_->clear(fd);
        if (fresh_.empty()) watch_timer_.cancel();  // the watch may sleep past this one's deadline: wake it
        fresh_.push_back(watched);
        std::lock_guard lock(look_mutex_);
        watched_.push_back(watched);
    }
    if (tcp_) tune_tcp(fd);
    handed_.emplace(fd, id);
    hand_over(fd, std::move(watched));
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
        auto next = std::chrono::steady_clock::time_point::max();
        if (!fresh_.empty()) next = fresh_.front()->accepted + *limits_.first_request;
        if (!waiting_.empty() && limits_.request_hold) {
            next = std::min(next, waiting_.front()->accepted + *limits_.request_hold);
        }
        if (next == std::chrono::steady_clock::time_point::max()) {
            watch_timer_.expires_after(std::chrono::hours(1));  // until an accept wakes it
        } else {
            watch_timer_.expires_at(next);
        }
        (void)co_await watch_timer_.async_wait(as_tuple(use_awaitable));
        if (stopping_) break;
        check_watched(std::chrono::steady_clock::now());
    }
}

void Acceptor::check_watched(std::chrono::steady_clock::time_point now) {
    while (!fresh_.empty() && fresh_.front()->accepted + *limits_.first_request <= now) {
        std::shared_ptr<Watched> w = std::move(fresh_.front());
        fresh_.pop_front();
        if (settled(*w)) continue;
        if (w->stage.load() == Watched::handing_over) {
            close_watched(*w, "its hand-over to gRPC still running");
            continue;
        }
        waiting_.push_back(std::move(w));
    }
    if (!limits_.request_hold) return;
    while (!waiting_.empty() && waiting_.front()->accepted + *limits_.request_hold <= now) {
        const std::shared_ptr<Watched> w = std::move(waiting_.front());
        waiting_.pop_front();
        if (settled(*w)) continue;
        close_watched(*w, "held past the request hold");
    }
}

void Acceptor::look_loop() {
    std::unique_lock lock(look_mutex_);
    while (!looks_end_) {
        look_wake_.wait_for(lock, kLookInterval, [this] { return looks_end_ || stop_look_; });
        if (looks_end_) break;
        const bool at_stop = stop_look_;
        const std::vector<std::shared_ptr<Watched>> all = watched_;
        lock.unlock();
        look_round(all, at_stop);
        lock.lock();
        std::erase_if(watched_, [](const std::shared_ptr<Watched>& w) { return w->ended.load(); });
        ++rounds_;
        if (at_stop) stop_look_ = false;
        look_done_.notify_all();
    }
}

void Acceptor::end_looks() {
    if (!looker_.joinable()) return;
    {
        std::lock_guard lock(look_mutex_);
        looks_end_ = true;
    }
    look_wake_.notify_all();
    looker_.join();
    for (const auto& w : watched_) {
        std::lock_guard held(w->mutex);
        release(*w);
    }
    watched_.clear();
}

void Acceptor::look_round(const std::vector<std::shared_ptr<Watched>>& all, bool at_stop) {
    std::vector<std::pair<int, SocketId>> shut;
    std::size_t budget = kLookBytesPerRound;
    std::optional<std::size_t> resume;  // the first connection left unlooked for want of budget
    const std::size_t n = all.size();
    const std::size_t first = n == 0 ? 0 : next_in_round_ % n;
    for (std::size_t i = 0; i < n; ++i) {
        Watched& w = *all[(first + i) % n];
        const char* reason = nullptr;
        {
            std::lock_guard held(w.mutex);
            if (w.held < 0) continue;
            const int stage = w.stage.load();
            if (stage == Watched::handed_over && !names(w.fd, w.id)) {
                release(w);  // gRPC has closed it
                continue;
            }
            if (stage == Watched::queued) continue;  // not gRPC's yet: nothing reads it
            if (budget == 0 && !at_stop) {
                if (!resume) resume = (first + i) % n;
                continue;
            }
            std::size_t peeked = 0;
            reason = look_at(w, at_stop, peeked);
            budget -= std::min(budget, peeked);
        }
        if (reason == nullptr) continue;
        const auto closed = shut_down(w, flood_closed_);
        if (!closed) continue;
        shut.emplace_back(w.fd, w.id);
        platform::log::limited().warn(log::target, "gRPC connection closed: flood",
                                      "gRPC connection closed: it floods the server",
                                      {{"reason", reason}, {"closed", *closed}});
    }
    // A round that ran out of budget starts the next where it stopped; connections accepted meanwhile join the end.
    next_in_round_ = resume.value_or(0);
    if (!shut.empty()) {
        std::lock_guard lock(look_mutex_);
        looks_shut_.insert(looks_shut_.end(), shut.begin(), shut.end());
    }
}

const char* Acceptor::look_at(Watched& w, bool at_stop, std::size_t& peeked) {
    const bool progress = use_->take_progress(w.fd);
    const InputLook now = InputLook::at(w.held, tcp_, w.look, &peeked_);
    peeked = peeked_.size();
    const FrameScan scan = scan_frames(peeked_.data(), peeked_.size(), scan_memo_);
    const char* reason = nullptr;
    if (scan.framed) {
        w.unframed.looks = 0;
        if (scan.open_stream == 0) {
            w.block_stream = 0;
        } else if (scan.open_before && scan.open_stream == w.block_stream) {
            // The block open at the last look is still coming: what came since counts too. On TCP exactly, from
            // where the block started; on a Unix socket at least what was added to the waiting input.
            std::size_t bytes = w.block_bytes;
            if (now.taken && w.block_start && *now.taken + peeked > *w.block_start) {
                bytes = static_cast<std::size_t>(*now.taken + peeked - *w.block_start);
            } else if (now.waiting > w.look.waiting) {
                bytes += now.waiting - w.look.waiting;
            }
            w.block_bytes = std::max(bytes, scan.open_bytes);
        } else {
            w.block_stream = scan.open_stream;
            w.block_bytes = scan.open_bytes;
            w.block_start.reset();
            if (now.taken) w.block_start = *now.taken + scan.open_from;
        }
        if (w.block_stream != 0 && w.block_bytes > kHeaderBlockMost) {
            reason = "a header block that keeps coming";
        }
    } else if (now.waiting > 0) {
        // Frames it cannot tell: judged by what gRPC makes of the input.
        w.block_stream = 0;
        if (w.unframed.add(now, progress)) reason = "input read slower than it comes, bringing no call or message";
    } else {
        // Nothing waiting: gRPC has read everything; a header block open at the last look may still be open.
        w.unframed.add(now, progress);
    }
    if (reason == nullptr && at_stop && w.block_stream != 0) reason = "a header block still arriving at the stop";
    w.look = now;
    return reason;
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
