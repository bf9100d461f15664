#pragma once
// The loopback PostgreSQL cluster started by the "postgres" CTest fixture, and throw-away
// databases on it.

#include <string>
#include <vector>

namespace vl::testing {

/// Connection settings of the fixture's cluster, read from the file the fixture wrote.
struct PgServer {
    std::string host;
    std::string port;
    std::string user;

    /// "postgresql://user@host:port/<database>".
    std::string url(const std::string& database) const;
};

/// The fixture's cluster; throws std::runtime_error when the fixture has not run.
const PgServer& pg_server();

/// A new, empty database with a unique name, dropped (with its connections) on destruction.
class TestDatabase {
public:
    TestDatabase();
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const std::string& name() const { return name_; }
    std::string url() const { return pg_server().url(name_); }

    /// Runs SQL on a fresh connection to this database; the error text, empty on success.
    std::string exec(const std::string& sql) const;
    /// Rows of a query as text (NULL as "<null>"); throws std::runtime_error on failure.
    std::vector<std::vector<std::string>> query(const std::string& sql) const;

private:
    std::string name_;
};

}  // namespace vl::testing
