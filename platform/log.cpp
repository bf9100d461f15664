/*
 * Implements the logging calls behind a singleton Logging, which owns the filter, the capture
 * levels and two spdlog distribution sinks, one for standard output and one for test captures. A
 * call first checks Target::enabled against the atomic lowest_level and the target's cached
 * levels. A stale cache falls through to Logging::resolve, which recomputes under the mutex and
 * stores generation and levels in one word. Every change of filter or captures goes through
 * changed_locked, which lowers lowest_level as needed and bumps the generation so each target
 * re-resolves. Lines that pass are built by format_line and handed to both sinks.
 */
#include "platform/log.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "platform/ascii.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>

namespace vl::platform::log {

// base_sink's own mutex serialises sink_it_. read_mutex additionally guards entries against the
// readers of CaptureForTest, which do not take the base sink's lock.
struct CaptureForTest::Sink final : spdlog::sinks::base_sink<std::mutex> {
    std::vector<Entry> entries;
    mutable std::mutex read_mutex;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}
};

namespace {

// The trailing return covers values outside the enum's named cases.
spdlog::level::level_enum to_spdlog(Level l) {
    switch (l) {
        case Level::trace: return spdlog::level::trace;
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warn: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
        case Level::off: return spdlog::level::off;
    }
    return spdlog::level::info;
}

// critical folds into error, and anything else becomes off. remove_capture relies on this mapping
// giving back the level add_capture recorded.
Level from_spdlog(spdlog::level::level_enum l) {
    switch (l) {
        case spdlog::level::trace: return Level::trace;
        case spdlog::level::debug: return Level::debug;
        case spdlog::level::info: return Level::info;
        case spdlog::level::warn: return Level::warn;
        case spdlog::level::err:
        case spdlog::level::critical: return Level::error;
        default: return Level::off;
    }
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Whitespace is dropped anywhere, not only at the ends, and the text is lower-cased, so " WaRn "
// gives warn.
std::optional<Level> parse_name(std::string_view name) {
    std::string lower;
    for (char c : name) {
        if (!std::isspace(static_cast<unsigned char>(c))) lower.push_back(ascii_lower(c));
    }
    if (lower == "trace") return Level::trace;
    if (lower == "debug") return Level::debug;
    if (lower == "info") return Level::info;
    if (lower == "warn" || lower == "warning") return Level::warn;
    if (lower == "error" || lower == "err" || lower == "critical") return Level::error;
    if (lower == "off") return Level::off;
    return std::nullopt;
}

// The level as "TRACE", "DEBUG", " INFO", " WARN" or "ERROR".
class PaddedUpperLevel final : public spdlog::custom_flag_formatter {
public:
    // err, critical and every other level print as ERROR, which keeps the column five characters
    // wide.
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view text;
        switch (msg.level) {
            case spdlog::level::trace: text = "TRACE"; break;
            case spdlog::level::debug: text = "DEBUG"; break;
            case spdlog::level::info: text = " INFO"; break;
            case spdlog::level::warn: text = " WARN"; break;
            default: text = "ERROR"; break;
        }
        dest.append(text.data(), text.data() + text.size());
    }
    // The formatter holds no state, so a fresh instance serves as its copy.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<PaddedUpperLevel>(); }
};

// Everything behind the log calls. The filter lives here under one mutex; what the calls read without it is the
// lowest level anything is written at and each module's cached levels (see Target in the header).
class Logging {
public:
    // The instance is built on first use, and its constructor installs standard output, so logging
    // before init works.
    static Logging& get() {
        static Logging instance;
        return instance;
    }

    // A non-empty NO_COLOR disables colour. Otherwise the process layout forces colour, while the
    // plain layout lets spdlog decide from the terminal. An unset or unparsable SPDLOG_LEVEL falls
    // back to Filter{}, which is info for every target.
    void install_stdout(bool process_layout = false) {
        const char* no_color = std::getenv("NO_COLOR");
        const bool colour = !(no_color && *no_color);
        const auto when_colour = process_layout ? spdlog::color_mode::always : spdlog::color_mode::automatic;
        auto sink =
            std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colour ? when_colour : spdlog::color_mode::never);
        // The target travels as the record's logger name (%n).
        if (process_layout) {
            auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
            // %* is the PaddedUpperLevel flag and %f gives microseconds; %^ and %$ bound the
            // coloured range.
            formatter->add_flag<PaddedUpperLevel>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
            sink->set_formatter(std::move(formatter));
        } else {
            // %e gives milliseconds and %l spdlog's own level name.
            sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %n: %v",
                                                                            spdlog::pattern_time_type::utc));
        }
        // dist_sink swaps its sinks under its own lock, so a concurrent write sees either the old
        // sink or the new one.
        stdout_->set_sinks({sink});
        const char* env = std::getenv("SPDLOG_LEVEL");
        std::optional<Filter> filter = env ? Filter::parse(env) : std::nullopt;
        set_filter(filter ? std::move(*filter) : Filter{});
    }

    void set_filter(Filter filter) {
        std::lock_guard lock(mutex_);
        filter_ = std::move(filter);
        changed_locked();
    }
    Level default_level() {
        std::lock_guard lock(mutex_);
        return filter_.default_level;
    }

    // The capture's level is recorded so that resolve and changed_locked lower the thresholds
    // enough for it to receive its lines.
    void add_capture(const std::shared_ptr<CaptureForTest::Sink>& sink) {
        std::lock_guard lock(mutex_);
        captures_->add_sink(sink);
        capture_levels_.push_back(from_spdlog(sink->level()));
        capturing_.store(true, std::memory_order_relaxed);
        changed_locked();
    }
    void remove_capture(const std::shared_ptr<CaptureForTest::Sink>& sink) {
        std::lock_guard lock(mutex_);
        captures_->remove_sink(sink);
        // This erases one entry with an equal level; equal levels are interchangeable, so which
        // entry goes does not matter.
        const auto at = std::find(capture_levels_.begin(), capture_levels_.end(), from_spdlog(sink->level()));
        if (at != capture_levels_.end()) capture_levels_.erase(at);
        capturing_.store(!capture_levels_.empty(), std::memory_order_relaxed);
        changed_locked();
    }

    // out is the standard-output level and any the lowest of it and every capture level.
    // Generation bumps happen under this same mutex, so the stored generation matches the filter
    // used. Example: generation 7, out info (2), any trace (0) packs as 7<<32 | 2<<8 | 0; levels
    // 0..5 fit a byte.
    Target::Levels resolve(std::string_view target, std::atomic<std::uint64_t>& cache) {
        std::lock_guard lock(mutex_);
        const int out = static_cast<int>(filter_.level_for(target));
        int any = out;
        for (const Level l : capture_levels_) any = std::min(any, static_cast<int>(l));
        const std::uint32_t generation = detail::filter_generation.load(std::memory_order_relaxed);
        cache.store(
            std::uint64_t{generation} << 32 | static_cast<std::uint64_t>(out) << 8 | static_cast<std::uint64_t>(any),
            std::memory_order_relaxed);
        return {out, any};
    }

    // The record is built once, with the target as spdlog's logger name, and each sink receives it
    // only at or above its own threshold.
    void write(const Target& target, Level l, std::string_view line) {
        const auto levels = target.levels();
        const int level = static_cast<int>(l);
        const spdlog::details::log_msg msg(spdlog::string_view_t(target.name().data(), target.name().size()),
                                           to_spdlog(l), spdlog::string_view_t(line.data(), line.size()));
        if (level >= levels.stdout_level) stdout_->log(msg);
        // Each capture keeps only the lines at its own level.
        if (level >= levels.any && capturing_.load(std::memory_order_relaxed)) captures_->log(msg);
    }

private:
    // Both distribution sinks must exist before install_stdout, which replaces stdout_'s sinks.
    Logging()
        : stdout_(std::make_shared<spdlog::sinks::dist_sink_mt>()),
          captures_(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
        install_stdout();
    }

    // Every module re-reads its levels on its next call.
    void changed_locked() {
        // Example: default warn (3) with one directive at debug (1) gives 1, so trace calls stop
        // at the first load in enabled. The caller must hold mutex_; the generation bump makes
        // every target's cache stale.
        int lowest = static_cast<int>(filter_.default_level);
        for (const auto& [target, level] : filter_.directives) lowest = std::min(lowest, static_cast<int>(level));
        for (const Level l : capture_levels_) lowest = std::min(lowest, static_cast<int>(l));
        detail::lowest_level.store(lowest, std::memory_order_relaxed);
        detail::filter_generation.fetch_add(1, std::memory_order_relaxed);
    }

    std::mutex mutex_;
    Filter filter_;
    std::vector<Level> capture_levels_;
    std::atomic<bool> capturing_{false};
    // Each holds its sinks under its own lock, so a line is never written to a sink being replaced.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> stdout_;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> captures_;
};

// Empty values are quoted, as are values with spaces, control bytes, DEL, quotes, '=' or
// backslashes, so key=value splitting stays unambiguous.
bool needs_quotes(std::string_view v) {
    if (v.empty()) return true;
    return std::any_of(v.begin(), v.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f;
    });
}

// Escapes control characters so that nothing logged can start a new line.
void append_escaped(std::string& out, std::string_view v, bool in_quotes) {
    static constexpr char hex[] = "0123456789abcdef";
    for (char ch : v) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '"':
                if (in_quotes) {
                    out += "\\\"";
                    continue;
                }
                break;
            case '\\':
                if (in_quotes) {
                    out += "\\\\";
                    continue;
                }
                break;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += ch;
        }
    }
}

void append_text_value(std::string& out, std::string_view v) {
    if (!needs_quotes(v)) {
        out += v;
        return;
    }
    out += '"';
    append_escaped(out, v, true);
    out += '"';
}

void append_value(std::string& out, const Field& f) {
    std::visit(
        [&out](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string_view> || std::is_same_v<V, std::string>) {
                append_text_value(out, v);
            } else if constexpr (std::is_same_v<V, bool>) {
                out += v ? "true" : "false";
            } else {
                // When to_chars reports an error, append(buf, buf) adds nothing, so the value is
                // left empty.
                char buf[64];
                auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
                out.append(buf, ec == std::errc() ? end : buf);
            }
        },
        f.value);
}

}  // namespace

std::string Field::formatted_value() const {
    std::string out;
    append_value(out, *this);
    return out;
}

// The record's level, text and logger name (the target) are stored as owned strings, since the
// record's views do not outlive this call.
void CaptureForTest::Sink::sink_it_(const spdlog::details::log_msg& msg) {
    std::lock_guard lock(read_mutex);
    entries.push_back({from_spdlog(msg.level), std::string(msg.payload.data(), msg.payload.size()),
                       std::string(msg.logger_name.data(), msg.logger_name.size())});
}

// Constant initialisation makes the default target usable from other static initialisers.
constinit Target default_target{"vl_gateway"};

Target::Levels Target::resolve() const noexcept { return Logging::get().resolve(name_, cache_); }

// Matching is on raw text, not on "::" boundaries. With directives vl_gateway=warn and
// vl_gateway::engine=debug, "vl_gateway::engine::run" gets debug; the >= lets the later of two
// equal-length targets win.
Level Filter::level_for(std::string_view target) const {
    const std::pair<std::string, Level>* best = nullptr;
    for (const auto& directive : directives) {
        if (!target.starts_with(directive.first)) continue;
        // The longest covering target decides; of two equal ones, the later.
        if (best == nullptr || directive.first.size() >= best->first.size()) best = &directive;
    }
    return best ? best->second : default_level;
}

// Items are split on commas and trimmed, and empty ones are skipped. A bare level sets the
// default, the last such item winning, while target=level appends a directive.
// "warn,vl_gateway::engine=debug" gives default warn and one directive; " , " gives nullopt.
std::optional<Filter> Filter::parse(std::string_view text) {
    Filter filter;
    std::optional<Level> default_level;
    bool any = false;
    while (!text.empty()) {
        const auto comma = text.find(',');
        auto item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        item = trim(item);
        if (item.empty()) continue;
        any = true;
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            auto l = parse_name(item);
            if (!l) return std::nullopt;
            default_level = l;
            continue;
        }
        const auto target = trim(item.substr(0, eq));
        const auto l = parse_name(item.substr(eq + 1));
        if (target.empty() || !l) return std::nullopt;
        filter.directives.emplace_back(std::string(target), *l);
    }
    if (!any) return std::nullopt;
    // Targets no directive covers are written only when the text names a default level.
    filter.default_level = default_level.value_or(Level::off);
    return filter;
}

std::optional<Level> parse_level(std::string_view text) {
    auto filter = Filter::parse(text);
    if (!filter) return std::nullopt;
    return filter->level_for(default_target.name());
}

void init() { Logging::get().install_stdout(); }
void init_process() { Logging::get().install_stdout(true); }

void set_filter(Filter filter) { Logging::get().set_filter(std::move(filter)); }
// One level with no directives applies that level to every target.
void set_level(Level l) { Logging::get().set_filter(Filter{l, {}}); }

// Only the default is returned; directives are not consulted.
Level level() { return Logging::get().default_level(); }

bool enabled(Level l) { return default_target.enabled(l); }

// Keys are escaped but never quoted; the reserve allows about 24 bytes per field.
std::string format_line(std::string_view message, std::span<const Field> fields) {
    std::string out;
    out.reserve(message.size() + fields.size() * 24);
    append_escaped(out, message, false);
    for (const auto& f : fields) {
        out += ' ';
        append_escaped(out, f.key, false);
        out += '=';
        append_value(out, f);
    }
    return out;
}

// This repeats the check emit makes, because Module::write and direct callers reach this function
// without emit.
void write(const Target& target, Level l, std::string_view message, std::span<const Field> fields) {
    if (!target.enabled(l)) return;
    Logging::get().write(target, l, format_line(message, fields));
}

void write(Level l, std::string_view message, std::span<const Field> fields) {
    write(default_target, l, message, fields);
}

// The sink's level is set before registration, since add_capture reads it to lower the thresholds.
CaptureForTest::CaptureForTest(Level min_level) : sink_(std::make_shared<Sink>()) {
    sink_->set_level(to_spdlog(min_level));
    Logging::get().add_capture(sink_);
}

CaptureForTest::~CaptureForTest() { Logging::get().remove_capture(sink_); }

// Copying under read_mutex gives the caller a snapshot that later logging cannot change.
std::vector<std::string> CaptureForTest::lines() const {
    std::lock_guard lock(sink_->read_mutex);
    std::vector<std::string> out;
    out.reserve(sink_->entries.size());
    for (const auto& e : sink_->entries) out.push_back(e.line);
    return out;
}

std::vector<CaptureForTest::Entry> CaptureForTest::entries() const {
    std::lock_guard lock(sink_->read_mutex);
    return sink_->entries;
}

// This is a substring search over each line's text only, not over its target.
bool CaptureForTest::contains(std::string_view text) const {
    std::lock_guard lock(sink_->read_mutex);
    return std::any_of(sink_->entries.begin(), sink_->entries.end(),
                       [text](const Entry& e) { return e.line.find(text) != std::string::npos; });
}

void CaptureForTest::clear() {
    std::lock_guard lock(sink_->read_mutex);
    sink_->entries.clear();
}

}  // namespace vl::platform::log
