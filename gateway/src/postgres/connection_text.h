#pragma once
// A PostgreSQL connection setting (the database URL) as it may be shown: in the admin status, in an error, in a
// log line. It may hold passwords, and libpq reads it in ways its writer may not expect, so what is hidden follows
// libpq's own reading of it:
//
// - It is a URL only when it starts with "postgresql://" or "postgres://", exactly as libpq checks; any other text
//   is key=value pairs, whatever "://" it holds further on ("application_name=https://gw.example").
// - Text libpq cannot parse is hidden whole ("postgresql://***", "***"): which part of it is a password is not
//   defined, and libpq's complaint may quote any part of it.
// - A URL whose user-info libpq would split otherwise than its writer meant is hidden whole too: one with an "@"
//   anywhere but at the end of the user-info libpq finds (an unencoded "@" or "/" in a password puts the rest of it
//   in the host, port or database name), one whose user-info holds a "?" and then a "=" (the "@" of a password in
//   the query, "postgresql://db?password=pa@ss", ends what libpq takes as user-info, and the rest is read as the
//   host), or one with a port that is not digits (a password's start read as the port).
// - Otherwise the password of the user-info and the value of every parameter that libpq takes as a password
//   (core::is_password_keyword; a URL query's keys percent-decoded first) are shown as "***", and everything else
//   as written: "postgresql://vl:***@db:5432/app?sslmode=require", "host=db password=*** dbname=app".
//
// Messages libpq writes about the connection go through scrub(): every password value (as libpq decoded it and as
// written) becomes "***", and for a setting hidden whole every value libpq took from it (of three bytes or more)
// and every double-quoted fragment too, except a connection keyword's name or a single punctuation mark, so that
// the message still says what failed:
//
//     const ConnectionText text(url);
//     log::info("connecting", {{"database", text.shown()}});
//     if (text.parse_error()) return "invalid database URL " + text.shown() + ": " + *text.parse_error();
//     ... error = text.scrub(PQerrorMessage(conn));

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::gateway::postgres {

class ConnectionText {
public:
    explicit ConnectionText(std::string_view setting);

    /// The setting with its passwords hidden, or hidden whole (see the file comment).
    const std::string& shown() const { return shown_; }
    /// True when nothing of the setting but a URL's scheme is shown.
    bool hidden_whole() const { return hidden_whole_; }
    /// libpq's reason for refusing the setting, scrubbed; nothing when libpq parses it.
    const std::optional<std::string>& parse_error() const { return parse_error_; }

    /// A message from libpq or the server about this connection, made safe to show (see the file comment).
    std::string scrub(std::string_view message) const;

private:
    std::string shown_;
    bool hidden_whole_ = false;
    std::optional<std::string> parse_error_;
    std::vector<std::string> secrets_;  ///< longest first
};

}  // namespace vl::gateway::postgres
