// The vl-gateway binary driven as a process: command line, start-up failures, serving on TCP and on a Unix
// socket, stored agents brought back, and the stop on SIGINT or SIGTERM.

#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "gateway/src/audit/verify.h"
#include "gateway/src/registry/convert.h"
#include "gateway/src/registry/storage_bridge.h"
#include "gateway/src/server/listen.h"
#include "gateway/src/storage/sqlite_backend.h"
#include "platform/runtime.h"
#include "tests/gateway/server/agent_registration.h"
#include "tests/gateway/server/gateway_process.h"
#include "tests/support/temp_dir.h"

#include "velmora/audit/v1/audit.grpc.pb.h"
#include "velmora/gateway/v1/invalidation.grpc.pb.h"
#include "velmora/policy/v1/policy.grpc.pb.h"
#include "velmora/zezuz/v1/zezuz.grpc.pb.h"

namespace vl::gateway::server::testing {
namespace {

namespace pb = ::velmora::policy::v1;
namespace asio = boost::asio;

// Two tools with opposite outcomes: `search` is allowed and `forbidden` is denied, so a test can
// tell an answer decided by this policy from one decided by any other.
constexpr const char* kPolicy = R"(version: "1"
scope: global
tools:
  search:
    allow: true
  forbidden:
    allow: false
)";

// The closing lines of every usage error, whose exit status is 2; each such case in the table ends
// with them, so a case can match the whole standard error exactly.
const std::string kUsageTail = "\n\nUsage: vl-gateway [OPTIONS]\n\nFor more information, try '--help'.\n";

// Each test gets a fresh temporary home, which is given to every gateway process as its home
// directory, so the trail, budget file and `.vlmr` configuration never carry over between tests.
class ProcessTest : public ::testing::Test {
public:
    // Writes the policy file again on each call; the content is always the same, so calling it
    // twice in one test is harmless and returns the same path.
    fs::path policy_file() const { return home_.write("policy.yaml", kPolicy); }
    // The trail the gateway writes when no --audit-dir is given: the default directory under the
    // home, with the default file name.
    fs::path audit_file() const { return home_.path() / ".local/share/vl/audit/gateway-default.jsonl"; }
    vl::testing::TempDir home_;
};

// ---- command line -----------------------------------------------------------------------------------------

struct CliCase {
    // Printed by SCOPED_TRACE, so a failing expectation names its row.
    const char* name;
    std::vector<std::string> args;
    // Environment variables set only for this one run; an empty value sets the variable to the
    // empty string rather than leaving it unset, as the env_mode_empty row shows.
    EnvChanges env;
    int status;
    // nullopt leaves the stream unchecked; the help rows use this and check pieces through out_has
    // instead, because the full help text is long.
    std::optional<std::string> out;      // exact standard output
    std::optional<std::string> err;      // exact standard error
    std::vector<std::string> out_has{};  // pieces the standard output contains
};

// Each row runs the binary to completion and compares its exit status and output; nothing is left
// listening, so the rows can share one home.
TEST_F(ProcessTest, CommandLineTable) {
    // Status 2 is a usage error from the parser, status 1 an error raised after parsing. The
    // --mode flag is case-sensitive, but VL_MODE is compared without case: "LEGACY-GRPC" gets
    // through, and the error for "Foo" shows it lowered to "foo". VL_MODE is not trimmed, so "
    // local" is refused. A --mode flag wins over any VL_MODE value, even garbage. --listen is
    // refused outside legacy-grpc mode, whether that mode comes from the flag or from VL_MODE.
    const std::vector<CliCase> cases{
        {"version", {"--version"}, {}, 0, "vl-gateway 0.0.1-rc.6\n", ""},
        {"version_short", {"-V"}, {}, 0, "vl-gateway 0.0.1-rc.6\n", ""},
        {"help_short",
         {"-h"},
         {},
         0,
         std::nullopt,
         "",
         {"Control plane — policy enforcement engine and agent registry for Zezuz Velmora\n\nUsage: vl-gateway "
          "[OPTIONS]",
          "--mode <MODE>", "[possible values: legacy-grpc, local, remote]", "--listen <LISTEN>",
          "[default: 127.0.0.1:50051]", "--audit-dir <AUDIT_DIR>", "Print help (see more with '--help')",
          "Print version"}},
        {"help_long",
         {"--help"},
         {},
         0,
         std::nullopt,
         "",
         {"- legacy-grpc: Existing gRPC + policy server entry", "- remote: Remote Control-Plane Mode",
          "TCP listen address (e.g. \"127.0.0.1:50051\")",
          "`local` listens on 127.0.0.1 at `local.port` (default 7391), `remote` on `remote.listen_addr` (default "
          "0.0.0.0:7391); `VLMOR_GATEWAY_PORT` replaces either port",
          "Print help (see a summary with '-h')"}},
        {"no_policy", {}, {}, 1, "", "Error: \"--policy is required in legacy-grpc mode\"\n"},
        {"unknown_option", {"--bogus"}, {}, 2, "", "error: unexpected argument '--bogus' found" + kUsageTail},
        {"positional", {"extra"}, {}, 2, "", "error: unexpected argument 'extra' found" + kUsageTail},
        {"missing_value",
         {"--policy"},
         {},
         2,
         "",
         "error: a value is required for '--policy <POLICY>' but none was supplied" + kUsageTail},
        {"option_as_value",
         {"--policy", "--listen", "x"},
         {},
         2,
         "",
         "error: a value is required for '--policy <POLICY>' but none was supplied" + kUsageTail},
        {"mode_case",
         {"--mode", "LOCAL"},
         {},
         2,
         "",
         "error: invalid value 'LOCAL' for '--mode <MODE>'\n  [possible values: legacy-grpc, local, remote]" +
             kUsageTail},
        {"listen_twice",
         {"--listen=1.2.3.4:1", "--listen", "1.2.3.4:2"},
         {},
         2,
         "",
         "error: the argument '--listen <LISTEN>' cannot be used multiple times" + kUsageTail},
        {"not_utf8",
         {"--mode", "\xff"},
         {},
         2,
         "",
         "error: invalid UTF-8 was detected in one or more arguments" + kUsageTail},
        {"env_mode_empty",
         {},
         {{"VL_MODE", ""}},
         1,
         "",
         "Error: \"invalid VL_MODE= — expected one of: legacy-grpc, local, remote\"\n"},
        {"env_mode_lowered",
         {},
         {{"VL_MODE", "Foo"}},
         1,
         "",
         "Error: \"invalid VL_MODE=foo — expected one of: legacy-grpc, local, remote\"\n"},
        {"env_mode_untrimmed",
         {},
         {{"VL_MODE", " local"}},
         1,
         "",
         "Error: \"invalid VL_MODE= local — expected one of: legacy-grpc, local, remote\"\n"},
        {"flag_wins_over_env",
         {"--mode", "legacy-grpc"},
         {{"VL_MODE", "garbage"}},
         1,
         std::nullopt,
         "Error: \"--policy is required in legacy-grpc mode\"\n"},
        // --listen is the gRPC address; the HTTP modes take theirs from the configuration, so it is refused there.
        {"listen_in_local_mode",
         {"--mode", "local", "--listen", "127.0.0.1:9999"},
         {},
         2,
         "",
         "error: the argument '--listen <LISTEN>' is only used in legacy-grpc mode: local mode listens on 127.0.0.1 "
         "at local.port in ~/.vlmr/config.yaml (default 7391; VLMOR_GATEWAY_PORT replaces it)" +
             kUsageTail},
        {"listen_in_local_mode_from_env",
         {"--listen=127.0.0.1:9999"},
         {{"VL_MODE", "local"}},
         2,
         "",
         "error: the argument '--listen <LISTEN>' is only used in legacy-grpc mode: local mode listens on 127.0.0.1 "
         "at local.port in ~/.vlmr/config.yaml (default 7391; VLMOR_GATEWAY_PORT replaces it)" +
             kUsageTail},
        {"listen_in_remote_mode",
         {"--listen", "0.0.0.0:7391", "--mode", "remote"},
         {},
         2,
         "",
         "error: the argument '--listen <LISTEN>' is only used in legacy-grpc mode: remote mode listens on "
         "remote.listen_addr in ~/.vlmr/config.yaml (default 0.0.0.0:7391; VLMOR_GATEWAY_PORT replaces its port)" +
             kUsageTail},
        {"env_mode_legacy_upper",
         {},
         {{"VL_MODE", "LEGACY-GRPC"}},
         1,
         "",
         "Error: \"--policy is required in legacy-grpc mode\"\n"},
    };
    // The same home serves every row; none of the rows writes a configuration file, so earlier
    // rows cannot change later ones.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Finished done = run_gateway(home_.path(), c.args, c.env);
        EXPECT_EQ(done.status, c.status);
        // Exact comparison only when the row gives the expected text.
        if (c.out) {
            EXPECT_EQ(done.out, *c.out);
        }
        if (c.err) {
            EXPECT_EQ(done.err, *c.err);
        }
        // Each piece must appear somewhere in standard output; the order of the pieces is not
        // checked.
        for (const auto& piece : c.out_has) EXPECT_NE(done.out.find(piece), std::string::npos) << piece;
    }
}

// ---- start-up failures: each named on standard error, status 1, nothing listening ---------------------------

struct FailureCase {
    // The row's label for SCOPED_TRACE.
    const char* name;
    // Builds the arguments from the fixture, so a row can write its own files (a bad policy, a
    // configuration) into the test's home before the run.
    std::function<std::vector<std::string>(ProcessTest&)> args;
    EnvChanges env;
    // Standard error must start with this; the rest is free unless the prefix already holds the
    // whole line.
    std::string err_prefix;
    std::vector<std::string> err_has{};
};

// Every row must exit 1 with one line on standard error, and must print no listening line. The
// last check of each row also makes sure no part of the database password from the
// database_url_not_utf8 row shows up in any error.
TEST_F(ProcessTest, StartUpFailuresTable) {
    // A plain file placed where one row points --socket; the last check of the test proves that
    // the refusal left it untouched.
    const std::string regular_file = home_.write("not-a-socket", "keep me").string();
    const std::vector<FailureCase> cases{
        {"invalid_policy",
         [](ProcessTest& t) {
             // "tools: [" is an unclosed YAML flow sequence, so loading fails with the Validation
             // kind rather than Io.
             return std::vector<std::string>{"--policy", t.home_.write("bad.yaml", "tools: [").string()};
         },
         {},
         "Error: \"failed to load policy: Validation("},
        {"missing_policy",
         [](ProcessTest& t) {
             // A path that was never written, so the policy load fails on input/output (Io).
             return std::vector<std::string>{"--policy", (t.home_.path() / "absent.yaml").string()};
         },
         {},
         "Error: \"failed to load policy: Io("},
        // VL_MODE=legacy-grpc passes the configuration loader too: the boot goes on to the policy.
        {"env_legacy_reaches_policy",
         [](ProcessTest& t) {
             // Same absent policy as missing_policy; reaching the same Io error shows that
             // VL_MODE=legacy-grpc did not stop the boot earlier, in the configuration loader.
             return std::vector<std::string>{"--policy", (t.home_.path() / "absent.yaml").string()};
         },
         {{"VL_MODE", "legacy-grpc"}},
         "Error: \"failed to load policy: Io("},
        {"host_name",
         [](ProcessTest& t) {
             // A host name is refused where a numeric socket address is expected, before anything
             // listens.
             return std::vector<std::string>{"--policy", t.policy_file().string(), "--listen", "localhost:50051"};
         },
         {},
         "Error: \"invalid socket address syntax"},
        {"tls_requested",
         [](ProcessTest& t) {
             // A complete certificate and key pair is still refused, because the binary has no TLS
             // support; the error says mutual=false because no client CA is set.
             return std::vector<std::string>{"--policy", t.policy_file().string()};
         },
         {{"VL_GATEWAY_GRPC_TLS_CERT", "/c.pem"}, {"VL_GATEWAY_GRPC_TLS_KEY", "/k.pem"}},
         "Error: \"gRPC TLS requested (mutual=false) via VL_GATEWAY_GRPC_TLS_CERT/VL_GATEWAY_GRPC_TLS_KEY but TLS "
         "support is not yet compiled into vl-gateway"},
        {"mutual_tls_requested",
         [](ProcessTest& t) {
             // Adding VL_GATEWAY_GRPC_CLIENT_CA turns the request into mutual TLS, and the message
             // says so.
             return std::vector<std::string>{"--policy", t.policy_file().string()};
         },
         {{"VL_GATEWAY_GRPC_TLS_CERT", "/c.pem"},
          {"VL_GATEWAY_GRPC_TLS_KEY", "/k.pem"},
          {"VL_GATEWAY_GRPC_CLIENT_CA", "/ca.pem"}},
         "Error: \"gRPC TLS requested (mutual=true)"},
        {"file_at_socket_path",
         [&](ProcessTest& t) {
             // Captures regular_file by reference; the vector outlives the loop, so the reference
             // stays valid.
             return std::vector<std::string>{"--policy", t.policy_file().string(), "--socket", regular_file};
         },
         {},
         "Error: \"socket path " + regular_file + " exists and is not a socket"},
        {"config_not_yaml",
         [](ProcessTest& t) {
             // An unclosed sequence in the configuration file; the error is the loader's YAML kind
             // and not a policy error. The file is removed again after the run.
             t.home_.write(".vlmr/config.yaml", "local: [\n");
             return std::vector<std::string>{"--policy", t.policy_file().string()};
         },
         {},
         "Error: Yaml"},
        // Half a TLS set-up is a request for TLS all the same: refused, naming what is missing, never plaintext.
        {"tls_certificate_alone",
         [](ProcessTest& t) {
             // A certificate without a key still counts as a TLS request and stops the start; the
             // server does not fall back to plaintext.
             return std::vector<std::string>{"--policy", t.policy_file().string()};
         },
         {{"VL_GATEWAY_GRPC_TLS_CERT", "/c.pem"}},
         "Error: \"gRPC TLS requested (mutual=false) but not complete: VL_GATEWAY_GRPC_TLS_KEY is not set "
         "(VL_GATEWAY_GRPC_TLS_CERT and VL_GATEWAY_GRPC_TLS_KEY name the certificate and key files, "
         "VL_GATEWAY_GRPC_CLIENT_CA the CA of client certificates). Refusing to start plaintext; TLS support is not "
         "yet compiled into vl-gateway (tracked under VLMOR-3418): unset the TLS env vars to run the default "
         "loopback posture.\"\n"},
        {"tls_client_ca_alone",
         [](ProcessTest& t) {
             // A client CA alone asks for mutual TLS, and both missing variables are named, in
             // order.
             return std::vector<std::string>{"--policy", t.policy_file().string()};
         },
         {{"VL_GATEWAY_GRPC_CLIENT_CA", "/ca.pem"}},
         "Error: \"gRPC TLS requested (mutual=true) but not complete: VL_GATEWAY_GRPC_TLS_CERT is not set, "
         "VL_GATEWAY_GRPC_TLS_KEY is not set ("},
        {"tls_key_that_did_not_mount",
         [](ProcessTest& t) {
             // Set to the empty string, as a mount that produced nothing would leave it: "is
             // empty" is told apart from "is not set".
             return std::vector<std::string>{"--policy", t.policy_file().string()};
         },
         {{"VL_GATEWAY_GRPC_TLS_CERT", "/c.pem"}, {"VL_GATEWAY_GRPC_TLS_KEY", ""}},
         "Error: \"gRPC TLS requested (mutual=false) but not complete: VL_GATEWAY_GRPC_TLS_KEY is empty ("},
        {"tls_key_not_utf8",
         [](ProcessTest& t) {
             // A key path with a byte that is not valid UTF-8 is named as such, not passed on as a
             // file name.
             return std::vector<std::string>{"--policy", t.policy_file().string()};
         },
         {{"VL_GATEWAY_GRPC_TLS_CERT", "/c.pem"}, {"VL_GATEWAY_GRPC_TLS_KEY", "/k\xFF.pem"}},
         "Error: \"gRPC TLS requested (mutual=false) but not complete: VL_GATEWAY_GRPC_TLS_KEY is not valid UTF-8 ("},
        {"tls_client_ca_empty",
         [](ProcessTest& t) {
             // An empty client CA beside a complete pair is still an incomplete mutual TLS
             // request.
             return std::vector<std::string>{"--policy", t.policy_file().string()};
         },
         {{"VL_GATEWAY_GRPC_TLS_CERT", "/c.pem"},
          {"VL_GATEWAY_GRPC_TLS_KEY", "/k.pem"},
          {"VL_GATEWAY_GRPC_CLIENT_CA", ""}},
         "Error: \"gRPC TLS requested (mutual=true) but not complete: VL_GATEWAY_GRPC_CLIENT_CA is empty ("},
        // Settings the file holds where nothing reads them.
        {"tls_in_the_file",
         [](ProcessTest& t) {
             // A 'grpc' key in the file would look like it turns TLS on; the start is refused
             // instead, naming the key, its line and where TLS really comes from.
             t.home_.write(".vlmr/config.yaml", "grpc:\n  tls:\n    cert: /c.pem\n    key: /k.pem\n");
             return std::vector<std::string>{"--policy", t.policy_file().string()};
         },
         {},
         "Error: \"configuration key 'grpc' at line 1 of ~/.vlmr/config.yaml is not read, so it sets nothing: the "
         "gRPC server takes TLS only from VL_GATEWAY_GRPC_TLS_CERT, VL_GATEWAY_GRPC_TLS_KEY and "
         "VL_GATEWAY_GRPC_CLIENT_CA, never from this file, and remote mode its TLS files from 'remote:' with 'tls:' "
         "indented under it\"\n"},
        {"authentication_in_the_file",
         [](ProcessTest& t) {
             // An authentication secret placed in the file is refused the same way, as a key that
             // is never read.
             t.home_.write(".vlmr/config.yaml", "VL_JWT_SECRET: 0123456789abcdef0123456789abcdef\n");
             return std::vector<std::string>{"--policy", t.policy_file().string()};
         },
         {},
         "Error: \"configuration key 'VL_JWT_SECRET' at line 1 of ~/.vlmr/config.yaml is not read"},
        // The op-control bus's guards: an empty switch or a credential that did not mount.
        {"op_control_guard_empty",
         [](ProcessTest& t) {
             // With the bus URL set, an empty REQUIRE_AUTH is neither a yes word nor a no word, so
             // the start stops and lists the accepted words.
             return std::vector<std::string>{"--policy", t.policy_file().string()};
         },
         {{"VL_OPCONTROL_NATS_URL", "nats://127.0.0.1:1"}, {"VL_OPCONTROL_NATS_REQUIRE_AUTH", ""}},
         "Error: \"invalid VL_OPCONTROL_NATS_REQUIRE_AUTH value \\\"\\\" (expected 1, true, yes, on, enabled, "
         "required, or 0, false, no, off, disabled)\"\n"},
        {"op_control_credentials_empty",
         [](ProcessTest& t) {
             // A credentials variable that is set but empty stops the start, instead of connecting
             // without credentials.
             return std::vector<std::string>{"--policy", t.policy_file().string()};
         },
         {{"VL_OPCONTROL_NATS_URL", "nats://127.0.0.1:1"}, {"VL_OPCONTROL_NATS_CREDS", ""}},
         "Error: \"VL_OPCONTROL_NATS_CREDS is set but empty"},
        // A connection variable that is not UTF-8, named without its value.
        {"database_url_not_utf8",
         [](ProcessTest& t) {
             // The URL holds a byte that is not valid UTF-8 inside its password. The error names
             // only the variable, and the shared check below proves no part of the password is
             // printed.
             return std::vector<std::string>{"--policy", t.policy_file().string()};
         },
         {{"VLMOR_DATABASE_URL", "postgresql://vl:s3cr\xFFt@db/x"}},
         "Error: NotUtf8 { var: \"VLMOR_DATABASE_URL\" }\n"},
    };
    // Each row's arguments are built right before its run, so files that one row writes exist only
    // for that row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Called with the fixture itself, so the lambdas write into this test's home.
        const auto args = c.args(*this);
        const Finished done = run_gateway(home_.path(), args, c.env);
        // Deletes any configuration a row wrote, so the next row starts with no file; removing a
        // missing file is not an error for fs::remove.
        fs::remove(home_.path() / ".vlmr/config.yaml");
        EXPECT_EQ(done.status, 1);
        // rfind with position 0 only matches at the start: a prefix test.
        EXPECT_EQ(done.err.rfind(c.err_prefix, 0), 0u) << done.err;
        // The first newline must also be the last character, so the error is exactly one line.
        EXPECT_EQ(done.err.find('\n'), done.err.size() - 1) << "one line: " << done.err;
        EXPECT_EQ(done.out.find("gRPC server listening"), std::string::npos);
        // Checked on every row; only database_url_not_utf8 carries this fragment in its input.
        EXPECT_EQ(done.err.find("s3cr"), std::string::npos) << done.err;
    }
    // The gateway refused the plain file at the socket path without deleting or rewriting it.
    EXPECT_EQ(read_text(regular_file), "keep me");
}

// The honest spellings of the same settings start the server: switch words in any case with blanks around them,
// keys of the file that only hold such words (warned about), a flat key meant for the HTTP modes' address (no
// setting of the gRPC server), and TLS variables on a Unix socket, which is not served over TLS.
TEST_F(ProcessTest, HonestSpellingsOfTheGuardsStartTheServer) {
    // The row's label for SCOPED_TRACE.
    struct Case {
        // The content of the configuration file; an empty string still writes an empty file.
        const char* name;
        std::string file;
        EnvChanges env;
        // When true, the row serves on a Unix socket instead of TCP.
        bool unix_socket = false;
    };
    // Mixed case and blanks in the switch words are accepted. Keys under storage, plus flat keys
    // shaped like protections, are only warned about. A TLS certificate variable on its own, which
    // stops a TCP start, is accepted when the gateway serves on a Unix socket.
    const std::vector<Case> cases{
        {"bus guards in switch words",
         "",
         {{"VL_OPCONTROL_NATS_URL", "nats://127.0.0.1:1"},
          {"VL_OPCONTROL_NATS_REQUIRE_AUTH", " No "},
          {"VL_OPCONTROL_NATS_TLS", "DISABLED"}}},
        {"keys that only look like protections",
         "storage:\n  sqlite:\n    cache_size: 1\nlocalhost_only: true\nremote.listen_addr: 127.0.0.1:9\n",
         {}},
        {"TLS variables on a Unix socket", "", {{"VL_GATEWAY_GRPC_TLS_CERT", "/c.pem"}}, true},
    };
    // Each row starts and stops its own gateway; a failing row ends the test at the ASSERT.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written on every row, even when empty, so a file left by the previous row is always
        // replaced.
        home_.write(".vlmr/config.yaml", c.file);
        std::vector<std::string> args{"--policy", policy_file().string()};
        if (c.unix_socket) {
            // A Unix socket path; the TLS row needs this to get past the TLS check.
            args.insert(args.end(), {"--socket", (home_.path() / "gw.sock").string()});
        } else {
            // Port 0 lets the system choose a free port; wait_listening reports the address that
            // was actually bound.
            args.insert(args.end(), {"--listen", "127.0.0.1:0"});
        }
        GatewayProcess gateway(home_.path(), args, c.env);
        // Reaching the listening line is the proof that these spellings were accepted.
        ASSERT_TRUE(gateway.wait_listening()) << gateway.out() << gateway.err();
        gateway.signal(SIGTERM);
        // SIGTERM is the clean stop, which exits 0.
        EXPECT_EQ(gateway.wait(), 0) << gateway.err();
        if (!c.file.empty()) {
            // The ignored keys are named in a single warning line, not one line per key; rows with
            // an empty file have none to warn about.
            EXPECT_EQ(count_of(gateway.out(), "configuration keys not read — ignored"), 1u) << gateway.out();
        }
    }
}

// ---- serving ----------------------------------------------------------------------------------------------

/// The inode of the file at `path`, 0 when there is none.
std::uint64_t read_inode(const fs::path& path) {
    // lstat looks at the path itself, so a symbolic link is not followed.
    struct stat st {};
    // Inode numbers are never 0, so 0 can stand for "no file here".
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

/// Leaves a socket file behind at `path`, as a killed server would.
void leave_stale_socket(const fs::path& path) {
    // A socket bound to the path and closed without being unlinked: the file stays, and nothing
    // listens on it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path longer than sun_path is cut short by snprintf; the temporary homes used here keep the
    // path short enough.
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    // bind is what creates the socket file, so it must succeed for the file to exist at all.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
    // The file must still be there after close, which is what makes it stale.
    ASSERT_TRUE(fs::is_socket(path));
}

// The same agent identity and trace id go into every call; only the tool and the token change, and
// callers that need a different agent or trace overwrite those fields.
pb::CheckActionRequest tool_call(const std::string& tool, const std::string& token) {
    pb::CheckActionRequest request;
    // An agent given by org, team and identifier; the registry has not been told about it unless a
    // test registers it.
    request.mutable_zezuz_id()->set_org_id("org");
    request.mutable_zezuz_id()->set_team_id("team");
    request.mutable_zezuz_id()->set_zezuz_id("did:example:a");
    request.set_credential_token(token);
    request.set_trace_id("trace");
    request.set_action_type(1);
    request.mutable_context()->mutable_tool_call()->set_tool_name(tool);
    // Empty JSON arguments: the policies in this file only look at arguments for the approval
    // rule.
    request.mutable_context()->mutable_tool_call()->set_args_json("{}");
    return request;
}

/// The decision code and reason of one CheckAction; {-1, error text} when the call failed.
std::pair<int, std::string> check(pb::PolicyService::Stub& policy, const pb::CheckActionRequest& request) {
    // A fresh context for each call, because a gRPC ClientContext must not be reused.
    grpc::ClientContext ctx;
    // A 60-second deadline, so a server that hangs fails this one check instead of blocking the
    // whole test.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    pb::CheckActionResponse response;
    const auto status = policy.CheckAction(&ctx, request, &response);
    // A failed transport or status becomes -1, which no real decision code equals, plus the status
    // message.
    if (!status.ok()) return {-1, status.error_message()};
    // The tests read 1 as allowed with an empty reason and 2 as denied with a reason.
    return {static_cast<int>(response.decision()), response.reason()};
}

// One way of serving and one way of stopping, with the log line that the stop must print exactly
// once.
struct ServeCase {
    const char* name;
    bool unix_socket;
    // Either SIGTERM or SIGINT; both must lead to the clean stop with status 0.
    int signal;
    const char* log_line;
};

// Both rows also check the interceptor on the invalidation stream, the answer for an unknown
// method, the files written at the stop and the audit chain.
TEST_F(ProcessTest, ServesOnTcpAndUnixSocketAndStopsOnSignal) {
    const std::vector<ServeCase> cases{
        {"tcp_sigterm", false, SIGTERM, "received SIGTERM, shutting down"},
        {"unix_sigint", true, SIGINT, "received SIGINT, shutting down"},
    };
    // Both rows use the same home, so the second row's trail follows on from the first row's.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--policy", policy_file().string()};
        // Used only by the Unix row.
        const fs::path socket = home_.path() / "gw.sock";
        if (c.unix_socket) {
            // A stale socket left at the path: the start must replace it rather than fail with
            // "address in use".
            leave_stale_socket(socket);
            // --listen carries text that is not an address, yet the start succeeds, so it is not
            // used when --socket is given.
            args.insert(args.end(), {"--socket", socket.string(), "--listen", "not an address"});
        } else {
            args.insert(args.end(), {"--listen", "127.0.0.1:0"});
        }
        GatewayProcess gateway(home_.path(), args);
        const auto address = gateway.wait_listening();
        ASSERT_TRUE(address) << gateway.out() << gateway.err();
        // For the Unix row the reported address is the "unix:" URI of the socket path, which the
        // client channel below can dial directly.
        EXPECT_EQ(*address, c.unix_socket ? "unix:" + socket.string() : *address);

        // One channel shared by the policy, invalidation and generic stubs below.
        auto channel = grpc::CreateChannel(*address, grpc::InsecureChannelCredentials());
        auto policy = pb::PolicyService::NewStub(channel);
        // The policy decides for an agent the registry does not know; every decision is audited.
        EXPECT_EQ(check(*policy, tool_call("search", "")), std::make_pair(1, std::string()));
        // The same unknown agent is denied by the policy, and the reason names the policy.
        EXPECT_EQ(check(*policy, tool_call("forbidden", "")), std::make_pair(2, std::string("tool denied by policy")));
        {
            // The strict interceptor guards the invalidation stream.
            auto stub = ::velmora::gateway::v1::InvalidationService::NewStub(channel);
            // The context for this one stream.
            grpc::ClientContext ctx;
            // The stream opens with no credential token, so the interceptor refuses it.
            auto stream = stub->Subscribe(&ctx);
            // Nothing is sent; WritesDone half-closes the stream so the server's status can
            // arrive.
            stream->WritesDone();
            ::velmora::gateway::v1::InvalidationEvent event;
            // The refusal comes without any event.
            EXPECT_FALSE(stream->Read(&event));
            const auto status = stream->Finish();
            EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
            // The exact message for a missing token.
            EXPECT_EQ(status.error_message(), "missing credential token");
        }
        {
            // A path under no service is answered by the server itself.
            grpc::GenericStub generic(channel);
            grpc::ClientContext ctx;
            grpc::ByteBuffer reply;
            std::promise<grpc::Status> done;
            // A one-slice buffer holding zero bytes: an empty request body.
            grpc::Slice nothing("");
            grpc::ByteBuffer empty(&nothing, 1);
            // A method path that no registered service serves.
            generic.UnaryCall(&ctx, "/velmora.nothing.v1.Nope/Call", {}, &empty, &reply,
                              [&done](grpc::Status s) { done.set_value(s); });
            // Waits for the callback; the server itself answers UNIMPLEMENTED.
            EXPECT_EQ(done.get_future().get().error_code(), grpc::StatusCode::UNIMPLEMENTED);
        }

        // Stops the gateway with this row's signal.
        gateway.signal(c.signal);
        EXPECT_EQ(gateway.wait(), 0) << gateway.err();
        const std::string out = gateway.out();
        // "shutting down" appears exactly once, so the signal was handled a single time.
        EXPECT_EQ(count_of(out, "shutting down"), 1u) << out;
        EXPECT_EQ(count_of(out, c.log_line), 1u) << out;
        // The budget is saved during the clean stop.
        EXPECT_NE(out.find("budget state saved on shutdown"), std::string::npos) << out;
        // The store is empty in this test, so no "rehydrated agents" line is printed.
        EXPECT_EQ(out.find("rehydrated agents"), std::string::npos) << "an empty store restores nothing";
        // The budget file that the stop writes.
        EXPECT_TRUE(fs::exists(home_.path() / ".vl/budget.json"));
        for (const char* dir : {".vl", ".vlmr"}) {
            // Masked to the nine permission bits: both directories must be owner-only (rwx for the
            // owner, nothing for anyone else).
            EXPECT_EQ(fs::status(home_.path() / dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
        }
        // Every decision reached the trail, in one verified chain.
        const auto verified = audit::verify_audit_file(audit_file());
        // The whole trail must verify as one chain, including, on the second row, the entries the
        // first row wrote.
        ASSERT_TRUE(std::holds_alternative<audit::AuditChainSummary>(verified))
            << std::get<audit::AuditChainBreak>(verified).to_string();
        // At least one entry, since the two decisions above were answered.
        EXPECT_GE(std::get<audit::AuditChainSummary>(verified).entries, 1u);
        // A clean run prints nothing on standard error.
        EXPECT_EQ(gateway.err(), "");
    }
}

// A socket another gateway serves is never taken over: a second start on its path (its own HOME and trail) is refused
// naming the path, and the first keeps serving its own answers there. Two starts on one path at once: one serves,
// the other is refused. A socket left by a gateway killed with -9 answers nobody, and the next start replaces it.
TEST_F(ProcessTest, TwoGatewaysOnOneSocket) {
    // Each gateway gets its own home, so any refusal comes from the socket and not from a shared
    // trail.
    vl::testing::TempDir allow_home;
    vl::testing::TempDir deny_home;
    // The allow policy, written in its own home.
    const std::string allow = allow_home.write("allow.yaml", kPolicy).string();
    // Identical apart from search being denied, so the answer at a socket shows which gateway
    // serves it.
    const std::string deny =
        deny_home.write("deny.yaml", "version: \"1\"\nscope: global\ntools:\n  search:\n    allow: false\n").string();
    // The check() pair for an answer from the allow policy.
    const std::pair<int, std::string> allowed{1, ""};
    // The check() pair for an answer from the deny policy.
    const std::pair<int, std::string> denied{2, "tool denied by policy"};
    // One search call over the Unix socket at the given path.
    const auto decision_at = [](const fs::path& socket) {
        auto channel = grpc::CreateChannel("unix:" + socket.string(), grpc::InsecureChannelCredentials());
        auto policy = pb::PolicyService::NewStub(channel);
        return check(*policy, tool_call("search", ""));
    };
    // The exact one-line refusal for a socket that is already served; the path appears in it
    // twice, once in the address and once in the advice.
    const auto in_use = [](const fs::path& socket) {
        return "Error: \"transport error: cannot listen on unix:" + socket.string() +
               ": Address already in use (a server answers on this socket; it was left in place); choose another "
               "--listen or --socket\"\n";
    };

    // The socket that first, the second start and third all use.
    const fs::path socket = home_.path() / "shared.sock";
    // Serves the allow policy on the shared socket.
    GatewayProcess first(allow_home.path(), {"--policy", allow, "--socket", socket.string()});
    ASSERT_TRUE(first.wait_listening()) << first.out() << first.err();
    ASSERT_TRUE(fs::is_socket(socket));
    // Kept to prove that the refused start neither unlinked nor recreated the socket file.
    const std::uint64_t inode = read_inode(socket);
    // The first gateway answers on the shared socket with its allow policy.
    EXPECT_EQ(decision_at(socket), allowed);

    // run_gateway waits for the process to exit, so the refusal must be immediate and must not
    // serve.
    const Finished second = run_gateway(deny_home.path(), {"--policy", deny, "--socket", socket.string()});
    EXPECT_EQ(second.status, 1) << second.out;
    EXPECT_EQ(second.err, in_use(socket));
    EXPECT_EQ(second.out.find("gRPC server listening"), std::string::npos) << second.out;
    // The same inode means the file was not replaced.
    EXPECT_EQ(read_inode(socket), inode) << "the served socket is left in place";
    // An answer from the deny policy here would mean the socket had been taken over.
    EXPECT_EQ(decision_at(socket), allowed) << "the first gateway still answers there";

    // Two starts on a free path at once: whichever claims it first serves.
    const fs::path fresh = home_.path() / "fresh.sock";
    // Both processes start before either is awaited, so they race for the path.
    GatewayProcess one(deny_home.path(), {"--policy", deny, "--socket", fresh.string()});
    // The rival uses the fixture's home and its allow policy.
    GatewayProcess other(home_.path(), {"--policy", policy_file().string(), "--socket", fresh.string()});
    // Whether one, with the deny policy, got the path.
    const bool one_serves = one.wait_listening().has_value();
    // Whether other, with the allow policy, got the path.
    const bool other_serves = other.wait_listening().has_value();
    // Exactly one wins.
    EXPECT_NE(one_serves, other_serves) << one.err() << other.err();
    // A reference to the process that lost the race.
    GatewayProcess& refused = one_serves ? other : one;
    // The loser exits with status 1.
    EXPECT_EQ(refused.wait(), 1);
    // Its only output on standard error is the in-use line.
    EXPECT_EQ(refused.err(), in_use(fresh));
    // one holds the deny policy and other the allow policy, so the answer must match the winner.
    EXPECT_EQ(decision_at(fresh), one_serves ? denied : allowed);
    (one_serves ? one : other).signal(SIGTERM);
    // Waits for the winner's clean stop.
    EXPECT_EQ((one_serves ? one : other).wait(), 0);
    // The clean stop unlinked the socket file.
    EXPECT_FALSE(fs::exists(fresh)) << "a gateway that stops removes its socket";

    // Killed, the first leaves its socket behind; nobody answers there, and the next start replaces it.
    first.signal(SIGKILL);
    // wait() collects the killed process; a kill skips the stop, so the socket file remains.
    first.wait();
    // The stale socket file must still be there.
    ASSERT_TRUE(fs::is_socket(socket));
    // The third gateway must notice that nobody answers on the stale socket and take the path.
    GatewayProcess third(deny_home.path(), {"--policy", deny, "--socket", socket.string()});
    // Only a replaced socket lets the third gateway listen.
    ASSERT_TRUE(third.wait_listening()) << third.out() << third.err();
    // Now the deny policy answers.
    EXPECT_EQ(decision_at(socket), denied);
    // Clean stop of the third gateway.
    third.signal(SIGTERM);
    // Exit status 0.
    EXPECT_EQ(third.wait(), 0) << third.err();
}

// Each line names the module that logged it, and SPDLOG_LEVEL's target=level directives filter by module.
TEST_F(ProcessTest, LogLinesCarryTheirModuleAndFilterByIt) {
    // A directory as --policy makes the server load a cascade from it, which logs the directory
    // line the first row expects.
    const fs::path policies = home_.path() / "policies";
    // Creates the directory that will hold the policy.
    fs::create_directories(policies);
    // One global policy file inside it.
    home_.write("policies/global.yaml", kPolicy);
    // One SPDLOG_LEVEL setting with the log pieces it must and must not produce.
    struct Case {
        const char* name;
        EnvChanges env;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // A bare level sets the default for every module, and target=level overrides it for a module
    // and those under it. With no bare level, modules not named are not written. A directive with
    // an unknown level makes the whole setting fall back to info.
    const std::vector<Case> cases{
        {"default filter",
         {},
         {" INFO vl_gateway: loading policy policy=",
          " INFO vl_gateway::server: loading policy cascade from directory dir=",
          " INFO vl_gateway::server: gRPC server listening addr=",
          " INFO vl_gateway::server: received SIGTERM, shutting down"},
         {}},
        // A directive covers the modules below it too.
        {"server module and below",
         {{"SPDLOG_LEVEL", "warn,vl_gateway::server=info"}},
         {" INFO vl_gateway::server: gRPC server listening addr=",
          " INFO vl_gateway::server: received SIGTERM, shutting down",
          " INFO vl_gateway::server::budget_setup: budget state loaded path="},
         {"vl_gateway: loading policy"}},
        // The longest covering directive decides; a module no directive covers is not written.
        {"one module quieter than its parent",
         {{"SPDLOG_LEVEL", "vl_gateway::server::budget_setup=warn,vl_gateway::server=info"}},
         {" INFO vl_gateway::server: gRPC server listening addr="},
         {"budget state loaded", "vl_gateway: loading policy"}},
        {"a directive that does not parse falls back to info",
         {{"SPDLOG_LEVEL", "warn,vl_gateway::server=loud"}},
         {" INFO vl_gateway: loading policy policy=", " INFO vl_gateway::server: gRPC server listening addr="},
         {}},
    };
    // Each row runs its own gateway.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The directory form of --policy on every row.
        GatewayProcess gateway(home_.path(), {"--policy", policies.string(), "--listen", "127.0.0.1:0"}, c.env);
        ASSERT_TRUE(gateway.wait_listening()) << gateway.out() << gateway.err();
        gateway.signal(SIGTERM);
        EXPECT_EQ(gateway.wait(), 0) << gateway.err();
        const std::string out = gateway.out();
        // Each wanted piece must appear exactly once, not merely appear.
        for (const auto& piece : c.present) EXPECT_EQ(count_of(out, piece), 1u) << piece << "\n" << out;
        // Each unwanted piece must not appear at all.
        for (const auto& piece : c.absent) EXPECT_EQ(count_of(out, piece), 0u) << piece << "\n" << out;
        // Once, and only when the policy path is a directory.
        EXPECT_LE(count_of(out, "loading policy cascade from directory"), 1u) << out;
        // Every line of standard output must follow the log format.
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            // "2026-01-02T03:04:05.123456Z  INFO vl_gateway::module: message"
            ASSERT_GT(line.size(), 45u) << line;
            // Index 26 follows a timestamp with six digits of fractional seconds, so this pins
            // both its length and its UTC marker.
            EXPECT_EQ(line.substr(26, 1), "Z") << line;
            // Positions 34 to 44 must read "vl_gateway:", so every line names a module under
            // vl_gateway.
            EXPECT_EQ(line.substr(34, 11), "vl_gateway:") << line;
        }
    }
    // A single policy file instead of a directory.
    GatewayProcess file_policy(home_.path(), {"--policy", policy_file().string(), "--listen", "127.0.0.1:0"});
    // The file-policy gateway must reach its listening line.
    ASSERT_TRUE(file_policy.wait_listening()) << file_policy.out() << file_policy.err();
    // Stops it cleanly.
    file_policy.signal(SIGTERM);
    // Exit status 0.
    EXPECT_EQ(file_policy.wait(), 0);
    // With a file, the cascade line is never printed.
    EXPECT_EQ(count_of(file_policy.out(), "loading policy cascade from directory"), 0u) << file_policy.out();
}

/// Three agents stored in the SQLite file the gateway opens, as an earlier run would have left them.
asio::awaitable<void> seed_agents(std::string db, std::shared_ptr<platform::BlockingPool> blocking) {
    // Opening the backend, migrating the schema and each upsert are awaitables run on the
    // runtime's executor; the blocking pool takes the SQLite calls. The file is created at the
    // path given.
    auto opening = storage::SqliteBackend::open(db, blocking);
    // Awaits the open.
    auto opened = co_await std::move(opening);
    // Dereferences the result without checking it, so a failed open ends the seeding there.
    auto store = *opened;
    // Creates the schema the gateway expects, so it can read these rows.
    auto migrating = store->migrate();
    (void)co_await std::move(migrating);
    // Three agents, so the gateway must report restored=3.
    for (const char* did : {"did:a", "did:b", "did:c"}) {
        registry::ZezuzRecord record;
        // The key is built from org, team and identifier in the same way the gateway builds it.
        record.zezuz_id = registry::proto_zezuz_id_to_key({"org", "team", did});
        record.name = did;
        record.team_id = "team";
        record.org_id = "org";
        // Converts the runtime record to the stored form before upserting it.
        auto upsert = store->upsert_zezuz(registry::runtime_to_storage(record));
        (void)co_await std::move(upsert);
    }
}

// VLMOR_SQLITE_PATH names the store the gRPC mode opens; the storage settings it does not read are named at start;
// retention with a cold action of archive is refused at start, so no row is deleted in place of an archive; two
// settings naming different SQLite files end the start.
TEST_F(ProcessTest, TheStorageSettingsAreHonouredOrNamed) {
    // A path away from the default store under .vlmr, so only VLMOR_SQLITE_PATH can lead the
    // gateway to it.
    const std::string db = (home_.path() / "elsewhere" / "chosen.db").string();
    {
        // A one-thread runtime just for seeding; it is stopped and joined before the gateway opens
        // the same file.
        platform::Runtime runtime(1);
        // Starts the runtime's thread.
        runtime.start();
        // A one-thread pool for the blocking SQLite calls.
        auto blocking = std::make_shared<platform::BlockingPool>(1);
        // use_future turns the coroutine into a std::future.
        auto seeded = asio::co_spawn(runtime.executor(), seed_agents(db, blocking), asio::use_future);
        // get() blocks until seeding ends and rethrows any error it raised.
        seeded.get();
        // Stops the runtime.
        runtime.stop();
        // Joins its thread.
        runtime.join();
    }
    // Creates the directory that the configuration file goes in.
    std::filesystem::create_directories(home_.path() / ".vlmr");
    // A retention setup whose archive cold action the validator rejects; the start goes on with
    // the engine disabled.
    home_.write(".vlmr/config.yaml",
                "storage:\n  retention:\n    cold_action: archive\n    archive_url: s3://bucket/audit\n");
    // The database URL is a setting this mode does not use, and it carries a password so the test
    // can check it is never printed.
    const EnvChanges env{{"VLMOR_SQLITE_PATH", db}, {"VLMOR_DATABASE_URL", "postgresql://vl:hunter2secret@db/x"}};
    // Starts with the chosen store and the retention configuration.
    GatewayProcess gateway(home_.path(), {"--policy", policy_file().string(), "--listen", "127.0.0.1:0"}, env);
    // The gateway must still start.
    ASSERT_TRUE(gateway.wait_listening()) << gateway.out() << gateway.err();
    // Stops it cleanly.
    gateway.signal(SIGTERM);
    // Exit status 0.
    EXPECT_EQ(gateway.wait(), 0);
    // Every check below reads this one copy of standard output.
    const std::string out = gateway.out();
    // The three seeded agents were found at the chosen path.
    EXPECT_EQ(count_of(out, "rehydrated agents from durable storage restored=3"), 1u) << out;
    // The default store was never created.
    EXPECT_FALSE(std::filesystem::exists(home_.path() / ".vlmr" / "local.db"));
    // Only the variable's name is printed, not its value.
    EXPECT_EQ(count_of(out, "WARN vl_gateway: storage settings not used by legacy-grpc mode — ignored "
                            "settings=VLMOR_DATABASE_URL\n"),
              1u)
        << out;
    // The retention engine is disabled with a warning, and the start goes on.
    EXPECT_EQ(count_of(out, "WARN vl_gateway: retention engine disabled — config rejected by validator "
                            "error=\"cold_action=archive is not supported"),
              1u)
        << out;
    // With the configuration rejected, the engine never starts, so no row can be deleted in place
    // of an archive.
    EXPECT_EQ(count_of(out, "retention engine started"), 0u) << out;
    // The password from the database URL is never printed.
    EXPECT_EQ(out.find("hunter2secret"), std::string::npos) << out;

    // Replaces the configuration with one that names a second SQLite file.
    home_.write(".vlmr/config.yaml", "local:\n  storage_path: /srv/other.db\n");
    // The same variable now disagrees with the file.
    const Finished refused = run_gateway(home_.path(), {"--policy", policy_file().string(), "--listen", "127.0.0.1:0"},
                                         {{"VLMOR_SQLITE_PATH", db}});
    // Two different files end the start with status 1.
    EXPECT_EQ(refused.status, 1);
    // The message names both paths.
    EXPECT_EQ(refused.err, "Error: \"VLMOR_SQLITE_PATH (" + db +
                               ") and local.storage_path (/srv/other.db) name different SQLite files — set only one of "
                               "them\"\n");
}

// Seeds the default store, starts the gateway, and proves one restored agent is recognised by the
// registry.
TEST_F(ProcessTest, StoredAgentsAreRestoredAtStart) {
    {
        // A one-thread runtime just for seeding, gone before the gateway starts.
        platform::Runtime runtime(1);
        // Starts the runtime's thread.
        runtime.start();
        // A one-thread pool for the blocking SQLite calls.
        auto blocking = std::make_shared<platform::BlockingPool>(1);
        // The default store under .vlmr, which the gateway opens when nothing else is named.
        const std::string db = (home_.path() / ".vlmr/local.db").string();
        // Runs the seeding coroutine on the runtime.
        auto seeded = asio::co_spawn(runtime.executor(), seed_agents(db, blocking), asio::use_future);
        // Blocks until seeding ends.
        seeded.get();
        // Stops the runtime.
        runtime.stop();
        // Joins its thread.
        runtime.join();
    }
    // Starts the gateway on the seeded home.
    GatewayProcess gateway(home_.path(), {"--policy", policy_file().string(), "--listen", "127.0.0.1:0"});
    // The address it listens on.
    const auto address = gateway.wait_listening();
    // The gateway must be listening.
    ASSERT_TRUE(address) << gateway.out() << gateway.err();
    // One line reports all three agents restored.
    EXPECT_EQ(count_of(gateway.out(), "rehydrated agents from durable storage restored=3"), 1u) << gateway.out();
    // A restored agent is known again: without its token it is refused.
    auto policy = pb::PolicyService::NewStub(grpc::CreateChannel(*address, grpc::InsecureChannelCredentials()));
    // Starts from the standard request without a token.
    auto request = tool_call("search", "");
    // did:b is one of the seeded agents. An unknown agent would get the policy's allow, as in the
    // serving test, so a refusal here comes from the registry.
    request.mutable_zezuz_id()->set_zezuz_id("did:b");
    // Refused for the missing token, not by the policy.
    EXPECT_EQ(check(*policy, request), std::make_pair(2, std::string("missing credential token")));
    // Stops the gateway.
    gateway.signal(SIGTERM);
    // Exit status 0.
    EXPECT_EQ(gateway.wait(), 0);
}

// Starts the gateway, changes the policy file on disk, and polls until the running gateway answers
// with the new rule.
TEST_F(ProcessTest, PolicyEditedWhileRunningTakesEffect) {
    // Wrapped in a path so it can be the rename target below.
    const fs::path policy_path = policy_file();
    // Starts with the original policy.
    GatewayProcess gateway(home_.path(), {"--policy", policy_path.string(), "--listen", "127.0.0.1:0"});
    // The address it listens on.
    const auto address = gateway.wait_listening();
    // The gateway must be listening.
    ASSERT_TRUE(address) << gateway.out() << gateway.err();
    // One stub reused for every poll.
    auto policy = pb::PolicyService::NewStub(grpc::CreateChannel(*address, grpc::InsecureChannelCredentials()));
    // Denied under the first policy.
    ASSERT_EQ(check(*policy, tool_call("forbidden", "")).first, 2);

    // A copy of the policy to edit.
    std::string edited = kPolicy;
    // "allow: false" is 12 characters, so exactly that text becomes "allow: true".
    edited.replace(edited.find("allow: false"), 12, "allow: true");
    // The new content is written to a sibling file first.
    home_.write("policy.yaml.new", edited);
    // The rename gives the path a new inode, so the gateway has to watch the path rather than the
    // file it first opened.
    fs::rename(home_.path() / "policy.yaml.new", policy_path);  // how editors save
    // Starts from the known denial.
    int decision = 2;
    // Polls every 100 ms, up to 600 times (about a minute), and stops at the first allow.
    for (int i = 0; i < 600 && decision != 1; ++i) {
        // The pause between polls.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Asks again under whatever policy is loaded now.
        decision = check(*policy, tool_call("forbidden", "")).first;
    }
    // The gateway's output is shown if the edit never took effect.
    EXPECT_EQ(decision, 1) << gateway.out();
    // Stops the gateway.
    gateway.signal(SIGTERM);
    // Exit status 0.
    EXPECT_EQ(gateway.wait(), 0);
}

/// The trace ids of the decisions in an audit trail.
std::set<std::string> audited_traces(const fs::path& trail) {
    // The set of trace ids found.
    std::set<std::string> out;
    // Reads the whole trail into memory.
    std::istringstream in(read_text(trail));
    // One JSON entry per line.
    for (std::string line; std::getline(in, line);) {
        // Throws on a line that is not JSON, which fails the test.
        const auto entry = nlohmann::json::parse(line);
        // The payload is a JSON document stored as a string. Parsing it with exceptions off gives
        // a discarded value when it is not JSON, and that value is not an object.
        const auto payload = nlohmann::json::parse(entry.at("payload").get<std::string>(), nullptr, false);
        // Only payloads that carry a trace_id add to the set.
        if (payload.is_object() && payload.contains("trace_id")) out.insert(payload["trace_id"].get<std::string>());
    }
    // Duplicate trace ids collapse, since only whether a trace is present matters.
    return out;
}

// Kills the gateway under load, then checks that every call it answered before dying is in the
// verified trail.
TEST_F(ProcessTest, KilledUnderLoadLeavesAVerifiedTrailHoldingEveryAnsweredCall) {
    // The same arguments for the killed run and the restart, so both use the same trail.
    const std::vector<std::string> args{"--policy", policy_file().string(), "--listen", "127.0.0.1:0"};
    // Guards answered, which all the caller threads append to.
    std::mutex mutex;
    // Trace ids of the calls that got an OK answer.
    std::vector<std::string> answered;
    {
        // Destroyed at the end of this block, after the callers have been joined.
        GatewayProcess gateway(home_.path(), args);
        // The address it listens on.
        const auto address = gateway.wait_listening();
        // The gateway must be listening.
        ASSERT_TRUE(address) << gateway.out() << gateway.err();
        // Set only after the kill, so callers keep sending until the process is gone.
        std::atomic<bool> stop{false};
        // The caller threads.
        std::vector<std::thread> callers;
        // 64 callers, each with its own channel, so the load comes over many connections.
        for (int t = 0; t < 64; ++t) {
            // t is copied into each thread; everything else is shared by reference.
            callers.emplace_back([&, t] {
                // This caller's own channel.
                auto channel = grpc::CreateChannel(*address, grpc::InsecureChannelCredentials());
                // A stub over it.
                auto policy = pb::PolicyService::NewStub(channel);
                // Keeps calling until stop is set.
                for (int i = 0; !stop; ++i) {
                    // Even calls are allowed and odd calls denied, so both kinds of decision are
                    // audited.
                    auto request = tool_call(i % 2 == 0 ? "search" : "forbidden", "");
                    // A trace id unique to each call, "crash-" plus thread and counter, so each
                    // answered call can be found in the trail.
                    request.set_trace_id("crash-" + std::to_string(t) + "-" + std::to_string(i));
                    // A fresh context per call.
                    grpc::ClientContext ctx;
                    // Limits how long a call can hang while the process is being killed.
                    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
                    // The response itself is not inspected.
                    pb::CheckActionResponse response;
                    // Failed calls, such as those cut off by the kill, are not counted as
                    // answered.
                    if (!policy->CheckAction(&ctx, request, &response).ok()) continue;
                    // Only calls the client saw answered are recorded, so an answer implies an
                    // audit entry the trail must hold.
                    std::lock_guard lock(mutex);
                    // The trace id that was answered.
                    answered.push_back(request.trace_id());
                }
            });
        }
        // Waits for 2000 answers or about 60 seconds (1200 × 50 ms), whichever comes first.
        for (int i = 0; i < 1200; ++i) {
            {
                // Reads the count under the mutex.
                std::lock_guard lock(mutex);
                // Enough answers; stop waiting.
                if (answered.size() >= 2000) break;
            }
            // The pause between checks.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // SIGKILL gives the gateway no chance to flush or to stop cleanly.
        gateway.signal(SIGKILL);
        // A shell-style status of 128 plus the signal number.
        EXPECT_EQ(gateway.wait(), 128 + SIGKILL);
        // Only now are the callers told to stop.
        stop = true;
        // Every caller must be joined before answered is read.
        for (auto& c : callers) c.join();
    }
    // With no answered calls, the test would prove nothing.
    ASSERT_FALSE(answered.empty());

    // The next start takes the trail up where the killed process left it.
    GatewayProcess restarted(home_.path(), args);
    // The restart must accept the trail the killed process left.
    ASSERT_TRUE(restarted.wait_listening()) << restarted.out() << restarted.err();
    // Stops the restart cleanly.
    restarted.signal(SIGTERM);
    // Exit status 0.
    ASSERT_EQ(restarted.wait(), 0) << restarted.err();

    // Verified after the restart, so the whole file, the killed run's part included, forms one
    // chain.
    const auto verified = audit::verify_audit_file(audit_file());
    // A break in the chain fails the test and prints where it is.
    ASSERT_TRUE(std::holds_alternative<audit::AuditChainSummary>(verified))
        << std::get<audit::AuditChainBreak>(verified).to_string();
    // Every trace id in the trail.
    const auto traces = audited_traces(audit_file());
    // Answered trace ids missing from the trail.
    std::vector<std::string> missing;
    // Checks each answered trace.
    for (const auto& trace : answered) {
        // Not in the trail.
        if (!traces.contains(trace)) missing.push_back(trace);
    }
    // The message is built only when the expectation fails, which is when missing is non-empty, so
    // front() has an element to return.
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << answered.size()
                                 << " answered calls have no audit entry, e.g. " << missing.front();
}

/// The agent registered by register_agent.
constexpr const char* kAgentDid = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";

/// Registers kAgentDid in org/team through the challenge and returns its credential token.
std::string register_agent(const std::shared_ptr<grpc::Channel>& channel) {
    // register_did goes through the registration challenge over the channel and returns the token,
    // or an error.
    const Registration registered = register_did(channel, "org", "team", kAgentDid);
    // An empty token then fails the caller's ASSERT_FALSE.
    EXPECT_TRUE(registered.error.empty()) << registered.error;
    // The credential token.
    return registered.token;
}

// Deploying to prod needs a human approval, which may wait 600 seconds, so such a call stays open
// until the stop ends it.
constexpr const char* kApprovalPolicy = R"(version: "1"
scope: global
tools:
  deploy:
    allow: true
    requires_approval_if: 'args.env == "prod"'
approval_timeout_secs: 600
)";

// One way of stopping the gateway.
struct StopCase {
    const char* name;
    bool second_signal;  // the upload left open holds the stop for its drain, where the second signal lands
    // The expected exit status: 0 for the clean stop, 128 + SIGINT for the second signal.
    int status;
};

// Holds an approval wait and a control stream open, then checks that SIGTERM ends both at once; in
// the second row a second signal during the drain ends the process at once.
TEST_F(ProcessTest, StopsWithAnApprovalWaitAndAStreamOpen) {
    // In the second row an upload holds the stop open, so SIGINT arrives while the stop is still
    // draining.
    const std::vector<StopCase> cases{
        {"ended_at_once", false, 0},
        {"second_signal_exits_at_once", true, 128 + SIGINT},
    };
    // Each row is a separate gateway.
    for (const auto& c : cases) {
        // Names the row.
        SCOPED_TRACE(c.name);
        const vl::testing::TempDir home;  // each case registers its agent afresh
        // The approval policy.
        const fs::path policy_path = home.write("approval.yaml", kApprovalPolicy);
        // Starts the gateway on the fresh home.
        GatewayProcess gateway(home.path(), {"--policy", policy_path.string(), "--listen", "127.0.0.1:0"});
        // The address it listens on.
        const auto address = gateway.wait_listening();
        // The gateway must be listening.
        ASSERT_TRUE(address) << gateway.out() << gateway.err();
        // One channel for registration, stream, approval call and upload.
        auto channel = grpc::CreateChannel(*address, grpc::InsecureChannelCredentials());
        // The agent must be known, because the stream and the deploy call both carry its token.
        const std::string token = register_agent(channel);
        // The stream and the deploy call need the token.
        ASSERT_FALSE(token.empty());

        // How the control stream ended.
        grpc::Status stream_end;
        // How the approval call ended.
        grpc::Status wait_end;
        // Opens a server stream for the agent and reads until the server ends it.
        std::thread stream_reader([&] {
            namespace zpb = ::velmora::zezuz::v1;
            // A stub for the lifecycle service.
            auto lifecycle = zpb::ZezuzLifecycleService::NewStub(channel);
            // The request that opens the stream.
            zpb::ControlStreamRequest open;
            // The agent's org.
            open.mutable_zezuz_id()->set_org_id("org");
            // The agent's team.
            open.mutable_zezuz_id()->set_team_id("team");
            // The registered agent.
            open.mutable_zezuz_id()->set_zezuz_id(kAgentDid);
            // Its token.
            open.set_credential_token(token);
            // This stream's context.
            grpc::ClientContext ctx;
            // Opens the stream.
            auto reader = lifecycle->ControlStream(&ctx, open);
            // Commands are read and dropped.
            zpb::ControlCommand command;
            // The loop ends only when the server closes the stream.
            while (reader->Read(&command)) {}
            // The status that closed the stream.
            stream_end = reader->Finish();
        });
        // Sends a deploy call that needs approval; it blocks until the stop ends it.
        std::thread waiter([&] {
            // A policy stub on the shared channel.
            auto policy = pb::PolicyService::NewStub(channel);
            // The deploy tool with the agent's token.
            auto request = tool_call("deploy", token);
            // The registered agent.
            request.mutable_zezuz_id()->set_zezuz_id(kAgentDid);
            // env prod meets the approval rule.
            request.mutable_context()->mutable_tool_call()->set_args_json(R"({"env":"prod"})");
            // The response is not read.
            pb::CheckActionResponse response;
            // No deadline, so only the server can end this call.
            grpc::ClientContext ctx;
            // The status that ended the approval call.
            wait_end = policy->CheckAction(&ctx, request, &response);
        });
        // An upload ends by itself, so the stop waits for it, until its drain deadline if need be.
        grpc::ClientContext upload_ctx;
        // The upload sends its token as metadata, not in a request field.
        upload_ctx.AddMetadata("x-vl-credential-token", token);
        ::velmora::audit::v1::StreamEventsResponse upload_response;
        // Empty unless the row needs an upload.
        std::unique_ptr<grpc::ClientWriter<::velmora::audit::v1::AuditEvent>> upload;
        // Only the second row opens an upload.
        if (c.second_signal) {
            // Opened and never written to or closed, so it stays open through the stop.
            upload = ::velmora::audit::v1::AuditService::NewStub(channel)->StreamEvents(&upload_ctx, &upload_response);
        }
        // The calls are on other threads, so a fixed pause lets them reach the server before the
        // signal.
        std::this_thread::sleep_for(std::chrono::seconds(2));  // let the calls reach the server

        // The first signal starts the stop.
        gateway.signal(SIGTERM);
        // Only the second row sends another signal.
        if (c.second_signal) {
            // Waits up to about 30 seconds (600 × 50 ms) until the first signal is logged, so
            // SIGINT lands during the drain and is not taken as the first signal.
            for (int i = 0; i < 600 && gateway.out().find("received SIGTERM") == std::string::npos; ++i) {
                // The pause between checks.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            // The second signal ends the process at once.
            gateway.signal(SIGINT);
        }
        // The row's expected exit status.
        EXPECT_EQ(gateway.wait(), c.status) << gateway.err();
        // Joined only after the process has exited; the gateway's end must free both threads.
        waiter.join();
        // The same for the stream reader.
        stream_reader.join();
        // Finishes the upload's client side, after the server is gone.
        if (upload) (void)upload->Finish();
        // The output after exit.
        const std::string out = gateway.out();
        // One "shutting down" line whether or not a second signal came.
        EXPECT_EQ(count_of(out, "shutting down"), 1u) << out;
        // The budget is saved only when the stop completes; the second signal cuts it short before
        // the save.
        EXPECT_EQ(out.find("budget state saved on shutdown") != std::string::npos, !c.second_signal) << out;
        if (!c.second_signal) {
            // Neither would end by itself (the approval waits 600 s for a human): both were ended at once.
            for (const auto& [what, status] : {std::pair{"stream", stream_end}, std::pair{"approval wait", wait_end}}) {
                // Names the call that failed.
                SCOPED_TRACE(what);
                // Both calls end UNAVAILABLE.
                EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
                // The message both calls get.
                EXPECT_EQ(status.error_message(), "the gateway is stopping");
            }
        }
    }
}

// ---- descriptors ------------------------------------------------------------------------------------------

/// {soft, hard} "Max open files" of a running process, as /proc shows them.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
    // Each line pairs a limit name with its soft and hard values, padded with spaces.
    std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/limits"));
    // Looks for the open-files line.
    for (std::string line; std::getline(in, line);) {
        // Skips the other limits.
        if (!line.starts_with("Max open files")) continue;
        // Cuts off the label, which itself contains spaces, so the stream reads the values that
        // follow it.
        std::istringstream fields(line.substr(std::string("Max open files").size()));
        // The soft value.
        std::string soft;
        // The hard value.
        std::string hard;
        // Text, so a value of "unlimited" compares like a number does.
        fields >> soft >> hard;
        // The pair for the matching line.
        return {soft, hard};
    }
    // Two empty strings when no such line exists.
    return {};
}

// A shell command run before the gateway, and what the gateway's limits and log must then show.
struct LimitCase {
    // The row's label.
    const char* name;
    // A shell command run ahead of the gateway to set its starting limits.
    std::string shell_setup;
    std::optional<std::string> hard;  // nullopt: whatever the test runs with
    // A log line to find, or nullopt for none.
    std::optional<std::string> bounds;
};

// For each row, the soft limit must reach the hard limit, and the connection cap must follow the
// hard limit.
TEST_F(ProcessTest, SoftDescriptorLimitIsRaisedAndConnectionsCappedBelowIt) {
    // The first row lowers only the soft limit, and the gateway raises it back to the hard one.
    // The second row sets both to 256, and the cap at 256 descriptors is 192: 256 minus the
    // smallest reserve of 64.
    const std::vector<LimitCase> cases{
        {"soft_lowered", "ulimit -S -n 100", std::nullopt, std::nullopt},
        {"hard_256", "ulimit -n 256", "256", "gRPC connection bounds max_connections=192 idle_close_ms=120000"},
    };
    // One gateway per row.
    for (const auto& c : cases) {
        // Names the row.
        SCOPED_TRACE(c.name);
        // Starts the gateway after the row's shell command.
        GatewayProcess gateway(home_.path(), {"--policy", policy_file().string(), "--listen", "127.0.0.1:0"}, {},
                               c.shell_setup);
        // The gateway must be listening.
        ASSERT_TRUE(gateway.wait_listening()) << gateway.out() << gateway.err();
        // Read from the live process, so the values are the ones the gateway runs with after
        // raising its limit.
        const auto [soft, hard] = open_file_limits(gateway.pid());
        // The soft limit was raised all the way to the hard limit.
        EXPECT_EQ(soft, hard);
        // Only the second row pins the hard value.
        if (c.hard) {
            // The hard value equals what ulimit set.
            EXPECT_EQ(hard, *c.hard);
        }
        // Only the second row expects a log line.
        if (c.bounds) {
            // The logged bounds show the cap.
            EXPECT_NE(gateway.out().find(*c.bounds), std::string::npos) << gateway.out();
        }
        // Stops the gateway.
        gateway.signal(SIGTERM);
        // Exit status 0.
        EXPECT_EQ(gateway.wait(), 0) << gateway.err();
    }
}

/// A TCP connection to `address` ("127.0.0.1:port") that has sent the HTTP/2 preface and an empty SETTINGS
/// frame, and then nothing: ready, and carrying no call.
int preface_connection(const std::string& address) {
    // CLOEXEC keeps the socket out of any process the test starts later.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The address to connect to.
    sockaddr_in addr{};
    // IPv4.
    addr.sin_family = AF_INET;
    // Always loopback; only the port is taken from the address.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
    // A failed connect is only recorded, and the descriptor is returned all the same.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
    // The preface, then a SETTINGS frame header with no settings: length 0, type 4, no flags, stream 0.
    const std::string bytes = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
    // MSG_NOSIGNAL turns a broken pipe into an error return instead of a SIGPIPE.
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    // The caller owns the descriptor and must close it.
    return fd;
}

/// True when the server has closed `fd` (end of stream or reset); reads what it sent without waiting.
bool closed_by_server(int fd) {
    // Scratch space for bytes to be thrown away.
    char buf[4096];
    // Drains all waiting data, such as the server's own SETTINGS, until nothing more is readable.
    for (;;) {
        // A zero timeout: poll never waits.
        pollfd p{fd, POLLIN, 0};
        // Nothing readable now: the connection still stands.
        if (::poll(&p, 1, 0) <= 0) return false;
        // 0 means the server closed; -1 covers a reset. Either counts as closed.
        if (::recv(fd, buf, sizeof(buf), 0) <= 0) return true;
    }
}

// Floods the gateway with idle connections at 256 descriptors, checks how many it closes, then
// checks that it still serves.
TEST_F(ProcessTest, ServesAgainAfterAConnectionFloodAtItsDescriptorLimit) {
    (void)raise_descriptor_limit();  // this process holds the 300 client ends
    // Started with a hard limit of 256.
    GatewayProcess gateway(home_.path(), {"--policy", policy_file().string(), "--listen", "127.0.0.1:0"}, {},
                           "ulimit -n 256");
    // The address it listens on.
    const auto address = gateway.wait_listening();
    // The gateway must be listening.
    ASSERT_TRUE(address) << gateway.out() << gateway.err();

    // 300 idle connections against 256 descriptors: the gateway keeps 96 of them (its cap at that limit is 192,
    // and a connection that has carried no request counts twice) and closes each one beyond, at once or by
    // closing an older one to make room.
    std::vector<int> flood;
    // Opened one after another, each sending the preface and an empty SETTINGS and then nothing.
    for (int i = 0; i < 300; ++i) flood.push_back(preface_connection(*address));
    // Which flood connections were closed by the server.
    std::vector<bool> closed(flood.size(), false);
    // 300 opened minus the 96 kept leaves 204 to be closed.
    std::size_t closed_count = 0;
    // Stops as soon as 204 are seen closed, or after 3000 rounds of 20 ms each (a minute at
    // least).
    for (int i = 0; i < 3000 && closed_count < 204; ++i) {
        // Checks each connection.
        for (std::size_t k = 0; k < flood.size(); ++k) {
            // A connection is counted only once.
            if (!closed[k] && closed_by_server(flood[k])) {
                // Marks it closed.
                closed[k] = true;
                // Counts it.
                ++closed_count;
            }
        }
        // The pause between rounds.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Exactly 204: closing fewer would hold more than the cap, and closing more would drop
    // connections within it.
    EXPECT_EQ(closed_count, 204u) << gateway.out();
    // The gateway logs that the limit was reached.
    EXPECT_NE(gateway.out().find("gRPC connection limit reached"), std::string::npos) << gateway.out();

    // Closing every client end frees the gateway's descriptors for those connections.
    for (int fd : flood) ::close(fd);
    // The descriptors are free again: a new client is served, and the budget is still saved at the stop.
    auto policy = pb::PolicyService::NewStub(grpc::CreateChannel(*address, grpc::InsecureChannelCredentials()));
    // The context for the last call.
    grpc::ClientContext ctx;
    // Waits for the channel to connect instead of failing at once while the server is still
    // closing old connections.
    ctx.set_wait_for_ready(true);
    // A minute at most.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    // The answer to the last call.
    pb::CheckActionResponse response;
    // The allowed search call.
    const auto status = policy->CheckAction(&ctx, tool_call("search", ""), &response);
    // The call must succeed after the flood.
    EXPECT_TRUE(status.ok()) << status.error_message() << gateway.out();
    // The policy allows it.
    EXPECT_EQ(response.decision(), 1);
    // Stops the gateway.
    gateway.signal(SIGTERM);
    // Exit status 0.
    EXPECT_EQ(gateway.wait(), 0) << gateway.err();
    // The budget is still saved at the stop after the flood.
    EXPECT_NE(gateway.out().find("budget state saved on shutdown"), std::string::npos) << gateway.out();
    // A clean run writes nothing to standard error, even after refusing connections.
    EXPECT_EQ(gateway.err(), "");
}

}  // namespace
}  // namespace vl::gateway::server::testing
