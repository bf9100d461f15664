/*
 * Runs an HTTP/1.1 server, over plain TCP or TLS, on one acceptor. An accept loop on one strand
 * makes a `Connection` for each socket on that socket's own strand. The connection reads requests,
 * applies the Host rule, hands each request to the `Router`, and writes the answer, with a timer
 * limiting each phase. `ServerState` is shared between the loop and the connections: under a mutex
 * it tracks open and idle connections, and it enforces `max_connections` by closing the connection
 * that has waited longest for a request. It also publishes counts to the handle's counters. Stop
 * requests reach the strand through `ServerHandle`, either to drain (with an optional deadline
 * after which everything is forced closed) or to close at once. `serve` returns once the listener
 * is closed and every connection has ended, or once they have been forced closed.
 */
#include "gateway/src/http/server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <cerrno>
#include <list>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "gateway/src/http/host_check.h"
#include "platform/descriptors.h"
#include "platform/log.h"
#include "platform/log_limiter.h"

namespace vl::gateway::http {

namespace {

namespace ssl = asio::ssl;
namespace beast = boost::beast;
using log = platform::log::Module<"vl_gateway::http::server">;
using asio::as_tuple;
using asio::use_awaitable;
using boost::system::error_code;

/// How the server reaches one connection from outside its strand.
struct ConnControl {
    virtual ~ConnControl() = default;
    /// Close the connection once its current request (if any) has been answered.
    virtual void request_drain() = 0;
    /// Close the connection now.
    virtual void force_close() = 0;
};

/// What the accept loop and the connections share.
struct ServerState : std::enable_shared_from_this<ServerState> {
    // The timers are bound to the accept strand `s`, so their handlers run there, next to
    // `on_stop` and `force`.
    ServerState(asio::strand<asio::any_io_executor> s, std::shared_ptr<const Router> r, std::shared_ptr<ssl::context> t,
                ServerLimits l, std::size_t max, HostCheck h, std::shared_ptr<ServerHandle::Counters> c)
        : counters(std::move(c)),
          counts(*counters),
          strand(s),
          router(std::move(r)),
          tls(std::move(t)),
          limits(l),
          max_connections(max),
          host(h),
          all_closed(s),
          deadline(s),
          accept_pause(s) {}

    // Declared before `counts` so that the reference binds to an object this shared pointer keeps
    // alive for as long as the state lives.
    const std::shared_ptr<ServerHandle::Counters> counters;  // the handle's
    ServerHandle::Counters& counts;

    // Touched only on `strand`.
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<const Router> router;
    std::shared_ptr<ssl::context> tls;
    ServerLimits limits;
    const std::size_t max_connections;
    const HostCheck host;
    asio::steady_timer all_closed;
    asio::steady_timer deadline;
    asio::steady_timer accept_pause;  // the wait after accept failed for want of descriptors
    // Points at the listener that lives in `serve_on_strand`'s frame; it is set to null before
    // that frame ends and is read only on `strand`.
    tcp::acceptor* acceptor = nullptr;

    // Shared with the connections' strands.
    struct Entry {
        std::shared_ptr<ConnControl> conn;
        // `std::list` iterators survive insertions and erasures of other elements, so a connection
        // leaves the idle list in constant time.
        std::list<const ConnControl*>::iterator idle_at;  // valid while `idle`
        bool idle = false;
        bool counted = true;  // false once chosen to make room: it is closing and no longer counts
    };
    // Guards `conns`, `idle`, `counted`, `draining` and `forced`. Both the accept strand and every
    // connection strand take it.
    std::mutex mutex;
    std::unordered_map<const ConnControl*, Entry> conns;
    std::list<const ConnControl*> idle;  // connections waiting for a request, the longest waiting first
    // Can be lower than `conns.size()`: connections chosen to make room stay in `conns` until
    // their coroutine ends, but no longer count.
    std::size_t counted = 0;             // connections counted against max_connections
    bool draining = false;
    bool forced = false;

    // A connection added after a stop has begun is drained or closed at once. The calls are made
    // outside the lock because they only post to the connection's strand.
    void add(const std::shared_ptr<ConnControl>& conn) {
        bool drain = false;
        bool force = false;
        {
            std::lock_guard lock(mutex);
            conns.emplace(conn.get(), Entry{conn, {}, false, true});
            ++counted;
            publish_locked();
            drain = draining;
            force = forced;
        }
        if (force) {
            conn->force_close();
        } else if (drain) {
            conn->request_drain();
        }
    }

    // Ignores a connection it does not know. When the last connection goes during a drain, the
    // cancel is posted because `all_closed` belongs to `strand`; cancelling it wakes the wait at
    // the end of `serve_on_strand`.
    void remove(const ConnControl* conn) {
        bool last = false;
        {
            std::lock_guard lock(mutex);
            if (auto it = conns.find(conn); it != conns.end()) {
                if (it->second.idle) idle.erase(it->second.idle_at);
                if (it->second.counted) --counted;
                conns.erase(it);
                publish_locked();
            }
            last = conns.empty() && draining;
        }
        if (last) {
            asio::post(strand, [self = shared_from_this()] { self->all_closed.cancel(); });
        }
    }

    /// The connection starts waiting for a request. False when it has been chosen to make room already: it
    /// closes instead.
    bool enter_idle(const ConnControl* conn) {
        std::lock_guard lock(mutex);
        const auto it = conns.find(conn);
        if (it == conns.end() || !it->second.counted) return false;
        // Appended at the back, so the front of `idle` is always the connection that has waited
        // longest.
        it->second.idle_at = idle.insert(idle.end(), conn);
        it->second.idle = true;
        publish_locked();
        return true;
    }

    /// The connection's wait for a request has ended (bytes came, or it failed). False when it was chosen to make
    /// room meanwhile: it closes, whatever came.
    bool leave_idle(const ConnControl* conn) {
        std::lock_guard lock(mutex);
        const auto it = conns.find(conn);
        if (it == conns.end()) return false;
        if (it->second.idle) {
            idle.erase(it->second.idle_at);
            it->second.idle = false;
            publish_locked();
        }
        // Reports `counted` even when the connection was not idle, so a connection chosen by
        // `make_room` while busy still learns that it must close.
        return it->second.counted;
    }

    /// Closes the connection that has waited longest for a request, for one that needs its place or its
    /// descriptor; false when none is waiting. On `strand`.
    bool make_room(const char* reason) {
        // The chosen connection stays in `conns` until its own `finish` calls `remove`. Because
        // `counted` is now false, `enter_idle` and `leave_idle` tell it to stop. `force_close`
        // runs after the lock is released. Adding one to `fetch_add`'s result gives the total
        // including this close.
        std::shared_ptr<ConnControl> chosen;
        {
            std::lock_guard lock(mutex);
            if (idle.empty()) return false;
            Entry& entry = conns.at(idle.front());
            idle.pop_front();
            entry.idle = false;
            entry.counted = false;
            --counted;
            publish_locked();
            chosen = entry.conn;
        }
        chosen->force_close();
        const std::uint64_t closed = counts.closed_for_room.fetch_add(1) + 1;
        platform::log::limited().warn(log::target, "http connection closed to make room",
                                      "http connection closed to make room — it was waiting for a request",
                                      {{"reason", reason}, {"closed", closed}});
        return true;
    }

    /// Under `mutex`.
    void publish_locked() {
        // Relaxed order is enough: the counters are separate statistics, and no other data is
        // published through them.
        counts.open.store(counted, std::memory_order_relaxed);
        counts.idle.store(idle.size(), std::memory_order_relaxed);
    }

    /// Connections counted against the bound.
    std::size_t open() {
        std::lock_guard lock(mutex);
        return counted;
    }

    bool is_draining() {
        std::lock_guard lock(mutex);
        return draining;
    }

    std::vector<std::shared_ptr<ConnControl>> snapshot() {
        std::lock_guard lock(mutex);
        std::vector<std::shared_ptr<ConnControl>> out;
        out.reserve(conns.size());
        for (auto& [key, entry] : conns) out.push_back(entry.conn);
        return out;
    }

    bool no_connections() {
        std::lock_guard lock(mutex);
        return conns.empty();
    }

    /// On `strand`.
    void stop_accepting() {
        // Closing the acceptor makes the pending `async_accept` complete with an error; the loop
        // then sees `draining` and ends. Cancelling `accept_pause` wakes a loop that is waiting
        // after a shortage of descriptors.
        if (acceptor != nullptr) {
            error_code ignored;
            acceptor->close(ignored);
        }
        accept_pause.cancel();
    }

    /// On `strand`.
    void on_stop(ServerHandle::Stop stop) {
        if (stop.immediate) {
            force();
            return;
        }
        {
            std::lock_guard lock(mutex);
            // A second graceful stop, or one after a forced stop, changes nothing; the first one's
            // deadline stands.
            if (draining || forced) return;
            draining = true;
        }
        stop_accepting();
        for (auto& conn : snapshot()) conn->request_drain();
        // Without a limit, draining waits for the connections as long as they take.
        if (stop.limit) {
            deadline.expires_after(*stop.limit);
            // The wait ends with an error when `deadline` is cancelled by `force` or at the end of
            // serving; only a real expiry forces the close.
            deadline.async_wait([self = shared_from_this()](error_code ec) {
                if (!ec) self->force();
            });
        }
        // With no connections open, no `remove` will cancel `all_closed`, so the wait is woken
        // here.
        if (no_connections()) all_closed.cancel();
    }

    /// On `strand`.
    void force() {
        {
            // Also sets `draining`, so the accept loop stops and `add` closes any connection that
            // is still being set up.
            std::lock_guard lock(mutex);
            if (forced) return;
            forced = true;
            draining = true;
        }
        stop_accepting();
        for (auto& conn : snapshot()) conn->force_close();
        // Cancelling `all_closed` wakes the drain wait, which sees `forced` and stops waiting for
        // the connections.
        deadline.cancel();
        all_closed.cancel();
    }
};

/// The status a failed request read is answered with, or none when the connection just ends.
std::optional<bhttp::status> read_failure_status(const error_code& ec, bool timed_out) {
    // Checked first: the timer cancels the read, which then fails with an error this function
    // would not otherwise answer.
    if (timed_out) return bhttp::status::request_timeout;
    if (ec == bhttp::error::header_limit) return bhttp::status::request_header_fields_too_large;
    if (ec == bhttp::error::body_limit) return bhttp::status::payload_too_large;
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return std::nullopt;
    // Any other parse error of Beast's HTTP category (such as a malformed request line) gets 400.
    // Socket errors get no response.
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
        return bhttp::status::bad_request;
    }
    return std::nullopt;
}

// Instantiated for `tcp::socket` or a TLS stream over it. Its fields are touched only on the
// connection's strand; calls from outside post there first.
template <class Stream>
class Connection final : public ConnControl, public std::enable_shared_from_this<Connection<Stream>> {
public:
    template <class... Args>
    explicit Connection(tcp::socket socket, Args&&... args)
        : stream_(std::move(socket), std::forward<Args>(args)...), timer_(stream_.get_executor()) {}

    // Cancelling pending I/O only while not busy ends an idle read or a handshake. A request in
    // progress runs to the end, and its answer goes out with keep-alive off.
    void request_drain() override {
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
            self->draining_ = true;
            if (!self->busy_) {
                error_code ignored;
                self->lowest().cancel(ignored);
            }
        });
    }

    // Closing the socket aborts any pending read or write. `run` checks `closed_` after the
    // handler returns, so nothing more is written.
    void force_close() override {
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
            self->closed_ = true;
            error_code ignored;
            self->lowest().close(ignored);
            self->timer_.cancel();
        });
    }

    asio::awaitable<void> run(std::shared_ptr<ServerState> server) {
        const ServerLimits& limits = server->limits;
        // The handshake counts as idle, so a client that opens a TLS connection and sends nothing
        // can be chosen by `make_room` like any idle connection.
        if constexpr (kTls) {
            // Idle until its handshake is done: a client that connects and sends nothing may be closed to make
            // room, whatever the layer it sends nothing on, and a stop closes it as any idle connection.
            if (draining_ || closed_ || !server->enter_idle(this)) {
                finish(*server);
                co_return;
            }
            arm(limits.handshake_timeout);
            auto [ec] = co_await stream_.async_handshake(ssl::stream_base::server, as_tuple(use_awaitable));
            disarm();
            const bool kept = server->leave_idle(this);
            if (ec || !kept) {
                finish(*server);
                co_return;
            }
        }
        // The buffer lives across requests, so bytes that arrived after one request (a pipelined
        // request) are parsed next without an idle wait.
        beast::flat_buffer buffer;
        bool clean_close = true;
        for (;;) {
            busy_ = false;
            if (draining_ || closed_) break;
            // Bytes already buffered mean the next request has begun, so the connection is not
            // idle and cannot be chosen to make room.
            if (buffer.size() == 0) {
                // Idle: waiting for the first byte of the next request, and first to make room for others.
                if (!server->enter_idle(this)) break;
                arm(limits.idle_timeout);
                // This read only notices that a request has begun; `async_read` below reads the
                // rest under the request timeout.
                auto [ec, n] = co_await stream_.async_read_some(buffer.prepare(8192), as_tuple(use_awaitable));
                disarm();
                const bool kept = server->leave_idle(this);
                if (ec || !kept) break;
                buffer.commit(n);
            }
            busy_ = true;
            // A fresh parser for each request, so the header and body limits apply to each request
            // separately.
            bhttp::request_parser<bhttp::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
            parser.body_limit(limits.body_limit);
            arm(limits.request_timeout);
            // One timer covers reading the whole header and body, so a client that sends slowly is
            // cut off after `request_timeout` in total.
            auto [read_ec, read_n] = co_await bhttp::async_read(stream_, buffer, parser, as_tuple(use_awaitable));
            // Saved here because the next `arm` resets `timed_out_`.
            const bool timed_out = timed_out_;
            disarm();
            if (read_ec) {
                // A forced close ends the connection without a refusal being written.
                if (closed_) break;
                if (auto status = read_failure_status(read_ec, timed_out)) {
                    Response refusal = make_response(*status, {}, {});
                    refusal.keep_alive(false);
                    // The refusal's write is capped at 5000 ms, even when `write_timeout` is
                    // longer.
                    arm(std::min(limits.write_timeout, std::chrono::milliseconds(5000)));
                    co_await bhttp::async_write(stream_, refusal, as_tuple(use_awaitable));
                    disarm();
                }
                // A failed read is not a clean close, so no TLS close_notify is sent at the end.
                clean_close = false;
                break;
            }
            Request request = parser.release();
            if (auto refusal = server->host.refusal(request)) {
                // Answers an HTTP/1.0 request as 1.0 and every other version as 1.1; the
                // connection is closed after the refusal.
                refusal->version(request.version() == 10 ? 10 : 11);
                refusal->prepare_payload();
                refusal->keep_alive(false);
                arm(limits.write_timeout);
                auto [ec, n] = co_await bhttp::async_write(stream_, *refusal, as_tuple(use_awaitable));
                disarm();
                clean_close = !ec;
                break;
            }
            const bool head = request.method() == bhttp::verb::head;
            auto handling = server->router->handle(request);
            Response response = co_await std::move(handling);
            // A `force_close` during the handler means the socket is already closed, so the
            // response is dropped.
            if (closed_) break;
            // A drain that arrives while a request is handled lets this response through but marks
            // it to close the connection.
            const bool keep_alive = request.keep_alive() && !draining_;
            response.version(request.version() == 10 ? 10 : 11);
            response.prepare_payload();
            response.keep_alive(keep_alive);
            arm(limits.write_timeout);
            error_code write_ec;
            // The headers keep the Content-Length that `prepare_payload` set from the GET body,
            // but the body itself is not sent.
            if (head) {
                bhttp::response<bhttp::empty_body> headers(std::move(response.base()));
                auto [ec, n] = co_await bhttp::async_write(stream_, headers, as_tuple(use_awaitable));
                write_ec = ec;
            } else {
                auto [ec, n] = co_await bhttp::async_write(stream_, response, as_tuple(use_awaitable));
                write_ec = ec;
            }
            disarm();
            if (write_ec || !keep_alive) {
                clean_close = !write_ec;
                break;
            }
        }
        // TLS sends close_notify only after a clean end, within 2000 ms. Plain TCP half-closes so
        // that the client reads to the end before the socket is closed.
        if (!closed_) {
            if constexpr (kTls) {
                if (clean_close) {
                    arm(std::chrono::milliseconds(2000));
                    co_await stream_.async_shutdown(as_tuple(use_awaitable));
                    disarm();
                }
            } else {
                error_code ignored;
                lowest().shutdown(tcp::socket::shutdown_send, ignored);
            }
        }
        finish(*server);
    }

private:
    static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

    // The TCP socket under any TLS layer; cancel, close and shutdown act on it.
    tcp::socket& lowest() {
        if constexpr (kTls) {
            return stream_.next_layer();
        } else {
            return stream_;
        }
    }

    /// Cancels the connection's pending I/O after `limit` unless disarmed first.
    void arm(std::chrono::milliseconds limit) {
        // `generation` makes sure that a completion of an earlier wait, already queued when it was
        // re-armed or disarmed, cannot cancel later I/O or set `timed_out_`.
        const std::uint64_t generation = ++generation_;
        timed_out_ = false;
        timer_.expires_after(limit);
        timer_.async_wait([self = this->shared_from_this(), generation](error_code ec) {
            if (ec || generation != self->generation_) return;
            self->timed_out_ = true;
            error_code ignored;
            self->lowest().cancel(ignored);
        });
    }

    void disarm() {
        ++generation_;
        timer_.cancel();
    }

    // Runs once, at the end of `run`. It unregisters the connection so that the count and the
    // drain wait see it gone.
    void finish(ServerState& server) {
        closed_ = true;
        disarm();
        error_code ignored;
        lowest().close(ignored);
        server.remove(this);
    }

    Stream stream_;
    asio::steady_timer timer_;
    std::uint64_t generation_ = 0;
    bool timed_out_ = false;
    bool busy_ = false;
    bool draining_ = false;
    bool closed_ = false;
};

/// Accept failed for want of descriptors or memory: an idle connection's descriptor can serve a waiting client.
bool short_of_descriptors(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == error_code(ENFILE, asio::error::get_system_category());
}

/// Accept failed for the connection it was taking (reset or aborted before it was taken): the next one is fine.
bool connection_lost(const error_code& ec) {
    // EPROTO and EPERM are counted with resets and aborts as failures of the one connection being
    // accepted, so the loop simply accepts again.
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == error_code(EPROTO, asio::error::get_system_category()) ||
           ec == error_code(EPERM, asio::error::get_system_category());
}

asio::awaitable<platform::Result<void, std::error_code>> serve_on_strand(tcp::acceptor listener,
                                                                         std::shared_ptr<ServerState> state,
                                                                         std::shared_ptr<ServerHandle> handle) {
    state->acceptor = &listener;
    // `attach` calls the listener at once with a stop requested before serving began, so an early
    // stop is not lost. Every stop is carried onto `strand`.
    handle->attach(
        [state](ServerHandle::Stop stop) { asio::post(state->strand, [state, stop] { state->on_stop(stop); }); });
    const asio::any_io_executor io = listener.get_executor();
    std::optional<std::error_code> failure;
    auto retry_after = kAcceptRetryFirst;
    bool paused = false;
    bool at_limit = false;
    std::uint64_t closed_at_limit = 0;  // in this episode at the bound
    for (;;) {
        if (state->is_draining()) break;
        // Each accepted socket is given its own strand, on which its `Connection` then runs.
        auto conn_strand = asio::make_strand(io);
        auto [ec, socket] = co_await listener.async_accept(conn_strand, as_tuple(use_awaitable));
        if (ec) {
            // A stop closes the acceptor, and the resulting error is the normal end of serving,
            // not a failure.
            if (state->is_draining()) break;
            // Outside a stop, these errors mean the listener itself is unusable. Serving ends with
            // the error, and the open connections are forced closed.
            if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
                ec == asio::error::operation_aborted) {
                failure = ec;
                break;
            }
            if (connection_lost(ec)) continue;
            // Out of descriptors or memory (or a failure of the listener that may pass): an idle connection gives
            // its descriptor to a waiting client, and accepting waits and tries again, instead of spinning or
            // logging every try.
            state->counts.accept_pauses.fetch_add(1);
            // Each failure closes at most one idle connection, which frees one descriptor for a
            // waiting client.
            if (short_of_descriptors(ec)) state->make_room("out of descriptors");
            if (!paused) {
                // Each time the shortage comes back (an idle connection's descriptor may serve just one client), at
                // most once a second.
                paused = true;
                platform::log::limited().warn(
                    log::target, "http accept paused",
                    "http accept paused — out of descriptors or memory; waiting connections are served once some are "
                    "free",
                    {{"error", ec.message()}, {"open_connections", state->open()}});
            }
            // The wait doubles from `kAcceptRetryFirst` up to `kAcceptRetryMost`. A stop cancels
            // it, and the loop then checks `draining`.
            state->accept_pause.expires_after(retry_after);
            (void)co_await state->accept_pause.async_wait(as_tuple(use_awaitable));
            retry_after = std::min(retry_after * 2, kAcceptRetryMost);
            continue;
        }
        if (paused) {
            paused = false;
            retry_after = kAcceptRetryFirst;
            platform::log::limited().info(log::target, "http accept resumed", "http accept resumed",
                                          {{"open_connections", state->open()}});
        }
        error_code ignored;
        // At the bound, the connection waiting longest for a request is closed to let the new one
        // in. For example, with a bound of 100, 100 counted and 3 idle, the oldest idle one closes
        // and the new socket is served. Only when none is idle is the new socket closed.
        if (state->open() >= state->max_connections && !state->make_room("connection bound reached")) {
            // Every open connection is in the middle of a request: the newest goes, those being served stay.
            socket.close(ignored);
            state->counts.closed_at_bound.fetch_add(1);
            ++closed_at_limit;
            if (!at_limit) {
                at_limit = true;
                platform::log::limited().warn(
                    log::target, "http connection limit reached",
                    "http connection limit reached — new connections are closed while every open one is busy with a "
                    "request",
                    {{"max_connections", state->max_connections}});
            }
            continue;
        }
        if (at_limit) {
            at_limit = false;
            platform::log::limited().info(log::target, "http connections below the limit again",
                                          "http connections below the limit again",
                                          {{"closed_at_limit", closed_at_limit}});
            closed_at_limit = 0;
        }
        socket.set_option(tcp::no_delay(true), ignored);
        if (state->tls) {
            auto conn = std::make_shared<Connection<ssl::stream<tcp::socket>>>(std::move(socket), *state->tls);
            // Added before the coroutine starts, so that `finish` always finds it to remove and a
            // stop already under way reaches it.
            state->add(conn);
            asio::co_spawn(conn_strand, conn->run(state), asio::detached);
        } else {
            auto conn = std::make_shared<Connection<tcp::socket>>(std::move(socket));
            state->add(conn);
            asio::co_spawn(conn_strand, conn->run(state), asio::detached);
        }
    }
    state->stop_accepting();
    state->acceptor = nullptr;
    if (failure) {
        state->force();
    } else {
        // The timer is set to never expire, so only a cancel wakes it. The condition is checked
        // again under the lock after each wake, because any cancel ends the wait.
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->forced || state->conns.empty()) break;
            }
            state->all_closed.expires_at(asio::steady_timer::time_point::max());
            co_await state->all_closed.async_wait(as_tuple(use_awaitable));
        }
    }
    // Cancelled so that an armed deadline no longer forces a close after serving has ended.
    state->deadline.cancel();
    // After this, stop requests are only recorded and no longer posted to this state.
    handle->detach();
    if (failure) co_return *failure;
    co_return platform::Result<void, std::error_code>{};
}

}  // namespace

void ServerHandle::graceful_shutdown(std::optional<std::chrono::milliseconds> limit) {
    std::function<void(Stop)> listener;
    Stop stop{false, limit};
    {
        std::lock_guard lock(mutex_);
        // The first request recorded is kept, but the listener still receives this one; `on_stop`
        // ignores repeated graceful stops.
        if (!requested_) requested_ = stop;
        listener = listener_;
    }
    if (listener) listener(stop);
}

void ServerHandle::shutdown() {
    std::function<void(Stop)> listener;
    Stop stop{true, std::nullopt};
    {
        std::lock_guard lock(mutex_);
        // An immediate stop always replaces what was recorded, since it overrides any drain.
        requested_ = stop;
        listener = listener_;
    }
    if (listener) listener(stop);
}

// Each counter is loaded separately, so the values need not come from one moment; `open` and
// `idle` may disagree briefly.
ServerHandle::Counts ServerHandle::counts() const {
    Counts c;
    c.open = counters_->open.load();
    c.idle = counters_->idle.load();
    c.closed_for_room = counters_->closed_for_room.load();
    c.closed_at_bound = counters_->closed_at_bound.load();
    c.accept_pauses = counters_->accept_pauses.load();
    return c;
}

std::optional<ServerHandle::Stop> ServerHandle::requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

void ServerHandle::attach(std::function<void(Stop)> listener) {
    std::optional<Stop> pending;
    {
        std::lock_guard lock(mutex_);
        listener_ = listener;
        pending = requested_;
    }
    if (pending) listener(*pending);
}

void ServerHandle::detach() {
    std::lock_guard lock(mutex_);
    listener_ = nullptr;
}

// Each step runs only if every earlier step succeeded, and the first error is returned.
// `reuse_address` lets a restarted server bind a port that still has connections in TIME_WAIT.
platform::Result<tcp::acceptor, std::error_code> bind_listener(const asio::any_io_executor& executor,
                                                               const tcp::endpoint& endpoint) {
    tcp::acceptor acceptor(executor);
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return platform::Err(std::error_code(ec));
    return acceptor;
}

platform::Result<std::shared_ptr<asio::ssl::context>, std::error_code> load_tls_context(
    const std::string& cert_chain_file, const std::string& key_file) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    // Only TLS 1.2 and later are accepted, without compression.
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_compression);
    error_code ec;
    ctx->use_certificate_chain_file(cert_chain_file, ec);
    if (!ec) ctx->use_private_key_file(key_file, ssl::context::pem, ec);
    // Checks that the private key matches the certificate. The error code is taken from OpenSSL's
    // error queue, and the queue is then cleared so that no stale error remains on this thread.
    if (!ec && SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
        ec = error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
    }
    ERR_clear_error();
    if (ec) return platform::Err(std::error_code(ec));
    return ctx;
}

asio::awaitable<platform::Result<void, std::error_code>> serve(tcp::acceptor listener,
                                                               std::shared_ptr<const Router> router,
                                                               std::shared_ptr<ServerHandle> handle,
                                                               std::shared_ptr<asio::ssl::context> tls,
                                                               ServerLimits limits) {
    auto strand = asio::make_strand(listener.get_executor());
    const std::uint64_t descriptors = platform::open_descriptor_limit();
    const std::size_t max_connections =
        limits.max_connections.value_or(platform::connections_within(descriptors, kMaxHttpConnections));
    error_code ec;
    const tcp::endpoint local = listener.local_endpoint(ec);
    // The Host rule is switched off when the local address cannot be read. Turning off
    // `loopback_host_check` passes `authenticated` as true, which leaves the check inactive.
    const HostCheck host = ec ? HostCheck{} : HostCheck::for_listener(local, !limits.loopback_host_check);
    log::info("http connection bounds", {{"max_connections", max_connections},
                                         {"descriptor_limit", descriptors},
                                         {"idle_close_ms", static_cast<std::int64_t>(limits.idle_timeout.count())},
                                         {"request_time_ms", static_cast<std::int64_t>(limits.request_timeout.count())},
                                         {"loopback_host_check", host.active()}});
    auto state =
        std::make_shared<ServerState>(strand, std::move(router), std::move(tls), limits, max_connections, host, handle->counters());
    auto body = serve_on_strand(std::move(listener), state, std::move(handle));
    // The whole accept loop runs on `strand`, and this coroutine resumes with its result when
    // serving has ended.
    auto serving = asio::co_spawn(strand, std::move(body), use_awaitable);
    co_return co_await std::move(serving);
}

}  // namespace vl::gateway::http
