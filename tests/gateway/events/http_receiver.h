#pragma once
// A loopback HTTP/1.1 receiver for webhook tests: answers each request by its path, records what it got, and
// can hold a request without ever answering (every request to a path without an answer, or the first few
// to one with).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vl::gateway::events::testing {

struct ReceivedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

class HttpReceiver {
public:
    /// path → raw response bytes. A path without an answer (e.g. "/hang") is read and never answered.
    explicit HttpReceiver(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~HttpReceiver() {
        stop_.store(true);
        acceptor_.join();
        for (auto& t : connections_) t.join();
        ::close(listener_);
    }
    HttpReceiver(const HttpReceiver&) = delete;
    HttpReceiver& operator=(const HttpReceiver&) = delete;

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int port() const { return port_; }

    std::vector<ReceivedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    /// Waits until `n` requests have arrived (or 30 s passed); returns them.
    std::vector<ReceivedRequest> wait_for(std::size_t n) const {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_.size() >= n; });
        return requests_;
    }

    /// From now on the first `n` requests to `path` are read and never answered; later ones get its answer.
    void hold_first(const std::string& path, std::size_t n) {
        std::lock_guard lock(mutex_);
        held_[path] = n;
    }

    static std::string answer(int code, const std::string& reason, const std::string& body = "") {
        return "HTTP/1.1 " + std::to_string(code) + " " + reason +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }

private:
    bool wait_readable(int fd) {
        while (!stop_.load()) {
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, 50);
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
        return false;
    }

    void accept_loop() {
        while (wait_readable(listener_)) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        std::string data;
        char buf[4096];
        std::size_t head_end = std::string::npos;
        std::size_t need = 0;
        for (;;) {
            if (head_end == std::string::npos) {
                head_end = data.find("\r\n\r\n");
                if (head_end != std::string::npos) need = head_end + 4 + content_length(data.substr(0, head_end));
            }
            if (head_end != std::string::npos && data.size() >= need) break;
            if (!wait_readable(fd)) {
                ::close(fd);
                return;
            }
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            data.append(buf, static_cast<std::size_t>(n));
        }
        ReceivedRequest request = parse(data.substr(0, head_end));
        request.body = data.substr(head_end + 4, need - head_end - 4);
        auto it = answers_.find(request.path);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            if (auto held = held_.find(request.path); held != held_.end() && held->second > 0) {
                --held->second;
                it = answers_.end();
            }
        }
        changed_.notify_all();
        if (it == answers_.end()) {
            // Never answers: holds the connection until the client gives up or the receiver stops.
            while (wait_readable(fd)) {
                if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
            }
            ::close(fd);
            return;
        }
        const std::string& out = it->second;
        std::size_t sent = 0;
        while (sent < out.size()) {
            const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        // Let the client read to the end before closing.
        while (wait_readable(fd)) {
            if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
        }
        ::close(fd);
    }

    static std::string lower(std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

    static std::size_t content_length(const std::string& head) {
        const auto request = parse(head);
        const auto it = request.headers.find("content-length");
        return it == request.headers.end() ? 0 : std::stoul(it->second);
    }

    static ReceivedRequest parse(const std::string& head) {
        ReceivedRequest r;
        std::size_t line_end = head.find("\r\n");
        const std::string first = head.substr(0, line_end);
        const auto sp1 = first.find(' ');
        const auto sp2 = first.find(' ', sp1 + 1);
        r.method = first.substr(0, sp1);
        r.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            std::size_t end = head.find("\r\n", pos);
            if (end == std::string::npos) end = head.size();
            const std::string line = head.substr(pos, end - pos);
            const auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                r.headers[lower(line.substr(0, colon))] = value;
            }
            pos = end + 2;
        }
        return r;
    }

    std::map<std::string, std::string> answers_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> connections_;  // only touched by the acceptor thread until it is joined
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<ReceivedRequest> requests_;
    std::map<std::string, std::size_t> held_;  // path -> requests still to hold without an answer
};

}  // namespace vl::gateway::events::testing
