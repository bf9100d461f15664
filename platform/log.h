#pragma once
// Structured logging: one line per event, "message key=value key=value", on standard output through spdlog.
// Messages are short lower-case phrases ("listener started"); details go into fields. Values containing spaces,
// quotes, '=' or control characters are quoted and escaped, so a value can never forge another line or field.
//
// Every line carries a target: the module path of the code that logs it ("vl_gateway::registry::store"). A source
// file names its module once, and its calls read as before:
//
//   using log = platform::log::Module<"vl_gateway::http::server">;
//   log::info("listener started", {{"addr", addr}, {"port", 8443}, {"tls", true}});
//
// Calls through the namespace itself (`platform::log::info(...)`) carry the target "vl_gateway".
//
// Which lines are written is decided by a filter read from SPDLOG_LEVEL: comma-separated directives, each a level
// (the default for every target) or target=level. A directive covers every target that begins with its target
// text ("vl_gateway::registry" covers "vl_gateway::registry::store"); the longest one that covers a target decides
// its level, and a target no directive covers takes the default, off when the text names none. Unset, or any
// directive that does not parse, gives "info" for everything:
//
//   SPDLOG_LEVEL=warn,vl_gateway::engine=debug     engine lines from debug up, everything else from warn up
//
// A call whose line is filtered out costs a level comparison and, when targets have levels of their own, one more
// cached per module: fields keep views of their arguments and nothing is formatted. Build fields inside the call
// expression; they do not own borrowed text.

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstddef>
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

/// The filter of the standard-output log (see the top of this file).
struct Filter {
    Level default_level = Level::info;
    std::vector<std::pair<std::string, Level>> directives;  ///< target text, level; in the order given

    /// The level lines of `target` need to be written: the longest directive target that `target` begins with,
    /// else the default.
    Level level_for(std::string_view target) const;

    /// Reads SPDLOG_LEVEL's form. nullopt when the text holds no directive or any directive does not parse (an
    /// unknown level name, an empty target).
    static std::optional<Filter> parse(std::string_view text);

    bool operator==(const Filter&) const = default;
};

namespace detail {
/// Bumped whenever the filter or the set of captures changes; modules re-read their level when it moves.
inline std::atomic<std::uint32_t> filter_generation{1};
/// The lowest level any target is written at: below it every call is skipped after one load. Trace until the
/// logger has read its filter, so the first call gets there.
inline std::atomic<int> lowest_level{static_cast<int>(Level::trace)};
}  // namespace detail

/// Where a line comes from: the module path of the logging code. Holds the levels its lines are written at,
/// cached until the filter changes.
class Target {
public:
    explicit constexpr Target(std::string_view name) noexcept : name_(name) {}
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    std::string_view name() const noexcept { return name_; }

    /// True when a line at `level` from this target would be written somewhere (stdout or an active capture).
    bool enabled(Level level) const noexcept {
        const int l = static_cast<int>(level);
        if (l < detail::lowest_level.load(std::memory_order_relaxed) || level == Level::off) return false;
        return l >= levels().any;
    }

    /// The levels this target is written at: on standard output, and anywhere at all.
    struct Levels {
        int stdout_level;
        int any;
    };
    Levels levels() const noexcept {
        const std::uint64_t cached = cache_.load(std::memory_order_relaxed);
        if (static_cast<std::uint32_t>(cached >> 32) == detail::filter_generation.load(std::memory_order_relaxed)) {
            return {static_cast<int>((cached >> 8) & 0xff), static_cast<int>(cached & 0xff)};
        }
        return resolve();
    }

private:
    Levels resolve() const noexcept;

    std::string_view name_;
    mutable std::atomic<std::uint64_t> cache_{0};  // generation << 32 | stdout level << 8 | any level
};

/// The target of calls that name none: the gateway itself.
extern Target default_target;

/// Installs the standard-output logger: filter from SPDLOG_LEVEL (default info), colour unless NO_COLOR is set.
/// Safe to call more than once; logging before init() uses the same defaults.
void init();

/// The layout of the gateway process's own log:
/// "2026-01-02T03:04:05.123456Z  INFO vl_gateway::server: message key=value", time in UTC with microseconds, the
/// level upper-case and padded to five, then the target. Colour codes are written whether or not standard output
/// is a terminal (log collectors render them), unless NO_COLOR is set to a non-empty value. The filter is read as
/// by init().
void init_process();

/// The level SPDLOG_LEVEL's form gives the gateway's own target `vl_gateway` (Filter::parse, then level_for);
/// nullopt when it does not parse.
std::optional<Level> parse_level(std::string_view text);

/// Replaces the standard-output filter: `set_level` with one level for every target.
void set_filter(Filter filter);
void set_level(Level level);
/// The standard-output filter's default level.
Level level();

/// True when a line at `level` with the default target would be written somewhere.
bool enabled(Level level);

/// The line written for an event: "message key=value ...".
std::string format_line(std::string_view message, std::span<const Field> fields);

/// Writes one event (checks the level first).
void write(const Target& target, Level level, std::string_view message, std::span<const Field> fields);
void write(Level level, std::string_view message, std::span<const Field> fields);

/// Writes one event when `target` lets its level through; nothing is formatted otherwise.
inline void emit(const Target& target, Level level, std::string_view message, std::initializer_list<Field> fields) {
    if (target.enabled(level)) write(target, level, message, std::span<const Field>(fields.begin(), fields.size()));
}

inline void trace(const Target& t, std::string_view m, std::initializer_list<Field> f = {}) {
    emit(t, Level::trace, m, f);
}
inline void debug(const Target& t, std::string_view m, std::initializer_list<Field> f = {}) {
    emit(t, Level::debug, m, f);
}
inline void info(const Target& t, std::string_view m, std::initializer_list<Field> f = {}) {
    emit(t, Level::info, m, f);
}
inline void warn(const Target& t, std::string_view m, std::initializer_list<Field> f = {}) {
    emit(t, Level::warn, m, f);
}
inline void error(const Target& t, std::string_view m, std::initializer_list<Field> f = {}) {
    emit(t, Level::error, m, f);
}
inline void trace(std::string_view m, std::initializer_list<Field> f = {}) { trace(default_target, m, f); }
inline void debug(std::string_view m, std::initializer_list<Field> f = {}) { debug(default_target, m, f); }
inline void info(std::string_view m, std::initializer_list<Field> f = {}) { info(default_target, m, f); }
inline void warn(std::string_view m, std::initializer_list<Field> f = {}) { warn(default_target, m, f); }
inline void error(std::string_view m, std::initializer_list<Field> f = {}) { error(default_target, m, f); }

/// A module's target as a template argument: `Module<"vl_gateway::registry::store">`.
template <std::size_t N>
struct TargetName {
    consteval TargetName(const char (&text)[N]) { std::copy_n(text, N, chars); }
    constexpr std::string_view view() const { return std::string_view(chars, N - 1); }
    char chars[N]{};
};

/// The log calls of one module, all carrying its target. Used as `using log = platform::log::Module<"...">;` so
/// the module's calls read `log::info(...)`; `log::Field` and `log::Level` name the usual types.
template <TargetName Name>
struct Module {
    using Field = ::vl::platform::log::Field;
    using Level = ::vl::platform::log::Level;

    static inline constinit Target target{Name.view()};

    static bool enabled(Level level) { return target.enabled(level); }
    static void trace(std::string_view m, std::initializer_list<Field> f = {}) { emit(target, Level::trace, m, f); }
    static void debug(std::string_view m, std::initializer_list<Field> f = {}) { emit(target, Level::debug, m, f); }
    static void info(std::string_view m, std::initializer_list<Field> f = {}) { emit(target, Level::info, m, f); }
    static void warn(std::string_view m, std::initializer_list<Field> f = {}) { emit(target, Level::warn, m, f); }
    static void error(std::string_view m, std::initializer_list<Field> f = {}) { emit(target, Level::error, m, f); }
    static void write(Level level, std::string_view message, std::span<const Field> fields) {
        ::vl::platform::log::write(target, level, message, fields);
    }
};

/// Captures every line logged while it lives (all levels down to `min_level`), for tests. Captures nest.
class CaptureForTest {
public:
    struct Entry {
        Level level;
        std::string line;    // "message key=value ..."
        std::string target;  // "vl_gateway::registry::store"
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
