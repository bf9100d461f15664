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

struct CaptureForTest::Sink final : spdlog::sinks::base_sink<std::mutex> {
    std::vector<Entry> entries;
    mutable std::mutex read_mutex;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}
};

namespace {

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
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<PaddedUpperLevel>(); }
};

// Everything behind the log calls. The effective minimum level is cached in an atomic so a filtered-out call
// costs one relaxed load.
class Logging {
public:
    static Logging& get() {
        static Logging instance;
        return instance;
    }

    int min_level() const { return min_level_.load(std::memory_order_relaxed); }

    void install_stdout(bool process_layout = false) {
        std::lock_guard lock(mutex_);
        if (stdout_sink_) dist_->remove_sink(stdout_sink_);
        const char* no_color = std::getenv("NO_COLOR");
        const bool colour = !(no_color && *no_color);
        const auto when_colour = process_layout ? spdlog::color_mode::always : spdlog::color_mode::automatic;
        auto sink =
            std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colour ? when_colour : spdlog::color_mode::never);
        if (process_layout) {
            auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
            formatter->add_flag<PaddedUpperLevel>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ vl_gateway: %v");
            sink->set_formatter(std::move(formatter));
        } else {
            sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %v",
                                                                            spdlog::pattern_time_type::utc));
        }
        stdout_sink_ = sink;
        const char* env = std::getenv("SPDLOG_LEVEL");
        stdout_level_ = (env ? parse_level(env) : std::nullopt).value_or(Level::info);
        stdout_sink_->set_level(to_spdlog(stdout_level_));
        dist_->add_sink(stdout_sink_);
        recompute_locked();
    }

    void set_stdout_level(Level l) {
        std::lock_guard lock(mutex_);
        stdout_level_ = l;
        stdout_sink_->set_level(to_spdlog(l));
        recompute_locked();
    }
    Level stdout_level() {
        std::lock_guard lock(mutex_);
        return stdout_level_;
    }

    void add_capture(const std::shared_ptr<CaptureForTest::Sink>& sink) {
        std::lock_guard lock(mutex_);
        dist_->add_sink(sink);
        captures_.push_back(sink);
        recompute_locked();
    }
    void remove_capture(const std::shared_ptr<CaptureForTest::Sink>& sink) {
        std::lock_guard lock(mutex_);
        dist_->remove_sink(sink);
        captures_.erase(std::remove(captures_.begin(), captures_.end(), sink), captures_.end());
        recompute_locked();
    }

    void write(Level l, const std::string& line) { logger_->log(to_spdlog(l), spdlog::string_view_t(line)); }

private:
    Logging()
        : dist_(std::make_shared<spdlog::sinks::dist_sink_mt>()),
          logger_(std::make_shared<spdlog::logger>("vl", dist_)) {
        logger_->set_level(spdlog::level::trace);
        install_stdout();
    }

    void recompute_locked() {
        int min = static_cast<int>(stdout_level_);
        for (const auto& c : captures_) min = std::min(min, static_cast<int>(from_spdlog(c->level())));
        min_level_.store(min, std::memory_order_relaxed);
    }

    std::mutex mutex_;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> dist_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::sink> stdout_sink_;
    Level stdout_level_ = Level::info;
    std::vector<std::shared_ptr<CaptureForTest::Sink>> captures_;
    std::atomic<int> min_level_{static_cast<int>(Level::info)};
};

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

void CaptureForTest::Sink::sink_it_(const spdlog::details::log_msg& msg) {
    std::lock_guard lock(read_mutex);
    entries.push_back({from_spdlog(msg.level), std::string(msg.payload.data(), msg.payload.size())});
}

std::optional<Level> parse_level(std::string_view text) {
    // "info" or "info,vl=debug,other=warn": the "vl" entry wins over the bare default.
    std::optional<Level> bare;
    std::optional<Level> ours;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto l = parse_name(item)) bare = l;
        } else if (item.substr(0, eq) == "vl") {
            if (auto l = parse_name(item.substr(eq + 1))) ours = l;
        }
    }
    return ours ? ours : bare;
}

void init() { Logging::get().install_stdout(); }
void init_process() { Logging::get().install_stdout(true); }

void set_level(Level l) { Logging::get().set_stdout_level(l); }

Level level() { return Logging::get().stdout_level(); }

bool enabled(Level l) { return l != Level::off && static_cast<int>(l) >= Logging::get().min_level(); }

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

void write(Level l, std::string_view message, std::span<const Field> fields) {
    if (!enabled(l)) return;
    Logging::get().write(l, format_line(message, fields));
}

CaptureForTest::CaptureForTest(Level min_level) : sink_(std::make_shared<Sink>()) {
    sink_->set_level(to_spdlog(min_level));
    Logging::get().add_capture(sink_);
}

CaptureForTest::~CaptureForTest() { Logging::get().remove_capture(sink_); }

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
