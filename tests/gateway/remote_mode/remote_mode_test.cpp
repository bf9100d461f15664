// Remote mode against the real PostgreSQL cluster of the "postgres" fixture: HTTPS with
// certificates made here, the TLS preflight's log lines, the drain on the stop signal, the
// database URL's sources and every failure that ends the start.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <thread>

#include "auth/jwt.h"
#include "gateway/src/remote_mode/remote_mode.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "test_database.h"
#include "tests/gateway/server/gateway_process.h"
#include "tests/gateway/http/run_async.h"
#include "tests/gateway/http/test_server.h"
#include "tests/support/http_client.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"
#include "tests/support/uptime_body.h"

namespace vl::testing {
namespace {

namespace fs = std::filesystem;
namespace rm = gateway::remote_mode;
namespace http = gateway::http;
namespace log = platform::log;
using namespace std::chrono_literals;
using Outcome = platform::Result<void, rm::GatewayError>;

const std::string kSecret = "0123456789abcdef0123456789abcdef";

std::string admin_token() {
    const std::int64_t now = std::time(nullptr);
    return auth::encode_hs256(R"({"alg":"HS256","typ":"JWT"})",
                              R"({"sub":"ops","iat":)" + std::to_string(now) + R"(,"exp":)" +
                                  std::to_string(now + 3600) + R"(,"scope":["admin"]})",
                              kSecret)
        .value();
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class RemoteModeTest : public ::testing::Test {
protected:
    RemoteModeTest()
        : env_({{"HOME", home_.path().string()},
                {"VL_JWT_SECRET", kSecret},
                {"VL_GATEWAY_AUTH", std::nullopt},
                {"VL_AUTH", std::nullopt},
                {"VLMOR_DATABASE_URL", std::nullopt}}) {
        runtime_.start();
    }
    ~RemoteModeTest() override {
        runtime_.stop();
        runtime_.join();
    }

    core::GatewayConfig config(bool tls) {
        core::GatewayConfig c;
        c.mode = core::DeploymentMode::Remote;
        port_ = free_port();
        c.remote.listen_addr = core::SocketAddress{"127.0.0.1", false, port_};
        c.remote.database_url = db_.url();
        if (tls) c.remote.tls = core::TlsConfig{(home_ / "cert.pem").string(), (home_ / "key.pem").string()};
        return c;
    }

    std::future<Outcome> start(const core::GatewayConfig& c) {
        return spawn_on(runtime_, rm::start_remote(c, http::token_stop_signal(stop_)));
    }

    std::string url(const std::string& path, bool tls) const {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
    }

    HttpOptions options(bool tls) const {
        HttpOptions o;
        if (tls) o.ca_file = (home_ / "cert.pem").string();
        o.headers.push_back("Authorization: Bearer " + admin_token());
        return o;
    }

    bool answering(bool tls) {
        HttpOptions o = options(tls);
        o.timeout_ms = 1000;
        return http_request(url("/healthz", tls), o).status == 200;
    }

    TempDir home_;
    ScopedEnv env_;
    TestDatabase db_;
    platform::Runtime runtime_{2};
    platform::CancellationToken stop_;
    std::uint16_t port_ = 0;
};

TEST_F(RemoteModeTest, ServesHttpsBackedByPostgresAndDrainsOnTheStopSignal) {
    make_test_cert_days(365).write(home_ / "cert.pem", home_ / "key.pem");
    log::CaptureForTest capture(log::Level::info);
    auto running = start(config(true));
    ASSERT_TRUE(wait_until([&] { return answering(true) || running.wait_for(0ms) == std::future_status::ready; }));
    ASSERT_EQ(running.wait_for(0ms), std::future_status::timeout) << running.get().error().debug_string();

    const auto healthz = http_request(url("/healthz", true), options(true));
    EXPECT_TRUE(is_body_with_uptime(healthz.body,
                                    R"({"mode":"remote","version":"0.0.1-rc.6","storage":"postgres","uptime_secs":)"));
    const auto admin = http_request(url("/api/v1/admin/status", true), options(true));
    ASSERT_EQ(admin.status, 200) << admin.body;
    const auto storage = nlohmann::json::parse(admin.body)["storage"];
    EXPECT_EQ(storage["backend"], "postgres");
    EXPECT_EQ(storage["database_url"], db_.url());
    EXPECT_FALSE(storage.contains("path"));
    EXPECT_EQ(storage["health"], "ok");
    HttpOptions anonymous;
    anonymous.ca_file = (home_ / "cert.pem").string();
    EXPECT_EQ(http_request(url("/api/v1/admin/status", true), anonymous).status, 401);
    EXPECT_EQ(http_request(url("/api/v1/health", true), anonymous).status, 404) << "not mounted in remote mode";

    stop_.cancel();
    ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(running.get().has_value());
    const auto lines = capture.lines();
    const std::string banner = "Zezuz Velmora [remote mode] starting on https://127.0.0.1:" + std::to_string(port_) +
                               " scheme=https addr=127.0.0.1:" + std::to_string(port_) +
                               " storage=memory version=0.0.1-rc.6";
    EXPECT_TRUE(capture.contains(banner)) << ::testing::PrintToString(lines);
    EXPECT_TRUE(capture.contains("shutdown signal received — draining in-flight requests secs=30"));
    EXPECT_FALSE(capture.contains("TLS cert")) << "a valid certificate logs nothing";
    for (const auto& line : lines) EXPECT_EQ(line.find("password"), std::string::npos) << line;
}

TEST_F(RemoteModeTest, ExpiringAndExpiredCertificatesAreLoggedAndStillServed) {
    const std::pair<std::int64_t, std::string> cases[] = {
        {10, "⚠ TLS cert expires within 30 days — rotate before notAfter days_until_expiry=9"},
        {-3, "TLS cert has already expired — new TLS clients will reject the chain expired_days_ago=3"},
    };
    for (const auto& [days, line] : cases) {
        const std::int64_t now = std::time(nullptr);
        make_test_cert(now - 400 * 86400, now + days * 86400 - 60).write(home_ / "cert.pem", home_ / "key.pem");
        log::CaptureForTest capture(log::Level::warn);
        stop_ = platform::CancellationToken();
        auto running = start(config(true));
        // An expired certificate still serves; clients that check the date refuse it, so probe with
        // a plain TCP connect.
        ASSERT_TRUE(wait_until([&] { return RawConnection(port_).connected(); })) << line;
        stop_.cancel();
        ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
        EXPECT_TRUE(running.get().has_value());
        EXPECT_TRUE(capture.contains(line)) << ::testing::PrintToString(capture.lines());
    }
}

TEST_F(RemoteModeTest, PlainHttpIsWarnedAbout) {
    log::CaptureForTest capture(log::Level::warn);
    auto running = start(config(false));
    ASSERT_TRUE(wait_until([&] { return answering(false); }));
    stop_.cancel();
    EXPECT_TRUE(running.get().has_value());
    EXPECT_TRUE(capture.contains("⚠ TLS not configured — running over plain HTTP"));
}

TEST_F(RemoteModeTest, AStopBeforeServingEndsTheStartRightAfterItServes) {
    stop_.cancel();
    auto running = start(config(false));
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(running.get().has_value());
}

TEST_F(RemoteModeTest, TheEnvironmentDatabaseUrlWinsOverTheConfiguration) {
    auto c = config(false);
    const std::string env_url = c.remote.database_url.value();
    c.remote.database_url = "postgresql://nobody@127.0.0.1:1/nothing";
    ScopedEnv url({{"VLMOR_DATABASE_URL", env_url}});
    EXPECT_EQ(rm::resolve_database_url(c), env_url);
    auto running = start(c);
    ASSERT_TRUE(wait_until([&] { return answering(false) || running.wait_for(0ms) == std::future_status::ready; }));
    ASSERT_EQ(running.wait_for(0ms), std::future_status::timeout) << running.get().error().debug_string();
    stop_.cancel();
    EXPECT_TRUE(running.get().has_value());
    ScopedEnv empty({{"VLMOR_DATABASE_URL", ""}});
    EXPECT_EQ(rm::resolve_database_url(c), c.remote.database_url);
}

TEST_F(RemoteModeTest, DatabaseUrlSources) {
    struct Case {
        const char* name;
        std::optional<std::string> env;
        std::optional<std::string> remote;
        std::optional<std::string> storage;  // storage.postgres.database_url
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"none", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"storage section", std::nullopt, std::nullopt, "postgresql://s/db", "postgresql://s/db"},
        {"remote section first", std::nullopt, "postgresql://r/db", "postgresql://s/db", "postgresql://r/db"},
        {"variable over both", "postgresql://e/db", "postgresql://r/db", "postgresql://s/db", "postgresql://e/db"},
        {"empty variable counts as unset", "", std::nullopt, "postgresql://s/db", "postgresql://s/db"},
        {"empty storage text counts as unset", std::nullopt, std::nullopt, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env({{"VLMOR_DATABASE_URL", c.env}});
        core::GatewayConfig cfg;
        cfg.remote.database_url = c.remote;
        cfg.storage.postgres.database_url = c.storage;
        EXPECT_EQ(rm::resolve_database_url(cfg), c.expected);
    }
}

// The URL only in the configuration file's storage section, as a user writes it: remote mode connects with it.
TEST_F(RemoteModeTest, ServesWithTheDatabaseUrlOfTheStorageSection) {
    port_ = free_port();
    fs::create_directories(home_ / ".vlmr");
    home_.write(".vlmr/config.yaml", "mode: remote\nremote:\n  listen_addr: 127.0.0.1:" + std::to_string(port_) +
                                         "\nstorage:\n  postgres:\n    database_url: \"" + db_.url() + "\"\n");
    auto loaded = core::GatewayConfig::load();
    ASSERT_TRUE(std::holds_alternative<core::GatewayConfig>(loaded));
    const auto& c = std::get<core::GatewayConfig>(loaded);
    ASSERT_FALSE(c.remote.database_url.has_value());
    auto running = start(c);
    ASSERT_TRUE(wait_until([&] { return answering(false) || running.wait_for(0ms) == std::future_status::ready; }));
    ASSERT_EQ(running.wait_for(0ms), std::future_status::timeout) << running.get().error().debug_string();
    stop_.cancel();
    EXPECT_TRUE(running.get().has_value());
}

// Database settings carrying passwords in every place libpq takes one, written every way libpq reads: the store
// opens with each (the cluster trusts its clients), and neither the admin status nor any log line shows a part of a
// password. Key=value text is read as such whatever "://" its values hold. Settings libpq refuses, or whose
// user-info it would split otherwise than written (an unencoded "@" or "/"), end the start, and the error shows no
// part of a password either.
TEST_F(RemoteModeTest, NoPasswordOfTheDatabaseUrlIsShownOrLogged) {
    const PgServer& pg = pg_server();
    const std::string host = pg.host + ":" + pg.port + "/" + db_.name();
    const std::string pairs = "host=" + pg.host + " port=" + pg.port + " user=" + pg.user;
    const std::string at = "postgresql://" + pg.user + ":";
    struct Case {
        const char* name;
        std::string url;
        std::string shown;  ///< the status body's database_url; empty when the start is refused
        std::vector<std::string> secret = {};  ///< parts of the passwords, none of which may be shown
    };
    const Case cases[] = {
        {"user-info", at + "pw-s3cret-a@" + host, at + "***@" + host},
        {"password key", "postgresql://" + pg.user + "@" + host + "?password=pw-s3cret-b",
         "postgresql://" + pg.user + "@" + host + "?password=***"},
        {"percent-encoded key", "postgresql://" + pg.user + "@" + host + "?%70assword=pw-s3cret-c",
         "postgresql://" + pg.user + "@" + host + "?%70assword=***"},
        {"sslpassword", "postgresql://" + pg.user + "@" + host + "?sslpassword=pw-s3cret-d",
         "postgresql://" + pg.user + "@" + host + "?sslpassword=***"},
        {"several keys",
         at + "pw-s3cret-e@" + host + "?application_name=gw&password=pw-s3cret-f&ssl%70assword=pw-s3cret-g#h",
         at + "***@" + host + "?application_name=gw&password=***&ssl%70assword=***"},
        {"key in capitals", "postgresql://" + pg.user + "@" + host + "?PASSWORD=pw-s3cret-h", ""},
        {"value with a second =", "postgresql://" + pg.user + "@" + host + "?password=pw-s3cret-i=j", ""},
        {"'#' and '?' in the user-info", at + "pw-s3cret#k?l@" + host, at + "***@" + host, {"#k?l"}},
        {"key=value with a URL in a value",
         pairs + " password='pw-s3cret#I@/?%&m' dbname=" + db_.name() + " application_name=https://gw.example",
         pairs + " password=*** dbname=" + db_.name() + " application_name=https://gw.example", {"#I@/?%&m"}},
        {"key=value with sslpassword first",
         "sslpassword=X://pw-s3cret-n " + pairs + " password = pw-s3cret-o dbname=" + db_.name(),
         "sslpassword=*** " + pairs + " password = *** dbname=" + db_.name(), {"X://"}},
        {"key=value with an escaped blank", pairs + " password=pw-s3\\ cret-p dbname=" + db_.name(),
         pairs + " password=*** dbname=" + db_.name(), {"pw-s3", "cret-p"}},
        {"unencoded '@' in the user-info", at + "pw-s3c@ret-q@" + host, "", {"pw-s3c", "ret-q"}},
        {"unencoded '/' in the user-info", at + "pw-s3c/ret-r@" + host, "", {"pw-s3c", "ret-r"}},
        {"key=value with an unquoted blank", pairs + " password=pw-s3c ret-s dbname=" + db_.name(), "",
         {"pw-s3c", "ret-s"}},
        {"unterminated quote", pairs + " password='pw-s3cret-t", "", {"pw-s3c"}},
        {"URL after a blank", " " + at + "pw-s3cret-u@" + host, "", {"pw-s3c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> secret = c.secret;
        secret.push_back("s3cret");
        log::CaptureForTest capture(log::Level::debug);
        auto cfg = config(false);
        cfg.remote.database_url = c.url;
        platform::CancellationToken stop;
        auto running = spawn_on(runtime_, rm::start_remote(cfg, http::token_stop_signal(stop)));
        if (c.shown.empty()) {
            ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
            auto outcome = running.get();
            ASSERT_FALSE(outcome.has_value());
            const std::string report = outcome.error().report();
            EXPECT_NE(report.find("Storage(ConnectionFailed("), std::string::npos) << report;
            for (const auto& part : secret) EXPECT_EQ(report.find(part), std::string::npos) << part << ": " << report;
        } else {
            ASSERT_TRUE(
                wait_until([&] { return answering(false) || running.wait_for(0ms) == std::future_status::ready; }));
            ASSERT_EQ(running.wait_for(0ms), std::future_status::timeout) << running.get().error().debug_string();
            const auto admin = http_request(url("/api/v1/admin/status", false), options(false));
            ASSERT_EQ(admin.status, 200) << admin.body;
            EXPECT_EQ(nlohmann::json::parse(admin.body)["storage"]["database_url"], c.shown) << admin.body;
            for (const auto& part : secret) EXPECT_EQ(admin.body.find(part), std::string::npos) << part;
            stop.cancel();
            ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
            EXPECT_TRUE(running.get().has_value());
        }
        for (const auto& line : capture.lines()) {
            for (const auto& part : secret) EXPECT_EQ(line.find(part), std::string::npos) << part << ": " << line;
        }
    }
}

TEST_F(RemoteModeTest, StartFailuresCarryTheirErrors) {
    struct Case {
        const char* name;
        std::function<void(core::GatewayConfig&)> setup;
        std::function<void(const rm::GatewayError&)> check;
    };
    const auto cert_pair = [&] { make_test_cert_days(365).write(home_ / "cert.pem", home_ / "key.pem"); };
    const Case cases[] = {
        {"NoDatabaseUrl", [](core::GatewayConfig& c) { c.remote.database_url.reset(); },
         [](const rm::GatewayError& e) {
             EXPECT_EQ(e.debug_string(),
                       "Storage(ConnectionFailed(\"VLMOR_DATABASE_URL is not set and "
                       "storage.postgres.database_url is not configured\"))");
             EXPECT_EQ(e.to_string(),
                       "storage backend error: connection failed: VLMOR_DATABASE_URL is not set and "
                       "storage.postgres.database_url is not configured");
         }},
        {"UnreachableDatabase",
         [](core::GatewayConfig& c) { c.remote.database_url = "postgresql://vl:hunter2@127.0.0.1:1/none"; },
         [](const rm::GatewayError& e) {
             EXPECT_TRUE(e.debug_string().starts_with("Storage(ConnectionFailed(\"")) << e.debug_string();
             EXPECT_EQ(e.debug_string().find("hunter2"), std::string::npos) << e.debug_string();
         }},
        {"KeyPathMissing",
         [&](core::GatewayConfig& c) {
             cert_pair();
             c.remote.tls = core::TlsConfig{(home_ / "cert.pem").string(), ""};
         },
         [](const rm::GatewayError& e) {
             EXPECT_EQ(e.debug_string(), "Tls(KeyFileMissing(\"\"))");
             EXPECT_EQ(e.to_string(), "TLS preflight failed: TLS key_file not found: ");
         }},
        {"WrongKey",
         [&](core::GatewayConfig& c) {
             cert_pair();
             home_.write("other.pem", make_unrelated_key_pem());
             c.remote.tls = core::TlsConfig{(home_ / "cert.pem").string(), (home_ / "other.pem").string()};
         },
         [](const rm::GatewayError& e) {
             EXPECT_EQ(e.kind, rm::GatewayError::Kind::TlsLoad) << e.debug_string();
             EXPECT_TRUE(e.to_string().starts_with("failed to load the TLS server configuration: ")) << e.to_string();
         }},
        {"AddressInUse", [](core::GatewayConfig&) {},
         [](const rm::GatewayError& e) {
             EXPECT_EQ(e.debug_string(),
                       "Serve(Os { code: " + std::to_string(EADDRINUSE) + ", message: \"Address already in use\" })");
             EXPECT_EQ(e.to_string(), "remote gateway serve loop failed: Address already in use");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = config(false);
        c.setup(cfg);
        std::optional<TestServer> squatter;
        if (std::string(c.name) == "AddressInUse") {
            squatter.emplace(std::make_shared<const http::Router>());
            cfg.remote.listen_addr.port = squatter->port();
        }
        auto running = start(cfg);
        ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
        auto outcome = running.get();
        ASSERT_FALSE(outcome.has_value());
        c.check(outcome.error());
    }
}

// The refusal says what is wrong and the ways out; with authentication switched off by VL_AUTH, the first way
// out also says to unset it (it wins over a secret).
TEST_F(RemoteModeTest, TheDefaultAddressWithoutAuthenticationIsRefusedWithTheWaysOut) {
    struct Case {
        const char* name;
        std::optional<std::string> vl_auth;
        std::optional<std::string> gateway_auth;
        std::string why;
        std::string unset;
    };
    const Case cases[] = {
        {"not configured", std::nullopt, std::nullopt, "not configured", ""},
        {"VL_AUTH=off", "off", std::nullopt, "switched off by VL_AUTH=off", "unset VL_AUTH and "},
        {"VL_GATEWAY_AUTH=off", std::nullopt, "off", "switched off by VL_GATEWAY_AUTH=off", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env({{"VL_JWT_SECRET", std::nullopt}, {"VL_AUTH", c.vl_auth}, {"VL_GATEWAY_AUTH", c.gateway_auth}});
        auto cfg = config(false);
        cfg.remote.listen_addr.ip = "0.0.0.0";  // the default address: not given
        log::CaptureForTest capture(log::Level::info);
        auto refused = start(cfg).get();
        ASSERT_FALSE(refused.has_value());
        const std::string addr = "0.0.0.0:" + std::to_string(port_);
        EXPECT_EQ(refused.error().debug_string(), "AuthRequired(\"" + addr + "\")");
        EXPECT_EQ(
            refused.error().report(),
            "AuthRequired(\"" + addr +
                "\")\n"
                "refusing to serve the admin API on non-loopback address " +
                addr + " without HTTP authentication (" + c.why +
                "): anyone who can reach it would be an administrator.\n"
                "Either configure HTTP authentication: " +
                c.unset +
                "set VL_JWT_SECRET to a secret of at least 32 bytes (callers then present a bearer token signed "
                "with it, or an API key from ~/.vl/api-keys.json);\n"
                "or listen on loopback only, with these two lines in ~/.vlmr/config.yaml:\n"
                "  remote:\n"
                "    listen_addr: 127.0.0.1:" +
                std::to_string(port_) +
                "\n"
                "or, to serve it without authentication on purpose, name the address the same way (listen_addr: " +
                addr + ").");
        EXPECT_FALSE(RawConnection(port_).connected()) << "nothing was bound";
        EXPECT_FALSE(capture.contains("[remote mode] starting on")) << "no start-up line for a refused start";
        EXPECT_EQ(db_.query("SELECT to_regclass('audit_events') IS NOT NULL"),
                  (std::vector<std::vector<std::string>>{{"f"}}))
            << "the database is not touched";
    }
}

namespace process = gateway::server::testing;

/// The variables remote mode reads, cleared; a case sets the ones it needs.
process::EnvChanges cleared_env() {
    process::EnvChanges env;
    for (const char* name : {"VL_JWT_SECRET", "VL_GATEWAY_AUTH", "VL_AUTH", "VLMOR_DATABASE_URL", "VLMOR_GATEWAY_PORT",
                             "VLMOR_TLS_CERT", "VLMOR_TLS_KEY", "VL_API_KEYS_PATH", "VL_RATE_LIMIT_RPM"}) {
        env[name] = std::nullopt;
    }
    return env;
}

// Where the real process serves the admin API: authentication {configured, off by default, switched off by either
// variable} by listen address {the default (not in the file), loopback, a non-loopback address named in the file}.
// It serves with authentication, or on loopback, or on an address named on purpose (then with a warning); it
// refuses the default address without authentication.
TEST_F(RemoteModeTest, TheProcessServesTheAdminApiAsItsAuthenticationAllows) {
    struct Auth {
        const char* name;
        process::EnvChanges env;
        std::string reason;  ///< empty: authentication is enforced
    };
    const Auth auths[] = {
        {"configured", {{"VL_JWT_SECRET", kSecret}}, ""},
        {"off by default", {}, "not configured (neither VL_GATEWAY_AUTH nor VL_JWT_SECRET is set)"},
        {"VL_AUTH=off", {{"VL_AUTH", "off"}}, "switched off by VL_AUTH=off"},
        {"VL_GATEWAY_AUTH=off", {{"VL_GATEWAY_AUTH", "off"}}, "switched off by VL_GATEWAY_AUTH=off"},
    };
    enum class Addr { Default, Loopback, NamedNonLoopback };
    const std::pair<Addr, const char*> addrs[] = {
        {Addr::Default, "default"}, {Addr::Loopback, "loopback"}, {Addr::NamedNonLoopback, "named 0.0.0.0"}};
    fs::create_directories(home_ / ".vlmr");
    for (const auto& auth : auths) {
        for (const auto& [addr, addr_name] : addrs) {
            SCOPED_TRACE(std::string(auth.name) + " / " + addr_name);
            const std::uint16_t port = free_port();
            const std::string p = std::to_string(port);
            std::string file = "storage:\n  postgres:\n    database_url: \"" + db_.url() + "\"\n";
            auto env = cleared_env();
            for (const auto& [k, v] : auth.env) env[k] = v;
            if (addr == Addr::Default) env["VLMOR_GATEWAY_PORT"] = p;
            if (addr == Addr::Loopback) file += "remote:\n  listen_addr: 127.0.0.1:" + p + "\n";
            if (addr == Addr::NamedNonLoopback) file += "remote:\n  listen_addr: 0.0.0.0:" + p + "\n";
            home_.write(".vlmr/config.yaml", file);
            const std::string listen = (addr == Addr::Loopback ? "127.0.0.1:" : "0.0.0.0:") + p;
            const bool enforced = auth.reason.empty();

            process::GatewayProcess gateway(home_.path(), {"--mode", "remote"}, env);
            const std::string base = "http://127.0.0.1:" + p;
            const bool refused = !enforced && addr == Addr::Default;
            if (refused) {
                EXPECT_EQ(gateway.wait(), 1) << gateway.out();
                EXPECT_EQ(gateway.err(), "Error: " +
                                             rm::GatewayError::auth_required(
                                                 listen, auth.reason.starts_with("switched off by ")
                                                             ? auth.reason.substr(std::string("switched off by ").size())
                                                             : "")
                                                 .report() +
                                             "\n");
                EXPECT_EQ(gateway.out().find("starting on"), std::string::npos) << gateway.out();
                continue;
            }
            ASSERT_TRUE(wait_until([&] { return http_request(base + "/healthz").status == 200 || gateway.exited(); },
                                   60s));
            ASSERT_FALSE(gateway.exited()) << gateway.out() << gateway.err();
            EXPECT_EQ(http_request(base + "/api/v1/admin/status").status, enforced ? 401 : 200);
            if (enforced) {
                EXPECT_EQ(http_request(base + "/api/v1/admin/status", options(false)).status, 200);
            }
            gateway.signal(SIGTERM);
            EXPECT_EQ(gateway.wait(), 0) << gateway.err();
            const std::string out = gateway.out();
            EXPECT_NE(out.find("[remote mode] starting on http://" + listen), std::string::npos) << out;
            const std::string warning = "WARN vl_gateway::remote_mode: admin API is unauthenticated on " + listen +
                                        " — HTTP authentication is " + auth.reason +
                                        ", and anyone who can reach this address is an administrator";
            const bool warned = !enforced && addr == Addr::NamedNonLoopback;
            EXPECT_EQ(out.find(warning) != std::string::npos, warned) << out;
            EXPECT_EQ(out.find("admin API is unauthenticated") != std::string::npos, warned) << out;
        }
    }
}

// Only the key the reader takes names the address. Files that try to name it otherwise (a flat dotted key, a
// misspelt section, a key of the right section spelt wrongly, the key at the top), or that write TLS files or an
// authentication setting where nothing reads them (beside a named address too), stop the real process with the
// key, its line and where it belongs, whatever the authentication: the admin API is never left on an address, in
// plain text or without authentication that nobody chose. The nested spelling serves where it says; a key that names nothing of the address
// is warned about and the process serves.
TEST_F(RemoteModeTest, OnlyTheNestedKeyNamesTheListenAddress) {
    struct Case {
        const char* name;
        std::string remote_part;  ///< written after the storage section; "PORT" is the test's port
        std::string refusal;      ///< the error text, empty when the process serves on 127.0.0.1
        std::string warning;      ///< the unread keys named at start when it serves
    };
    const std::string flat_key =
        "configuration key 'remote.listen_addr' at line 4 of ~/.vlmr/config.yaml is not read, so it sets nothing: "
        "write it nested, as 'remote:' with 'listen_addr:' indented under it";
    const std::string no_address =
        " of ~/.vlmr/config.yaml is not read, so it sets nothing: remote mode takes its "
        "address only from 'remote:' with 'listen_addr:' indented under it, and its TLS "
        "files from 'remote:' with 'tls:' indented under it";
    const std::string no_auth =
        " of ~/.vlmr/config.yaml is not read, so it sets nothing: HTTP authentication is set only by the environment "
        "(VL_JWT_SECRET of at least 32 bytes switches it on; VL_GATEWAY_AUTH, VL_AUTH and VL_API_KEYS_PATH), never by "
        "this file";
    const Case cases[] = {
        {"flat key naming loopback", "remote.listen_addr: \"127.0.0.1:PORT\"\n", flat_key, ""},
        {"flat key naming every address", "remote.listen_addr: 0.0.0.0:PORT\n", flat_key, ""},
        {"misspelt section", "remot:\n  listen_addr: 127.0.0.1:PORT\n",
         "configuration key 'remot' at line 4" + no_address, ""},
        {"section in capitals", "Remote:\n  listen_addr: 127.0.0.1:PORT\n",
         "configuration key 'Remote' at line 4" + no_address, ""},
        {"key of the section spelt wrongly", "remote:\n  listen_address: 127.0.0.1:PORT\n",
         "configuration key 'remote.listen_address' at line 5" + no_address, ""},
        {"the key at the top", "listen_addr: 127.0.0.1:PORT\n",
         "configuration key 'listen_addr' at line 4 of ~/.vlmr/config.yaml is not read, so it sets nothing: write it "
         "nested, as 'remote:' with 'listen_addr:' indented under it",
         ""},
        {"TLS files at the top beside a named address",
         "remote:\n  listen_addr: 127.0.0.1:PORT\ncert_file: /etc/vl/c.pem\nkey_file: /etc/vl/k.pem\n",
         "configuration key 'cert_file' at line 6 of ~/.vlmr/config.yaml is not read, so it sets nothing: write it "
         "nested, as 'remote:' with 'tls:' indented under it and 'cert_file:' under that",
         ""},
        {"an auth section beside a named address",
         "remote:\n  listen_addr: 0.0.0.0:PORT\nauth:\n  enabled: true\n  jwt_secret: " + kSecret + "\n",
         "configuration key 'auth' at line 6" + no_auth, ""},
        {"jwt_secret at the top", "jwt_secret: " + kSecret + "\nremote:\n  listen_addr: 0.0.0.0:PORT\n",
         "configuration key 'jwt_secret' at line 4" + no_auth, ""},
        {"an auth section inside remote", "remote:\n  listen_addr: 0.0.0.0:PORT\n  Auth: {enabled: true}\n",
         "configuration key 'remote.Auth' at line 6" + no_auth, ""},
        {"the port at the top", "port: PORT\n",
         "configuration key 'port' at line 4 of ~/.vlmr/config.yaml is not read, so it sets nothing: write it "
         "nested, as 'local:' with 'port:' indented under it (local mode reads it; remote mode takes its address "
         "only from 'remote:' with 'listen_addr:' indented under it)",
         ""},
        // Settings under the product's own names, or any name that speaks of TLS or authentication.
        {"the TLS variables as keys beside a named address",
         "remote:\n  listen_addr: 127.0.0.1:PORT\ntls_cert: /etc/vl/c.pem\ntls_key: /etc/vl/k.pem\n",
         "configuration key 'tls_cert' at line 6" + no_address, ""},
        {"an ssl section beside a named address",
         "remote:\n  listen_addr: 0.0.0.0:PORT\nssl:\n  cert: /etc/vl/c.pem\n  key: /etc/vl/k.pem\n",
         "configuration key 'ssl' at line 6" + no_address, ""},
        {"the authentication variables as keys",
         "VL_GATEWAY_AUTH: \"on\"\nVL_JWT_SECRET: " + kSecret + "\nremote:\n  listen_addr: 0.0.0.0:PORT\n",
         "configuration key 'VL_GATEWAY_AUTH' at line 4" + no_auth, ""},
        {"nested spelling", "remote:\n  listen_addr: 127.0.0.1:PORT\n", "", ""},
        {"nested spelling beside a key naming nothing of it", "remote:\n  listen_addr: 127.0.0.1:PORT\ncache: 5\n", "",
         "configuration keys not read — ignored keys=\"cache (line 6)\""},
    };
    struct Auth {
        const char* name;
        process::EnvChanges env;
    };
    const Auth auths[] = {{"authentication off", {}}, {"authentication on", {{"VL_JWT_SECRET", kSecret}}}};
    fs::create_directories(home_ / ".vlmr");
    for (const auto& auth : auths) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(auth.name) + " / " + c.name);
            const std::uint16_t port = free_port();
            const std::string p = std::to_string(port);
            std::string remote_part = c.remote_part;
            remote_part.replace(remote_part.find("PORT"), 4, p);
            home_.write(".vlmr/config.yaml",
                        "storage:\n  postgres:\n    database_url: \"" + db_.url() + "\"\n" + remote_part);
            auto env = cleared_env();
            for (const auto& [k, v] : auth.env) env[k] = v;
            env["VLMOR_GATEWAY_PORT"] = p;  // the default address 0.0.0.0 on this port
            process::GatewayProcess gateway(home_.path(), {"--mode", "remote"}, env);
            if (!c.refusal.empty()) {
                ASSERT_TRUE(wait_until([&] { return gateway.exited(); }, 60s)) << "serving: " << gateway.out();
                EXPECT_EQ(gateway.wait(), 1) << gateway.out();
                EXPECT_EQ(gateway.err(), "Error: Config(\"" + c.refusal + "\")\n");
                EXPECT_EQ(gateway.out().find("starting on"), std::string::npos) << gateway.out();
                EXPECT_FALSE(RawConnection(port).connected()) << "nothing was bound";
                continue;
            }
            const std::string base = "http://127.0.0.1:" + p;
            ASSERT_TRUE(
                wait_until([&] { return http_request(base + "/healthz").status == 200 || gateway.exited(); }, 60s));
            ASSERT_FALSE(gateway.exited()) << gateway.out() << gateway.err();
            EXPECT_EQ(http_request(base + "/api/v1/admin/status", options(false)).status, 200);
            gateway.signal(SIGTERM);
            EXPECT_EQ(gateway.wait(), 0) << gateway.err();
            const std::string out = gateway.out();
            EXPECT_NE(out.find("[remote mode] starting on http://127.0.0.1:" + p), std::string::npos) << out;
            EXPECT_EQ(out.find("configuration keys not read") != std::string::npos, !c.warning.empty()) << out;
            if (!c.warning.empty()) {
                EXPECT_NE(out.find(c.warning), std::string::npos) << out;
            }
        }
    }
}

// Every setting that cannot work ends the real process with status 1 and the error naming it (and never its
// password), before the start-up line, with nothing bound and the database untouched.
TEST_F(RemoteModeTest, TheProcessRefusesBadSettingsBeforeItsStartUpLine) {
    make_test_cert_days(365).write(home_ / "cert.pem", home_ / "key.pem");
    home_.write("other.pem", make_unrelated_key_pem());
    struct Case {
        const char* name;
        process::EnvChanges env;
        std::string err;  ///< standard error, exactly; or its start when `err_is_prefix`
        bool err_is_prefix = false;
    };
    const std::string cert = (home_ / "cert.pem").string();
    const std::string port = std::to_string(free_port());
    const Case cases[] = {
        {"short JWT secret",
         {{"VL_JWT_SECRET", "short"}},
         "Error: Auth(\"gateway auth was explicitly enabled (VL_GATEWAY_AUTH/VL_JWT_SECRET) but its configuration is "
         "invalid: VL_JWT_SECRET must be at least 32 bytes (got 5 bytes); refusing to boot in an insecure state\")\n"},
        {"TLS key not set", {{"VLMOR_TLS_CERT", cert}}, "Error: Tls(KeyFileMissing(\"\"))\n"},
        {"TLS key of another certificate",
         {{"VLMOR_TLS_CERT", cert}, {"VLMOR_TLS_KEY", (home_ / "other.pem").string()}},
         "Error: TlsLoad(",
         true},
        {"database URL that does not parse",
         {{"VLMOR_DATABASE_URL", "localhost:5432/velmora"}},
         "Error: Storage(ConnectionFailed(\"invalid database URL ***: missing \\\"=\\\" after \\\"***\\\" in "
         "connection info string\"))\n"},
        {"database URL with a password that does not parse",
         {{"VLMOR_DATABASE_URL", "host=127.0.0.1 password=hunter2secret broken"}},
         "Error: Storage(ConnectionFailed(\"invalid database URL ***: missing \\\"=\\\" after \\\"***\\\" in "
         "connection info string\"))\n"},
        {"database that does not answer",
         {{"VLMOR_DATABASE_URL", "postgresql://vl:hunter2secret@127.0.0.1:1/none"}},
         "Error: Storage(ConnectionFailed(\"",
         true},
        // A setting it cannot read is refused naming it, never read as off or as unset.
        {"VL_GATEWAY_AUTH misspelt",
         {{"VL_GATEWAY_AUTH", "enabeld"}},
         "Error: Auth(\"invalid VL_GATEWAY_AUTH value \\\"enabeld\\\" (expected 1, true, yes, on, enabled, "
         "required, or 0, false, no, off, disabled); refusing to boot rather than guess whether HTTP authentication "
         "is meant to be on\")\n"},
        {"TLS certificate not UTF-8",
         {{"VLMOR_TLS_CERT", "/etc/vl/\xFF.pem"}, {"VLMOR_TLS_KEY", "/etc/vl/k.pem"}},
         "Error: NotUtf8 { var: \"VLMOR_TLS_CERT\" }\n"},
        {"database URL not UTF-8",
         {{"VLMOR_DATABASE_URL", "postgresql://vl:hunter2secret\xFF@127.0.0.1/x"}},
         "Error: NotUtf8 { var: \"VLMOR_DATABASE_URL\" }\n"},
    };
    fs::create_directories(home_ / ".vlmr");
    home_.write(".vlmr/config.yaml", "remote:\n  listen_addr: 127.0.0.1:" + port +
                                         "\nstorage:\n  postgres:\n    database_url: \"" + db_.url() + "\"\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = cleared_env();
        env["VL_JWT_SECRET"] = kSecret;
        for (const auto& [k, v] : c.env) env[k] = v;
        const auto done = process::run_gateway(home_.path(), {"--mode", "remote"}, env);
        EXPECT_EQ(done.status, 1) << done.out;
        if (c.err_is_prefix) {
            EXPECT_TRUE(done.err.starts_with(c.err)) << done.err;
        } else {
            EXPECT_EQ(done.err, c.err);
        }
        EXPECT_EQ(done.err.find("hunter2secret"), std::string::npos) << done.err;
        EXPECT_EQ(done.out.find("starting on"), std::string::npos) << done.out;
        EXPECT_FALSE(RawConnection(static_cast<std::uint16_t>(std::stoi(port))).connected());
        EXPECT_EQ(db_.query("SELECT to_regclass('audit_events') IS NOT NULL"),
                  (std::vector<std::vector<std::string>>{{"f"}}));
    }
}

/// A role of the fixture's cluster that must give its password (SCRAM), with a database of its own; both dropped at
/// the end.
class ScramRole {
public:
    ScramRole(const TestDatabase& admin, std::string password)
        : admin_(admin), name_(admin.name() + "_scram"), password_(std::move(password)) {
        const std::string created =
            admin_.exec("CREATE ROLE " + name_ + " LOGIN PASSWORD '" + password_ + "' IN ROLE vl_scram");
        if (!created.empty()) throw std::runtime_error(created);
        const std::string db = admin_.exec("CREATE DATABASE " + name_ + " OWNER " + name_);
        if (!db.empty()) throw std::runtime_error(db);
    }
    ~ScramRole() {
        (void)admin_.exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
        (void)admin_.exec("DROP ROLE IF EXISTS " + name_);
    }
    const std::string& name() const { return name_; }  ///< also the name of its database

private:
    const TestDatabase& admin_;
    std::string name_;
    std::string password_;
};

std::string percent_encoded(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// A SCRAM password with an "@" in it, written in every place and way libpq reads one, through the real process: a
// URL whose query holds it with no path before it is split by libpq at the "@" (the rest of the password becomes
// the host), and ends the start; so does the "@" unencoded in the user-info, and a wrong password. None of them shows
// a piece of four characters of the password in any output. Percent-encoded, after a path, or in key=value text, the
// same password serves, hidden in the admin status.
TEST_F(RemoteModeTest, TheProcessShowsNoPieceOfAScramPassword) {
    const std::string password = "Qz7@Wm4Lp9Rx2Hv";
    const ScramRole role(db_, password);
    const PgServer& pg = pg_server();
    const std::string at = pg.host + ":" + pg.port;
    const std::string user = role.name();
    const std::string encoded = percent_encoded(password);
    struct Case {
        const char* name;
        std::string url;
        std::string shown;  ///< the admin status's database_url; empty when the start is refused
    };
    const Case cases[] = {
        {"query string without a path", "postgresql://" + at + "?user=" + user + "&password=" + password, ""},
        {"query string of several keys",
         "postgresql://" + at + "?dbname=" + user + "&sslmode=disable&password=" + password + "&user=" + user, ""},
        {"query string with a fragment", "postgresql://" + at + "?user=" + user + "&password=" + password + "#x", ""},
        {"unencoded in the user-info", "postgresql://" + user + ":" + password + "@" + at + "/" + user, ""},
        {"a wrong password", "postgresql://" + at + "/" + user + "?user=" + user + "&password=Xk2" + password.substr(4),
         ""},
        {"query string after a path", "postgresql://" + at + "/" + user + "?user=" + user + "&password=" + password,
         "postgresql://***"},
        {"percent-encoded in the query string",
         "postgresql://" + at + "?dbname=" + user + "&user=" + user + "&password=" + encoded,
         "postgresql://" + at + "?dbname=" + user + "&user=" + user + "&password=***"},
        {"percent-encoded in the user-info", "postgresql://" + user + ":" + encoded + "@" + at + "/" + user,
         "postgresql://" + user + ":***@" + at + "/" + user},
        {"key=value",
         "host=" + pg.host + " port=" + pg.port + " user=" + user + " dbname=" + user + " password='" + password + "'",
         "host=" + pg.host + " port=" + pg.port + " user=" + user + " dbname=" + user + " password=***"},
    };
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i + 4 <= password.size(); ++i) pieces.push_back(password.substr(i, 4));
    fs::create_directories(home_ / ".vlmr");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = std::to_string(free_port());
        home_.write(".vlmr/config.yaml", "remote:\n  listen_addr: 127.0.0.1:" + p + "\n");
        auto env = cleared_env();
        env["VL_JWT_SECRET"] = kSecret;
        env["VLMOR_DATABASE_URL"] = c.url;
        process::GatewayProcess gateway(home_.path(), {"--mode", "remote"}, env);
        const std::string base = "http://127.0.0.1:" + p;
        std::string body;
        if (c.shown.empty()) {
            EXPECT_EQ(gateway.wait(), 1) << gateway.out();
            EXPECT_TRUE(gateway.err().starts_with("Error: Storage(ConnectionFailed(\"")) << gateway.err();
        } else {
            ASSERT_TRUE(
                wait_until([&] { return http_request(base + "/healthz").status == 200 || gateway.exited(); }, 60s));
            ASSERT_FALSE(gateway.exited()) << gateway.out() << gateway.err();
            const auto admin = http_request(base + "/api/v1/admin/status", options(false));
            ASSERT_EQ(admin.status, 200) << admin.body;
            EXPECT_EQ(nlohmann::json::parse(admin.body)["storage"]["database_url"], c.shown) << admin.body;
            body = admin.body;
            gateway.signal(SIGTERM);
            EXPECT_EQ(gateway.wait(), 0) << gateway.err();
        }
        const std::string everything = gateway.out() + gateway.err() + body;
        for (const auto& piece : pieces) {
            EXPECT_EQ(everything.find(piece), std::string::npos) << piece << ": " << everything;
        }
    }
}

// Remote mode on loopback, as its start-up advice has it, behind a reverse proxy on this machine that passes its
// client's Host (Caddy and Traefik by default, nginx with `proxy_set_header Host $host`): with authentication on,
// every name is served and the admin status asks for credentials; with it off, the Host rule keeps a rebinding
// page's name out and lets a loopback name on any port in.
TEST_F(RemoteModeTest, OnLoopbackTheHostIsJudgedOnlyWithoutAuthentication) {
    for (const bool authenticated : {true, false}) {
        SCOPED_TRACE(authenticated ? "authentication on" : "authentication off");
        ScopedEnv env({{"VL_AUTH", authenticated ? std::nullopt : std::optional<std::string>("off")}});
        stop_ = platform::CancellationToken();
        auto running = start(config(false));
        ASSERT_TRUE(wait_until([&] { return answering(false) || running.wait_for(0ms) == std::future_status::ready; }));
        ASSERT_EQ(running.wait_for(0ms), std::future_status::timeout) << running.get().error().debug_string();
        const auto get = [&](const std::string& path, const std::string& host, bool token) {
            HttpOptions o = token ? options(false) : HttpOptions{};
            o.headers.push_back("Host: " + host);
            return http_request(url(path, false), o).status;
        };
        for (const std::string host : {"gateway.example.com", "gateway.example.com:443"}) {
            SCOPED_TRACE(host);
            EXPECT_EQ(get("/healthz", host, false), authenticated ? 200 : 421);
            EXPECT_EQ(get("/api/v1/admin/status", host, true), authenticated ? 200 : 421);
            EXPECT_EQ(get("/api/v1/admin/status", host, false), authenticated ? 401 : 421);
        }
        EXPECT_EQ(get("/healthz", "localhost:" + std::to_string(port_ + 1), false), 200);
        EXPECT_EQ(get("/api/v1/admin/status", "127.0.0.1:8443", false), authenticated ? 401 : 200);
        stop_.cancel();
        ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
        EXPECT_TRUE(running.get().has_value());
    }
}

TEST(GatewayError, SignalText) {
    const auto e = rm::GatewayError::signal(std::error_code(EPERM, std::system_category()));
    EXPECT_EQ(e.to_string(), "shutdown signal handler installation failed: Operation not permitted");
    EXPECT_EQ(e.debug_string(), "Signal(Os { code: 1, message: \"Operation not permitted\" })");
    EXPECT_TRUE(rm::is_loopback(core::SocketAddress{"127.0.0.2", false, 1}));
    EXPECT_TRUE(rm::is_loopback(core::SocketAddress{"::1", true, 1}));
    EXPECT_FALSE(rm::is_loopback(core::SocketAddress{"0.0.0.0", false, 1}));
    EXPECT_FALSE(rm::is_loopback(core::SocketAddress{"::", true, 1}));
}

}  // namespace
}  // namespace vl::testing
