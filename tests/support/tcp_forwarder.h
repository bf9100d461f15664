/*
 * Accepts on a loopback port the kernel picks, from a background thread that polls every 50 ms;
 * for each client it opens a new connection to the target and starts two pump threads, one per
 * direction. Sockets and threads are recorded under a mutex and released in the destructor in a
 * fixed order: the accept thread stops first so no new pumps start, then every socket is shut down
 * to wake blocked reads, then the pumps are joined and only then the sockets closed.
 */
#pragma once
// A TCP forwarder on 127.0.0.1, as `kubectl port-forward`, `ssh -L` or an editor's port forward are: every connection
// it accepts on its own port is joined to a target port on 127.0.0.1, bytes passed both ways unchanged, so that a
// client names the forwarder's port in what it sends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vl::testing {

class TcpForwarder {
public:
    // Binding port 0 lets the kernel choose a free port, read back with getsockname; failure to
    // listen throws before any thread starts.
    explicit TcpForwarder(std::uint16_t target) : target_(target) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = loopback(0);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 64) != 0) {
            throw std::runtime_error("forwarder: cannot listen");
        }
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        accepting_ = std::thread([this] { accept_loop(); });
    }

    ~TcpForwarder() {
        stop_ = true;
        accepting_.join();
        ::close(listener_);
        {
            std::lock_guard lock(mutex_);
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        // Joined outside the lock; fds_ is read unlocked here because the accept thread, its only
        // writer, has already been joined.
        for (auto& t : pumps_) t.join();
        for (int fd : fds_) ::close(fd);
    }
    TcpForwarder(const TcpForwarder&) = delete;
    TcpForwarder& operator=(const TcpForwarder&) = delete;

    std::uint16_t port() const { return port_; }

private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return addr;
    }

    void accept_loop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            // The 50 ms poll bounds how long the destructor waits for stop_ to be noticed.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr = loopback(target_);
            // If the target cannot be reached, the client is closed at once and sees the
            // connection end.
            if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(client);
                if (upstream >= 0) ::close(upstream);
                continue;
            }
            // Held while both sockets and both threads are recorded, so the destructor's shutdown
            // pass sees complete pairs.
            std::lock_guard lock(mutex_);
            fds_.push_back(client);
            fds_.push_back(upstream);
            pumps_.emplace_back([client, upstream] { pump(client, upstream); });
            pumps_.emplace_back([client, upstream] { pump(upstream, client); });
        }
    }

    /// Copies `from` to `to` until `from` ends, then ends the writing side of `to`.
    static void pump(int from, int to) {
        char buffer[16 * 1024];
        for (;;) {
            const ssize_t n = ::read(from, buffer, sizeof buffer);
            // End of stream or a read error (including one caused by the destructor's shutdown)
            // ends the copy.
            if (n <= 0) break;
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::send(to, buffer + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
                // A failed send returns without the half-close below.
                if (w <= 0) return;
                done += w;
            }
        }
        ::shutdown(to, SHUT_WR);
    }

    std::uint16_t target_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread accepting_;
    std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::thread> pumps_;
};

}  // namespace vl::testing
