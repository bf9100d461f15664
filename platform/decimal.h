#pragma once

// Exact decimal numbers for money: an unsigned 96-bit integer mantissa, a sign and a power-of-ten
// scale of 0 to 28, so the value is (-1)^sign × mantissa × 10^-scale.
//
// - Text is plain decimal notation: an optional sign, digits, an optional point and digits
//   ("12", "-0.0185", ".5"). No exponent, no blanks. More than 28 fraction digits are rounded
//   half-to-even to 28; a mantissa beyond 96 bits is refused.
// - Printing keeps the scale ("1.50" stays "1.50"), never uses an exponent and never prints a
//   minus sign on zero: negative zero compares equal to zero and prints as zero.
// - Results that need more than 28 fraction digits or more than 96 bits of mantissa are rounded
//   half-to-even to fewer fraction digits; when even the integer part does not fit, the
//   operation is refused (the checked_* forms answer nullopt, the operators throw DecimalOverflow).
//   Nothing wraps.

#include <compare>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vl::platform {

/// Thrown by the arithmetic operators when a result cannot be represented.
class DecimalOverflow : public std::overflow_error {
public:
    DecimalOverflow() : std::overflow_error("decimal overflow") {}
};

enum class RoundingMode {
    MidpointNearestEven,   // banker's rounding: 0.5 → 0, 1.5 → 2, 2.5 → 2
    MidpointAwayFromZero,  // 0.5 → 1, -0.5 → -1
    ToZero,                // truncation
};

class Decimal {
public:
    static constexpr unsigned kMaxScale = 28;
    /// 2^96 - 1, the largest mantissa.
    static constexpr unsigned __int128 kMaxMantissa = (static_cast<unsigned __int128>(1) << 96) - 1;

    constexpr Decimal() = default;

    /// `mantissa` must not exceed kMaxMantissa and `scale` must not exceed kMaxScale.
    static std::optional<Decimal> from_parts(unsigned __int128 mantissa, unsigned scale, bool negative);
    static Decimal from_int(std::int64_t value);
    static constexpr Decimal zero() { return Decimal(); }

    /// Plain decimal text (see the header comment); nullopt for anything else.
    static std::optional<Decimal> parse(std::string_view text);
    /// The shortest decimal text that reads back as the same double (0.1 becomes exactly 0.1);
    /// nullopt for NaN, infinities and magnitudes beyond the mantissa.
    static std::optional<Decimal> from_double(double value);

    std::string to_string() const;
    double to_double() const;

    unsigned __int128 mantissa() const { return mantissa_; }
    unsigned scale() const { return scale_; }
    bool is_zero() const { return mantissa_ == 0; }
    bool is_negative() const { return negative_ && mantissa_ != 0; }

    /// The same value with trailing fraction zeros removed ("1.500" → "1.5").
    Decimal normalized() const;
    /// Rounded to at most `dp` fraction digits.
    Decimal round_dp(unsigned dp, RoundingMode mode = RoundingMode::MidpointNearestEven) const;

    std::optional<Decimal> checked_add(const Decimal& other) const;
    std::optional<Decimal> checked_sub(const Decimal& other) const;
    std::optional<Decimal> checked_mul(const Decimal& other) const;
    /// nullopt on division by zero as well as on overflow. The quotient carries as many fraction
    /// digits as fit (at most 28, rounded half-to-even), then trailing zeros are dropped.
    std::optional<Decimal> checked_div(const Decimal& other) const;

    Decimal operator+(const Decimal& o) const { return value_or_throw(checked_add(o)); }
    Decimal operator-(const Decimal& o) const { return value_or_throw(checked_sub(o)); }
    Decimal operator*(const Decimal& o) const { return value_or_throw(checked_mul(o)); }
    Decimal operator/(const Decimal& o) const { return value_or_throw(checked_div(o)); }
    Decimal operator-() const;
    Decimal& operator+=(const Decimal& o) { return *this = *this + o; }
    Decimal& operator-=(const Decimal& o) { return *this = *this - o; }

    /// Numeric comparison: 1.0 == 1.00, -0 == 0.
    friend bool operator==(const Decimal& a, const Decimal& b) { return compare(a, b) == 0; }
    friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) { return compare(a, b) <=> 0; }

private:
    constexpr Decimal(unsigned __int128 m, unsigned s, bool neg) : mantissa_(m), scale_(s), negative_(neg) {}
    static int compare(const Decimal& a, const Decimal& b);
    static Decimal value_or_throw(std::optional<Decimal> d) {
        if (!d) throw DecimalOverflow();
        return *d;
    }
    friend struct DecimalAccess;

    unsigned __int128 mantissa_ = 0;
    unsigned scale_ = 0;
    bool negative_ = false;
};

}  // namespace vl::platform
