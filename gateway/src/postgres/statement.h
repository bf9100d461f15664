#pragma once
// Filtered statements: a fixed base text, conditions joined by WHERE/AND, numbered parameters.
// Values only ever travel as parameters; the text is made of fixed fragments.

#include <optional>
#include <string>
#include <string_view>

#include "gateway/src/postgres/pg_exec.h"

namespace vl::gateway::postgres {

class Statement {
public:
    explicit Statement(std::string base) : sql_(std::move(base)) {}

    /// Appends " WHERE " or " AND ", the fragment and the next parameter ("zezuz_id = $1").
    void where(std::string_view fragment, std::string value);
    /// Appends " WHERE " or " AND " and a condition without parameter.
    void where(std::string_view condition);
    /// Appends fixed text.
    void append(std::string_view text) { sql_ += text; }
    /// Appends the text and the next parameter (" LIMIT $3").
    void append_param(std::string_view text, std::string value);

    const std::string& sql() const { return sql_; }
    const Params& params() const { return params_; }

private:
    void join();

    std::string sql_;
    Params params_;
    bool has_where_ = false;
};

/// The unit word of a metric bucket after trimming white space: "1 second" → "second", likewise
/// minute, hour and day; nullopt for anything else.
std::optional<std::string_view> bucket_unit(std::string_view trimmed_bucket);

/// The text without leading and trailing white space.
std::string_view trim(std::string_view text);

}  // namespace vl::gateway::postgres
