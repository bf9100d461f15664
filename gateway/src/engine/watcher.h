#pragma once
// Watches the direct entries of one directory with inotify on a thread of its
// own and calls a handler after each burst of relevant changes settles.
//
// The directory is watched rather than the file: editors that save by writing
// a temporary file and renaming it over the original replace the inode, which a
// watch on the file itself stops seeing.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace vl::gateway::engine {

class PolicyWatcher {
public:
    /// Decides which entry names matter.
    using Filter = std::function<bool(std::string_view name)>;
    using Handler = std::function<void()>;

    /// Starts watching `dir` for entries written, created, renamed in or out, or
    /// deleted. The handler runs on the watcher thread once a burst of matching
    /// events has been quiet for `debounce`. nullptr when inotify cannot be set up.
    static std::unique_ptr<PolicyWatcher> start(const std::filesystem::path& dir, Filter filter, Handler handler,
                                                std::chrono::milliseconds debounce);

    /// Stops the thread and waits for it (a running handler finishes first).
    ~PolicyWatcher();
    PolicyWatcher(const PolicyWatcher&) = delete;
    PolicyWatcher& operator=(const PolicyWatcher&) = delete;

private:
    PolicyWatcher(int inotify_fd, int wake_fd, Filter filter, Handler handler, std::chrono::milliseconds debounce);
    void run();
    /// Reads pending events; true when one of them matters.
    bool drain_events();

    int inotify_fd_;
    int wake_fd_;
    Filter filter_;
    Handler handler_;
    std::chrono::milliseconds debounce_;
    std::thread thread_;
};

}  // namespace vl::gateway::engine
