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

#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/log.h"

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
    ServerState(asio::strand<asio::any_io_executor> s, std::shared_ptr<const Router> r, std::shared_ptr<ssl::context> t,
                ServerLimits l)
        : strand(s), router(std::move(r)), tls(std::move(t)), limits(l), all_closed(s), deadline(s) {}

    // Touched only on `strand`.
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<const Router> router;
    std::shared_ptr<ssl::context> tls;
    ServerLimits limits;
    asio::steady_timer all_closed;
    asio::steady_timer deadline;
    tcp::acceptor* acceptor = nullptr;

    // Shared with the connections' strands.
    std::mutex mutex;
    std::unordered_map<const ConnControl*, std::shared_ptr<ConnControl>> conns;
    bool draining = false;
    bool forced = false;

    void add(const std::shared_ptr<ConnControl>& conn) {
        bool drain = false;
        bool force = false;
        {
            std::lock_guard lock(mutex);
            conns.emplace(conn.get(), conn);
            drain = draining;
            force = forced;
        }
        if (force) {
            conn->force_close();
        } else if (drain) {
            conn->request_drain();
        }
    }

    void remove(const ConnControl* conn) {
        bool last = false;
        {
            std::lock_guard lock(mutex);
            conns.erase(conn);
            last = conns.empty() && draining;
        }
        if (last) {
            asio::post(strand, [self = shared_from_this()] { self->all_closed.cancel(); });
        }
    }

    std::vector<std::shared_ptr<ConnControl>> snapshot() {
        std::lock_guard lock(mutex);
        std::vector<std::shared_ptr<ConnControl>> out;
        out.reserve(conns.size());
        for (auto& [key, conn] : conns) out.push_back(conn);
        return out;
    }

    bool no_connections() {
        std::lock_guard lock(mutex);
        return conns.empty();
    }

    void stop_accepting() {
        if (acceptor != nullptr) {
            error_code ignored;
            acceptor->close(ignored);
        }
    }

    /// On `strand`.
    void on_stop(ServerHandle::Stop stop) {
        if (stop.immediate) {
            force();
            return;
        }
        {
            std::lock_guard lock(mutex);
            if (draining || forced) return;
            draining = true;
        }
        stop_accepting();
        for (auto& conn : snapshot()) conn->request_drain();
        if (stop.limit) {
            deadline.expires_after(*stop.limit);
            deadline.async_wait([self = shared_from_this()](error_code ec) {
                if (!ec) self->force();
            });
        }
        if (no_connections()) all_closed.cancel();
    }

    /// On `strand`.
    void force() {
        {
            std::lock_guard lock(mutex);
            if (forced) return;
            forced = true;
            draining = true;
        }
        stop_accepting();
        for (auto& conn : snapshot()) conn->force_close();
        deadline.cancel();
        all_closed.cancel();
    }
};

/// The status a failed request read is answered with, or none when the connection just ends.
std::optional<bhttp::status> read_failure_status(const error_code& ec, bool timed_out) {
    if (timed_out) return bhttp::status::request_timeout;
    if (ec == bhttp::error::header_limit) return bhttp::status::request_header_fields_too_large;
    if (ec == bhttp::error::body_limit) return bhttp::status::payload_too_large;
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return std::nullopt;
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category()) {
        return bhttp::status::bad_request;
    }
    return std::nullopt;
}

template <class Stream>
class Connection final : public ConnControl, public std::enable_shared_from_this<Connection<Stream>> {
public:
    template <class... Args>
    explicit Connection(tcp::socket socket, Args&&... args)
        : stream_(std::move(socket), std::forward<Args>(args)...), timer_(stream_.get_executor()) {}

    void request_drain() override {
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
            self->draining_ = true;
            if (!self->busy_) {
                error_code ignored;
                self->lowest().cancel(ignored);
            }
        });
    }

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
        if constexpr (kTls) {
            busy_ = true;
            arm(limits.handshake_timeout);
            auto [ec] = co_await stream_.async_handshake(ssl::stream_base::server, as_tuple(use_awaitable));
            disarm();
            if (ec) {
                finish(*server);
                co_return;
            }
        }
        beast::flat_buffer buffer;
        bool clean_close = true;
        for (;;) {
            busy_ = false;
            if (draining_ || closed_) break;
            if (buffer.size() == 0) {
                // Idle: waiting for the first byte of the next request.
                arm(limits.idle_timeout);
                auto [ec, n] = co_await stream_.async_read_some(buffer.prepare(8192), as_tuple(use_awaitable));
                disarm();
                if (ec) break;
                buffer.commit(n);
            }
            busy_ = true;
            bhttp::request_parser<bhttp::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
            parser.body_limit(limits.body_limit);
            arm(limits.request_timeout);
            auto [read_ec, read_n] = co_await bhttp::async_read(stream_, buffer, parser, as_tuple(use_awaitable));
            const bool timed_out = timed_out_;
            disarm();
            if (read_ec) {
                if (closed_) break;
                if (auto status = read_failure_status(read_ec, timed_out)) {
                    Response refusal = make_response(*status, {}, {});
                    refusal.keep_alive(false);
                    arm(std::min(limits.write_timeout, std::chrono::milliseconds(5000)));
                    co_await bhttp::async_write(stream_, refusal, as_tuple(use_awaitable));
                    disarm();
                }
                clean_close = false;
                break;
            }
            Request request = parser.release();
            const bool head = request.method() == bhttp::verb::head;
            auto handling = server->router->handle(request);
            Response response = co_await std::move(handling);
            if (closed_) break;
            const bool keep_alive = request.keep_alive() && !draining_;
            response.version(request.version() == 10 ? 10 : 11);
            response.prepare_payload();
            response.keep_alive(keep_alive);
            arm(limits.write_timeout);
            error_code write_ec;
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

    tcp::socket& lowest() {
        if constexpr (kTls) {
            return stream_.next_layer();
        } else {
            return stream_;
        }
    }

    /// Cancels the connection's pending I/O after `limit` unless disarmed first.
    void arm(std::chrono::milliseconds limit) {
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

asio::awaitable<platform::Result<void, std::error_code>> serve_on_strand(tcp::acceptor listener,
                                                                         std::shared_ptr<ServerState> state,
                                                                         std::shared_ptr<ServerHandle> handle) {
    state->acceptor = &listener;
    handle->attach(
        [state](ServerHandle::Stop stop) { asio::post(state->strand, [state, stop] { state->on_stop(stop); }); });
    const asio::any_io_executor io = listener.get_executor();
    std::optional<std::error_code> failure;
    for (;;) {
        {
            std::lock_guard lock(state->mutex);
            if (state->draining) break;
        }
        auto conn_strand = asio::make_strand(io);
        auto [ec, socket] = co_await listener.async_accept(conn_strand, as_tuple(use_awaitable));
        if (ec) {
            {
                std::lock_guard lock(state->mutex);
                if (state->draining) break;
            }
            if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
                ec == asio::error::operation_aborted) {
                failure = ec;
                break;
            }
            // Out of descriptors or memory, or a connection reset before it was accepted: wait a
            // little and go on, instead of spinning.
            log::warn("http accept failed", {{"error", ec.message()}});
            asio::steady_timer pause(state->strand, std::chrono::milliseconds(100));
            co_await pause.async_wait(as_tuple(use_awaitable));
            continue;
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        if (state->tls) {
            auto conn = std::make_shared<Connection<ssl::stream<tcp::socket>>>(std::move(socket), *state->tls);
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
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->forced || state->conns.empty()) break;
            }
            state->all_closed.expires_at(asio::steady_timer::time_point::max());
            co_await state->all_closed.async_wait(as_tuple(use_awaitable));
        }
    }
    state->deadline.cancel();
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
        requested_ = stop;
        listener = listener_;
    }
    if (listener) listener(stop);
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
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_compression);
    error_code ec;
    ctx->use_certificate_chain_file(cert_chain_file, ec);
    if (!ec) ctx->use_private_key_file(key_file, ssl::context::pem, ec);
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
    auto state = std::make_shared<ServerState>(strand, std::move(router), std::move(tls), limits);
    auto body = serve_on_strand(std::move(listener), state, std::move(handle));
    auto serving = asio::co_spawn(strand, std::move(body), use_awaitable);
    co_return co_await std::move(serving);
}

}  // namespace vl::gateway::http
