#include "gateway/src/engine/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/log.h"

namespace vl::gateway::engine {

using log = platform::log::Module<"vl_gateway::engine::watcher">;

std::unique_ptr<PolicyWatcher> PolicyWatcher::start(const std::filesystem::path& dir, Filter filter, Handler handler,
                                                    std::chrono::milliseconds debounce) {
    const int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ifd < 0) return nullptr;
    const std::uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ONLYDIR;
    if (::inotify_add_watch(ifd, dir.c_str(), mask) < 0) {
        ::close(ifd);
        return nullptr;
    }
    const int wfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wfd < 0) {
        ::close(ifd);
        return nullptr;
    }
    std::unique_ptr<PolicyWatcher> watcher(
        new PolicyWatcher(ifd, wfd, std::move(filter), std::move(handler), debounce));
    watcher->thread_ = std::thread([w = watcher.get()] { w->run(); });
    return watcher;
}

PolicyWatcher::PolicyWatcher(int inotify_fd, int wake_fd, Filter filter, Handler handler,
                             std::chrono::milliseconds debounce)
    : inotify_fd_(inotify_fd),
      wake_fd_(wake_fd),
      filter_(std::move(filter)),
      handler_(std::move(handler)),
      debounce_(debounce) {}

PolicyWatcher::~PolicyWatcher() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(inotify_fd_);
    ::close(wake_fd_);
}

bool PolicyWatcher::drain_events() {
    bool relevant = false;
    alignas(inotify_event) char buf[8192];
    for (;;) {
        const ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return relevant;  // EAGAIN: drained
        }
        if (n == 0) return relevant;
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if (ev->mask & IN_Q_OVERFLOW) {
                relevant = true;  // events were lost: re-read to be safe
                continue;
            }
            if (ev->len == 0) continue;
            if (filter_(std::string_view(ev->name))) relevant = true;
        }
    }
}

void PolicyWatcher::run() {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
    bool pending = false;
    for (;;) {
        // While a burst is pending, wait only for it to go quiet.
        const int timeout = pending ? static_cast<int>(debounce_.count()) : -1;
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            log::error("policy watcher stopped", {{"error", std::string(std::strerror(errno))}});
            return;
        }
        if (fds[0].revents != 0) return;  // shutdown
        if (ready == 0) {
            pending = false;
            handler_();
            continue;
        }
        if (fds[1].revents != 0 && drain_events()) pending = true;
    }
}

}  // namespace vl::gateway::engine
