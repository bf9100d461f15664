// Local mode: start, banner, pid file, routes and dashboard, attaching to a running instance (in
// this process and in two real processes with real signals), and every error text.

// Request options are written with designated initializers; the members left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "gateway/src/local_mode/local_mode.h"
#include "gateway/src/routes/routes.h"
#include "platform/runtime.h"
#include "tests/gateway/http/run_async.h"
#include "tests/gateway/server/gateway_process.h"
#include "tests/gateway/http/test_server.h"
#include "tests/support/http_client.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tcp_forwarder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/uptime_body.h"

namespace vl::testing {
namespace {

/// The probe gives a running instance 100 ms to answer. A sanitizer build on a loaded machine can miss that, and the
/// start then reports the port as taken; these tests are about what happens once the instance is found, so they give
/// the probe a few tries.
constexpr int kProbeAttempts = 10;

namespace fs = std::filesystem;
namespace lm = gateway::local_mode;
namespace http = gateway::http;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

// Reads the whole file as bytes; a file that cannot be opened yields the empty string, which
// several checks below compare against a pid or an empty log.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Evaluates the condition before looking at the clock, so a condition that is already true returns
// at once; otherwise it polls every 20 ms and returns false once the deadline has passed.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

/// A home directory with ~/.vlmr, a dashboard directory and an environment that sets nothing else.
class LocalModeTest : public ::testing::Test {
protected:
    // Members are built in declaration order (home_, env_, runtime_), so the temporary home
    // already exists when env_ points HOME and the dashboard directory at it. A nullopt entry
    // unsets that variable, so no setting from the caller's shell leaks into a test.
    LocalModeTest()
        : env_({{"HOME", home_.path().string()},
                {"VL_AUTH", "off"},
                {"VL_GATEWAY_AUTH", std::nullopt},
                {"VL_JWT_SECRET", std::nullopt},
                {"VL_MODE", std::nullopt},
                {"VLMOR_GATEWAY_PORT", std::nullopt},
                {"VLMOR_DASHBOARD_DIST", (home_.path() / "dist").string()}}) {
        // The pid file is written inside .vlmr; one test removes this directory to make that write
        // fail.
        fs::create_directories(home_.path() / ".vlmr");
        fs::create_directories(home_.path() / "dist");
        // Every dashboard route is expected to answer with this exact body.
        home_.write("dist/index.html", "DASHBOARD");
        runtime_.start();
    }
    // The runtime stops and joins before the members are destroyed; env_ is then restored and
    // home_ is removed, in reverse declaration order.
    ~LocalModeTest() override {
        runtime_.stop();
        runtime_.join();
    }

    // Port 0 lets the system choose a free port, which the tests read back from the handle. The
    // store sits two directories deep, so a start has to create its parents, and a missing "data"
    // directory shows that no store was opened.
    core::GatewayConfig config(std::uint16_t port) const {
        core::GatewayConfig c;
        c.local.port = port;
        c.local.storage_path = (home_.path() / "data" / "nested" / "local.db").string();
        return c;
    }

    // Runs the start on the fixture's runtime and blocks this thread until it completes.
    platform::Result<lm::LocalModeHandle, lm::LocalModeError> start(const core::GatewayConfig& c) {
        return spawn_on(runtime_, lm::start_local(c)).get();
    }

    fs::path pid_path() const { return home_.path() / ".vlmr" / "gateway.pid"; }

    TempDir home_;
    ScopedEnv env_;
    platform::Runtime runtime_{2};
};

TEST_F(LocalModeTest, StartsServesAndStopsCleanly) {
    ::testing::internal::CaptureStderr();
    // Standard error is captured around the start alone, so the banner can be compared exactly.
    auto started = start(config(0));
    const std::string banner = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started.has_value()) << started.error().debug_string();
    // The configured port was 0, so the handle's address carries the port that was actually bound.
    const auto port = started->addr.port();
    ASSERT_NE(port, 0);
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    const std::string db = (home_.path() / "data" / "nested" / "local.db").string();
    EXPECT_EQ(banner,
              "Zezuz Velmora [local mode] v0.0.1-rc.6\n"
              "  Listening:  http://" +
                  addr +
                  "\n"
                  "  Dashboard:  http://" +
                  addr +
                  "/\n"
                  "  Storage:    " +
                  db +
                  " (SQLite)\n"
                  "\n"
                  "  Ctrl+C to stop.\n");
    // The start runs in this process, so the pid file holds the test's own pid.
    EXPECT_EQ(read_file(pid_path()), std::to_string(::getpid()));
    EXPECT_TRUE(fs::exists(db));

    const std::string base = "http://" + addr;
    const auto healthz = http_request(base + "/healthz");
    EXPECT_EQ(healthz.status, 200);
    EXPECT_TRUE(is_body_with_uptime(healthz.body,
                                    R"({"mode":"local","version":"0.0.1-rc.6","storage":"sqlite","uptime_secs":)"));
    EXPECT_EQ(http_request(base + "/api/v1/health").status, 200);
    const auto admin = http_request(base + "/api/v1/admin/status");
    ASSERT_EQ(admin.status, 200) << admin.body;
    const auto storage = nlohmann::json::parse(admin.body)["storage"];
    EXPECT_EQ(storage["backend"], "sqlite");
    EXPECT_EQ(storage["path"], db);
    // A SQLite store reports its path and carries no database_url member.
    EXPECT_FALSE(storage.contains("database_url"));
    // A path that matches no route gets the dashboard's index page.
    const auto page = http_request(base + "/some/client/route");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "DASHBOARD");
    HttpOptions post;
    post.method = "POST";
    // The dashboard answers GET only; a POST to it is refused with 405.
    EXPECT_EQ(http_request(base + "/", post).status, 405);

    platform::CancellationToken stop;
    auto running =
        spawn_on(runtime_, lm::run_until_shutdown(std::move(started).value(), http::token_stop_signal(stop)));
    // Still running after 100 ms shows that it waits for the stop signal rather than returning at
    // once.
    EXPECT_EQ(running.wait_for(100ms), std::future_status::timeout);
    stop.cancel();
    auto ended = running.get();
    EXPECT_TRUE(ended.has_value());
    // A clean shutdown removes the pid file it wrote.
    EXPECT_FALSE(fs::exists(pid_path()));
    // Once shut down, nothing answers on the port; the 2 s timeout keeps a hung connection from
    // stalling the test.
    EXPECT_NE(http_request(base + "/healthz", {.timeout_ms = 2000}).code, CURLE_OK);
}

TEST_F(LocalModeTest, ASecondStartAttachesToTheRunningInstance) {
    // A fixed port is needed because both starts must aim at the same one; port 0 would hand the
    // second start a port of its own.
    const std::uint16_t port = free_port();
    ::testing::internal::CaptureStderr();
    auto first = start(config(port));
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first.has_value()) << first.error().debug_string();
    const std::string first_pid = read_file(pid_path());

    platform::Runtime other(2);  // a second instance with a runtime of its own
    other.start();
    ::testing::internal::CaptureStderr();
    auto second = spawn_on(other, lm::start_local(config(port))).get();
    // At most kProbeAttempts starts in all, stopping at the first one that attaches; a failed try
    // is the bind error of a probe that missed its time limit.
    for (int attempt = 1; attempt < kProbeAttempts && !second.has_value(); ++attempt) {
        second = spawn_on(other, lm::start_local(config(port))).get();
    }
    // Standard error was captured across every attempt, so none of them printed a banner.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "an attached start prints nothing";
    ASSERT_TRUE(second.has_value()) << second.error().debug_string();
    EXPECT_EQ(second->addr.port(), port);
    // An attached handle owns nothing: it has no pid file, server or store, and its shutdown
    // channel is already closed.
    EXPECT_FALSE(second->pid_path.has_value());
    EXPECT_FALSE(second->server.has_value());
    EXPECT_EQ(second->store, nullptr);
    EXPECT_TRUE(second->shutdown_tx.is_closed());

    // The token is cancelled before the run begins, so run_until_shutdown returns at once for the
    // attached handle.
    platform::CancellationToken stop_second;
    stop_second.cancel();
    EXPECT_TRUE(spawn_on(other, lm::run_until_shutdown(std::move(second).value(), http::token_stop_signal(stop_second)))
                    .get()
                    .has_value());
    // The second runtime is gone before the checks below, so any answer on the port comes from the
    // first instance.
    other.stop();
    other.join();
    EXPECT_EQ(read_file(pid_path()), first_pid) << "the first instance's pid file is untouched";
    EXPECT_EQ(http_request("http://127.0.0.1:" + std::to_string(port) + "/healthz").status, 200);

    // The first instance is stopped the same way; ending it also removes its pid file.
    platform::CancellationToken stop_first;
    stop_first.cancel();
    EXPECT_TRUE(
        spawn_on(runtime_, lm::run_until_shutdown(std::move(first).value(), http::token_stop_signal(stop_first)))
            .get()
            .has_value());
}

/// Something else on the port that does not answer like a gateway.
struct ProbeCase {
    // Names the case in failure messages.
    const char* name;
    // The HTTP status that the fake /healthz returns.
    int status;
    // The body that the fake /healthz returns.
    std::string body;
    // Whether the probe should take this answer for a running gateway.
    bool running;
};

TEST_F(LocalModeTest, TheProbeRecognisesOnlyAGatewayAndOtherwiseBindFails) {
    // The accepted cases show that members may come in any order, may have extra members beside
    // them and may hold any string. The refused cases need status 200, a JSON object, and mode,
    // version and storage all present with version a string.
    const ProbeCase cases[] = {
        {"Gateway", 200, R"({"mode":"local","version":"0.0.1-rc.6","storage":"sqlite","uptime_secs":3})", true},
        {"AnyOrderAndExtras", 200, R"({"extra":[1],"version":"x","storage":"y","mode":"z"})", true},
        {"NotFound", 404, R"({"mode":"local","version":"v","storage":"s"})", false},
        {"VersionIsANumber", 200, R"({"mode":"local","version":1,"storage":"sqlite"})", false},
        {"MissingMember", 200, R"({"mode":"local","version":"v"})", false},
        {"NotJson", 200, "hello", false},
        {"NotAnObject", 200, R"(["mode","version","storage"])", false},
    };
    for (const auto& c : cases) {
        auto router = std::make_shared<http::Router>();
        const int status = c.status;
        const std::string body = c.body;
        router->route(bhttp::verb::get, "/healthz",
                      [status, body](const http::Request&, const http::Extensions&) -> asio::awaitable<http::Response> {
                          co_return http::make_response(static_cast<bhttp::status>(status), "application/json", body);
                      });
        // The fake server holds the port for the whole case, so a start on that port cannot bind
        // it.
        TestServer other(router);
        platform::BlockingPool pool(1);
        bool running = spawn_on(runtime_, lm::probe_running_instance(other.port(), pool)).get();
        // Only the cases that expect a gateway retry: a miss there can be timing, while for the
        // others a first false is already the expected answer.
        for (int attempt = 1; c.running && !running && attempt < kProbeAttempts; ++attempt) {
            running = spawn_on(runtime_, lm::probe_running_instance(other.port(), pool)).get();
        }
        EXPECT_EQ(running, c.running) << c.name;
        // Below this point the port is held by something that is not a gateway, so the start
        // cannot attach and must fail to bind.
        if (c.running) continue;
        ::testing::internal::CaptureStderr();
        auto started = start(config(other.port()));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        ASSERT_FALSE(started.has_value()) << c.name;
        const std::string addr = "127.0.0.1:" + std::to_string(other.port());
        // The to_string form is the user-facing text; the debug form nests the OS error together
        // with its errno.
        EXPECT_EQ(started.error().to_string(), "failed to bind local gateway to " + addr + ": Address already in use");
        EXPECT_EQ(started.error().debug_string(), "Bind { addr: \"" + addr +
                                                      "\", source: Os { code: " + std::to_string(EADDRINUSE) +
                                                      ", message: \"Address already in use\" } }");
        // A start that fails to bind writes no pid file.
        EXPECT_FALSE(fs::exists(pid_path()));
    }
    platform::BlockingPool pool(1);
    // A port with nothing listening is never taken for a running instance.
    EXPECT_FALSE(spawn_on(runtime_, lm::probe_running_instance(free_port(), pool)).get()) << "nothing listening";
}

// The pid file is written before the banner: a start that cannot write it has said nothing about listening.
TEST_F(LocalModeTest, APidFileThatCannotBeWrittenFailsBeforeTheBanner) {
    // Without the .vlmr directory the pid file cannot be created, so its write fails with ENOENT.
    fs::remove_all(home_.path() / ".vlmr");
    ::testing::internal::CaptureStderr();
    auto started = start(config(0));
    const std::string banner = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(banner, "");
    EXPECT_EQ(started.error().to_string(),
              "failed to write PID file at " + pid_path().string() + ": No such file or directory");
    EXPECT_EQ(started.error().debug_string(), "PidFile { path: \"" + pid_path().string() +
                                                  "\", source: Os { code: " + std::to_string(ENOENT) +
                                                  ", message: \"No such file or directory\" } }");
    // The store is opened before the pid file is written, so its files already exist when the
    // write fails, and they are left in place.
    EXPECT_TRUE(fs::exists(home_.path() / "data" / "nested" / "local.db")) << "the store files stay";
}

TEST_F(LocalModeTest, StorageFailuresNameTheirPath) {
    // A regular file stands where the store's parent directory has to go, so creating that
    // directory fails and the error is of kind Storage.
    home_.write("blocker", "a file where a directory should be");
    auto c = config(0);
    c.local.storage_path = (home_.path() / "blocker" / "db" / "local.db").string();
    auto started = start(c);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind, lm::LocalModeError::Kind::Storage);
    // Only the prefix is fixed here; the end of the text is the operating system's message.
    EXPECT_TRUE(started.error().to_string().starts_with("failed to open SQLite at " + c.local.storage_path + ": "))
        << started.error().to_string();
    EXPECT_TRUE(started.error().debug_string().starts_with("Storage { path: \"" + c.local.storage_path +
                                                           "\", source: Io(Os { code: "))
        << started.error().debug_string();

    // A directory given as the store's path passes parent creation but cannot be opened as a
    // database, so the error is of kind StorageBackend.
    fs::create_directories(home_.path() / "a-directory");
    c.local.storage_path = (home_.path() / "a-directory").string();
    started = start(c);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind, lm::LocalModeError::Kind::StorageBackend);
    EXPECT_TRUE(started.error().to_string().starts_with("storage backend error at " + c.local.storage_path +
                                                        ": connection failed: "))
        << started.error().to_string();
    EXPECT_TRUE(started.error().debug_string().starts_with("StorageBackend { path: \"" + c.local.storage_path +
                                                           "\", source: ConnectionFailed(\""))
        << started.error().debug_string();
    // Neither storage failure wrote a pid file.
    EXPECT_FALSE(fs::exists(pid_path()));
}

// Every setting that can fail is checked before the banner and the pid file: the start ends with the error
// that names it, prints nothing, writes no pid file and leaves the port free.
TEST_F(LocalModeTest, BadSettingsFailBeforeTheBannerAndThePidFile) {
    struct Case {
        const char* name;
        // Environment changes applied on top of the fixture's environment for this case only.
        std::vector<std::pair<const char*, std::optional<std::string>>> env;
        // Edits the configuration before the start; it is left empty when the case needs no edit.
        std::function<void(core::GatewayConfig&)> setup;
        std::string debug;  ///< the error's debug form
    };
    const std::string refused =
        "gateway auth was explicitly enabled (VL_GATEWAY_AUTH/VL_JWT_SECRET) but its configuration is invalid: ";
    const std::string boot = "; refusing to boot in an insecure state";
    // The rate-limit case also sets a valid 32-byte secret, so the rate limit is the only setting
    // left to fail.
    const Case cases[] = {
        {"short secret",
         {{"VL_AUTH", std::nullopt}, {"VL_JWT_SECRET", "short"}},
         {},
         "Auth(\"" + refused + "VL_JWT_SECRET must be at least 32 bytes (got 5 bytes)" + boot + "\")"},
        {"enabled without a secret",
         {{"VL_AUTH", std::nullopt}, {"VL_GATEWAY_AUTH", "on"}},
         {},
         "Auth(\"" + refused + "VL_JWT_SECRET must be set when authentication is enabled" + boot + "\")"},
        {"bad rate limit",
         {{"VL_AUTH", std::nullopt},
          {"VL_JWT_SECRET", "0123456789abcdef0123456789abcdef"},
          {"VL_RATE_LIMIT_RPM", "0"}},
         {},
         "Auth(\"" + refused + "VL_RATE_LIMIT_RPM must be a positive integer: 0" + boot + "\")"},
        {"two SQLite files",
         {},
         [](core::GatewayConfig& c) {
             // Points the storage settings at another file while local.storage_path keeps the
             // fixture's file; given records where each value came from, and the message names
             // both of those sources.
             c.storage.sqlite.path = "/srv/other.db";
             c.given["storage.sqlite.path"] = "VLMOR_SQLITE_PATH";
             c.given["local.storage_path"] = "local.storage_path";
         },
         "Setting(\"VLMOR_SQLITE_PATH (/srv/other.db) and local.storage_path (" +
             (home_.path() / "data" / "nested" / "local.db").string() +
             ") name different SQLite files — set only one of them\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each override is held in its own ScopedEnv and undone when the vector is destroyed at
        // the end of the iteration. A nullopt removes the fixture's VL_AUTH=off, which lets the
        // authentication checks run.
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto& [name, value] : c.env) env.emplace_back(new ScopedEnv{{name, value}});
        // Each case gets a port of its own, so the last check can tell that the failed start never
        // bound it.
        const std::uint16_t port = free_port();
        auto cfg = config(port);
        if (c.setup) c.setup(cfg);
        ::testing::internal::CaptureStderr();
        auto started = start(cfg);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no banner";
        ASSERT_FALSE(started.has_value());
        EXPECT_EQ(started.error().debug_string(), c.debug);
        EXPECT_FALSE(fs::exists(pid_path()));
        // The store would create "data" under home, so its absence shows that the settings are
        // checked before any storage is touched.
        EXPECT_FALSE(fs::exists(home_.path() / "data")) << "no store was opened";
        EXPECT_NE(http_request("http://127.0.0.1:" + std::to_string(port) + "/healthz", {.timeout_ms = 2000}).code,
                  CURLE_OK)
            << "nothing was bound";
    }
}

TEST_F(LocalModeTest, EnsureStorageParentCreatesOnlyWhatIsNeeded) {
    const fs::path cwd = fs::current_path();
    // The working directory moves into the temporary home, so the relative "local.db" resolves
    // there; it is restored before the pid path check.
    fs::current_path(home_.path());
    // A bare file name and the root both have nothing to create and still succeed.
    EXPECT_TRUE(lm::ensure_storage_parent("local.db").has_value());
    EXPECT_TRUE(lm::ensure_storage_parent("/").has_value());
    // Missing parents are created, here x and then y, but not the file itself.
    EXPECT_TRUE(lm::ensure_storage_parent((home_.path() / "x" / "y" / "z.db").string()).has_value());
    EXPECT_TRUE(fs::is_directory(home_.path() / "x" / "y"));
    fs::current_path(cwd);
    // The pid file path follows HOME, which the fixture set.
    EXPECT_EQ(lm::pid_file_path(), home_.path() / ".vlmr" / "gateway.pid");
}

TEST(LocalModeError, DisplayTexts) {
    // One OS error serves every case that needs one.
    const std::error_code denied(EACCES, std::system_category());
    EXPECT_EQ(lm::LocalModeError::signal(denied).to_string(),
              "shutdown signal handler installation failed: Permission denied");
    EXPECT_EQ(lm::LocalModeError::signal(denied).debug_string(),
              "Signal(Os { code: " + std::to_string(EACCES) + ", message: \"Permission denied\" })");
    EXPECT_EQ(lm::LocalModeError::storage_dir("/x/\xff.db", denied).to_string(),
              "failed to open SQLite at /x/\xEF\xBF\xBD.db: Permission denied");
    // The debug form escapes quotes inside the source's message.
    EXPECT_EQ(
        lm::LocalModeError::storage_backend("/x.db", gateway::storage::StorageError::migration_failed("boom \"1\""))
            .debug_string(),
        R"(StorageBackend { path: "/x.db", source: MigrationFailed("boom \"1\"") })");
    EXPECT_EQ(lm::LocalModeError::storage_backend("/x.db", gateway::storage::StorageError::migration_failed("boom"))
                  .to_string(),
              "storage backend error at /x.db: migration failed: boom");
}

// ---- two real processes --------------------------------------------------------------------------

/// Starts the runner with this process's environment plus `env`, its output going to `out`.
pid_t spawn_runner(const std::vector<std::pair<std::string, std::string>>& env, const fs::path& out) {
    // Starts from a copy of this process's whole environment. The fixture has unset
    // VLMOR_GATEWAY_PORT, so the port appended by the caller is the only entry of that name.
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    // envp points into vars, which stays alive until posix_spawn has returned.
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in order: the log is opened as descriptor 1 first, and only then is 1
    // copied onto 2, so standard output and standard error both end up in the same file.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The macro holds the path of the runner program, which is started with no arguments.
    std::string program = VL_LOCAL_MODE_RUNNER;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Returns -1 when the spawn fails; callers check for a positive pid.
    return rc == 0 ? pid : -1;
}

/// True once `pid` has a handler installed for `signal` (its start-up is past that point).
bool catches_signal(pid_t pid, int signal) {
    // SigCgt in /proc/<pid>/status is a hex mask of the signals that have a handler installed,
    // with signal n at bit n-1. For SIGINT (2), a mask of 0x2 has bit 1 set and gives true.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("SigCgt:")) continue;
        // Skips the 7 characters of "SigCgt:"; stoull skips the whitespace that follows them.
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask >> (signal - 1)) & 1ULL;
    }
    // A missing status file, for a process that is gone, or a missing line both give false.
    return false;
}

// Blocks until the child ends and reaps it. A normal exit gives its status, and death by a signal
// gives 128 plus that signal: killed by SIGTERM (15), that is 143, so an expected 0 means the
// signal was handled.
int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(LocalModeTest, TwoProcessesShareOnePortAndStopOnSignals) {
    const std::uint16_t port = free_port();
    const std::vector<std::pair<std::string, std::string>> env = {{"VLMOR_GATEWAY_PORT", std::to_string(port)}};
    // The runner reads its storage path from this file in the fixture's home.
    home_.write(".vlmr/config.yaml", "local:\n  storage_path: " + (home_.path() / "local.db").string() + "\n");
    const pid_t first = spawn_runner(env, home_.path() / "first.log");
    ASSERT_GT(first, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
    // The first process counts as ready once /healthz answers; its log is printed if that never
    // happens.
    ASSERT_TRUE(wait_until([&] { return http_request(url, {.timeout_ms = 500}).status == 200; }))
        << read_file(home_.path() / "first.log");
    // The pid file may be written a moment after the server answers, so this check waits for it
    // too.
    ASSERT_TRUE(wait_until([&] { return read_file(pid_path()) == std::to_string(first); }));

    // It listens for signals only once attached; a signal before that would end it by default. A start whose
    // probe ran out of time has exited with the bind error; start it again.
    pid_t second = -1;
    // Each attempt ends in one of two ways. Either the second process has exited, which reaps it,
    // or it has installed its SIGINT handler, which means it attached.
    for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
        second = spawn_runner(env, home_.path() / "second.log");
        ASSERT_GT(second, 0);
        bool exited = false;
        ASSERT_TRUE(wait_until([&] {
            int status = 0;
            exited = ::waitpid(second, &status, WNOHANG) == second;
            return exited || catches_signal(second, SIGINT);
        })) << read_file(home_.path() / "second.log");
        // Still running means attached; an exit must have been the bind error, which is checked
        // before the next try.
        if (!exited) break;
        ASSERT_NE(read_file(home_.path() / "second.log").find("Address already in use"), std::string::npos)
            << read_file(home_.path() / "second.log");
    }
    // Fails when every attempt ended in the bind error.
    ASSERT_TRUE(catches_signal(second, SIGINT)) << read_file(home_.path() / "second.log");
    ::kill(second, SIGINT);
    // Status 0 rather than 130 shows that SIGINT reached the handler instead of the default
    // action.
    EXPECT_EQ(wait_exit(second), 0) << read_file(home_.path() / "second.log");
    // The log holds both output streams, so an attached instance wrote nothing to either.
    EXPECT_EQ(read_file(home_.path() / "second.log"), "") << "an attached instance prints nothing";
    // Stopping the attached instance leaves the first instance's pid file and server alone.
    EXPECT_EQ(read_file(pid_path()), std::to_string(first));
    EXPECT_EQ(http_request(url).status, 200);

    // Waiting for the handler keeps SIGTERM from ending the process by the default action, which
    // would exit with 143.
    ASSERT_TRUE(wait_until([&] { return catches_signal(first, SIGTERM); }));
    ::kill(first, SIGTERM);
    EXPECT_EQ(wait_exit(first), 0) << read_file(home_.path() / "first.log");
    EXPECT_FALSE(fs::exists(pid_path()));
    // The banner went to the first process's log, which also takes standard error.
    EXPECT_NE(read_file(home_.path() / "first.log").find("Zezuz Velmora [local mode] v0.0.1-rc.6"), std::string::npos);
}

// ---- the gateway binary in local mode --------------------------------------------------------------

// What a user sees from `vl-gateway --mode local` with a setting that cannot work: status 1 and the error naming
// the setting, no banner, no pid file.
TEST_F(LocalModeTest, TheGatewayRefusesBadSettingsWithStatusOneAndNoPidFile) {
    struct Case {
        const char* name;
        // Environment changes for this case, layered over the fixture's environment.
        gateway::server::testing::EnvChanges env;
        std::string file;  ///< ~/.vlmr/config.yaml
        std::string err;   ///< standard error, exactly
    };
    // A path under a regular file, so creating its parent fails with ENOTDIR.
    const std::string blocked = (home_.path() / "blocker" / "db" / "local.db").string();
    home_.write("blocker", "a file where a directory should be");
    const Case cases[] = {
        {"short JWT secret",
         {{"VL_AUTH", std::nullopt}, {"VL_JWT_SECRET", "short"}},
         "",
         "Error: Auth(\"gateway auth was explicitly enabled (VL_GATEWAY_AUTH/VL_JWT_SECRET) but its configuration is "
         "invalid: VL_JWT_SECRET must be at least 32 bytes (got 5 bytes); refusing to boot in an insecure state\")\n"},
        {"two SQLite files",
         {{"VLMOR_SQLITE_PATH", "/srv/v.db"}},
         "local:\n  storage_path: /srv/l.db\n",
         "Error: Setting(\"VLMOR_SQLITE_PATH (/srv/v.db) and local.storage_path (/srv/l.db) name different SQLite "
         "files — set only one of them\")\n"},
        {"SQLite directory blocked",
         {},
         "local:\n  storage_path: " + blocked + "\n",
         "Error: Storage { path: \"" + blocked + "\", source: Io(Os { code: " + std::to_string(ENOTDIR) +
             ", message: \"Not a directory\" }) }\n"},
        // Keys meant to choose where or how it serves, written where nothing reads them.
        {"TLS files at the top",
         {},
         "local:\n  dashboard: false\ncert_file: /etc/vl/c.pem\nkey_file: /etc/vl/k.pem\n",
         "Error: Setting(\"configuration key 'cert_file' at line 3 of ~/.vlmr/config.yaml is not read, so it sets "
         "nothing: write it nested, as 'remote:' with 'tls:' indented under it and 'cert_file:' under that (remote "
         "mode reads it; local mode serves on 127.0.0.1, at the port of 'local:' with 'port:' indented under it, "
         "without TLS)\")\n"},
        {"an auth section",
         {},
         "auth:\n  enabled: true\n  jwt_secret: 0123456789abcdef0123456789abcdef\n",
         "Error: Setting(\"configuration key 'auth' at line 1 of ~/.vlmr/config.yaml is not read, so it sets nothing: "
         "HTTP authentication is set only by the environment (VL_JWT_SECRET of at least 32 bytes switches it on; "
         "VL_GATEWAY_AUTH, VL_AUTH and VL_API_KEYS_PATH), never by this file\")\n"},
        {"jwt_secret at the top with authentication on",
         {{"VL_AUTH", std::nullopt}, {"VL_JWT_SECRET", "0123456789abcdef0123456789abcdef"}},
         "mode: local\njwt_secret: 0123456789abcdef0123456789abcdef\n",
         "Error: Setting(\"configuration key 'jwt_secret' at line 2 of ~/.vlmr/config.yaml is not read, so it sets "
         "nothing: HTTP authentication is set only by the environment (VL_JWT_SECRET of at least 32 bytes switches "
         "it on; VL_GATEWAY_AUTH, VL_AUTH and VL_API_KEYS_PATH), never by this file\")\n"},
        {"the port at the top",
         {},
         "port: 8080\n",
         "Error: Setting(\"configuration key 'port' at line 1 of ~/.vlmr/config.yaml is not read, so it sets "
         "nothing: write it nested, as 'local:' with 'port:' indented under it\")\n"},
        // A switch of the authentication that is no switch word: read as off, it served everyone as an admin.
        {"VL_GATEWAY_AUTH misspelt",
         {{"VL_AUTH", std::nullopt}, {"VL_GATEWAY_AUTH", "ture"}},
         "",
         "Error: Auth(\"invalid VL_GATEWAY_AUTH value \\\"ture\\\" (expected 1, true, yes, on, enabled, required, or "
         "0, false, no, off, disabled); refusing to boot rather than guess whether HTTP authentication is meant to "
         "be on\")\n"},
        {"VL_GATEWAY_AUTH empty",
         {{"VL_AUTH", std::nullopt}, {"VL_GATEWAY_AUTH", ""}},
         "",
         "Error: Auth(\"invalid VL_GATEWAY_AUTH value \\\"\\\" (expected 1, true, yes, on, enabled, required, or 0, "
         "false, no, off, disabled); refusing to boot rather than guess whether HTTP authentication is meant to be "
         "on\")\n"},
        {"VL_AUTH on without a secret",
         {{"VL_AUTH", "on"}},
         "",
         "Error: Auth(\"gateway auth was explicitly enabled (VL_GATEWAY_AUTH/VL_JWT_SECRET) but its configuration is "
         "invalid: VL_JWT_SECRET must be set when authentication is enabled; refusing to boot in an insecure "
         "state\")\n"},
        // Settings under the product's own names, written in the file where nothing reads them.
        {"the TLS variables as keys",
         {},
         "VLMOR_TLS_CERT: /etc/vl/c.pem\nVLMOR_TLS_KEY: /etc/vl/k.pem\n",
         "Error: Setting(\"configuration key 'VLMOR_TLS_CERT' at line 1 of ~/.vlmr/config.yaml is not read, so it "
         "sets nothing: local mode takes its port only from 'local:' with 'port:' indented under it, and serves on "
         "127.0.0.1 without TLS\")\n"},
        {"the authentication variables as keys",
         {},
         "VL_GATEWAY_AUTH: \"on\"\nVL_JWT_SECRET: 0123456789abcdef0123456789abcdef\n",
         "Error: Setting(\"configuration key 'VL_GATEWAY_AUTH' at line 1 of ~/.vlmr/config.yaml is not read, so it "
         "sets nothing: HTTP authentication is set only by the environment (VL_JWT_SECRET of at least 32 bytes "
         "switches it on; VL_GATEWAY_AUTH, VL_AUTH and VL_API_KEYS_PATH), never by this file\")\n"},
        {"an https section",
         {},
         "https:\n  enabled: true\n",
         "Error: Setting(\"configuration key 'https' at line 1 of ~/.vlmr/config.yaml is not read, so it sets "
         "nothing: local mode takes its port only from 'local:' with 'port:' indented under it, and serves on "
         "127.0.0.1 without TLS\")\n"},
        {"a database password of its own",
         {},
         "storage:\n  postgres:\n    db-password: hunter2\n",
         "Error: Setting(\"configuration key 'storage.postgres.db-password' at line 3 of ~/.vlmr/config.yaml is not "
         "read, so it sets nothing: no key of this file holds a secret by that name: a database's password goes "
         "inside its URL ('remote:' with 'database_url:' indented under it, 'storage:' with 'postgres:' indented "
         "under it and 'database_url:' under that, or VLMOR_DATABASE_URL), the agents' API key in 'zezuz:' with "
         "'api_key:' indented under it, and HTTP authentication's secret only in the environment "
         "(VL_JWT_SECRET)\")\n"},
        // A connection variable that is not UTF-8: skipped, another file's store would be opened.
        {"VLMOR_SQLITE_PATH not UTF-8",
         {{"VLMOR_SQLITE_PATH", "/srv/\xFF.db"}},
         "",
         "Error: NotUtf8 { var: \"VLMOR_SQLITE_PATH\" }\n"},
    };
    // Each case overwrites the configuration file and uses a fresh port; run_gateway waits for the
    // process to exit and returns its status and both output streams.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        home_.write(".vlmr/config.yaml", c.file);
        // The cases are const, so the environment is copied before the port is added.
        auto env = c.env;
        env["VLMOR_GATEWAY_PORT"] = std::to_string(free_port());
        const auto done = gateway::server::testing::run_gateway(home_.path(), {"--mode", "local"}, env);
        EXPECT_EQ(done.status, 1) << done.out;
        EXPECT_EQ(done.err, c.err);
        EXPECT_FALSE(fs::exists(pid_path()));
    }
}

// Every honest spelling of the switches and every file whose unread keys only look like protection settings is
// served, with authentication as it says: the admin status without credentials answers 200 when it is off and 401
// when it is on.
TEST_F(LocalModeTest, TheGatewayServesEveryHonestSpellingOfItsSwitches) {
    const std::string secret = "0123456789abcdef0123456789abcdef";
    struct Case {
        const char* name;
        gateway::server::testing::EnvChanges env;
        std::string file;
        // 200 when authentication is off, 401 when it is on.
        long admin;  ///< the admin status's answer without credentials
    };
    // The padded " Disabled " and "Required" show that VL_GATEWAY_AUTH is read without case and
    // with the spaces around it ignored. VL_AUTH=Off beside a secret still serves with
    // authentication on. The last file's keys contain words such as auth, key and local without
    // being settings of that kind.
    const Case cases[] = {
        {"nothing set", {{"VL_AUTH", std::nullopt}}, "", 200},
        {"VL_AUTH=off", {{"VL_AUTH", "off"}}, "", 200},
        {"VL_GATEWAY_AUTH padded off word", {{"VL_AUTH", std::nullopt}, {"VL_GATEWAY_AUTH", " Disabled "}}, "", 200},
        {"VL_GATEWAY_AUTH on word with a secret",
         {{"VL_AUTH", std::nullopt}, {"VL_GATEWAY_AUTH", "Required"}, {"VL_JWT_SECRET", secret}},
         "",
         401},
        {"VL_AUTH Off is no off", {{"VL_AUTH", "Off"}, {"VL_JWT_SECRET", secret}}, "", 401},
        {"keys that only hold such words",
         {},
         "storage:\n  sqlite:\n    cache_size: 100\nlocalhost_only: true\nkeepalive: 30\nauthor: me\n",
         200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        home_.write(".vlmr/config.yaml", c.file);
        const std::uint16_t port = free_port();
        auto env = c.env;
        env["VLMOR_GATEWAY_PORT"] = std::to_string(port);
        // The process is started in the fixture's home with the case's environment and then polled
        // until it serves.
        gateway::server::testing::GatewayProcess gateway(home_.path(), {"--mode", "local"}, env);
        const std::string base = "http://127.0.0.1:" + std::to_string(port);
        ASSERT_TRUE(wait_until([&] { return http_request(base + "/healthz", {.timeout_ms = 500}).status == 200; }, 60s))
            << gateway.out() << gateway.err();
        EXPECT_EQ(http_request(base + "/api/v1/admin/status").status, c.admin);
        // The gateway is signalled only after its handler is installed, so the exit status shows a
        // clean shutdown.
        ASSERT_TRUE(wait_until([&] { return catches_signal(gateway.pid(), SIGTERM); }));
        gateway.signal(SIGTERM);
        EXPECT_EQ(gateway.wait(), 0) << gateway.err();
    }
}

// The Host rule guards only where authentication is off, and there it judges the name, not the port: through a
// forwarder to another port (kubectl port-forward, ssh -L, an editor's forward) every loopback spelling is served and a
// rebinding page's name is not; with authentication on, a reverse proxy's Host is served as any other, and the admin
// status still asks for credentials.
TEST_F(LocalModeTest, TheGatewayJudgesTheHostByItsNameAndOnlyWhereAuthenticationIsOff) {
    const std::string secret = "0123456789abcdef0123456789abcdef";
    // The same rows run with authentication off and on; in both runs the Host rule is judged by
    // name alone.
    for (const bool authenticated : {false, true}) {
        SCOPED_TRACE(authenticated ? "authentication on" : "authentication off");
        const std::uint16_t port = free_port();
        gateway::server::testing::EnvChanges env{{"VLMOR_GATEWAY_PORT", std::to_string(port)}};
        if (authenticated) {
            env["VL_AUTH"] = std::nullopt;
            env["VL_JWT_SECRET"] = secret;
        } else {
            env["VL_AUTH"] = "off";
        }
        // An empty file clears whatever an earlier case left in the home directory.
        home_.write(".vlmr/config.yaml", "");
        gateway::server::testing::GatewayProcess gateway(home_.path(), {"--mode", "local"}, env);
        const std::string direct = "http://127.0.0.1:" + std::to_string(port);
        ASSERT_TRUE(
            wait_until([&] { return http_request(direct + "/healthz", {.timeout_ms = 500}).status == 200; }, 60s))
            << gateway.out() << gateway.err();
        // The forwarder listens on a port of its own and passes each connection on to the
        // gateway's port, so the Host's port differs from the one that the gateway bound.
        TcpForwarder forwarder(port);
        const std::string forwarded = "http://127.0.0.1:" + std::to_string(forwarder.port());
        const std::string fwd = std::to_string(forwarder.port());
        struct Row {
            std::string host;
            bool through_forwarder;
            bool served_without_authentication;
        };
        // The loopback names are served whatever the port, including a mixed-case name with a
        // trailing dot, the short 127.1 and a name with no port. localhost.localdomain is refused
        // even at the gateway's own port.
        const Row rows[] = {
            {"localhost:" + fwd, true, true},
            {"LocalHost.:" + fwd, true, true},
            {"127.0.0.1:" + fwd, true, true},
            {"127.1:" + fwd, true, true},
            {"[::1]:" + fwd, true, true},
            {"localhost", true, true},
            {"localhost:" + std::to_string(port), false, true},
            {"evil.example:" + fwd, true, false},
            {"gateway.example.com", false, false},  // a reverse proxy passing its client's Host
            {"gateway.example.com:443", false, false},
            {"localhost.localdomain:" + std::to_string(port), false, false},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.host);
            const std::string base = row.through_forwarder ? forwarded : direct;
            // With authentication on, every Host is served.
            const bool served = authenticated || row.served_without_authentication;
            EXPECT_EQ(http_request(base + "/healthz", {.headers = {"Host: " + row.host}}).status, served ? 200 : 421);
            const auto admin = http_request(base + "/api/v1/admin/status", {.headers = {"Host: " + row.host}});
            // A refused Host gets 421 before anything else; a served one gets 401 without
            // credentials when authentication is on, and 200 otherwise.
            EXPECT_EQ(admin.status, !served ? 421 : authenticated ? 401 : 200) << admin.body;
        }
        // What curl sends by itself through the forwarder.
        EXPECT_EQ(http_request("http://localhost:" + fwd + "/healthz").status, 200);
        ASSERT_TRUE(wait_until([&] { return catches_signal(gateway.pid(), SIGTERM); }));
        gateway.signal(SIGTERM);
        EXPECT_EQ(gateway.wait(), 0) << gateway.err();
        const std::string log = gateway.out();
        // The startup log on standard output records whether the Host check is on, which is the
        // opposite of the authentication setting.
        EXPECT_NE(log.find(std::string("loopback_host_check=") + (authenticated ? "false" : "true")), std::string::npos)
            << log;
    }
}

// VLMOR_SQLITE_PATH names the file local mode opens; a storage setting it does not use is named at start.
TEST_F(LocalModeTest, TheGatewayOpensTheSqliteFileTheSettingNames) {
    const std::string db = (home_.path() / "elsewhere" / "chosen.db").string();
    // A storage backend that local mode does not use, which start-up should name in a warning and
    // otherwise ignore.
    home_.write(".vlmr/config.yaml", "storage:\n  backend: postgres\n");
    const std::uint16_t port = free_port();
    gateway::server::testing::GatewayProcess gateway(
        home_.path(), {"--mode", "local"}, {{"VLMOR_SQLITE_PATH", db}, {"VLMOR_GATEWAY_PORT", std::to_string(port)}});
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(wait_until([&] { return http_request(base + "/healthz", {.timeout_ms = 500}).status == 200; }, 60s))
        << gateway.out() << gateway.err();
    const auto admin = http_request(base + "/api/v1/admin/status");
    ASSERT_EQ(admin.status, 200) << admin.body;
    // The admin status reports the file that the environment named.
    EXPECT_EQ(nlohmann::json::parse(admin.body)["storage"]["path"], db);
    EXPECT_TRUE(fs::exists(db));
    // No store is created at the file under .vlmr either.
    EXPECT_FALSE(fs::exists(home_.path() / ".vlmr" / "local.db"));
    // The banner goes to standard error, and the warning to standard output.
    EXPECT_NE(gateway.err().find("  Storage:    " + db + " (SQLite)\n"), std::string::npos) << gateway.err();
    EXPECT_NE(gateway.out().find("WARN vl_gateway: storage settings not used by local mode — ignored "
                                 "settings=storage.backend"),
              std::string::npos)
        << gateway.out();
    ASSERT_TRUE(wait_until([&] { return catches_signal(gateway.pid(), SIGTERM); }));
    gateway.signal(SIGTERM);
    EXPECT_EQ(gateway.wait(), 0) << gateway.err();
}

// ---- the listener at its edges --------------------------------------------------------------------------------

/// TCP connections to 127.0.0.1:`port` that send nothing.
class QuietConnections {
public:
    // Opens n TCP connections to the loopback port and counts the ones that connected. Every
    // descriptor that was opened is kept, whether or not its connect succeeded, and all of them
    // are closed together in the destructor.
    QuietConnections(std::uint16_t port, int n) {
        for (int i = 0; i < n; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ++connected_;
            if (fd >= 0) fds_.push_back(fd);
        }
    }
    ~QuietConnections() {
        for (int fd : fds_) ::close(fd);
    }
    int connected() const { return connected_; }

private:
    std::vector<int> fds_;
    int connected_ = 0;
};

// The gateway under a descriptor limit of 256 (so at most 192 HTTP connections) with more connections that send
// nothing than the limit allows: honest health probes are answered, nothing runs out of descriptors. A request that
// names another host than this machine's loopback (a page that rebinds its name) is refused; the dashboard and the
// admin status answer under loopback names.
TEST_F(LocalModeTest, TheGatewayKeepsRoomForHonestClientsAndAnswersOnlyLoopbackNames) {
    const std::uint16_t port = free_port();
    const std::string at = std::to_string(port);
    home_.write(".vlmr/config.yaml", "local:\n  storage_path: " + (home_.path() / "local.db").string() + "\n");
    gateway::server::testing::GatewayProcess gateway(home_.path(), {"--mode", "local"},
                                                     {{"VLMOR_GATEWAY_PORT", at},
                                                      {"VL_AUTH", "off"},
                                                      {"VLMOR_DASHBOARD_DIST", (home_.path() / "dist").string()}},
                                                     "ulimit -n 256");
    const std::string base = "http://127.0.0.1:" + at;
    ASSERT_TRUE(wait_until([&] { return http_request(base + "/healthz", {.timeout_ms = 500}).status == 200; }, 60s))
        << gateway.out() << gateway.err();
    EXPECT_NE(gateway.out().find("http connection bounds max_connections=192 descriptor_limit=256"), std::string::npos)
        << gateway.out();

    {
        // 400 silent connections exceed both the 192-connection bound and the descriptor limit of
        // 256.
        QuietConnections quiet(port, 400);
        EXPECT_EQ(quiet.connected(), 400);
        // Ten probes with a 20 s timeout each must all be answered while the silent connections
        // stay open.
        for (int i = 0; i < 10; ++i) {
            const auto reply = http_request(base + "/healthz", {.timeout_ms = 20'000});
            EXPECT_EQ(reply.status, 200) << i << ": " << curl_easy_strerror(reply.code);
        }
        const std::string log = gateway.out();
        // The log shows that idle connections were closed to make room and that accepting never
        // paused.
        EXPECT_NE(log.find("http connection closed to make room"), std::string::npos) << log;
        EXPECT_EQ(log.find("http accept paused"), std::string::npos) << log;
    }

    // A name that is not loopback gets 421 even at the right port.
    const auto refused = http_request(base + "/api/v1/admin/status", {.headers = {"Host: rebound.example:" + at}});
    EXPECT_EQ(refused.status, 421);
    EXPECT_EQ(refused.header("content-type"), "application/problem+json");
    // The refusal's body does not contain the home path.
    EXPECT_EQ(refused.body.find(home_.path().string()), std::string::npos) << refused.body;
    EXPECT_EQ(http_request(base + "/", {.headers = {"Host: rebound.example"}}).status, 421);
    // The same requests under localhost are served, both the admin status and the dashboard.
    const auto status = http_request("http://localhost:" + at + "/api/v1/admin/status");
    EXPECT_EQ(status.status, 200) << status.body;
    const auto dashboard = http_request("http://localhost:" + at + "/");
    EXPECT_EQ(dashboard.status, 200);
    EXPECT_EQ(dashboard.body, "DASHBOARD");

    // As before, SIGTERM is sent only after the handler is installed, so a clean exit gives status
    // 0.
    ASSERT_TRUE(wait_until([&] { return catches_signal(gateway.pid(), SIGTERM); }));
    gateway.signal(SIGTERM);
    EXPECT_EQ(gateway.wait(), 0) << gateway.err();
}

}  // namespace
}  // namespace vl::testing
