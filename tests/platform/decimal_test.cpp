/*
 * Tests the fixed-point decimal type, whose coefficient reaches at most 2^96 - 1 with at most 28
 * fractional digits. Parsing and printing keep trailing zeros as scale. Arithmetic has checked
 * forms that return empty on overflow and operator forms that throw. Comparison, rounding,
 * normalization and conversion to and from doubles and int64 are checked against exact strings.
 */
#include "platform/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using vl::platform::Decimal;
using vl::platform::DecimalOverflow;
using vl::platform::RoundingMode;

constexpr const char* kMax = "79228162514264337593543950335";  // 2^96 - 1

// Parses a fixture; unparseable text records a failure and falls back to zero.
Decimal d(const char* text) {
    auto v = Decimal::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v.value_or(Decimal::zero());
}

// Empty results print as "overflow", the word the expected columns use for a refused operation.
std::string show(std::optional<Decimal> v) { return v ? v->to_string() : std::string("overflow"); }

TEST(Decimal, ParseAndPrint) {
    // More than 28 fractional digits are rounded half to even when parsing: both the ...15 and the
    // ...25 inputs end in 2, since 1.5 rounds up to 2 and 2.5 rounds down to 2.
    const char* cases[][2] = {
        {"0", "0"},
        {"12", "12"},
        {"1.50", "1.50"},
        {"-0.0185", "-0.0185"},
        {".5", "0.5"},
        {"+7", "7"},
        {"007.10", "7.10"},
        {"-0", "0"},        // negative zero prints as zero
        {"-0.00", "0.00"},  // and keeps its scale
        {kMax, kMax},
        {"7.9228162514264337593543950335", "7.9228162514264337593543950335"},  // scale 28
        {"0.0000000000000000000000000001", "0.0000000000000000000000000001"},
        {"0.00000000000000000000000000015", "0.0000000000000000000000000002"},  // 29 digits round half even
        {"0.00000000000000000000000000025", "0.0000000000000000000000000002"},
        {"1.00000000000000000000000000005", "1.0000000000000000000000000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(Decimal::parse(c[0])), c[1]) << c[0];
}

TEST(Decimal, RefusesBadText) {
    // The two longest strings are one past the largest coefficient in each sign, so parsing them
    // must overflow.
    for (const char* text : {"", "-", "+", ".", "1e5", "1.2.3", " 1", "1 ", "0x10", "abc", "1,5", "NaN", "inf",
                             "79228162514264337593543950336", "-79228162514264337593543950336"}) {
        EXPECT_FALSE(Decimal::parse(text).has_value()) << text;
    }
}

TEST(Decimal, Arithmetic) {
    struct Case {
        const char* a;
        char op;
        const char* b;
        const char* expected;
    };
    // Sums keep the larger scale (1.50 + 2.5 = 4.00) and products add scales (0.015 * 1234 =
    // 18.510, scale 3). Quotients keep only the digits they need, up to 28 (18.510 / 1000 =
    // 0.01851, while 1 / 3 fills 28 places). A product whose exact scale would be 32 is rounded to
    // 28 places, here to a zero that keeps scale 28.
    const Case cases[] = {
        {"0.1", '+', "0.2", "0.3"},
        {"1.50", '+', "2.5", "4.00"},
        {"1", '-', "2.25", "-1.25"},
        {"-1", '+', "1", "0"},
        {"0.015", '*', "1234", "18.510"},
        {"18.510", '/', "1000", "0.01851"},
        {"1", '/', "3", "0.3333333333333333333333333333"},
        {"2", '/', "3", "0.6666666666666666666666666667"},
        {"-7", '/', "2", "-3.5"},
        {"10", '/', "4", "2.5"},
        {kMax, '-', "1", "79228162514264337593543950334"},
        {"79228162514264337593543950334", '+', "1", kMax},
        {kMax, '+', "1", "overflow"},
        {kMax, '*', "2", "overflow"},
        {"-79228162514264337593543950335", '-', "1", "overflow"},
        {kMax, '+', "0.4", kMax},        // the fraction rounds away, the integer still fits
        {kMax, '+', "0.5", "overflow"},  // rounds half to even: ...336 does not fit
        {"0.0000000000000001", '*', "0.0000000000000001", "0.0000000000000000000000000000"},
        {"1", '/', "0", "overflow"},
        {"0.5", '*', "0.5", "0.25"},
        {"1.0000000000000000000000000001", '*', "1.0000000000000000000000000001", "1.0000000000000000000000000002"},
        {"1000000000000", '/', "0.000000000000001", "1000000000000000000000000000"},
        {"1000000000000000", '/', "0.00000000000001", "overflow"},
    };
    // For the last two division cases, 10^12 / 10^-15 = 10^27 fits under 2^96 - 1 (about 7.9 *
    // 10^28), while 10^15 / 10^-14 = 10^29 does not.
    for (const auto& c : cases) {
        Decimal a = d(c.a), b = d(c.b);
        std::optional<Decimal> r;
        switch (c.op) {
            case '+': r = a.checked_add(b); break;
            case '-': r = a.checked_sub(b); break;
            case '*': r = a.checked_mul(b); break;
            case '/': r = a.checked_div(b); break;
        }
        EXPECT_EQ(show(r), c.expected) << c.a << ' ' << c.op << ' ' << c.b;
    }
}

// Operator forms report overflow and division by zero as DecimalOverflow exceptions instead of an
// empty result.
TEST(Decimal, OperatorsThrowOnOverflow) {
    EXPECT_THROW(d(kMax) + d("1"), DecimalOverflow);
    EXPECT_THROW(d("1") / Decimal::zero(), DecimalOverflow);
    EXPECT_EQ((d("2") * d("3.5")).to_string(), "7.0");
}

TEST(Decimal, ComparesNumerically) {
    // Equality is numeric, ignoring scale and the sign of zero.
    EXPECT_EQ(d("1.0"), d("1.00"));
    EXPECT_EQ(d("-0"), d("0"));
    EXPECT_LT(d("-1"), d("0"));
    EXPECT_LT(d("-2"), d("-1.5"));
    EXPECT_GT(d("0.0000000000000000000000000001"), d("0"));
    EXPECT_LT(d("1"), d(kMax));
    EXPECT_GT(d("1.0000000000000000000000000001"), d("1"));  // needs wide alignment
    // An exact zero difference must not come out negative, even though the two operands have
    // different scales.
    EXPECT_EQ(d("5").checked_sub(d("5.000"))->is_negative(), false);
}

TEST(Decimal, Rounding) {
    struct Case {
        const char* value;
        unsigned dp;
        RoundingMode mode;
        const char* expected;
    };
    // 94.5 gives 94 and 95.5 gives 96 because ties go to the even neighbour. For 0.0149 at 2
    // places the dropped 0.0049 is below half, whereas rounding digit by digit would carry into
    // 0.015 and then 0.02. Asking for more places than the value has, as with 1.2 at 4, adds no
    // zeros.
    const Case cases[] = {
        {"79.5", 0, RoundingMode::MidpointNearestEven, "80"},
        {"94.5", 0, RoundingMode::MidpointNearestEven, "94"},
        {"95.5", 0, RoundingMode::MidpointNearestEven, "96"},
        {"-2.5", 0, RoundingMode::MidpointNearestEven, "-2"},
        {"2.5", 0, RoundingMode::MidpointAwayFromZero, "3"},
        {"-2.5", 0, RoundingMode::MidpointAwayFromZero, "-3"},
        {"2.99", 1, RoundingMode::ToZero, "2.9"},
        {"1.005", 2, RoundingMode::MidpointNearestEven, "1.00"},
        {"1.2", 4, RoundingMode::MidpointNearestEven, "1.2"},
        {"0.0149", 2, RoundingMode::MidpointNearestEven, "0.01"},  // rounded once, not digit by digit
    };
    for (const auto& c : cases) EXPECT_EQ(d(c.value).round_dp(c.dp, c.mode).to_string(), c.expected) << c.value;
    // normalized drops trailing fractional zeros but never integer zeros, so 100 stays 100.
    EXPECT_EQ(d("1.5000").normalized().to_string(), "1.5");
    EXPECT_EQ(d("100").normalized().to_string(), "100");
}

TEST(Decimal, Doubles) {
    // 0.1 must come out as 0.1, not the longer exact binary value. 1e-40 becomes zero at scale 28,
    // and 1e30 exceeds 2^96 - 1 and is refused, as are NaN and infinity.
    EXPECT_EQ(show(Decimal::from_double(0.1)), "0.1");
    EXPECT_EQ(show(Decimal::from_double(-2.5)), "-2.5");
    EXPECT_EQ(show(Decimal::from_double(1e-7)), "0.0000001");
    EXPECT_EQ(show(Decimal::from_double(1.5e20)), "150000000000000000000");
    EXPECT_EQ(show(Decimal::from_double(1e-40)), "0.0000000000000000000000000000");
    EXPECT_FALSE(Decimal::from_double(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(Decimal::from_double(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(Decimal::from_double(1e30));
    EXPECT_DOUBLE_EQ(d("0.0185").to_double(), 0.0185);
    EXPECT_DOUBLE_EQ(d("-12.5").to_double(), -12.5);
    // The smallest int64 is the one value whose magnitude does not fit in int64, so it marks the
    // edge of the conversion.
    EXPECT_EQ(Decimal::from_int(std::numeric_limits<std::int64_t>::min()).to_string(), "-9223372036854775808");
}

}  // namespace
