#pragma once
// Values crossing the libpq boundary: parameters are sent as text, results arrive in binary form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <libpq-fe.h>

#include "gateway/src/storage/records.h"
#include "platform/uuid.h"

namespace vl::gateway::postgres {

/// Microseconds since the Unix epoch, rounded down (TIMESTAMPTZ keeps microseconds).
std::int64_t floor_unix_micros(storage::Timestamp ts);

/// TIMESTAMPTZ input text in UTC, "2025-03-01 12:00:00.123456+00"; years before 1 AD get the
/// " BC" suffix, and an instant before the earliest the server can store is "-infinity".
std::string timestamptz_text(std::int64_t unix_micros);
std::string timestamptz_text(storage::Timestamp ts);

/// Lower-case hyphenated UUID text.
std::string uuid_text(const platform::Uuid& id);

/// Typed reads of one row of a binary-format result. Every getter returns false on failure and
/// leaves "<label> column: <reason>" in error().
class RowReader {
public:
    RowReader(const PGresult* result, int row) : result_(result), row_(row) {}

    /// Index of the named column, or -1.
    int index(const char* name) const { return PQfnumber(result_, name); }

    bool text(int col, std::string_view label, std::string& out);
    bool optional_text(int col, std::string_view label, std::optional<std::string>& out);
    bool boolean(int col, std::string_view label, bool& out);
    bool integer(int col, std::string_view label, std::int64_t& out);  ///< int2, int4 or int8
    bool float8(int col, std::string_view label, double& out);
    bool uuid(int col, std::string_view label, platform::Uuid& out);
    bool timestamp(int col, std::string_view label, storage::Timestamp& out);
    /// json or jsonb, NULL as nullopt; the text is parsed into a value.
    bool optional_json(int col, std::string_view label, std::optional<storage::Json>& out);
    /// json or jsonb text as sent by the server, NULL refused.
    bool json_text(int col, std::string_view label, std::string& out);

    const std::string& error() const { return error_; }

private:
    bool fail(std::string_view label, std::string_view reason);
    bool present(int col, std::string_view label);  ///< the column exists and is not NULL
    bool has_type(int col, std::string_view label, std::initializer_list<Oid> types, std::string_view expected);

    const PGresult* result_;
    int row_;
    std::string error_;
};

}  // namespace vl::gateway::postgres
