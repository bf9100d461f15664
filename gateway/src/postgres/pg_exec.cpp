/*
 * Runs statements through libpq and wraps each PGresult in PgResult, which owns it and reduces any
 * failure to one message and a SQLSTATE. exec sends Params values as text and asks for binary
 * results, while exec_script sends plain text. Transaction issues BEGIN and COMMIT through
 * exec_script and rolls back from its destructor while still open.
 */
#include "gateway/src/postgres/pg_exec.h"

#include <charconv>

namespace vl::gateway::postgres {

std::string Params::add(std::optional<std::string> value) {
    values_.push_back(std::move(value));
    // The number is the count after the push, so the third value added yields "$3".
    std::string placeholder(1, '$');
    placeholder += std::to_string(values_.size());
    return placeholder;
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

PgResult::PgResult(PGresult* result, PGconn* conn) : result_(result, PQclear) {
    const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) return;
    if (result) {
        // Error text comes from the first source that has one: the primary message field, then the
        // full result message, then the connection's message, then the status name.
        if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)) error_ = primary;
        if (const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE)) sqlstate_ = state;
        if (error_.empty()) error_ = trimmed(PQresultErrorMessage(result));
    }
    if (error_.empty() && conn) error_ = trimmed(PQerrorMessage(conn));
    if (error_.empty()) error_ = "unexpected result status " + std::string(PQresStatus(status));
}

std::uint64_t PgResult::affected() const {
    if (!result_) return 0;
    const char* text = PQcmdTuples(result_.get());
    std::uint64_t n = 0;
    // An empty PQcmdTuples string, as for commands without a count, makes from_chars fail and
    // leaves 0.
    std::from_chars(text, text + std::char_traits<char>::length(text), n);
    return n;
}

PgResult exec(PGconn* conn, std::string_view sql, const Params& params) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& v : params.values()) values.push_back(v ? v->c_str() : nullptr);
    const std::string text(sql);
    // Null types, lengths and formats make every parameter text, with its type inferred by the
    // server.
    PGresult* result = PQexecParams(conn, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                    nullptr, nullptr, /*resultFormat=*/1);
    return PgResult(result, conn);
}

PgResult exec_script(PGconn* conn, const std::string& sql) { return PgResult(PQexec(conn, sql.c_str()), conn); }

std::string Transaction::begin() {
    auto r = exec_script(conn_, "BEGIN");
    if (!r.ok()) return r.error();
    // Set only on success, so the destructor never rolls back a transaction that was not started.
    open_ = true;
    return {};
}

std::string Transaction::commit() {
    auto r = exec_script(conn_, "COMMIT");
    open_ = false;  // a failed COMMIT ends the transaction too
    return r.ok() ? std::string{} : r.error();
}

Transaction::~Transaction() {
    if (open_) PgResult(PQexec(conn_, "ROLLBACK"), conn_);
}

}  // namespace vl::gateway::postgres
