#pragma once

// Cron schedules with a seconds field, evaluated in UTC.
//
// Dialect
//   Six or seven fields separated by blanks:
//     second (0-59)  minute (0-59)  hour (0-23)  day-of-month (1-31)  month (1-12 or JAN-DEC)
//     day-of-week (0-7 or SUN-SAT; 0 and 7 are Sunday)  [year (1970-2099)]
//   Each field is a comma-separated list of items; an item is
//     *          every value
//     ?          every value (day-of-month and day-of-week only)
//     N          one value
//     A-B        an inclusive range (A <= B)
//     */S, A/S, A-B/S   every S-th value of the range (A/S runs from A to the field's maximum)
//   Names are case-insensitive. When both day-of-month and day-of-week are restricted (neither is * or ?),
//   a day matches when either matches, as in classic cron.
//   Without a year field the search for the next occurrence looks eight years ahead (enough for 29 February);
//   a schedule that names no real date (say 30 February) has no occurrence.

#include <bitset>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vl::platform {

using sys_seconds = std::chrono::sys_seconds;

/// Why a cron text was refused; `message` is a lower-case phrase naming the field.
struct CronError {
    std::string message;
};

class CronSchedule {
public:
    /// Parses a six- or seven-field expression (dialect above).
    static std::variant<CronSchedule, CronError> parse(std::string_view text);

    /// The first instant strictly after `after` that matches, or nullopt when none exists.
    std::optional<sys_seconds> next_after(sys_seconds after) const;

    /// The text this schedule was parsed from.
    const std::string& text() const { return text_; }

private:
    static constexpr int kMinYear = 1970;
    static constexpr int kMaxYear = 2099;

    bool day_matches(int year, unsigned month, unsigned day) const;

    std::string text_;
    std::bitset<60> seconds_;
    std::bitset<60> minutes_;
    std::bitset<24> hours_;
    std::bitset<32> days_of_month_;  // bit 1..31
    std::bitset<13> months_;         // bit 1..12
    std::bitset<7> days_of_week_;    // bit 0 = Sunday
    std::bitset<kMaxYear - kMinYear + 1> years_;
    bool dom_restricted_ = false;
    bool dow_restricted_ = false;
    bool year_restricted_ = false;
};

}  // namespace vl::platform
