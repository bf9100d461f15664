/*
 * Parses cron text into per-field bitsets and searches forward for the next matching second. parse
 * splits the text on blanks and parses each field through parse_field and parse_item into a
 * ParsedField. It then copies those flags into the schedule's bitsets, folding day-of-week 7 onto
 * Sunday. next_after walks day by day from the second after its argument, skipping days whose
 * year, month or day fails. On a day that passes it scans hours, minutes and seconds in order and
 * returns the first hit, moving on to the next day when none is left. The restricted flags decide
 * whether day-of-month and day-of-week are joined by or or by and.
 */
#include "platform/cron.h"

#include <date/date.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <vector>

namespace vl::platform {
namespace {

// The bounds, text aliases and ? permission of one cron field; min and max are inclusive and also
// size the field's value flags.
struct FieldSpec {
    const char* name;
    int min;
    int max;
    const char* const* names;  // text aliases for min, min+1, ...; may be null
    int names_base;            // the value of names[0]
    // Whether a lone ? means every value, as * does; where false, ? fails later as an invalid
    // value.
    bool allow_question;
};

// Null-terminated so parse_value can loop until the sentinel without a count.
constexpr const char* kMonthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",  "JUL",
                                       "AUG", "SEP", "OCT", "NOV", "DEC", nullptr};
constexpr const char* kDayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT", nullptr};

// Ordered as the fields appear in the text, so parse indexes this table by field position; the
// year entry is used only for seven-field texts.
constexpr std::array<FieldSpec, 7> kFields = {{
    {"second", 0, 59, nullptr, 0, false},
    {"minute", 0, 59, nullptr, 0, false},
    {"hour", 0, 23, nullptr, 0, false},
    {"day-of-month", 1, 31, nullptr, 0, true},
    {"month", 1, 12, kMonthNames, 1, false},
    {"day-of-week", 0, 7, kDayNames, 0, true},
    {"year", 1970, 2099, nullptr, 0, false},
}};

// The set of values one field allows, built up by every comma-separated item in it.
struct ParsedField {
    std::vector<bool> values;  // index = value - spec.min
    bool restricted = false;   // false for a bare * or ?
};

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

// Reads a number, or an alias only in fields that have names and only when the text starts with a
// letter; "Mon" is upper-cased to MON, found at index 1 and returns names_base + 1 = 1. The whole
// text must be consumed, so "5x" fails. Range checks are left to the caller.
std::optional<int> parse_value(std::string_view text, const FieldSpec& spec) {
    if (text.empty()) return std::nullopt;
    if (spec.names != nullptr && std::isalpha(static_cast<unsigned char>(text[0]))) {
        std::string upper(text);
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (int i = 0; spec.names[i] != nullptr; ++i) {
            if (upper == spec.names[i]) return spec.names_base + i;
        }
        return std::nullopt;
    }
    int value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<CronError> parse_item(std::string_view item, const FieldSpec& spec, ParsedField& out) {
    const std::string field = std::string(spec.name) + " field";
    std::string_view range = item;
    int step = 1;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
        range = item.substr(0, slash);
        std::string_view step_text = item.substr(slash + 1);
        auto [ptr, ec] = std::from_chars(step_text.data(), step_text.data() + step_text.size(), step);
        if (step_text.empty() || ec != std::errc() || ptr != step_text.data() + step_text.size()) {
            return CronError{"invalid step " + quoted(step_text) + " in " + field};
        }
        // A zero step would never advance the loop at the end, and a negative one would walk below
        // lo.
        if (step <= 0) return CronError{"step must be positive in " + field};
    }
    int lo = spec.min;
    int hi = spec.max;
    bool whole = false;
    // A bare * or ? keeps the field's full bounds as lo and hi.
    if (range == "*" || (range == "?" && spec.allow_question)) {
        whole = true;
    } else if (auto dash = range.find('-'); dash != std::string_view::npos) {
        auto a = parse_value(range.substr(0, dash), spec);
        auto b = parse_value(range.substr(dash + 1), spec);
        if (!a || !b) return CronError{"invalid range " + quoted(range) + " in " + field};
        lo = *a;
        hi = *b;
        if (lo > hi) return CronError{"range " + quoted(range) + " runs backwards in " + field};
    } else {
        auto v = parse_value(range, spec);
        if (!v) return CronError{"invalid value " + quoted(range) + " in " + field};
        lo = *v;
        // "A/S" runs from A to the end of the field; a plain "A" is one value.
        hi = item.find('/') != std::string_view::npos ? spec.max : *v;
    }
    // Checked after parsing, so "5-60" in minutes parses both ends and then fails here because 60
    // is above the maximum.
    if (lo < spec.min || hi > spec.max) {
        return CronError{"value out of range " + std::to_string(spec.min) + "-" + std::to_string(spec.max) + " in " +
                         field};
    }
    if (!(whole && step == 1)) out.restricted = true;
    for (int v = lo; v <= hi; v += step) out.values[static_cast<std::size_t>(v - spec.min)] = true;
    return std::nullopt;
}

// Clears the flags first, then ORs in each comma-separated item. An empty item, as in "1,,2", a
// leading comma or a trailing comma, is an error rather than being skipped.
std::optional<CronError> parse_field(std::string_view text, const FieldSpec& spec, ParsedField& out) {
    out.values.assign(static_cast<std::size_t>(spec.max - spec.min + 1), false);
    std::size_t start = 0;
    while (true) {
        std::size_t comma = text.find(',', start);
        std::string_view item = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
        if (item.empty()) return CronError{"empty list item in " + std::string(spec.name) + " field"};
        if (auto err = parse_item(item, spec, out)) return err;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return std::nullopt;
}

// Splits on runs of spaces and tabs and drops empty pieces, so leading, trailing and doubled
// blanks never make an empty field.
std::vector<std::string_view> split_blanks(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > start) parts.push_back(text.substr(start, i - start));
    }
    return parts;
}

}  // namespace

// Fails on the first bad field. With six fields the years bitset stays empty and year_restricted_
// stays false, so next_after never consults it.
std::variant<CronSchedule, CronError> CronSchedule::parse(std::string_view text) {
    auto parts = split_blanks(text);
    if (parts.size() != 6 && parts.size() != 7) {
        return CronError{"expected 6 or 7 fields, found " + std::to_string(parts.size())};
    }
    CronSchedule schedule;
    schedule.text_ = std::string(text);
    ParsedField fields[7];
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (auto err = parse_field(parts[i], kFields[i], fields[i])) return *err;
    }
    for (int v = 0; v < 60; ++v) {
        schedule.seconds_[v] = fields[0].values[v];
        schedule.minutes_[v] = fields[1].values[v];
    }
    for (int v = 0; v < 24; ++v) schedule.hours_[v] = fields[2].values[v];
    for (int v = 1; v <= 31; ++v) schedule.days_of_month_[v] = fields[3].values[v - 1];
    for (int v = 1; v <= 12; ++v) schedule.months_[v] = fields[4].values[v - 1];
    // Both 0 and 7 set bit 0, so "1-7" covers Monday to Sunday.
    for (int v = 0; v <= 7; ++v) {
        if (fields[5].values[v]) schedule.days_of_week_[v % 7] = true;
    }
    schedule.dom_restricted_ = fields[3].restricted;
    schedule.dow_restricted_ = fields[5].restricted;
    if (parts.size() == 7) {
        schedule.year_restricted_ = true;
        for (int v = kMinYear; v <= kMaxYear; ++v) schedule.years_[v - kMinYear] = fields[6].values[v - kMinYear];
    }
    return schedule;
}

// Under the classic cron rule, "0 0 0 13 * FRI" matches every 13th and every Friday. With "13 * ?"
// the day-of-week flags are all set, so the and reduces to the day-of-month test.
bool CronSchedule::day_matches(int year, unsigned month, unsigned day) const {
    const bool dom = days_of_month_[day];
    // c_encoding numbers Sunday 0 to Saturday 6, the same as the days_of_week_ bits.
    const date::weekday wd{date::sys_days{date::year{year} / date::month{month} / date::day{day}}};
    const bool dow = days_of_week_[wd.c_encoding()];
    if (dom_restricted_ && dow_restricted_) return dom || dow;
    return dom && dow;
}

// Only whole seconds are considered, and the search starts one second after `after` so the result
// is strictly later.
std::optional<sys_seconds> CronSchedule::next_after(sys_seconds after) const {
    using namespace std::chrono;
    const sys_seconds start = after + seconds{1};
    const auto start_day = floor<days>(start);
    const int first_year = static_cast<int>(date::year_month_day{start_day}.year());
    // Without a year field the search stops eight years after the first year. With a year field it
    // stops after kMaxYear, and a start already past kMaxYear returns nullopt immediately.
    const int last_year = year_restricted_ ? kMaxYear : first_year + 8;
    if (first_year > last_year) return std::nullopt;

    for (auto day = start_day;; day += days{1}) {
        const date::year_month_day ymd{day};
        const int year = static_cast<int>(ymd.year());
        if (year > last_year) return std::nullopt;
        // Days in years outside the listed set are skipped one by one until the year bound ends
        // the loop.
        if (year_restricted_ && (year < kMinYear || !years_[static_cast<std::size_t>(year - kMinYear)])) continue;
        const unsigned month = static_cast<unsigned>(ymd.month());
        if (!months_[month] || !day_matches(year, month, static_cast<unsigned>(ymd.day()))) continue;

        // The earliest matching time of day, not before `start` on the first day.
        long from = day == start_day ? (start - sys_seconds{day}).count() : 0;
        // On the first day the scan starts at the time of `start`: from = 37845 (10:30:45) gives
        // h0 = 10, m0 = 30 and s0 = 45. Later hours, and later minutes within h0, start again from
        // zero.
        const int h0 = static_cast<int>(from / 3600);
        const int m0 = static_cast<int>(from / 60 % 60);
        const int s0 = static_cast<int>(from % 60);
        for (int h = h0; h < 24; ++h) {
            if (!hours_[h]) continue;
            for (int m = h == h0 ? m0 : 0; m < 60; ++m) {
                if (!minutes_[m]) continue;
                for (int s = (h == h0 && m == m0) ? s0 : 0; s < 60; ++s) {
                    if (seconds_[s]) return sys_seconds{day} + hours{h} + minutes{m} + seconds{s};
                }
            }
        }
    }
}

}  // namespace vl::platform
