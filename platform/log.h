#pragma once
// Structured logging: one line per event, "message key=value key=value", on standard output through spdlog.
// Messages are short lower-case phrases ("listener started"); details go into fields. Values containing spaces,
// quotes, '=' or control characters are quoted and escaped, so a value can never forge another line or field.
//
//   log::info("listener started", {{"addr", addr}, {"port", 8443}, {"tls", true}});
//
// A call whose level is filtered out costs one level check: fields keep views of their arguments and are only
// formatted when the line is written. Build fields inside the call expression; they do not own borrowed text.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace spdlog {
class logger;
}

namespace vl::platform::log {

enum class Level { trace, debug, info, warn, error, off };

/// One named value of a log line.
struct Field {
    Field(std::string_view k, std::string_view v) : key(k), value(v) {}
    Field(std::string_view k, const char* v) : key(k), value(std::string_view(v ? v : "")) {}
    Field(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
    Field(std::string_view k, std::string&& v) : key(k), value(std::move(v)) {}
    Field(std::string_view k, bool v) : key(k), value(v) {}
    Field(std::string_view k, double v) : key(k), value(v) {}
    Field(std::string_view k, float v) : key(k), value(static_cast<double>(v)) {}
    template <std::signed_integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>) Field(std::string_view k, I v)
        : key(k), value(static_cast<std::int64_t>(v)) {}
    template <std::unsigned_integral I>
    requires(!std::same_as<I, bool>) Field(std::string_view k, I v) : key(k), value(static_cast<std::uint64_t>(v)) {}

    /// The value as it appears after "key=" (quoted and escaped when needed).
    std::string formatted_value() const;

    std::string_view key;
    std::variant<std::string_view, std::string, std::int64_t, std::uint64_t, double, bool> value;
};

/// Installs the standard-output logger: level from SPDLOG_LEVEL (default info), colour unless NO_COLOR is set.
/// Safe to call more than once; logging before init() uses the same defaults.
void init();

/// The layout of the gateway process's own log: "2026-01-02T03:04:05.123456Z  INFO vl_gateway: message key=value",
/// time in UTC with microseconds, the level upper-case and padded to five, then the target. Colour codes are
/// written whether or not standard output is a terminal (log collectors render them), unless NO_COLOR is set to
/// a non-empty value. The level filter is read as by init().
void init_process();

/// Parses a level name (trace, debug, info, warn/warning, error/err, critical, off; any case). SPDLOG_LEVEL
/// forms such as "warn" or "info,vl=debug" are accepted: the entry for logger "vl" wins over the bare one.
std::optional<Level> parse_level(std::string_view text);

/// The level of the standard-output sink.
void set_level(Level level);
Level level();

/// True when a line at `level` would be written somewhere (stdout or an active capture).
bool enabled(Level level);

/// The line written for an event: "message key=value ...".
std::string format_line(std::string_view message, std::span<const Field> fields);

/// Writes one event (checks the level first).
void write(Level level, std::string_view message, std::span<const Field> fields);

inline void trace(std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled(Level::trace)) write(Level::trace, message, std::span<const Field>(fields.begin(), fields.size()));
}
inline void debug(std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled(Level::debug)) write(Level::debug, message, std::span<const Field>(fields.begin(), fields.size()));
}
inline void info(std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled(Level::info)) write(Level::info, message, std::span<const Field>(fields.begin(), fields.size()));
}
inline void warn(std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled(Level::warn)) write(Level::warn, message, std::span<const Field>(fields.begin(), fields.size()));
}
inline void error(std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled(Level::error)) write(Level::error, message, std::span<const Field>(fields.begin(), fields.size()));
}

/// Captures every line logged while it lives (all levels down to `min_level`), for tests. Captures nest.
class CaptureForTest {
public:
    struct Entry {
        Level level;
        std::string line;  // "message key=value ..."
    };

    explicit CaptureForTest(Level min_level = Level::trace);
    ~CaptureForTest();
    CaptureForTest(const CaptureForTest&) = delete;
    CaptureForTest& operator=(const CaptureForTest&) = delete;

    std::vector<std::string> lines() const;
    std::vector<Entry> entries() const;
    /// True when some captured line contains `text`.
    bool contains(std::string_view text) const;
    void clear();

    struct Sink;

private:
    std::shared_ptr<Sink> sink_;
};

}  // namespace vl::platform::log
