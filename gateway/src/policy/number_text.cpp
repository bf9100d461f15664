/*
 * Parses decimal floating-point text into a double in two stages. check_number first validates the
 * unsigned digit, fraction and exponent grammar and estimates the decimal magnitude, and only text
 * that passes reaches std::from_chars. The sign is stripped beforehand and reapplied at the end,
 * and the infinity and NaN words are matched before any digit check. The magnitude serves only to
 * choose infinity or zero when from_chars reports the value out of range.
 */
#include "gateway/src/policy/number_text.h"

#include <charconv>
#include <limits>
#include <system_error>

#include "platform/ascii.h"

namespace vl::gateway::policy {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// Checks the digits/fraction/exponent grammar; returns the rough decimal
/// magnitude (position of the first significant digit relative to the point,
/// plus the exponent) used to tell overflow from underflow.
std::optional<long long> check_number(std::string_view s) {
    std::size_t i = 0;
    std::size_t int_digits = 0;
    std::size_t frac_digits = 0;
    long long int_significant = 0;
    long long leading_frac_zeros = 0;
    bool seen_significant = false;
    while (i < s.size() && is_digit(s[i])) {
        if (s[i] != '0' || seen_significant) {
            seen_significant = true;
            ++int_significant;
        }
        ++int_digits;
        ++i;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) {
            if (!seen_significant) {
                if (s[i] == '0')
                    ++leading_frac_zeros;
                else
                    seen_significant = true;
            }
            ++frac_digits;
            ++i;
        }
    }
    // Rejects an empty text and a lone ".", which have no digit on either side of the point.
    if (int_digits + frac_digits == 0) return std::nullopt;
    long long exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            negative = s[i] == '-';
            ++i;
        }
        // "1e" and "1e+" have nothing after the marker; "1e+x" instead fails the end-of-text check
        // below.
        if (i == s.size()) return std::nullopt;
        while (i < s.size() && is_digit(s[i])) {
            // Digits stop accumulating once the exponent reaches 1e9, so it stays within long long
            // however many digits follow; at that size only its sign matters to the magnitude.
            if (exponent < 1000000000LL) exponent = exponent * 10 + (s[i] - '0');
            ++i;
        }
        if (negative) exponent = -exponent;
    }
    if (i != s.size()) return std::nullopt;
    // Example: "123.4e5" has 3 significant integer digits, giving 3+5=8; "0.004e-400" has none, so
    // its 2 leading fraction zeros give -2-400=-402.
    const long long magnitude = int_significant > 0 ? int_significant : -leading_frac_zeros;
    return magnitude + exponent;
}

}  // namespace

std::optional<double> parse_float_text(std::string_view text) {
    bool negative = false;
    // from_chars rejects a leading '+', so the sign is removed here and check_number sees unsigned
    // text; "-0" then yields -0.0.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    if (platform::ascii_iequals(text, "inf") || platform::ascii_iequals(text, "infinity"))
        return sign * std::numeric_limits<double>::infinity();
    // The sign is dropped for NaN.
    if (platform::ascii_iequals(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
    const auto magnitude = check_number(text);
    if (!magnitude) return std::nullopt;
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // from_chars leaves value untouched on out_of_range, so the magnitude decides: "1e400" gives
    // 1+400>0 and infinity, "1e-400" gives 1-400 and zero.
    if (ec == std::errc::result_out_of_range) {
        value = *magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return sign * value;
}

}  // namespace vl::gateway::policy
