/*
 * Builds SQL text step by step. join puts " WHERE " before the first condition and " AND " before
 * each later one. Every value goes into params_, whose add returns the placeholder that is
 * appended to the text.
 */
#include "gateway/src/postgres/statement.h"

namespace vl::gateway::postgres {

void Statement::join() {
    // For example, where("a = ", x) then where("b = ", y) yields " WHERE a = $1 AND b = $2".
    sql_ += has_where_ ? " AND " : " WHERE ";
    has_where_ = true;
}

void Statement::where(std::string_view fragment, std::string value) {
    join();
    sql_ += fragment;
    sql_ += params_.add(std::move(value));
}

void Statement::where(std::string_view condition) {
    join();
    sql_ += condition;
}

void Statement::append_param(std::string_view text, std::string value) {
    sql_ += text;
    sql_ += params_.add(std::move(value));
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    // Text made only of blanks, or empty text, gives an empty view.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::optional<std::string_view> bucket_unit(std::string_view trimmed_bucket) {
    // Only exact matches count, so the caller must trim first: " 1 hour" or "2 hours" gives
    // nullopt.
    if (trimmed_bucket == "1 second") return "second";
    if (trimmed_bucket == "1 minute") return "minute";
    if (trimmed_bucket == "1 hour") return "hour";
    if (trimmed_bucket == "1 day") return "day";
    return std::nullopt;
}

}  // namespace vl::gateway::postgres
