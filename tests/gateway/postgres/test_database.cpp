#include "test_database.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

#include <libpq-fe.h>

namespace vl::testing {

namespace {

using Conn = std::unique_ptr<PGconn, void (*)(PGconn*)>;
using Result = std::unique_ptr<PGresult, void (*)(PGresult*)>;

PgServer read_server() {
    std::ifstream in(VL_PG_FIXTURE_ENV);
    if (!in) {
        throw std::runtime_error(std::string("no PostgreSQL fixture: ") + VL_PG_FIXTURE_ENV +
                                 " is missing (run the tests through ctest, which starts the cluster)");
    }
    PgServer s;
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const auto key = line.substr(0, eq);
        const auto value = line.substr(eq + 1);
        if (key == "PGHOST") s.host = value;
        if (key == "PGPORT") s.port = value;
        if (key == "PGUSER") s.user = value;
    }
    if (s.host.empty() || s.port.empty() || s.user.empty()) throw std::runtime_error("incomplete fixture file");
    return s;
}

Conn connect(const std::string& database) {
    Conn conn(PQconnectdb(pg_server().url(database).c_str()), PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        throw std::runtime_error(std::string("connect: ") + PQerrorMessage(conn.get()));
    }
    return conn;
}

std::string run(PGconn* conn, const std::string& sql) {
    Result r(PQexec(conn, sql.c_str()), PQclear);
    const auto status = PQresultStatus(r.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return {};
    return PQresultErrorMessage(r.get());
}

std::string unique_name() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    return "vl_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
           std::to_string(rd() % 1000000);
}

}  // namespace

std::string PgServer::url(const std::string& database) const {
    return "postgresql://" + user + "@" + host + ":" + port + "/" + database;
}

const PgServer& pg_server() {
    static const PgServer server = read_server();
    return server;
}

TestDatabase::TestDatabase() : name_(unique_name()) {
    auto admin = connect("postgres");
    if (auto e = run(admin.get(), "CREATE DATABASE " + name_); !e.empty()) throw std::runtime_error(e);
}

TestDatabase::~TestDatabase() {
    try {
        auto admin = connect("postgres");
        run(admin.get(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (...) {
        // The cluster is thrown away by the fixture anyway.
    }
}

std::string TestDatabase::exec(const std::string& sql) const {
    auto conn = connect(name_);
    return run(conn.get(), sql);
}

std::vector<std::vector<std::string>> TestDatabase::query(const std::string& sql) const {
    auto conn = connect(name_);
    Result r(PQexec(conn.get(), sql.c_str()), PQclear);
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) throw std::runtime_error(PQresultErrorMessage(r.get()));
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        std::vector<std::string> row;
        for (int j = 0; j < PQnfields(r.get()); ++j) {
            row.emplace_back(PQgetisnull(r.get(), i, j) ? "<null>" : PQgetvalue(r.get(), i, j));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace vl::testing
