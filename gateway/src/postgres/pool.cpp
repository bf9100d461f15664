#include "gateway/src/postgres/pool.h"

#include <algorithm>
#include <cctype>

#include "gateway/src/postgres/pg_exec.h"

namespace vl::gateway::postgres {

namespace {

using Clock = std::chrono::steady_clock;

void keep_notice(void* arg, const PGresult* result) {
    auto* conn = static_cast<PgConnection*>(arg);
    if (!conn || !conn->notices) return;  // notices are dropped unless someone collects them
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    conn->notices->push_back(primary ? primary : trimmed(PQresultErrorMessage(result)));
}

// The connection text as a parse error may show it: a URL without its user-info and query (core::redact_url),
// a key=value text without its passwords.
std::string shown_connection_text(std::string_view text) {
    return text.find("://") != std::string_view::npos ? core::redact_url(text) : core::redact_conninfo(text);
}

// Values inside double quotes in libpq's parse errors are fragments of the connection text itself ("invalid
// percent-encoded token: \"p%zz\"", "missing \"=\" after \"host\""), or one punctuation mark of its grammar. A
// fragment is kept when the shown text holds it, or when it is that one mark, so that the error names the part
// that failed; any other is hidden, since it may come from a password.
std::string hide_quoted(std::string_view text, std::string_view shown) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto open = text.find('"', pos);
        if (open == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, open + 1 - pos));
        const auto close = text.find('"', open + 1);
        const std::string_view fragment =
            text.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
        const bool punctuation = fragment.size() == 1 && std::ispunct(static_cast<unsigned char>(fragment[0]));
        const bool shown_already =
            punctuation || (!fragment.empty() && shown.find(fragment) != std::string_view::npos);
        out += shown_already ? std::string(fragment) : std::string("***");
        if (close == std::string_view::npos) break;
        out += '"';
        pos = close + 1;
    }
    return out;
}

}  // namespace

PoolOptions PoolOptions::from(const PostgresConfig& config) {
    PoolOptions o;
    o.max_connections = std::max<std::uint32_t>(config.max_connections, 1);
    o.min_connections = std::min(config.min_connections, o.max_connections);
    o.acquire_timeout = std::chrono::seconds{
        static_cast<std::int64_t>(std::min<std::uint64_t>(config.connect_timeout_secs, 365ULL * 86400ULL))};
    return o;
}

PgConnection::~PgConnection() {
    if (raw) PQfinish(raw);
}

PgLease::PgLease(std::shared_ptr<PgPool> pool, std::unique_ptr<PgConnection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PgLease& PgLease::operator=(PgLease&& other) noexcept {
    if (this != &other) {
        give_back();
        pool_ = std::move(other.pool_);
        conn_ = std::move(other.conn_);
    }
    return *this;
}

PgLease::~PgLease() { give_back(); }

void PgLease::give_back() {
    if (pool_ && conn_) {
        conn_->notices = nullptr;
        pool_->release(std::move(conn_));
    }
    pool_.reset();
    conn_.reset();
}

PgPool::PgPool(Private, std::string url, std::string password, PoolOptions options)
    : url_(std::move(url)), password_(std::move(password)), options_(options) {}

PgPool::~PgPool() = default;

storage::StorageResult<std::shared_ptr<PgPool>> PgPool::open(const PostgresConfig& config) {
    if (!config.database_url || config.database_url->empty()) {
        return storage::StorageError::connection_failed("database_url is not set");
    }
    const std::string& url = *config.database_url;
    char* parse_error = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(url.c_str(), &parse_error);
    if (!parsed) {
        const std::string shown = shown_connection_text(url);
        std::string why = parse_error ? hide_quoted(trimmed(parse_error), shown) : "out of memory";
        PQfreemem(parse_error);
        return storage::StorageError::connection_failed("invalid database URL " + shown + ": " + why);
    }
    std::string password;
    for (auto* opt = parsed; opt->keyword; ++opt) {
        if (std::string_view(opt->keyword) == "password" && opt->val) password = opt->val;
    }
    PQconninfoFree(parsed);

    auto pool = std::make_shared<PgPool>(Private{}, url, std::move(password), PoolOptions::from(config));
    const auto deadline = Clock::now() + pool->options_.acquire_timeout;
    const std::uint32_t warm = std::max<std::uint32_t>(pool->options_.min_connections, 1);
    for (std::uint32_t i = 0; i < warm; ++i) {
        std::string error;
        auto conn = pool->connect(deadline, error);
        if (!conn) return storage::StorageError::connection_failed(error);
        std::lock_guard lock(pool->mutex_);
        ++pool->open_;
        pool->idle_.push_back(std::move(conn));
    }
    std::string error;
    if (!pool->acquire(error)) return storage::StorageError::connection_failed(error);
    return pool;
}

std::string PgPool::scrub(std::string text) const {
    if (!password_.empty()) {
        for (std::size_t at = text.find(password_); at != std::string::npos; at = text.find(password_, at + 3)) {
            text.replace(at, password_.size(), "***");
        }
    }
    return text;
}

std::unique_ptr<PgConnection> PgPool::connect(Clock::time_point deadline, std::string& error) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now()).count();
    // libpq waits at least two seconds per attempt whatever is asked.
    const std::string timeout = std::to_string(std::max<std::int64_t>(left, 2));
    const char* keys[] = {"dbname", "connect_timeout", "client_encoding", nullptr};
    const char* values[] = {url_.c_str(), timeout.c_str(), "UTF8", nullptr};
    auto conn = std::make_unique<PgConnection>();
    conn->raw = PQconnectdbParams(keys, values, /*expand_dbname=*/1);
    if (!conn->raw) {
        error = "out of memory";
        return nullptr;
    }
    if (PQstatus(conn->raw) != CONNECTION_OK) {
        error = scrub(trimmed(PQerrorMessage(conn->raw)));
        return nullptr;
    }
    PQsetNoticeReceiver(conn->raw, keep_notice, conn.get());
    // Day buckets and any text rendering of instants are in UTC.
    auto set = exec_script(conn->raw, "SET TIME ZONE 'UTC'");
    if (!set.ok()) {
        error = scrub(set.error());
        return nullptr;
    }
    conn->created = conn->last_used = Clock::now();
    return conn;
}

bool PgPool::expired(const PgConnection& conn, Clock::time_point now, bool idle_check) const {
    if (now - conn.created >= options_.max_lifetime) return true;
    return idle_check && now - conn.last_used >= options_.idle_timeout && open_ > options_.min_connections;
}

PgLease PgPool::acquire(std::string& error) {
    const auto deadline = Clock::now() + options_.acquire_timeout;
    std::vector<std::unique_ptr<PgConnection>> retired;  // closed outside the lock
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto now = Clock::now();
        while (!idle_.empty()) {
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            if (expired(*conn, now, true) || PQstatus(conn->raw) != CONNECTION_OK) {
                --open_;
                retired.push_back(std::move(conn));
                continue;
            }
            lock.unlock();
            retired.clear();
            return PgLease(shared_from_this(), std::move(conn));
        }
        if (open_ < options_.max_connections) {
            ++open_;
            lock.unlock();
            retired.clear();
            auto conn = connect(deadline, error);
            if (conn) return PgLease(shared_from_this(), std::move(conn));
            lock.lock();
            --open_;
            available_.notify_one();
            return {};
        }
        if (available_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
            open_ >= options_.max_connections) {
            error = "pool timed out while waiting for an open connection";
            return {};
        }
    }
}

void PgPool::release(std::unique_ptr<PgConnection> conn) {
    const auto now = Clock::now();
    const bool broken = PQstatus(conn->raw) != CONNECTION_OK || PQtransactionStatus(conn->raw) != PQTRANS_IDLE;
    std::unique_lock lock(mutex_);
    if (broken || expired(*conn, now, false)) {
        --open_;
        lock.unlock();
        available_.notify_one();
        conn.reset();
        return;
    }
    conn->last_used = now;
    idle_.push_back(std::move(conn));
    lock.unlock();
    available_.notify_one();
}

std::size_t PgPool::size() const {
    std::lock_guard lock(mutex_);
    return open_;
}

std::size_t PgPool::idle() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

}  // namespace vl::gateway::postgres
