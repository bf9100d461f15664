// Finding the dashboard's directory and serving it: every rule of the static router, the
// path-traversal table, and one load of the shipped page in headless Chromium.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "auth/config.h"
#include "gateway/src/dashboard_server/dashboard_server.h"
#include "gateway/src/routes/routes.h"
#include "tests/gateway/http/test_server.h"
#include "tests/support/command.h"
#include "tests/support/http_client.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vl::testing {
namespace {

namespace fs = std::filesystem;
namespace ds = gateway::dashboard_server;
namespace http = gateway::http;
namespace routes = gateway::routes;
namespace bhttp = boost::beast::http;

// Built from the test source directory with a literal ".." segment kept in it. fs::path equality
// is lexical, so the fallback checks below need find_dashboard_dist to return the workspace path
// in exactly this unnormalised form.
const fs::path kWorkspaceDist = fs::path(VL_TEST_SOURCE_DIR) / "gateway" / ".." / "dashboard" / "dist";

// The lookup order under test is: the VLMOR_DASHBOARD_DIST variable if it names a directory, then
// the dashboard/dist directory beside the executable's bin directory, then the workspace build.
TEST(FindDashboardDist, TakesTheEnvironmentThenTheInstalledThenTheWorkspaceLayout) {
    TempDir dir;
    fs::create_directories(dir / "env-dist");
    fs::create_directories(dir / "prefix" / "bin");
    fs::create_directories(dir / "prefix" / "dashboard" / "dist");
    // The executable sits in prefix/bin, so its installed candidate is
    // prefix/bin/../dashboard/dist, which exists because of the directory created just above.
    const fs::path exe = dir / "prefix" / "bin" / "vl-gateway";
    const fs::path installed = dir / "prefix" / "bin" / ".." / "dashboard" / "dist";
    // A regular file, used to show that a variable naming something other than a directory is
    // passed over.
    dir.write("a-file", "x");
    {
        ScopedEnv env({{"VLMOR_DASHBOARD_DIST", (dir / "env-dist").string()}});
        // A usable variable wins even though the installed layout also exists.
        EXPECT_EQ(ds::find_dashboard_dist(exe), dir / "env-dist");
    }
    // Both a plain file and a path that does not exist fall through to the installed layout.
    for (const std::string& unusable : {(dir / "a-file").string(), (dir / "missing").string()}) {
        ScopedEnv env({{"VLMOR_DASHBOARD_DIST", unusable}});
        // The expected path has no bin/.. in it, so the installed candidate must come back
        // resolved, not as the raw joined path.
        EXPECT_EQ(ds::find_dashboard_dist(exe), dir / "prefix" / "dashboard" / "dist") << unusable;
    }
    // Passing nullopt removes the variable, so only the layouts are left to choose from.
    ScopedEnv env({{"VLMOR_DASHBOARD_DIST", std::nullopt}});
    EXPECT_EQ(ds::find_dashboard_dist(exe), dir / "prefix" / "dashboard" / "dist");
    // This executable has no dashboard/dist beside its bin directory, so the workspace build is
    // chosen.
    EXPECT_EQ(ds::find_dashboard_dist(dir / "elsewhere" / "vl-gateway"), kWorkspaceDist);
    // With no executable path at all, only the workspace candidate remains.
    EXPECT_EQ(ds::find_dashboard_dist(std::nullopt), kWorkspaceDist);
    (void)installed;
}

// decode_request_path strips the leading slash and percent-decodes exactly once. It returns
// nullopt for anything that could name a path outside the served root or that is malformed.
TEST(DecodeRequestPath, RefusesEveryWayOut) {
    // The root maps to the empty relative path, which the router serves as index.html.
    EXPECT_EQ(ds::decode_request_path("/"), "");
    EXPECT_EQ(ds::decode_request_path("/a/b.js"), "a/b.js");
    EXPECT_EQ(ds::decode_request_path("/a%20b"), "a b");
    // %252e decodes to the literal text %2e and is not decoded again, so a double-encoded dot
    // never turns into a ".." segment.
    EXPECT_EQ(ds::decode_request_path("/%252e%252e/x"), "%2e%2e/x") << "decoded once only";
    // Only a segment that is exactly ".." is refused; three dots form an ordinary name.
    EXPECT_EQ(ds::decode_request_path("/..."), "...");
    // These cover plain or encoded dot segments, encoded slashes, raw or encoded backslashes, an
    // encoded NUL, an empty first segment, bad or truncated escapes, a path without a leading
    // slash and an absolute URL.
    for (const char* bad :
         {"/..", "/../x", "/a/../../x", "/%2e%2e/x", "/%2E%2e", "/..%2fx", "/a%2f..%2f..%2fx", "/a\\b", "/a%5cb",
          "/a%00b", "//etc/passwd", "/%2fetc/passwd", "/%zz", "/%2", "x", "http://host/x"}) {
        EXPECT_EQ(ds::decode_request_path(bad), std::nullopt) << bad;
    }
}

TEST(ContentType, GuessedFromTheExtension) {
    EXPECT_EQ(ds::content_type_for("index.html"), "text/html");
    // The extension match ignores case: ".JS" maps the same way as ".js".
    EXPECT_EQ(ds::content_type_for("app.JS"), "text/javascript");
    EXPECT_EQ(ds::content_type_for("style.css"), "text/css");
    EXPECT_EQ(ds::content_type_for("logo.svg"), "image/svg+xml");
    // Unknown extensions, and names with no extension at all, fall back to a generic binary type.
    EXPECT_EQ(ds::content_type_for("data.bin"), "application/octet-stream");
    EXPECT_EQ(ds::content_type_for("README"), "application/octet-stream");
}

// The fixture builds a dist tree with a root index, a script and a subdirectory with its own
// index. Beside the tree it places secret files and three symlinks: two lead out of dist and one
// stays inside it.
class DashboardRouter : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "dist" / "sub");
        fs::create_directories(dir_ / "outside");
        dir_.write("dist/index.html", "INDEX");
        dir_.write("dist/app.js", "console.log(1)");
        dir_.write("dist/sub/index.html", "SUB");
        dir_.write("dist/sub/page.css", "p{}");
        dir_.write("secret.txt", "SECRET");
        dir_.write("outside/secret.txt", "SECRET");
        // A file symlink inside dist that points at the secret outside it.
        fs::create_symlink(dir_ / "secret.txt", dir_ / "dist" / "escape");
        // A directory symlink inside dist whose target lies outside it.
        fs::create_directory_symlink(dir_ / "outside", dir_ / "dist" / "outdir");
        // A symlink whose target stays inside dist. It is expected to be served, so links are
        // judged by where they lead rather than refused outright.
        fs::create_symlink(dir_ / "dist" / "app.js", dir_ / "dist" / "alias.js");
        server_ =
            std::make_unique<TestServer>(std::make_shared<const http::Router>(ds::dashboard_router(dir_ / "dist")));
    }

    HttpReply get(const std::string& path, HttpOptions options = {}) {
        // This keeps the client from normalising dot segments and escapes, so the traversal paths
        // reach the server exactly as written.
        options.path_as_is = true;
        return http_request(server_->url(path), options);
    }

    TempDir dir_;
    std::unique_ptr<TestServer> server_;
};

struct PathCase {
    const char* path;
    long status;
    std::string body;
    std::string content_type;
};

TEST_F(DashboardRouter, ServesFilesIndexesAndTheFallback) {
    const PathCase cases[] = {
        {"/", 200, "INDEX", "text/html"},
        {"/index.html", 200, "INDEX", "text/html"},
        {"/app.js", 200, "console.log(1)", "text/javascript"},
        {"/alias.js", 200, "console.log(1)", "text/javascript"},
        {"/sub/", 200, "SUB", "text/html"},
        {"/sub/page.css", 200, "p{}", "text/css"},
        {"/sub/page.css?v=3", 200, "p{}", "text/css"},
        {"/client/side/route", 200, "INDEX", "text/html"},
        {"/sub/missing.png", 200, "INDEX", "text/html"},
        {"/%73ub/page.css", 200, "p{}", "text/css"},
    };
    for (const auto& c : cases) {
        const auto reply = get(c.path);
        EXPECT_EQ(reply.status, c.status) << c.path;
        EXPECT_EQ(reply.body, c.body) << c.path;
        EXPECT_EQ(reply.header("content-type"), c.content_type) << c.path;
    }
}

// A directory requested without its trailing slash gets a 307 to the slash form, and any query
// string is carried over into the Location header.
TEST_F(DashboardRouter, RedirectsADirectoryToItsSlashForm) {
    auto reply = get("/sub");
    EXPECT_EQ(reply.status, 307);
    EXPECT_EQ(reply.header("location"), "/sub/");
    reply = get("/sub?tab=2");
    EXPECT_EQ(reply.status, 307);
    EXPECT_EQ(reply.header("location"), "/sub/?tab=2");
}

// Paths that fail decoding are rejected with 400. The two symlinks leading outside decode fine but
// get 404, not the index fallback.
TEST_F(DashboardRouter, NoPathLeavesTheDirectory) {
    const std::pair<const char*, long> cases[] = {
        {"/../secret.txt", 400},
        {"/sub/../../secret.txt", 400},
        {"/%2e%2e/secret.txt", 400},
        {"/%2E%2E%2Fsecret.txt", 400},
        {"/sub/..%2f..%2fsecret.txt", 400},
        {"/..%5csecret.txt", 400},
        {"/sub%5c..%5c..%5csecret.txt", 400},
        {"/secret.txt%00.html", 400},
        {"//etc/passwd", 400},
        {"/%2fetc%2fpasswd", 400},
        {"/%zz", 400},
        {"/escape", 404},
        {"/outdir/secret.txt", 404},
    };
    for (const auto& [path, status] : cases) {
        const auto reply = get(path);
        EXPECT_EQ(reply.status, status) << path;
        // Whatever the status, no body may contain the secret files' text.
        EXPECT_EQ(reply.body.find("SECRET"), std::string::npos) << path;
    }
}

TEST_F(DashboardRouter, OnlyGetAndHeadAreAllowed) {
    for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
        HttpOptions options;
        options.method = method;
        const auto reply = get("/app.js", options);
        EXPECT_EQ(reply.status, 405) << method;
        // Each refused method gets 405, and the Allow header lists exactly the two methods
        // accepted.
        EXPECT_EQ(reply.header("allow"), "GET,HEAD") << method;
    }
    HttpOptions head;
    head.head = true;
    const auto reply = get("/app.js", head);
    EXPECT_EQ(reply.status, 200);
    // 14 is the length of "console.log(1)": HEAD reports the file's size but sends no body.
    EXPECT_EQ(reply.header("content-length"), "14");
    EXPECT_EQ(reply.body, "");
}

TEST_F(DashboardRouter, WithoutIndexHtmlUnknownPathsAre404) {
    // The server was built in SetUp before this removal, so the expectations depend on the router
    // consulting the directory on each request.
    fs::remove(dir_ / "dist" / "index.html");
    // With no index.html there is nothing to fall back to, so an unknown path is a 404.
    EXPECT_EQ(get("/client/route").status, 404);
    EXPECT_EQ(get("/app.js").status, 200);
}

// ---- the shipped page in a real browser -----------------------------------------------------------

TEST(ShippedDashboard, RendersTheHealthFieldsInChromium) {
    // Without chromium the test is skipped locally but fails when the CI variable is set.
    if (std::system("command -v chromium > /dev/null 2>&1") != 0) {
        if (std::getenv("CI") != nullptr) FAIL() << "chromium is required in CI (scripts/bootstrap installs it)";
        GTEST_SKIP() << "chromium is not installed";
    }
    // The page must have been built into the workspace dist directory before this test runs.
    ASSERT_TRUE(fs::exists(kWorkspaceDist / "index.html"));
    auto router = std::make_shared<http::Router>();
    const auto now = std::chrono::steady_clock::now();
    http::Extensions healthz, api;
    // The values "local" and "sqlite" set here are the ones the DOM checks below look for in the
    // mode and storage fields.
    healthz.insert(std::make_shared<const routes::HealthzState>(
        routes::HealthzState{"local", "sqlite", std::string(routes::kGatewayVersion), now}));
    api.insert(std::make_shared<const routes::ApiHealthState>(
        routes::ApiHealthState{std::string(routes::kGatewayVersion), now}));
    // The health routes are registered before the dashboard router is merged, so the page's
    // requests to them reach these handlers.
    router->route(bhttp::verb::get, "/healthz", routes::healthz, healthz);
    router->route(bhttp::verb::get, "/api/v1/health", routes::api_health, api);
    router->merge(ds::dashboard_router(kWorkspaceDist));
    TestServer server(router);
    // A fresh profile directory keeps each browser run free of state left by earlier runs.
    TempDir profile;
    // timeout bounds a hung browser. --virtual-time-budget gives the page's scripts time to fetch
    // the health routes before --dump-dom prints the DOM, and stderr is discarded so the output is
    // the DOM alone.
    const std::string command =
        "timeout 90 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
        "--disable-background-networking --disable-component-update --disable-sync --disable-dev-shm-usage "
        "--user-data-dir=" +
        profile.path().string() + " --virtual-time-budget=5000 --dump-dom " + server.url("/") + " 2>/dev/null";
    const std::string dom = vl::testing::run_command(command).output;
    EXPECT_NE(dom.find(R"(<dd id="mode">local</dd>)"), std::string::npos) << dom;
    // The expected version text has to match the routes::kGatewayVersion string passed into both
    // states above.
    EXPECT_NE(dom.find(R"(<dd id="version">0.0.1-rc.6</dd>)"), std::string::npos) << dom;
    EXPECT_NE(dom.find(R"(<dd id="storage">sqlite</dd>)"), std::string::npos) << dom;
    EXPECT_NE(dom.find(R"(<dd id="api-status">ok</dd>)"), std::string::npos) << dom;
    EXPECT_NE(dom.find(R"(<dd id="api-version">v1</dd>)"), std::string::npos) << dom;
    EXPECT_NE(dom.find("Gateway is up."), std::string::npos) << dom;
}

}  // namespace
}  // namespace vl::testing
