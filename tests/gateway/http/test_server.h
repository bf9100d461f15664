#pragma once
// Runs the gateway's HTTP server on a loopback port with its own small runtime, for tests.

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "gateway/src/http/server.h"
#include "platform/runtime.h"

namespace vl::testing {

class TestServer {
public:
    using Outcome = platform::Result<void, std::error_code>;

    explicit TestServer(std::shared_ptr<const gateway::http::Router> router, gateway::http::ServerLimits limits = {},
                        std::shared_ptr<boost::asio::ssl::context> tls = nullptr, std::size_t workers = 2,
                        std::shared_ptr<gateway::http::ServerHandle> handle = nullptr)
        : runtime_(workers), handle_(handle ? std::move(handle) : std::make_shared<gateway::http::ServerHandle>()) {
        runtime_.start();
        namespace ip = boost::asio::ip;
        auto bound =
            gateway::http::bind_listener(runtime_.executor(), ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), 0));
        // A bind error surfaces as an exception from the constructor, before anything is spawned.
        if (!bound) throw std::runtime_error("bind: " + bound.error().message());
        port_ = bound->local_endpoint().port();
        // The completion handler writes through a pointer to the member promise, so the object
        // must stay at its address until serving ends.
        auto* done = &done_;
        boost::asio::co_spawn(
            runtime_.executor(),
            gateway::http::serve(std::move(bound).value(), std::move(router), handle_, std::move(tls), limits),
            [done](std::exception_ptr error, Outcome outcome) {
                if (error) {
                    done->set_exception(error);
                } else {
                    done->set_value(std::move(outcome));
                }
            });
        finished_ = done_.get_future();
    }

    ~TestServer() {
        handle_->shutdown();
        // Waiting at most 10 s before stopping the runtime lets serve finish on its own threads
        // first.
        if (finished_.valid()) finished_.wait_for(std::chrono::seconds(10));
        runtime_.stop();
        runtime_.join();
    }

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path, const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
    }
    gateway::http::ServerHandle& handle() { return *handle_; }
    platform::Runtime& runtime() { return runtime_; }

    /// True when serving has returned within `limit`.
    bool stopped_within(std::chrono::milliseconds limit) {
        return finished_.wait_for(limit) == std::future_status::ready;
    }
    // get() can be called only once; it rethrows when serve ended with an exception.
    Outcome outcome() { return finished_.get(); }

private:
    platform::Runtime runtime_;
    std::shared_ptr<gateway::http::ServerHandle> handle_;
    std::uint16_t port_ = 0;
    std::promise<Outcome> done_;
    std::future<Outcome> finished_;
};

}  // namespace vl::testing
