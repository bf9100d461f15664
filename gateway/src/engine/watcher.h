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
// A path that goes away is never given up on. While the folder that holds the file (in directory mode: the policy
// folder) is missing, the nearest folder above it that exists is watched for the name on the way down, so that its
// return is seen at once. And every `recheck` the path is resolved again though no event came: a folder further up
// that is replaced (renamed away and another renamed into its place) sends no event to any watch, and a missing
// part of the path may come back where nothing watches. A path found to lead elsewhere counts as a change.
//
// When a change is whole. A file renamed into place, a link swapped or a file removed is whole at once: the handler
// runs once such changes have been quiet for `debounce`. A file written in place is never read while it is open
// for writing (created or written to, and not yet closed), and, once closed, only after it has been quiet for
// `write_settle`, since a writer may close it between two parts. A file that stays open for writing without a
// write for `open_settle` is read as it stands, with a warning (a hard link, or a writer that never closes).
// A folder made on the way (`mkdir` then copies, as `cp -r` does) and a folder that the recheck finds in place of
// another are read as a file written in place is, after `write_settle`: its files may still be being written, and
// the first of them were written before any watch could see them.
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
    /// How often the path is resolved again though nothing was seen to change (see the opening comment).
    std::chrono::milliseconds recheck{500};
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
    /// What follow_path found.
    struct Followed {
        bool holds_target = false;  ///< the folder that holds the file (or the policy folder) is watched
        bool moved = false;  ///< the watch set changed: the path leads elsewhere, or something on it came or went
    };
    /// Resolves the path again and moves the watches to the folders on its way; when the folder that holds the
    /// file (or the policy folder) is missing, watches the nearest folder above it that exists.
    Followed follow_path();
    /// The periodic look at the path: a change when it leads elsewhere.
    void recheck(Clock::time_point now);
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
    Clock::time_point recheck_at_{};                     // when the path is resolved again
    bool told_full_ = false;                             // the watch-set bound was reported
};

}  // namespace vl::gateway::engine
