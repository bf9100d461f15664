// The health, versioned health and admin-status routes with their authentication chain, served
// over loopback and called with libcurl.

#include <gtest/gtest.h>

#include <argon2.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "auth/api_key.h"
#include "auth/config.h"
#include "gateway/src/routes/routes.h"
#include "gateway/src/storage/sqlite_backend.h"
#include "platform/log.h"
#include "tests/gateway/http/test_server.h"
#include "tests/support/http_client.h"
#include "tests/support/run_on.h"
#include "tests/support/temp_dir.h"
#include "tests/support/uptime_body.h"

namespace vl::testing {
namespace {

namespace routes = gateway::routes;
namespace http = gateway::http;
namespace st = gateway::storage;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

const std::string kSecret = "0123456789abcdef0123456789abcdef";
const std::string kAdminKey = "vl_0123456789abcdef0123456789abcdef";
const std::string kReaderKey = "vl_fedcba9876543210fedcba9876543210";
const std::string kRevokedKey = "vl_00000000000000000000000000000000";

std::string cheap_phc(const std::string& key) {
    const std::vector<std::uint8_t> salt(16, 7);
    char encoded[256];
    const int rc =
        argon2id_hash_encoded(1, 8, 1, key.data(), key.size(), salt.data(), salt.size(), 32, encoded, sizeof encoded);
    if (rc != ARGON2_OK) throw std::runtime_error(argon2_error_message(rc));
    return encoded;
}

/// A signed token for `sub` with `scopes`, expiring `exp_offset` seconds from now.
std::string mint_jwt(const std::string& sub, const std::string& scopes, std::int64_t exp_offset,
                     const std::string& secret = kSecret,
                     const std::string& header = R"({"alg":"HS256","typ":"JWT"})") {
    const std::int64_t now = std::time(nullptr);
    const std::string payload = R"({"sub":")" + sub + R"(","iat":)" + std::to_string(now - 10) + R"(,"exp":)" +
                                std::to_string(now + exp_offset) + R"(,"scope":)" + scopes + "}";
    return auth::encode_hs256(header, payload, secret).value();
}

auth::ApiKeyEntry key_entry(const std::string& id, const std::string& key, std::vector<auth::Scope> scopes) {
    auth::ApiKeyEntry e;
    e.id = id;
    e.key_hash = cheap_phc(key);
    e.scopes = std::move(scopes);
    e.key_lookup = auth::ApiKey::parse(key).value().lookup();
    return e;
}

auth::AuthExtensions auth_objects(bool disabled, std::uint32_t rpm = 1000) {
    auth::AuthConfig config;
    if (disabled) {
        config.disabled = true;
        config.mode = auth::AuthMode::DisabledExplicitly;
    } else {
        config.jwt_secret = kSecret;
    }
    config.rate_limit_rpm = rpm;
    auth::AuthExtensions ext;
    ext.config = std::make_shared<const auth::AuthConfig>(config);
    auto store =
        auth::ApiKeyStore::from_entries({key_entry("admin-key", kAdminKey, {auth::Scope::Admin}),
                                         key_entry("reader-key", kReaderKey, {auth::Scope::Read, auth::Scope::Write}),
                                         key_entry("revoked-key", kRevokedKey, {auth::Scope::Admin})});
    store.revoke("revoked-key");
    ext.api_keys = std::make_shared<auth::ApiKeyStore>(std::move(store));
    ext.jwt = std::make_shared<const auth::JwtVerifier>(disabled ? std::string() : kSecret);
    ext.rate_limiter = std::make_shared<auth::RateLimiter>(rpm, 60);
    ext.key_verification_pool = std::make_shared<platform::BlockingPool>(2);
    return ext;
}

/// A router like the local one, on a real SQLite store in a temporary directory.
class RoutesTest : public ::testing::Test {
protected:
    void SetUp() override { open_store(); }

    void open_store() {
        db_path_ = (dir_ / "local.db").string();
        auto opened = st::SqliteBackend::open_blocking(db_path_, blocking_);
        ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
        sqlite_ = *opened;
        std::promise<st::StorageResult<void>> migrated;
        platform::Runtime rt(1);
        rt.start();
        boost::asio::co_spawn(rt.executor(), sqlite_->migrate(),
                              [p = &migrated](std::exception_ptr, st::StorageResult<void> r) { p->set_value(r); });
        ASSERT_TRUE(migrated.get_future().get().has_value());
        rt.stop();
        rt.join();
    }

    std::shared_ptr<const http::Router> make_router(const auth::AuthExtensions& auth, bool with_states = true,
                                                    std::uint32_t hot_days = routes::kDefaultHotDays) {
        auto r = std::make_shared<http::Router>();
        const auto now = std::chrono::steady_clock::now();
        http::Extensions healthz, api, admin;
        if (with_states) {
            healthz.insert(std::make_shared<const routes::HealthzState>(
                routes::HealthzState{"local", "sqlite", std::string(routes::kGatewayVersion), now}));
            api.insert(std::make_shared<const routes::ApiHealthState>(
                routes::ApiHealthState{std::string(routes::kGatewayVersion), now}));
            admin.insert(std::make_shared<const routes::AdminStatusState>(routes::AdminStatusState{
                "local", std::string(routes::kGatewayVersion), now, db_path_, std::nullopt, sqlite_, hot_days}));
        }
        r->route(bhttp::verb::get, "/healthz", routes::healthz, healthz);
        r->route(bhttp::verb::get, "/api/v1/health", routes::api_health, api);
        r->route(bhttp::verb::get, "/api/v1/admin/status", routes::admin_status, admin);
        r->layer(routes::auth_extensions(auth));
        return r;
    }

    TempDir dir_;
    std::string db_path_;
    std::shared_ptr<platform::BlockingPool> blocking_ = std::make_shared<platform::BlockingPool>(2);
    std::shared_ptr<st::SqliteBackend> sqlite_;
};

HttpOptions with_auth(const std::string& value) {
    HttpOptions o;
    // libcurl drops a header written with an empty value; "Name;" sends it empty.
    o.headers.push_back(value.empty() ? std::string("Authorization;") : "Authorization: " + value);
    return o;
}

TEST_F(RoutesTest, HealthBodiesHaveTheirMembersInOrder) {
    TestServer server(make_router(auth_objects(false)));
    const auto healthz = http_request(server.url("/healthz"));
    EXPECT_EQ(healthz.status, 200);
    EXPECT_EQ(healthz.header("content-type"), "application/json");
    EXPECT_TRUE(is_body_with_uptime(healthz.body,
                                    R"({"mode":"local","version":"0.0.1-rc.6","storage":"sqlite","uptime_secs":)"));
    const auto health = http_request(server.url("/api/v1/health"));
    EXPECT_EQ(health.status, 200);
    EXPECT_TRUE(
        is_body_with_uptime(health.body, R"({"status":"ok","version":"0.0.1-rc.6","api_version":"v1","uptime_secs":)"));
}

TEST_F(RoutesTest, AMissingRouteStateIsAnsweredWith500) {
    TestServer server(make_router(auth_objects(true), false));
    const auto reply = http_request(server.url("/healthz"));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "Missing request extension: HealthzState");
}

TEST_F(RoutesTest, AdminStatusWithAuthenticationOffNeedsNoHeader) {
    auto auth = auth_objects(true, 1);
    TestServer server(make_router(auth));
    for (int i = 0; i < 3; ++i) {  // no rate-limit bucket is used either
        const auto reply = http_request(server.url("/api/v1/admin/status"));
        ASSERT_EQ(reply.status, 200) << reply.body;
        const auto body = nlohmann::ordered_json::parse(reply.body);
        std::vector<std::string> keys;
        for (const auto& [k, v] : body.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"mode", "version", "uptime_secs", "storage"}));
        const auto& storage = body["storage"];
        std::vector<std::string> storage_keys;
        for (const auto& [k, v] : storage.items()) storage_keys.push_back(k);
        EXPECT_EQ(storage_keys, (std::vector<std::string>{"backend", "path", "health", "latency_ms", "row_counts"}));
        EXPECT_EQ(storage["backend"], "sqlite");
        EXPECT_EQ(storage["path"], db_path_);
        EXPECT_EQ(storage["health"], "ok");
        EXPECT_EQ(storage["row_counts"].dump(), R"({"audit_events_hot":0,"agents":0,"policy_versions":0})");
    }
}

struct AuthCase {
    const char* name;
    std::optional<std::string> authorization;  ///< the header value; nullopt: no header
    long status;
    std::string detail;  ///< empty: a 200 answer
};

std::vector<AuthCase> auth_cases() {
    const std::string bearer_format = "Invalid token: expected 'Bearer <token>' format";
    return {
        {"NoHeader", std::nullopt, 401, "Missing Authorization header"},
        {"NonAsciiHeader", std::string("Bearer \x80x"), 401, "Missing Authorization header"},
        {"BasicScheme", "Basic YWxhZGRpbjpvcGVuc2VzYW1l", 401, bearer_format},
        {"LowerCaseBearer", "bearer " + mint_jwt("alice", R"(["admin"])", 3600), 401, bearer_format},
        {"BearerAlone", "Bearer", 401, bearer_format},
        {"EmptyValue", "", 401, bearer_format},
        {"AdminJwt", "Bearer " + mint_jwt("alice", R"(["admin"])", 3600), 200, ""},
        {"ReaderJwt", "Bearer " + mint_jwt("bob", R"(["read","write"])", 3600), 403,
         "Insufficient scope: requires 'admin'"},
        {"ExpiredJwt", "Bearer " + mint_jwt("alice", R"(["admin"])", -3600), 401, "Token has expired"},
        {"WrongSecretJwt", "Bearer " + mint_jwt("alice", R"(["admin"])", 3600, "another-secret-another-secret-12"), 401,
         "Invalid token: failed to decode JWT: InvalidSignature"},
        {"ShortTokenGoesToJwt", "Bearer vl", 401, "Invalid token: failed to decode JWT: InvalidToken"},
        {"CriticalExtensionJwt",
         "Bearer " + mint_jwt("alice", R"(["admin"])", 3600, kSecret, R"({"alg":"HS256","crit":["x-ext"],"x-ext":1})"),
         401, "Invalid token: failed to decode JWT: UnsupportedCriticalHeader"},
        {"AdminKey", "Bearer " + kAdminKey, 200, ""},
        {"ReaderKey", "Bearer " + kReaderKey, 403, "Insufficient scope: requires 'admin'"},
        {"RevokedKey", "Bearer " + kRevokedKey, 401, "Invalid token: revoked API key"},
        {"UnknownKey", "Bearer vl_11111111111111111111111111111111", 401, "Invalid token: invalid API key"},
        {"MalformedKey", "Bearer vl_", 401, "Invalid token: invalid API key"},
    };
}

class AdminStatusAuth : public RoutesTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(AdminStatusAuth, AnswersWithTheProblemOfTheFailure) {
    TestServer server(make_router(auth_objects(false)));
    const auto& c = GetParam();
    const HttpOptions options = c.authorization ? with_auth(*c.authorization) : HttpOptions{};
    const auto reply = http_request(server.url("/api/v1/admin/status"), options);
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.detail.empty()) {
        EXPECT_EQ(reply.header("content-type"), "application/json");
        return;
    }
    EXPECT_EQ(reply.header("content-type"), "application/problem+json");
    const auto body = nlohmann::ordered_json::parse(reply.body);
    EXPECT_EQ(body["type"], "about:blank");
    EXPECT_EQ(body["status"], c.status);
    EXPECT_EQ(body["title"], c.status == 401 ? "Unauthorized" : "Forbidden");
    EXPECT_EQ(body["detail"], c.detail);
}

INSTANTIATE_TEST_SUITE_P(Headers, AdminStatusAuth, ::testing::ValuesIn(auth_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RoutesTest, RateLimitComesBeforeTheScopeCheck) {
    TestServer server(make_router(auth_objects(false, 1)));
    const auto token = "Bearer " + mint_jwt("bob", R"(["read"])", 3600);
    EXPECT_EQ(http_request(server.url("/api/v1/admin/status"), with_auth(token)).status, 403);
    const auto limited = http_request(server.url("/api/v1/admin/status"), with_auth(token));
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.header("retry-after"), "60");
    EXPECT_EQ(nlohmann::json::parse(limited.body)["detail"], "Rate limit exceeded. Retry after 60 seconds");
    // Buckets are per caller.
    const auto other = "Bearer " + mint_jwt("alice", R"(["admin"])", 3600);
    EXPECT_EQ(http_request(server.url("/api/v1/admin/status"), with_auth(other)).status, 200);
}

// A JWT whose subject is an API key's id is another caller: it never spends that key's requests.
TEST_F(RoutesTest, AKeyAndATokenNamingTheSameIdHaveTheirOwnBuckets) {
    TestServer server(make_router(auth_objects(false, 1)));
    const auto key = with_auth("Bearer " + kAdminKey);
    const auto token = with_auth("Bearer " + mint_jwt("admin-key", R"(["admin"])", 3600));
    EXPECT_EQ(http_request(server.url("/api/v1/admin/status"), key).status, 200);
    EXPECT_EQ(http_request(server.url("/api/v1/admin/status"), token).status, 200);
    EXPECT_EQ(http_request(server.url("/api/v1/admin/status"), key).status, 429);
    EXPECT_EQ(http_request(server.url("/api/v1/admin/status"), token).status, 429);

    const routes::Caller as_key{routes::Credential::ApiKey, "ops", {}, std::nullopt, std::nullopt};
    const routes::Caller as_token{routes::Credential::Token, "ops", {}, std::nullopt, std::nullopt};
    EXPECT_EQ(as_key.rate_limit_key(), "api_key:ops");
    EXPECT_EQ(as_token.rate_limit_key(), "token:ops");
}

// "audit_events_hot" counts the rows stamped within hot_days, not every row.
TEST_F(RoutesTest, AdminStatusCountsTheRowsWithinHotDays) {
    platform::Runtime rt(1);
    rt.start();
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    const std::pair<int, int> ages[] = {{1, 3}, {29, 2}, {31, 4}, {400, 1}};  // {days old, rows}
    std::uint8_t serial = 0;
    for (const auto& [days, rows] : ages) {
        for (int i = 0; i < rows; ++i) {
            st::StorageAuditEvent e;
            e.ts = now - std::chrono::hours(24 * days);
            e.event_id.bytes[0] = ++serial;
            e.action = "llm_call";
            e.decision = "allow";
            auto appended = run_on(rt.executor(), sqlite_->append_audit_event(e));
            ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
        }
    }
    rt.stop();
    rt.join();
    const std::pair<std::uint32_t, std::uint64_t> cases[] = {
        {30, 5}, {1, 0}, {2, 3}, {0, 0}, {365, 9}, {4294967295u, 10}};  // {hot_days, hot rows}
    for (const auto& [hot_days, hot_rows] : cases) {
        SCOPED_TRACE(hot_days);
        TestServer server(make_router(auth_objects(true), true, hot_days));
        const auto reply = http_request(server.url("/api/v1/admin/status"));
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(nlohmann::ordered_json::parse(reply.body)["storage"]["row_counts"].dump(),
                  R"({"audit_events_hot":)" + std::to_string(hot_rows) + R"(,"agents":0,"policy_versions":0})");
    }
    const auto when = st::Timestamp{std::chrono::hours(24 * 10)};
    EXPECT_EQ(routes::hot_cutoff(10, when), std::nullopt) << "not before 1970";
    EXPECT_EQ(routes::hot_cutoff(9, when), st::Timestamp{std::chrono::hours(24)});
}

TEST_F(RoutesTest, AFailingHealthCheckIsReportedUnavailable) {
    // Break the store for real: the health check counts rows of a table that no longer exists.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE audit_events", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    platform::log::CaptureForTest capture(platform::log::Level::warn);
    TestServer server(make_router(auth_objects(true)));
    const auto reply = http_request(server.url("/api/v1/admin/status"));
    ASSERT_EQ(reply.status, 200);
    const auto storage = nlohmann::ordered_json::parse(reply.body)["storage"];
    EXPECT_EQ(
        storage.dump(),
        R"({"backend":"sqlite","path":")" + db_path_ +
            R"(","health":"unavailable","latency_ms":0,"row_counts":{"audit_events_hot":0,"agents":0,"policy_versions":0}})");
    EXPECT_TRUE(capture.contains("storage healthcheck failed; reporting unavailable in admin status error="));
}

// ---- pure pieces ---------------------------------------------------------------------------------

// Every password libpq would take from the setting is hidden, and nothing else: the user-info's, and the value of
// each parameter that decodes to password or sslpassword. Text is a URL only when it starts as libpq's URLs do;
// anything else is key=value pairs, whatever "://" a value holds. What libpq cannot parse, and a URL whose
// user-info libpq would split otherwise than written (another "@", a port that is not digits), is hidden whole.
TEST(RedactDatabaseUrl, HidesPasswordsOnly) {
    struct Case {
        const char* in;
        const char* out;
        std::vector<const char*> secret;  ///< no part of these may be shown
    };
    const Case cases[] = {
        {"postgres://vl:secret@db:5432/app", "postgres://vl:***@db:5432/app", {"secret"}},
        {"postgres://vl:@db/app", "postgres://vl:***@db/app", {}},
        {"postgres://vl@db/app", "postgres://vl@db/app", {}},
        {"postgres://db:5432/app", "postgres://db:5432/app", {}},
        {"not a url", "***", {}},
        {"postgres://vl:p:a@s@db/app?sslmode=require", "postgres://***", {"p:a@s"}},
        {"postgres://vl:pa?ss#x@db/app", "postgres://vl:***@db/app", {"pa?ss#x"}},
        {"postgres://db/app?user=vl&password=secret&sslmode=require",
         "postgres://db/app?user=vl&password=***&sslmode=require", {"secret"}},
        {"postgres://db/app?PASSWORD=secret#frag", "postgres://***", {"secret"}},
        {"postgresql://db/app?%70assword=secret", "postgresql://db/app?%70assword=***", {"secret"}},
        {"postgresql://db/app?pass%77ORD=secret&sslmode=require", "postgresql://***", {"secret"}},
        {"postgresql://db/app?sslpassword=secret", "postgresql://db/app?sslpassword=***", {"secret"}},
        {"postgresql://db/app?ssl%70assword=secret", "postgresql://db/app?ssl%70assword=***", {"secret"}},
        {"postgresql://vl:one@db/app?user=vl&password=two&SSLPassword=three&application_name=gw", "postgresql://***",
         {"one", "two", "three"}},
        {"postgresql://vl:one@db/app?user=vl&password=two&sslpassword=three&application_name=gw",
         "postgresql://vl:***@db/app?user=vl&password=***&sslpassword=***&application_name=gw",
         {"one", "two", "three"}},
        {"postgresql://db/app?password=se#cr&et=x", "postgresql://***", {"se#cr&et"}},
        {"postgresql://db/app?password=a=b", "postgresql://***", {"a=b"}},
        {"postgresql://db/app?sslmode=require&password", "postgresql://***", {}},
        {"postgresql://db/app?a=1&&password=secret", "postgresql://***", {"secret"}},
        {"postgresql://db/app?pass%7word=secret", "postgresql://***", {"secret"}},
        {"postgresql://db/app?sslmode=require&", "postgresql://db/app?sslmode=require&", {}},
        {"postgresql://db?password=secret", "postgresql://db?password=***", {"secret"}},
        {"postgresql://vl?x@db/app?password=secret", "postgresql://vl?x@db/app?password=***", {"secret"}},
        {"postgresql://vl:se?cr@db/app?password=two", "postgresql://vl:***@db/app?password=***", {"se?cr", "two"}},
        {"postgresql://vl:p%40ss%2Fw@db/app", "postgresql://vl:***@db/app", {"p%40ss%2Fw"}},
        {"postgresql://h1:5432,h2:5433/app?target_session_attrs=any&password=secret",
         "postgresql://h1:5432,h2:5433/app?target_session_attrs=any&password=***", {"secret"}},
        {"postgresql://[::1]:5432/app", "postgresql://[::1]:5432/app", {}},
        {"postgres://db:5432/app?email=a@b", "postgres://***", {}},
        // Unencoded "@", "/", "#" and "?" in a password.
        {"postgres://vl:S3c@retPART@127.0.0.1/velmora", "postgres://***", {"S3c@retPART"}},
        {"postgres://vl:S3cSL/x@127.0.0.1/velmora", "postgres://***", {"S3cSL/x"}},
        {"postgres://vl:S3c/ret@127.0.0.1:5432/velmora", "postgres://***", {"S3c/ret"}},
        {"postgres://vl:pw/ss?application_name=x@host", "postgres://***", {"pw/ss"}},
        {"postgres://vl:S3c#r?t@127.0.0.1/velmora", "postgres://vl:***@127.0.0.1/velmora", {"S3c#r?t"}},
        {"postgres://vl:S3cr:t@h:5x/velmora", "postgres://***", {"S3cr:t"}},
        // Only these two prefixes, exactly, make a URL.
        {" postgres://vl:secret@db/app", "***", {"secret"}},
        {"POSTGRES://vl:secret@db/app", "***", {"secret"}},
        {"host=db user=vl password=secret dbname=app", "host=db user=vl password=*** dbname=app", {"secret"}},
        {"host=db password = 'se cr\\'et' dbname=app", "host=db password = *** dbname=app", {"se cr", "et'"}},
        {"host=db password=se\\ cret dbname=app", "host=db password=*** dbname=app", {"se\\ cret", "cret"}},
        {"host=127.0.0.1 port=5432 user=vl password='S3cret#I@/?%&x' dbname=velmora "
         "application_name=https://gw.example",
         "host=127.0.0.1 port=5432 user=vl password=*** dbname=velmora application_name=https://gw.example",
         {"S3cret#I@/?%&x"}},
        {"sslpassword=X://y password='S3cret#I@/?%&x'", "sslpassword=*** password=***", {"X://y", "S3cret"}},
        {"sslpassword=X://y@h password=pw dbname=app", "sslpassword=*** password=*** dbname=app", {"X://y@h", "pw"}},
        // What libpq does not take is hidden whole: here "cret" would be read as a key.
        {"host=db password=se cret", "***", {"cret"}},
        {"host=db PASSWORD=secret", "***", {"secret"}},
        {"host=db password='secret", "***", {"secret"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const std::string shown = routes::redact_database_url(c.in);
        EXPECT_EQ(shown, c.out);
        for (const char* secret : c.secret) EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
    }
}

TEST(StorageHealthBlock, ShowsPathOrRedactedUrlAndTimescaleFigures) {
    st::StorageHealthReport sqlite{"sqlite", st::StorageHealthStatus::Ok, 3, 10, 2, 1, std::nullopt};
    EXPECT_EQ(routes::StorageHealthBlock::from_health(sqlite, "/tmp/a.db", "postgres://u:p@h/d").to_json(),
              R"({"backend":"sqlite","path":"/tmp/a.db","health":"ok","latency_ms":3,)"
              R"("row_counts":{"audit_events_hot":10,"agents":2,"policy_versions":1}})");
    st::StorageHealthReport pg{"postgres", st::StorageHealthStatus::Degraded,   7, 1, 0,
                               0,          st::TimescaleChunkStats{4, 2, 25, 9}};
    EXPECT_EQ(routes::StorageHealthBlock::from_health(pg, "/tmp/a.db", "postgres://u:p@h/d").to_json(),
              R"({"backend":"postgres","database_url":"postgres://u:***@h/d","health":"degraded","latency_ms":7,)"
              R"("row_counts":{"audit_events_hot":1,"agents":0,"policy_versions":0},)"
              R"("timescaledb":{"enabled":true,"total_chunks":4,"compressed_chunks":2,"compression_ratio":2.5}})");
    pg.timescale->compression_ratio_tenths = 30;
    EXPECT_NE(routes::StorageHealthBlock::from_health(pg, std::nullopt, std::nullopt)
                  .to_json()
                  .find(R"("compression_ratio":3.0})"),
              std::string::npos);
    EXPECT_EQ(routes::StorageHealthBlock::from_health(pg, std::nullopt, std::nullopt).database_url, std::nullopt);
    st::StorageHealthReport other{"unknown", st::StorageHealthStatus::Unavailable, 0, 0, 0, 0, std::nullopt};
    const auto block = routes::StorageHealthBlock::from_health(other, "/p", "postgres://h/d");
    EXPECT_EQ(block.path, std::nullopt);
    EXPECT_EQ(block.database_url, std::nullopt);
}

TEST(FloatJson, ShortestFormKeepsPointZero) {
    EXPECT_EQ(routes::float_json(2.5f), "2.5");
    EXPECT_EQ(routes::float_json(3.0f), "3.0");
    EXPECT_EQ(routes::float_json(0.1f), "0.1");
    EXPECT_EQ(routes::float_json(0.0f), "0.0");
}

TEST(Uptime, WholeSecondsAndNeverNegative) {
    const auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(routes::uptime_secs(t, t - 5s), 0u);
    EXPECT_EQ(routes::uptime_secs(t, t + 1999ms), 1u);
    EXPECT_EQ(routes::uptime_secs(t, t), 0u);
}

}  // namespace
}  // namespace vl::testing
