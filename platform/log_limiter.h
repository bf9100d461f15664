#pragma once
// Rate-limited log lines, for lines a client can cause on every call (a full audit channel, the anomalies of one
// agent): a flood of calls must not become a flood of lines.
//
// Lines are grouped by a key the caller chooses (the kind of line, and the agent when lines are per agent). The
// first line of a key is written as it is. After it, the key writes at most one line per interval (one second for
// limited()): a line that comes sooner is held back and only counted, and the next line that is written carries
// the field `suppressed` with the number of lines held back since the previous one, so that it stands for itself
// and them:
//
//   platform::log::limited().warn(log::target, key, "audit channel full — entry dropped", {{"dropped", 7}});
//   // first:  audit channel full — entry dropped dropped=1
//   // a second later, after 5,000 more drops:
//   //         audit channel full — entry dropped dropped=5002 suppressed=5000
//
// A line that is written with nothing held back carries no `suppressed` field, so a key that logs rarely logs
// exactly as log::write would. Lines held back after a key's last written line are reported only by its next line.
//
// Memory is bounded by the number of keys, whatever keys callers send: the limiter tracks at most `max_keys` keys
// (a keyed 64-bit hash of each, not the key's text). When the table is full, keys that have written nothing for a
// whole interval are forgotten (at most one such sweep per interval; their held-back counts go with them), and a
// key that still finds no room shares one overflow slot with every other such key: together they write at most one
// line per interval. So a caller cycling through fresh keys gets at most max_keys + 1 lines per interval.
//
// Thread-safe; one short lock per call whose level is enabled. A call whose level is filtered out costs one level
// check and counts nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/log.h"

namespace vl::platform::log {

class LineLimiter {
public:
    struct Options {
        std::size_t max_keys = 4096;
        std::chrono::nanoseconds interval = std::chrono::seconds(1);
    };

    explicit LineLimiter(Options options, std::shared_ptr<const Clock> clock = nullptr);
    LineLimiter(const LineLimiter&) = delete;
    LineLimiter& operator=(const LineLimiter&) = delete;

    /// Writes `message` with `fields` at `level` from `target` when the line of `key` is due, with `suppressed`
    /// added when lines were held back; otherwise holds it back and counts it (see the file comment). True when the
    /// line was written (also when its level is filtered out, which holds nothing back), false when held back: a
    /// caller that sums up what its held-back lines were about (a range of sequence numbers) starts afresh on true.
    bool write(const Target& target, Level level, std::string_view key, std::string_view message,
               std::initializer_list<Field> fields);

    bool warn(const Target& target, std::string_view key, std::string_view message,
              std::initializer_list<Field> fields = {}) {
        return write(target, Level::warn, key, message, fields);  // which checks the level first
    }
    bool warn(std::string_view key, std::string_view message, std::initializer_list<Field> fields = {}) {
        return warn(default_target, key, message, fields);
    }
    bool info(const Target& target, std::string_view key, std::string_view message,
              std::initializer_list<Field> fields = {}) {
        return write(target, Level::info, key, message, fields);
    }
    bool error(const Target& target, std::string_view key, std::string_view message,
               std::initializer_list<Field> fields = {}) {
        return write(target, Level::error, key, message, fields);
    }

    /// Lines of `key` held back since its last written line (the count its next line will carry); 0 for a key
    /// that is not tracked.
    std::uint64_t held_back(std::string_view key) const;

    /// Keys tracked now, at most max_keys (the overflow slot not counted).
    std::size_t keys() const;

private:
    struct Slot {
        std::chrono::steady_clock::time_point last_written;
        std::uint64_t held_back = 0;
    };

    /// The slot of `hash`: its own, created when there is room, or else the overflow slot. `fresh` is set when the
    /// slot was new (its first line is written as it is). The lock must be held.
    Slot& slot_for(std::uint64_t hash, std::chrono::steady_clock::time_point now, bool& fresh);
    /// Forgets the keys that have written nothing for a whole interval, at most once per interval.
    void sweep(std::chrono::steady_clock::time_point now);

    const Options options_;
    const std::shared_ptr<const Clock> clock_;
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, Slot> slots_;
    Slot overflow_;
    bool overflow_used_ = false;
    std::chrono::steady_clock::time_point last_sweep_{};
    bool swept_ = false;
};

/// The process's limiter for the lines that callers can cause on every call: 4096 keys, one line a second per key.
LineLimiter& limited();

}  // namespace vl::platform::log
