/*
 * Implements an exact decimal held as an unsigned mantissa, a scale counting the digits after the
 * point, and a sign flag. Each result is computed exactly in 512-bit Wide arithmetic, or in native
 * 128-bit arithmetic when alignment is small. fit and fit_quotient then bring the result back
 * within kMaxMantissa and kMaxScale by dropping fraction digits with a single half-to-even
 * rounding. They return nullopt when even the integer part is too large. Parsing and from_double
 * share parse_impl, and to_string, to_double and normalized work from the stored mantissa and
 * scale.
 */
#include "platform/decimal.h"

#include <boost/multiprecision/cpp_int.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vl::platform {

// Wide enough for a 96-bit mantissa times 10^56 (the largest intermediate, in division).
using Wide = boost::multiprecision::uint512_t;
using u128 = unsigned __int128;

// Lets the helpers in this file build a Decimal straight from mantissa, scale and sign, skipping
// the range check that from_parts makes.
struct DecimalAccess {
    static Decimal make(u128 m, unsigned s, bool neg) { return Decimal(m, s, neg); }
};

namespace {

// Built once on first use; n must be below 160.
const Wide& pow10(unsigned n) {
    static const std::array<Wide, 160> table = [] {
        std::array<Wide, 160> t;
        t[0] = 1;
        for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
        return t;
    }();
    return table[n];
}

// Powers 10^0 to 10^9, used when a scale difference is at most 9, so a 96-bit mantissa times at
// most 10^9 stays within native 128-bit arithmetic.
constexpr u128 kPow10Small[] = {1ULL,      10ULL,      100ULL,      1000ULL,      10000ULL,
                                100000ULL, 1000000ULL, 10000000ULL, 100000000ULL, 1000000000ULL};

const Wide kWideMax = Wide(Decimal::kMaxMantissa);

// Built from two 64-bit halves, since the wide type is assigned from 64-bit integers here.
Wide to_wide(u128 v) {
    Wide w = static_cast<std::uint64_t>(v >> 64);
    w <<= 64;
    w += static_cast<std::uint64_t>(v);
    return w;
}

// Keeps only the low 128 bits, so the caller must first make sure w fits, as fit does by comparing
// against kWideMax.
u128 to_u128(const Wide& w) {
    const Wide mask = Wide(~std::uint64_t{0});
    u128 hi = static_cast<std::uint64_t>((w >> 64) & mask);
    u128 lo = static_cast<std::uint64_t>(w & mask);
    return (hi << 64) | lo;
}

// Divides `num` by `divisor`, rounding as `mode` says. Every mode is symmetric around zero, so the
// sign of the value plays no part.
Wide divide_rounded(const Wide& num, const Wide& divisor, RoundingMode mode) {
    // For num 25 and divisor 10, q is 2 and r is 5, so twice equals the divisor: half to even
    // keeps 2, away from zero gives 3, and num 35 goes to 4 under either mode.
    Wide q = num / divisor;
    Wide r = num % divisor;
    if (r == 0 || mode == RoundingMode::ToZero) return q;
    Wide twice = r * 2;
    if (twice > divisor) return q + 1;
    if (twice < divisor) return q;
    if (mode == RoundingMode::MidpointAwayFromZero) return q + 1;
    return (q & 1) != 0 ? q + 1 : q;  // half to even
}

// Brings an exact value num / divisor × 10^-scale into range, dropping as few fraction digits as
// needed and rounding once, half to even.
std::optional<Decimal> fit_quotient(const Wide& num, const Wide& divisor, unsigned scale, bool negative) {
    // The scale must drop at least to kMaxScale; each further pass drops one more digit until the
    // quotient fits the mantissa. Every pass divides the exact num again, so the result is rounded
    // only once. When drop passes scale, even the integer part is too large and the result is
    // nullopt.
    unsigned drop = scale > Decimal::kMaxScale ? scale - Decimal::kMaxScale : 0;
    for (;; ++drop) {
        if (drop > scale) return std::nullopt;
        Wide q = divide_rounded(num, divisor * pow10(drop), RoundingMode::MidpointNearestEven);
        if (q <= kWideMax) return DecimalAccess::make(to_u128(q), scale - drop, negative);
    }
}

std::optional<Decimal> fit(const Wide& m, unsigned scale, bool negative) {
    // Already in range: no division or rounding.
    if (scale <= Decimal::kMaxScale && m <= kWideMax) return DecimalAccess::make(to_u128(m), scale, negative);
    return fit_quotient(m, Wide(1), scale, negative);
}

std::string u128_to_string(u128 v) {
    if (v == 0) return "0";
    // The largest 128-bit value has 39 digits, so 48 bytes leave room.
    char buf[48];
    int i = sizeof(buf);
    while (v != 0) {
        buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    }
    return std::string(buf + i, buf + sizeof(buf));
}

// Parses [sign] digits [. digits] [e [sign] digits]; the exponent only when allowed.
std::optional<Decimal> parse_impl(std::string_view text, bool allow_exponent) {
    constexpr std::size_t kMaxDigits = 120;
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t body_start = i;
    Wide m = 0;
    std::size_t digits = 0;
    bool seen_point = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            if (digits == 0 && c == '0' && !seen_point) continue;  // leading zeros carry nothing
            if (++digits > kMaxDigits) return std::nullopt;
            m = m * 10 + static_cast<unsigned>(c - '0');
        } else if (c == '.' && !seen_point) {
            seen_point = true;
        } else {
            break;
        }
    }
    // At least one digit somewhere.
    const std::string_view body = text.substr(body_start, i - body_start);
    if (body.empty() || body == ".") return std::nullopt;
    // Every character after the point is a fraction digit, zeros skipped as "leading" included.
    const long frac = seen_point ? static_cast<long>(body.size() - body.find('.') - 1) : 0;
    long exponent = 0;
    if (i < text.size()) {
        if (!allow_exponent || (text[i] != 'e' && text[i] != 'E')) return std::nullopt;
        ++i;
        std::string_view rest = text.substr(i);
        if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
        auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), exponent);
        if (rest.empty() || ec != std::errc() || ptr != rest.data() + rest.size()) return std::nullopt;
        if (exponent > 200 || exponent < -200) return std::nullopt;
    }
    long scale = frac - exponent;
    if (scale < 0) {
        if (-scale > 60) return std::nullopt;
        m *= pow10(static_cast<unsigned>(-scale));
        scale = 0;
    }
    if (scale > 150) {
        // Far below the smallest representable step: rounds to zero.
        return DecimalAccess::make(0, Decimal::kMaxScale, negative);
    }
    return fit(m, static_cast<unsigned>(scale), negative);
}

}  // namespace

std::optional<Decimal> Decimal::from_parts(u128 mantissa, unsigned scale, bool negative) {
    if (mantissa > kMaxMantissa || scale > kMaxScale) return std::nullopt;
    return Decimal(mantissa, scale, negative);
}

Decimal Decimal::from_int(std::int64_t value) {
    bool negative = value < 0;
    // Computed as -(value + 1) + 1 so INT64_MIN never negates in signed arithmetic: the magnitude
    // becomes INT64_MAX + 1 in 128 bits.
    u128 magnitude = negative ? static_cast<u128>(-(value + 1)) + 1 : static_cast<u128>(value);
    return Decimal(magnitude, 0, negative);
}

std::optional<Decimal> Decimal::parse(std::string_view text) { return parse_impl(text, false); }

std::optional<Decimal> Decimal::from_double(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    char buf[64];
    // to_chars without a format writes the shortest text that reads back as the same double, so
    // 0.1 becomes exactly 0.1, not its longer binary expansion. That text may carry an exponent,
    // which is why parse_impl is called with exponents allowed.
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof(buf), value);
    if (ec != std::errc()) return std::nullopt;
    return parse_impl(std::string_view(buf, static_cast<std::size_t>(ptr - buf)), true);
}

std::string Decimal::to_string() const {
    std::string digits = u128_to_string(mantissa_);
    // Pads with zeros so there is a digit before the point: mantissa 5 at scale 3 becomes "0005",
    // then "0.005".
    if (digits.size() <= scale_) digits.insert(0, scale_ + 1 - digits.size(), '0');
    if (scale_ > 0) digits.insert(digits.size() - scale_, 1, '.');
    if (is_negative()) digits.insert(0, 1, '-');
    return digits;
}

// Goes through the decimal text, so the double is the nearest one to the exact decimal value.
double Decimal::to_double() const { return std::strtod(to_string().c_str(), nullptr); }

Decimal Decimal::normalized() const {
    Decimal d = *this;
    // Strips trailing fraction zeros: mantissa 1500 at scale 3 (1.500) becomes 15 at scale 1. Zero
    // loses its sign, so every zero normalizes to plain 0.
    while (d.scale_ > 0 && d.mantissa_ % 10 == 0) {
        d.mantissa_ /= 10;
        --d.scale_;
    }
    if (d.mantissa_ == 0) d.negative_ = false;
    return d;
}

Decimal Decimal::round_dp(unsigned dp, RoundingMode mode) const {
    // Never adds digits: a value already at or below dp places comes back unchanged.
    if (scale_ <= dp) return *this;
    // With dp 1 and half to even, 1.25 divides 125 by 10 to get 12 remainder 5, an exact midpoint,
    // so it keeps the even 12 and gives 1.2.
    Wide q = divide_rounded(to_wide(mantissa_), pow10(scale_ - dp), mode);
    // A 96-bit mantissa divided by at least 10 and rounded up still fits.
    return Decimal(to_u128(q), dp, negative_);
}

// Also flips the sign of zero; compare treats both zeros as equal.
Decimal Decimal::operator-() const { return Decimal(mantissa_, scale_, !negative_); }

std::optional<Decimal> Decimal::checked_add(const Decimal& o) const {
    const unsigned scale = std::max(scale_, o.scale_);
    const unsigned da = scale - scale_;
    const unsigned db = scale - o.scale_;
    // A zero operand counts as the same sign, so the magnitudes are added and the sign comes from
    // the nonzero side, via result_negative_if_a_wins.
    const bool same_sign = is_negative() == o.is_negative() || is_zero() || o.is_zero();
    const bool result_negative_if_a_wins = is_zero() ? o.is_negative() : is_negative();
    // Example: 1.5 + 0.25 aligns to scale 2, with a = 150 and b = 25. With opposite signs the
    // smaller magnitude is subtracted from the larger, and the larger one's sign is kept.
    if (da <= 9 && db <= 9) {
        // Both sides fit 126 bits after alignment: stay in native arithmetic.
        u128 a = mantissa_ * kPow10Small[da];
        u128 b = o.mantissa_ * kPow10Small[db];
        if (same_sign) {
            u128 sum = a + b;  // at most 127 bits
            // A sum above kMaxMantissa goes to fit, which drops fraction digits, rounding half to
            // even, or returns nullopt when the integer part itself overflows.
            if (sum <= kMaxMantissa) return Decimal(sum, scale, result_negative_if_a_wins);
            return fit(to_wide(sum), scale, result_negative_if_a_wins);
        }
        if (a >= b) return fit(to_wide(a - b), scale, is_negative());
        return fit(to_wide(b - a), scale, o.is_negative());
    }
    Wide a = to_wide(mantissa_) * pow10(da);
    Wide b = to_wide(o.mantissa_) * pow10(db);
    if (same_sign) return fit(a + b, scale, result_negative_if_a_wins);
    if (a >= b) return fit(a - b, scale, is_negative());
    return fit(b - a, scale, o.is_negative());
}

std::optional<Decimal> Decimal::checked_sub(const Decimal& o) const { return checked_add(-o); }

std::optional<Decimal> Decimal::checked_mul(const Decimal& o) const {
    const bool negative = is_negative() != o.is_negative();
    // The product's scale is the sum of both scales, which fit then trims back to kMaxScale when
    // needed.
    return fit(to_wide(mantissa_) * to_wide(o.mantissa_), scale_ + o.scale_, negative);
}

std::optional<Decimal> Decimal::checked_div(const Decimal& o) const {
    if (o.mantissa_ == 0) return std::nullopt;
    const bool negative = is_negative() != o.is_negative();
    // value = (a / 10^sa) / (b / 10^sb) = (a × 10^(sb + 28)) / (b × 10^sa) × 10^-28
    Wide num = to_wide(mantissa_) * pow10(o.scale_ + kMaxScale);
    Wide den = to_wide(o.mantissa_) * pow10(scale_);
    // The quotient is taken at kMaxScale places, and normalized then strips the padding: 1 / 4
    // comes back as 0.25, not 0.25 followed by zeros. A zero divisor returns nullopt before this
    // point.
    auto q = fit_quotient(num, den, kMaxScale, negative);
    if (!q) return std::nullopt;
    return q->normalized();
}

// Returns -1, 0 or 1. Zeros are equal whatever their sign. Values of different sign are ordered by
// sign alone. Otherwise the magnitudes are aligned to the larger scale and compared, with the
// result inverted for two negatives.
int Decimal::compare(const Decimal& a, const Decimal& b) {
    const bool an = a.is_negative();
    const bool bn = b.is_negative();
    if (a.is_zero() && b.is_zero()) return 0;
    if (an != bn) return an ? -1 : 1;
    const unsigned scale = std::max(a.scale_, b.scale_);
    int magnitude;
    if (scale - a.scale_ <= 9 && scale - b.scale_ <= 9) {
        u128 x = a.mantissa_ * kPow10Small[scale - a.scale_];
        u128 y = b.mantissa_ * kPow10Small[scale - b.scale_];
        magnitude = x < y ? -1 : (x > y ? 1 : 0);
    } else {
        Wide x = to_wide(a.mantissa_) * pow10(scale - a.scale_);
        Wide y = to_wide(b.mantissa_) * pow10(scale - b.scale_);
        magnitude = x < y ? -1 : (x > y ? 1 : 0);
    }
    return an ? -magnitude : magnitude;
}

}  // namespace vl::platform
