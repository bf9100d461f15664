#pragma once
// Watches what a policy path names with inotify, on a thread of its own, and calls a handler once a change to it
// is whole.
//
// What is watched. Folders, not files: editors that save by writing a temporary file and renaming it over the
// original replace the inode, which a watch on the file itself stops seeing. The path is followed the way the
// gateway reads it: every symbolic link met on the way (the path itself, a folder on it, a link's own target, the
// `..data` link of a Kubernetes ConfigMap that is swapped by rename) is a name watched in the folder that holds it,
// and so is the file it leads to (in directory mode: the folder it leads to, for every `*.yaml` name in it, and the
// links among those, followed the same way). After every change that matters the path is resolved again and the
// watches follow it: a folder no longer on the way is let go, so the set stays as small as the path itself, and
// never holds more than kMaxWatchedFolders folders (past that, links to further folders are not followed, with a
// warning).
//
// When a change is whole. A file renamed into place, a link swapped or a file removed is whole at once: the handler
// runs once such changes have been quiet for `debounce`. A file written in place is never read while it is open
// for writing (created or written to, and not yet closed), and, once closed, only after it has been quiet for
// `write_settle`, since a writer may close it between two parts. A file that stays open for writing without a
// write for `open_settle` is read as it stands, with a warning (a hard link, or a writer that never closes).
//
// The handler may ask to be called again after a while, even if nothing changes (a document is missing and the
// engine waits for it), and checks before it applies what it read that nothing changed meanwhile (`unchanged`).
//
//   auto watcher = PolicyWatcher::start(path, PolicyWatcher::Target::File,
//       [&](const PolicyWatcher::Unchanged& unchanged) -> std::optional<std::chrono::milliseconds> {
//           auto documents = read(path);
//           if (!unchanged()) return std::nullopt;  // called again once the newer change is whole
//           apply(documents);
//           return std::nullopt;
//       }, timings);

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace vl::gateway::engine {

/// How long changes must be quiet before the handler runs (see the header's opening comment).
struct WatchTimings {
    std::chrono::milliseconds debounce{100};
    std::chrono::milliseconds write_settle{2000};
    std::chrono::milliseconds open_settle{10000};
};

/// Folders one watcher may watch at once.
inline constexpr std::size_t kMaxWatchedFolders = 64;

class PolicyWatcher {
public:
    enum class Target : std::uint8_t {
        File,       ///< the path names one policy file
        Directory,  ///< the path names a folder of `*.yaml` policy files
    };
    /// True when nothing that matters changed since the handler began. Only for the handler's own use, on the
    /// watcher's thread.
    using Unchanged = std::function<bool()>;
    /// Returns how long to wait before calling again though nothing changes, or none.
    using Handler = std::function<std::optional<std::chrono::milliseconds>(const Unchanged& unchanged)>;

    /// Starts watching. nullptr when inotify cannot be set up or the folder that holds the file (the folder
    /// itself, in directory mode) cannot be watched.
    static std::unique_ptr<PolicyWatcher> start(const std::filesystem::path& path, Target target, Handler handler,
                                                WatchTimings timings);

    /// Stops the thread and waits for it (a running handler finishes first).
    ~PolicyWatcher();
    PolicyWatcher(const PolicyWatcher&) = delete;
    PolicyWatcher& operator=(const PolicyWatcher&) = delete;

private:
    using Clock = std::chrono::steady_clock;
    /// The entry names of one watched folder whose changes matter.
    struct Interest {
        std::filesystem::path folder;
        std::set<std::string, std::less<>> names;
        bool policy_names = false;  ///< every `*.yaml` name too (the policy folder in directory mode)
        bool matches(std::string_view name) const;
    };

    PolicyWatcher(int inotify_fd, int wake_fd, std::filesystem::path path, Target target, Handler handler,
                  WatchTimings timings);
    /// Resolves the path again and moves the watches to the folders on its way. False when the folder that holds
    /// the file (or the policy folder) cannot be watched.
    bool follow_path();
    void run();
    /// Reads pending events; true when one of them matters. Notes writes in progress and follows the path again.
    bool drain_events();
    /// When the handler may run next; none when nothing is waiting.
    std::optional<Clock::time_point> next_due() const;
    void fire(Clock::time_point now);

    int inotify_fd_;
    int wake_fd_;
    std::filesystem::path path_;
    Target target_;
    Handler handler_;
    WatchTimings timings_;
    std::thread thread_;

    // Watcher thread only.
    std::map<int, Interest> watches_;                    // by watch descriptor
    std::set<std::pair<int, std::string>> open_writes_;  // files written to and not yet closed
    bool pending_ = false;                               // a change waits for the handler
    Clock::time_point last_change_{};                    // of the latest change that matters
    std::chrono::milliseconds quiet_needed_{};           // how long the pending changes must stay quiet
    std::optional<Clock::time_point> retry_at_;          // the handler asked to be called again then
    bool told_full_ = false;                             // the watch-set bound was reported
};

}  // namespace vl::gateway::engine
