#pragma once
// Running statements on one libpq connection: numbered text parameters in, binary rows out.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

namespace vl::gateway::postgres {

/// SQLSTATE of a unique-constraint violation.
inline constexpr std::string_view kUniqueViolation = "23505";

/// Values of the parameters $1, $2, ... in order, as text; nullopt is SQL NULL.
class Params {
public:
    /// Appends a value and returns its placeholder text ("$3").
    std::string add(std::optional<std::string> value);
    std::size_t size() const { return values_.size(); }
    const std::vector<std::optional<std::string>>& values() const { return values_; }

private:
    std::vector<std::optional<std::string>> values_;
};

/// The outcome of one statement: rows, or the error's primary message and SQLSTATE.
class PgResult {
public:
    PgResult(PGresult* result, PGconn* conn);

    bool ok() const { return error_.empty(); }
    /// The server's primary message, or the client's text when the server sent none.
    const std::string& error() const { return error_; }
    const std::string& sqlstate() const { return sqlstate_; }
    const PGresult* get() const { return result_.get(); }
    int rows() const { return result_ ? PQntuples(result_.get()) : 0; }
    /// Rows changed by INSERT, UPDATE or DELETE.
    std::uint64_t affected() const;

private:
    std::unique_ptr<PGresult, void (*)(PGresult*)> result_;
    std::string error_;
    std::string sqlstate_;
};

/// One statement with parameters; results in binary format.
PgResult exec(PGconn* conn, std::string_view sql, const Params& params = {});
/// Text that may hold several statements (simple query protocol, no parameters).
PgResult exec_script(PGconn* conn, const std::string& sql);

/// libpq's text with trailing blanks and line breaks removed.
std::string trimmed(std::string_view text);

/// An open transaction on one connection, rolled back unless committed.
class Transaction {
public:
    explicit Transaction(PGconn* conn) : conn_(conn) {}
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    /// "BEGIN"; empty on success, else the error text.
    std::string begin();
    /// "COMMIT"; empty on success, else the error text.
    std::string commit();

private:
    PGconn* conn_;
    bool open_ = false;
};

}  // namespace vl::gateway::postgres
