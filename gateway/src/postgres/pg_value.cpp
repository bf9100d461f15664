/*
 * Converts between the gateway's values and the server's wire forms. Instants become UTC
 * TIMESTAMPTZ input text through a proleptic Gregorian day-count conversion, and RowReader decodes
 * binary-format result fields into C++ values. Each getter first checks through present and
 * has_type that the column exists, is not NULL (unless the getter accepts NULL) and carries an
 * accepted type OID in binary format. It then checks the byte length and decodes the big-endian
 * data. A failure is written through fail, which replaces any earlier error, and the getter
 * returns false.
 */
#include "gateway/src/postgres/pg_value.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace vl::gateway::postgres {

namespace {

// Type OIDs of the built-in types read here.
constexpr Oid kBool = 16, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kJson = 114, kFloat4 = 700,
              kFloat8 = 701, kBpchar = 1042, kVarchar = 1043, kTimestamp = 1114, kTimestamptz = 1184, kUuid = 2950,
              kJsonb = 3802;

// Microseconds between 1970-01-01 and the server's epoch 2000-01-01.
constexpr std::int64_t kPgEpochMicros = 946684800LL * 1000000LL;

// Division rounding toward negative infinity rather than toward zero: floor_div(-1, 1000000)
// computes q = 0, sees a non-zero remainder with differing signs, and returns -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Proleptic Gregorian civil date of a day count since 1970-01-01 (year 0 is 1 BC).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Shifts the count so that day 0 is 0000-03-01, which puts the leap day at the end of each
    // computed year; 146097 is the number of days in a 400-year Gregorian cycle.
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Year of era from day of era, correcting for the leap days of the 4-, 100- and 400-year
    // spans; the result lies in 0 to 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month index counted from March (0 is March, 11 is February), which is why January and
    // February move into the next civil year below.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // The inverse of civil_from_days: January and February count as the end of the previous year,
    // matching the March-based year.
    y -= m <= 2;
    const std::int64_t era = floor_div(y, 400);
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::uint64_t read_be(const char* p, int n) {
    std::uint64_t v = 0;
    // Big-endian unsigned read, as the binary wire format uses; n must be at most 8, or the high
    // bytes are shifted out.
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

}  // namespace

std::int64_t floor_unix_micros(storage::Timestamp ts) {
    // floor rather than truncation keeps instants before 1970 rounding down, so one nanosecond
    // before the epoch becomes -1 microsecond.
    return std::chrono::floor<std::chrono::microseconds>(ts).time_since_epoch().count();
}

std::string timestamptz_text(std::int64_t unix_micros) {
    // The earliest instant the server stores is 4714-11-24 00:00:00 BC (astronomical year -4713).
    static const std::int64_t earliest_day = days_from_civil(-4713, 11, 24);
    const std::int64_t secs = floor_div(unix_micros, 1000000);
    // Brings a negative remainder into 0..999999: -1 microsecond gives secs -1 and micros 999999,
    // which prints as 1969-12-31 23:59:59.999999+00.
    const std::int64_t micros = (unix_micros % 1000000 + 1000000) % 1000000;
    const std::int64_t days = floor_div(secs, 86400);
    if (days < earliest_day) return "-infinity";
    const std::int64_t sod = secs - days * 86400;
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, year, month, day);
    // Astronomical year 0 is 1 BC and -1 is 2 BC, hence the 1 - year below.
    const bool bc = year <= 0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld.%06lld+00%s",
                  static_cast<long long>(bc ? 1 - year : year), month, day, static_cast<long long>(sod / 3600),
                  static_cast<long long>(sod / 60 % 60), static_cast<long long>(sod % 60),
                  static_cast<long long>(micros), bc ? " BC" : "");
    return buf;
}

std::string timestamptz_text(storage::Timestamp ts) { return timestamptz_text(floor_unix_micros(ts)); }

std::string uuid_text(const platform::Uuid& id) { return id.to_string(); }

bool RowReader::fail(std::string_view label, std::string_view reason) {
    error_.assign(label);
    error_ += " column: ";
    error_ += reason;
    return false;
}

bool RowReader::present(int col, std::string_view label) {
    if (col < 0 || col >= PQnfields(result_)) return fail(label, "no such column in the result");
    if (PQgetisnull(result_, row_, col)) return fail(label, "unexpected NULL");
    return true;
}

bool RowReader::has_type(int col, std::string_view label, std::initializer_list<Oid> types, std::string_view expected) {
    // Format 1 is binary; the decoders below read raw bytes.
    if (PQfformat(result_, col) != 1) return fail(label, "expected a binary-format value");
    const Oid actual = PQftype(result_, col);
    for (const Oid t : types) {
        if (t == actual) return true;
    }
    return fail(label,
                "mismatched types; expected " + std::string(expected) + ", found type oid " + std::to_string(actual));
}

bool RowReader::text(int col, std::string_view label, std::string& out) {
    if (!present(col, label) || !has_type(col, label, {kText, kVarchar, kName, kBpchar}, "text")) return false;
    out.assign(PQgetvalue(result_, row_, col), static_cast<std::size_t>(PQgetlength(result_, row_, col)));
    return true;
}

bool RowReader::optional_text(int col, std::string_view label, std::optional<std::string>& out) {
    // NULL is accepted only in a column that exists; a missing column falls through to text, which
    // reports it.
    if (col >= 0 && col < PQnfields(result_) && PQgetisnull(result_, row_, col)) {
        out.reset();
        return true;
    }
    std::string value;
    if (!text(col, label, value)) return false;
    out = std::move(value);
    return true;
}

bool RowReader::boolean(int col, std::string_view label, bool& out) {
    if (!present(col, label) || !has_type(col, label, {kBool}, "boolean")) return false;
    if (PQgetlength(result_, row_, col) != 1) return fail(label, "invalid boolean length");
    out = PQgetvalue(result_, row_, col)[0] != 0;
    return true;
}

bool RowReader::integer(int col, std::string_view label, std::int64_t& out) {
    if (!present(col, label) || !has_type(col, label, {kInt2, kInt4, kInt8}, "an integer")) return false;
    const int len = PQgetlength(result_, row_, col);
    if (len != 2 && len != 4 && len != 8) return fail(label, "invalid integer length");
    const std::uint64_t raw = read_be(PQgetvalue(result_, row_, col), len);
    // Casting to the signed type of the field's width sign-extends: bytes FF FE are read as 0xFFFE
    // and become -2.
    if (len == 2) out = static_cast<std::int16_t>(raw);
    if (len == 4) out = static_cast<std::int32_t>(raw);
    if (len == 8) out = static_cast<std::int64_t>(raw);
    return true;
}

bool RowReader::float8(int col, std::string_view label, double& out) {
    if (!present(col, label) || !has_type(col, label, {kFloat8, kFloat4}, "double precision")) return false;
    const int len = PQgetlength(result_, row_, col);
    const std::uint64_t raw = read_be(PQgetvalue(result_, row_, col), len);
    if (len == 8) {
        // The big-endian bytes were already assembled into an integer, so copying its bits gives
        // the host double; float4 goes through the same reinterpretation and is then widened.
        std::memcpy(&out, &raw, sizeof out);
    } else if (len == 4) {
        const auto narrow = static_cast<std::uint32_t>(raw);
        float f = 0;
        std::memcpy(&f, &narrow, sizeof f);
        out = f;
    } else {
        return fail(label, "invalid floating-point length");
    }
    return true;
}

bool RowReader::uuid(int col, std::string_view label, platform::Uuid& out) {
    if (!present(col, label) || !has_type(col, label, {kUuid}, "uuid")) return false;
    if (PQgetlength(result_, row_, col) != 16) return fail(label, "invalid uuid length");
    std::memcpy(out.bytes.data(), PQgetvalue(result_, row_, col), 16);
    return true;
}

bool RowReader::timestamp(int col, std::string_view label, storage::Timestamp& out) {
    if (!present(col, label) || !has_type(col, label, {kTimestamptz, kTimestamp}, "timestamptz")) return false;
    if (PQgetlength(result_, row_, col) != 8) return fail(label, "invalid timestamp length");
    const auto pg = static_cast<std::int64_t>(read_be(PQgetvalue(result_, row_, col), 8));
    // The server sends its infinity values as the largest and smallest int64.
    if (pg == std::numeric_limits<std::int64_t>::max() || pg == std::numeric_limits<std::int64_t>::min()) {
        return fail(label, "infinite timestamp");
    }
    // The value is later multiplied by 1000 into nanoseconds, so this bound keeps that product
    // within int64.
    constexpr std::int64_t kMaxMicros = std::numeric_limits<std::int64_t>::max() / 1000;
    std::int64_t unix_micros = 0;
    // The raw value counts microseconds from the server's epoch; adding kPgEpochMicros gives Unix
    // microseconds, and overflow is reported instead of wrapping.
    if (__builtin_add_overflow(pg, kPgEpochMicros, &unix_micros) || unix_micros > kMaxMicros ||
        unix_micros < -kMaxMicros) {
        return fail(label, "timestamp out of the nanosecond range");
    }
    out = storage::Timestamp{std::chrono::nanoseconds{unix_micros * 1000}};
    return true;
}

bool RowReader::json_text(int col, std::string_view label, std::string& out) {
    if (!present(col, label) || !has_type(col, label, {kJsonb, kJson}, "jsonb")) return false;
    const char* p = PQgetvalue(result_, row_, col);
    auto len = static_cast<std::size_t>(PQgetlength(result_, row_, col));
    if (PQftype(result_, col) == kJsonb) {
        // Binary jsonb starts with a version byte; only version 1 is handled, and the bytes after
        // it are JSON text.
        if (len == 0 || p[0] != 1) return fail(label, "unsupported jsonb format version");
        ++p;
        --len;
    }
    out.assign(p, len);
    return true;
}

bool RowReader::optional_json(int col, std::string_view label, std::optional<storage::Json>& out) {
    if (col >= 0 && col < PQnfields(result_) && PQgetisnull(result_, row_, col)) {
        out.reset();
        return true;
    }
    std::string text_value;
    if (!json_text(col, label, text_value)) return false;
    try {
        // Parse exceptions become the reader's error instead of propagating to the caller.
        out = storage::Json::parse(text_value);
    } catch (const std::exception& e) {
        return fail(label, e.what());
    }
    return true;
}

}  // namespace vl::gateway::postgres
