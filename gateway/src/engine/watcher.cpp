#include "gateway/src/engine/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <vector>

#include "gateway/src/engine/loader.h"
#include "platform/log.h"

namespace vl::gateway::engine {

using log = platform::log::Module<"vl_gateway::engine::watcher">;
namespace fs = std::filesystem;

namespace {

// The changes of a folder's entries that can change what the path names or what a file holds. Reads (open, access,
// close without writing) are left out: the reload's own reads must not look like changes.
constexpr std::uint32_t kMask = IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// As many links as the kernel itself follows in one lookup; past that the path names nothing (ELOOP).
constexpr int kMaxLinkHops = 40;

/// Where a path leads and every symbolic link it goes through on the way, each as the folder that holds it and its
/// name there.
struct Resolved {
    std::vector<std::pair<fs::path, std::string>> links;
    fs::path end;  // holds no link (a missing entry is taken as it stands)
};

/// Resolves `path` (absolute) one component at a time, as the kernel does.
Resolved resolve(const fs::path& path) {
    Resolved out;
    std::deque<std::string> todo;
    for (const auto& part : path.relative_path()) todo.push_back(part.native());
    fs::path at = path.root_path();
    int hops = 0;
    while (!todo.empty()) {
        std::string part = std::move(todo.front());
        todo.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            at = at.parent_path();  // `at` holds no link, so its parent is the real one
            continue;
        }
        fs::path next = at / part;
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            at = std::move(next);
            continue;
        }
        out.links.emplace_back(at, part);
        std::error_code ec;
        const fs::path target = fs::read_symlink(next, ec);
        if (ec || ++hops > kMaxLinkHops) {
            at = std::move(next);
            break;
        }
        std::vector<std::string> parts;
        for (const auto& p : target.relative_path()) parts.push_back(p.native());
        todo.insert(todo.begin(), parts.begin(), parts.end());
        if (target.is_absolute()) at = target.root_path();
    }
    out.end = std::move(at);
    return out;
}

bool is_regular_entry(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

double seconds(std::chrono::milliseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

bool PolicyWatcher::Interest::matches(std::string_view name) const {
    return names.contains(name) || (policy_names && is_policy_file_name(name));
}

std::unique_ptr<PolicyWatcher> PolicyWatcher::start(const std::filesystem::path& path, Target target, Handler handler,
                                                    WatchTimings timings) {
    const int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ifd < 0) return nullptr;
    const int wfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wfd < 0) {
        ::close(ifd);
        return nullptr;
    }
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
    std::unique_ptr<PolicyWatcher> watcher(
        new PolicyWatcher(ifd, wfd, std::move(absolute), target, std::move(handler), timings));
    if (!watcher->follow_path().holds_target) return nullptr;
    watcher->recheck_at_ = Clock::now() + timings.recheck;
    watcher->thread_ = std::thread([w = watcher.get()] { w->run(); });
    return watcher;
}

PolicyWatcher::PolicyWatcher(int inotify_fd, int wake_fd, std::filesystem::path path, Target target, Handler handler,
                             WatchTimings timings)
    : inotify_fd_(inotify_fd),
      wake_fd_(wake_fd),
      path_(std::move(path)),
      target_(target),
      handler_(std::move(handler)),
      timings_(timings),
      quiet_needed_(timings.debounce) {}

PolicyWatcher::~PolicyWatcher() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(inotify_fd_);
    ::close(wake_fd_);
}

PolicyWatcher::Followed PolicyWatcher::follow_path() {
    // The folders to watch with the names that matter in each; the folder the path leads to comes first, so that
    // the bound never drops it.
    std::vector<Interest> wanted;
    const auto want = [&](const fs::path& folder, const std::string& name, bool policy_names) {
        auto it = std::find_if(wanted.begin(), wanted.end(), [&](const Interest& i) { return i.folder == folder; });
        if (it == wanted.end()) {
            wanted.push_back(Interest{folder, {}, false});
            it = std::prev(wanted.end());
        }
        if (!name.empty()) it->names.insert(name);
        it->policy_names = it->policy_names || policy_names;
    };
    const Resolved main = resolve(path_);
    if (target_ == Target::File) {
        want(main.end.parent_path(), main.end.filename().native(), false);
    } else {
        want(main.end, {}, true);
    }
    for (const auto& [folder, name] : main.links) want(folder, name, false);
    if (target_ == Target::Directory) {
        // A document may itself be a link (a ConfigMap's are, into `..data`): follow it too.
        std::error_code ec;
        for (fs::directory_iterator it(main.end, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code link_ec;
            if (!is_policy_file_name(it->path().filename().native()) || !it->is_symlink(link_ec)) continue;
            const Resolved linked = resolve(it->path());
            want(linked.end.parent_path(), linked.end.filename().native(), false);
            for (const auto& [folder, name] : linked.links) want(folder, name, false);
        }
    }

    std::map<int, Interest> next;
    const auto add = [&](const Interest& interest) {
        // A folder on the way that is gone is not watched: the link that leads to it is, where it lives.
        const int wd = ::inotify_add_watch(inotify_fd_, interest.folder.c_str(), kMask);
        if (wd < 0) return false;
        auto [at, inserted] = next.try_emplace(wd, interest);
        if (!inserted) {  // one folder reached by two ways
            at->second.names.insert(interest.names.begin(), interest.names.end());
            at->second.policy_names = at->second.policy_names || interest.policy_names;
        }
        return true;
    };
    Followed out;
    out.holds_target = add(wanted.front());
    if (!out.holds_target) {
        // Missing: look out for it from the nearest folder above that exists, for the name on the way down.
        fs::path below = wanted.front().folder;
        for (fs::path above = below.parent_path(); !below.filename().empty();
             below = above, above = above.parent_path()) {
            if (add(Interest{above, {below.filename().native()}, false})) break;
        }
    }
    for (std::size_t i = 1; i < wanted.size(); ++i) {
        if (next.size() >= kMaxWatchedFolders) {
            if (!told_full_) {
                log::warn("policy watch set full — edits behind further links are not seen",
                          {{"path", path_.string()}, {"folders", static_cast<std::uint64_t>(kMaxWatchedFolders)}});
                told_full_ = true;
            }
            break;
        }
        add(wanted[i]);
    }
    for (const auto& [wd, interest] : watches_) {
        if (!next.contains(wd)) ::inotify_rm_watch(inotify_fd_, wd);
    }
    std::erase_if(open_writes_, [&](const auto& write) { return !next.contains(write.first); });
    out.moved = next.size() != watches_.size() ||
                !std::equal(next.begin(), next.end(), watches_.begin(), [](const auto& a, const auto& b) {
                    return a.first == b.first && a.second.folder == b.second.folder;
                });
    watches_ = std::move(next);
    return out;
}

void PolicyWatcher::recheck(Clock::time_point now) {
    recheck_at_ = now + timings_.recheck;
    if (!follow_path().moved) return;
    // Nothing said how the new way came to be: read it as a folder that may still be filling.
    pending_ = true;
    last_change_ = now;
    quiet_needed_ = std::max(quiet_needed_, timings_.write_settle);
}

bool PolicyWatcher::drain_events() {
    bool relevant = false;
    bool settle = false;  // a file written in place was closed (it may be written again), or a folder was made
    alignas(inotify_event) char buf[8192];
    for (;;) {
        const ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // EAGAIN: drained
        }
        if (n == 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if (ev->mask & IN_Q_OVERFLOW) {
                // Events were lost: read everything again, as after a write.
                relevant = settle = true;
                continue;
            }
            const auto found = watches_.find(ev->wd);
            if (found == watches_.end()) continue;  // a watch already let go of
            if (ev->mask & IN_IGNORED) {            // its folder is gone
                std::erase_if(open_writes_, [&](const auto& write) { return write.first == ev->wd; });
                watches_.erase(found);
                relevant = true;
                continue;
            }
            if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                relevant = true;
                continue;
            }
            if (ev->len == 0) continue;
            const std::string_view name(ev->name);
            if (!found->second.matches(name)) continue;
            relevant = true;
            auto key = std::make_pair(ev->wd, std::string(name));
            if (ev->mask & IN_CLOSE_WRITE) {
                open_writes_.erase(key);
                settle = true;
            } else if (ev->mask & IN_MODIFY) {
                open_writes_.insert(std::move(key));
            } else if (ev->mask & IN_CREATE) {
                // A file made by open(O_CREAT) is being written, and a folder made by mkdir is being filled; a link
                // is whole as made.
                if (ev->mask & IN_ISDIR) {
                    settle = true;
                } else if (is_regular_entry(found->second.folder / name)) {
                    open_writes_.insert(std::move(key));
                }
            } else {
                open_writes_.erase(key);  // renamed in or out, or removed
            }
        }
    }
    if (!relevant) return false;
    follow_path();
    pending_ = true;
    last_change_ = Clock::now();
    if (settle) quiet_needed_ = std::max(quiet_needed_, timings_.write_settle);
    return true;
}

std::optional<PolicyWatcher::Clock::time_point> PolicyWatcher::next_due() const {
    std::optional<Clock::time_point> due;
    if (pending_) {
        // A file still open for writing holds the reload until it is closed, or quiet for long.
        const auto quiet = open_writes_.empty() ? quiet_needed_ : std::max(quiet_needed_, timings_.open_settle);
        due = last_change_ + quiet;
    }
    if (retry_at_ && (!due || *retry_at_ < *due)) due = retry_at_;
    return due;
}

void PolicyWatcher::fire(Clock::time_point now) {
    pending_ = false;
    quiet_needed_ = timings_.debounce;
    if (!open_writes_.empty()) {
        std::string names;
        for (const auto& [wd, name] : open_writes_) names += (names.empty() ? "" : ",") + name;
        log::warn("policy file still open for writing — reading it as it stands",
                  {{"path", path_.string()}, {"files", names}, {"quiet_secs", seconds(timings_.open_settle)}});
        open_writes_.clear();
    }
    const auto retry = handler_([this] { return !drain_events(); });
    if (retry) {
        retry_at_ = now + *retry;
    } else {
        retry_at_.reset();
    }
}

void PolicyWatcher::run() {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
    for (;;) {
        const auto handler_due = next_due();
        const auto wake = handler_due ? std::min(*handler_due, recheck_at_) : recheck_at_;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
        const int timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            log::error("policy watcher stopped", {{"error", std::string(std::strerror(errno))}});
            return;
        }
        if (fds[0].revents != 0) return;  // shutdown
        if (fds[1].revents != 0) drain_events();
        const auto now = Clock::now();
        if (now >= recheck_at_) recheck(now);
        if (retry_at_ && now >= *retry_at_) {
            retry_at_.reset();
            pending_ = true;
        }
        if (!pending_) continue;
        if (const auto due = next_due(); due && now >= *due) fire(now);
    }
}

}  // namespace vl::gateway::engine
