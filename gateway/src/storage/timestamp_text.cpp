#include "gateway/src/storage/timestamp_text.h"

#include <cstdint>
#include <cstdio>
#include <limits>

namespace vl::gateway::storage {

namespace {

using namespace std::chrono;

// Reads exactly `n` decimal digits at `pos`; -1 when they are not all digits.
int digits(std::string_view s, std::size_t pos, std::size_t n) {
    if (pos + n > s.size()) return -1;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

bool expect(std::string_view s, std::size_t pos, char c) { return pos < s.size() && s[pos] == c; }

}  // namespace

std::string format_timestamp_text(Timestamp ts) {
    const auto day = floor<days>(ts);
    const year_month_day ymd{day};
    const auto in_day = ts - day;  // [0, 1 day)
    const auto secs = duration_cast<seconds>(in_day);
    const long long frac = (in_day - secs).count();  // nanoseconds
    const hh_mm_ss<seconds> hms{secs};

    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                          static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                          static_cast<int>(hms.seconds().count()));
    std::string out(buf, static_cast<std::size_t>(n));
    if (frac != 0) {
        if (frac % 1000000 == 0) {
            n = std::snprintf(buf, sizeof buf, ".%03lld", frac / 1000000);
        } else if (frac % 1000 == 0) {
            n = std::snprintf(buf, sizeof buf, ".%06lld", frac / 1000);
        } else {
            n = std::snprintf(buf, sizeof buf, ".%09lld", frac);
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    out += "+00:00";
    return out;
}

std::variant<Timestamp, std::string> parse_timestamp_text(std::string_view s) {
    const int y = digits(s, 0, 4);
    if (y < 0 || !expect(s, 4, '-')) return std::string("input contains invalid characters");
    const int mo = digits(s, 5, 2);
    if (mo < 0 || !expect(s, 7, '-')) return std::string("input contains invalid characters");
    const int d = digits(s, 8, 2);
    if (d < 0) return std::string("input contains invalid characters");
    if (s.size() <= 10 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) {
        return std::string(s.size() <= 10 ? "premature end of input" : "input contains invalid characters");
    }
    const int h = digits(s, 11, 2);
    const int mi = digits(s, 14, 2);
    const int se = digits(s, 17, 2);
    if (h < 0 || mi < 0 || se < 0 || !expect(s, 13, ':') || !expect(s, 16, ':')) {
        return std::string(s.size() < 19 ? "premature end of input" : "input contains invalid characters");
    }
    std::size_t pos = 19;
    long long frac_ns = 0;
    if (expect(s, pos, '.')) {
        ++pos;
        std::size_t count = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (count < 9) frac_ns = frac_ns * 10 + (s[pos] - '0');
            ++count;
            ++pos;
        }
        if (count == 0) return std::string("input contains invalid characters");
        for (std::size_t i = count; i < 9; ++i) frac_ns *= 10;
    }
    int offset_min = 0;
    if (pos >= s.size()) return std::string("premature end of input");
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        const int oh = digits(s, pos + 1, 2);
        const int om = digits(s, pos + 4, 2);
        if (oh < 0 || om < 0 || !expect(s, pos + 3, ':')) return std::string("input contains invalid characters");
        if (oh > 23 || om > 59) return std::string("input is out of range");
        offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::string("input contains invalid characters");
    }
    if (pos != s.size()) return std::string("trailing input");

    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::string("input is out of range");

    // Whole seconds first (cannot overflow for 4-digit years), then the nanosecond range check.
    const long long secs =
        sys_days{ymd}.time_since_epoch().count() * 86400LL + h * 3600LL + mi * 60LL + se - offset_min * 60LL;
    constexpr long long kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1000000000LL;
    if (secs > kMaxSecs - 1 || secs < -kMaxSecs + 1) return std::string("timestamp out of range");
    return Timestamp{nanoseconds{secs * 1000000000LL + frac_ns}};
}

}  // namespace vl::gateway::storage
