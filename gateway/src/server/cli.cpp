/*
 * Turns the gateway's argument list into a Cli, or into a CliExit holding help, version or
 * usage-error text, and settles the deployment mode. Two constant tables drive it all: kModes
 * pairs each Mode with its name and help, and kOptions pairs each long option with its name, value
 * name and help. The parser, both help texts, to_string and mode_named all read these tables, so a
 * row added there changes parsing and help together. check_options_for_mode takes an already
 * chosen Mode, such as the one resolve_mode returns.
 */
#include "gateway/src/server/cli.h"

#include <array>
#include <cstdlib>

#include "gateway/src/routes/routes.h"
#include "platform/ascii.h"
#include "platform/utf8.h"

namespace vl::gateway::server {

namespace {

constexpr std::string_view kAbout = "Control plane — policy enforcement engine and agent registry for Zezuz Velmora";

// One row per Mode: `name` is the text that --mode and VL_MODE accept and that to_string prints.
struct ModeText {
    Mode mode;
    std::string_view name;
    std::string_view help;
};

// The rows' order is the order of the "Possible values" list in the long help.
constexpr std::array<ModeText, 3> kModes{{
    {Mode::LegacyGrpc, "legacy-grpc",
     "Existing gRPC + policy server entry — default for backwards compatibility while VLMOR-1577 and VLMOR-1576 "
     "land"},
    {Mode::Local, "local",
     "Local Dev Mode (VLMOR-1576 / E17 S-B). Loads [`vl_core::config::GatewayConfig`] (env-var overrides applied), "
     "boots the lightweight in-process control plane via [`vl_gateway::local_mode::start_local`], and blocks on "
     "[`vl_gateway::local_mode::run_until_shutdown`] until SIGTERM / SIGINT triggers graceful drain"},
    {Mode::Remote, "remote",
     "Remote Control-Plane Mode (VLMOR-1577 / E17 S-C). Drives the `vl_gateway::remote_mode::start_remote` "
     "entrypoint"},
}};

// parse_cli uses each enumerator's numeric value as an index into an array of kOptions.size()
// flags, so every value must stay below that size.
enum class Opt { Mode, Policy, Listen, Socket, AuditDir };

struct OptText {
    Opt opt;
    std::string_view name;        // "--mode"
    std::string_view value_name;  // "MODE"
    std::string_view help;
};

// The rows' order is the order of the options in both help texts.
constexpr std::array<OptText, 5> kOptions{{
    {Opt::Mode, "--mode", "MODE",
     "Deployment mode. Overrides the `VL_MODE` environment variable. Default — when neither flag nor env are set — "
     "is `legacy-grpc`"},
    {Opt::Policy, "--policy", "POLICY",
     "Path to the policy YAML file, or a directory of scoped `*.yaml` documents. A directory activates the "
     "multi-document Global/Org/Team/ Zezuz cascade (VLMOR-3499); a file preserves single-policy behaviour. "
     "Required by `legacy-grpc`; ignored by `remote` and `local` modes"},
    {Opt::Listen, "--listen", "LISTEN",
     "TCP listen address (e.g. \"127.0.0.1:50051\") of the gRPC server in `legacy-grpc` mode. Refused in the HTTP "
     "modes, which take their address from ~/.vlmr/config.yaml: `local` listens on 127.0.0.1 at `local.port` "
     "(default 7391), `remote` on `remote.listen_addr` (default 0.0.0.0:7391); `VLMOR_GATEWAY_PORT` replaces "
     "either port"},
    {Opt::Socket, "--socket", "SOCKET", "Unix domain socket path. When set, takes precedence over --listen"},
    {Opt::AuditDir, "--audit-dir", "AUDIT_DIR",
     "Audit log directory. Equivalent to setting the `VL_AUDIT_DIR` environment variable; primarily intended for "
     "integration test isolation (VLMOR-1601). When neither the flag nor the environment variable is set, the "
     "audit directory falls back to `vl/audit` under the per-user data directory"},
}};

// Keeps what follows the last '/': "/usr/bin/gw" gives "gw", and a name without a slash is kept
// whole.
std::string program_name(const std::vector<std::string>& args) {
    if (args.empty() || args[0].empty()) return "vl-gateway";
    const std::string& path = args[0];
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string usage_line(const std::string& program) { return "Usage: " + program + " [OPTIONS]\n"; }

std::string display(const OptText& o) { return std::string(o.name) + " <" + std::string(o.value_name) + ">"; }

// Status 2, with the text in `err` and `out` left empty.
CliExit usage_error(const std::string& program, const std::string& message) {
    return CliExit{
        2, {}, "error: " + message + "\n\n" + usage_line(program) + "\nFor more information, try '--help'.\n"};
}

std::string short_help(const std::string& program) {
    std::string out(kAbout);
    out += "\n\n" + usage_line(program) + "\nOptions:\n";
    // Pads the left column to 31 characters and adds one space, so help text starts in column 32;
    // a left part of 31 characters or more gets only that single space.
    auto row = [&out](std::string_view left, std::string_view text) {
        std::string line = "  ";
        line += left;
        while (line.size() < 31) line += ' ';
        out += line + " " + std::string(text) + "\n";
    };
    for (const auto& o : kOptions) {
        std::string text(o.help);
        if (o.opt == Opt::Mode) text += " [possible values: legacy-grpc, local, remote]";
        if (o.opt == Opt::Listen) text += " [default: " + std::string(kDefaultListen) + "]";
        row("    " + display(o), text);
    }
    row("-h, --help", "Print help (see more with '--help')");
    row("-V, --version", "Print version");
    return out;
}

// Each option's help goes on its own line, indented ten spaces; --listen adds its default and
// --mode lists every mode with its help.
std::string long_help(const std::string& program) {
    std::string out(kAbout);
    out += "\n\n" + usage_line(program) + "\nOptions:\n";
    for (const auto& o : kOptions) {
        out += "      " + display(o) + "\n          " + std::string(o.help) + "\n";
        if (o.opt == Opt::Listen) out += "          \n          [default: " + std::string(kDefaultListen) + "]\n";
        if (o.opt == Opt::Mode) {
            out += "\n          Possible values:\n";
            for (const auto& m : kModes)
                out += "          - " + std::string(m.name) + ": " + std::string(m.help) + "\n";
        }
        out += "\n";
    }
    out += "  -h, --help\n          Print help (see a summary with '-h')\n\n";
    out += "  -V, --version\n          Print version\n";
    return out;
}

// Matches the whole name exactly, so a prefix such as "--pol" finds nothing.
const OptText* find_option(std::string_view name) {
    for (const auto& o : kOptions) {
        if (o.name == name) return &o;
    }
    return nullptr;
}

std::optional<Mode> mode_named(std::string_view text) {
    for (const auto& m : kModes) {
        if (m.name == text) return m.mode;
    }
    return std::nullopt;
}

}  // namespace

std::string_view to_string(Mode mode) {
    for (const auto& m : kModes) {
        if (m.mode == mode) return m.name;
    }
    // Reached only for a Mode value that no row of kModes holds.
    return "legacy-grpc";
}

std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args) {
    const std::string program = program_name(args);
    // This pass runs before any option is read, so a bad argument is reported even when -h comes
    // earlier. Only a whole argument that directly follows --policy, --socket or --audit-dir is
    // exempt; a "--policy=..." argument is checked like any other.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (!platform::is_valid_utf8(args[i])) {
            // Paths may be any bytes, but an option name or a mode must be text; report like any parser would.
            const bool is_value_of_path =
                i > 1 && (args[i - 1] == "--policy" || args[i - 1] == "--socket" || args[i - 1] == "--audit-dir");
            if (!is_value_of_path) return usage_error(program, "invalid UTF-8 was detected in one or more arguments");
        }
    }

    Cli cli;
    // One flag per Opt: a second use of an option is refused even when it repeats the same value.
    std::array<bool, kOptions.size()> seen{};
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Help and version return at once, and arguments after them are not parsed.
        if (arg == "-h") return CliExit{0, short_help(program), {}};
        if (arg == "--help") return CliExit{0, long_help(program), {}};
        if (arg == "-V" || arg == "--version") {
            return CliExit{0, "vl-gateway " + std::string(routes::kGatewayVersion) + "\n", {}};
        }
        std::string_view name = arg;
        std::optional<std::string> value;
        // Splits at the first '=': "--listen=a=b" gives the value "a=b", and "--policy=" gives an
        // empty value.
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            name = std::string_view(arg).substr(0, eq);
            value = arg.substr(eq + 1);
        }
        // A short argument other than -h or -V, or an unknown long name, ends in "unexpected
        // argument".
        const OptText* option = arg.starts_with("--") ? find_option(name) : nullptr;
        if (option == nullptr) return usage_error(program, "unexpected argument '" + arg + "' found");
        const auto index = static_cast<std::size_t>(option->opt);
        if (seen[index])
            return usage_error(program, "the argument '" + display(*option) + "' cannot be used multiple times");
        seen[index] = true;
        if (!value) {
            // A following option is not taken as a value ("--policy --listen x" lacks the policy).
            if (i + 1 >= args.size() || (args[i + 1].starts_with("-") && args[i + 1] != "-")) {
                return usage_error(program, "a value is required for '" + display(*option) + "' but none was supplied");
            }
            value = args[++i];
        }
        switch (option->opt) {
            case Opt::Mode: {
                // Matched case by case here, while resolve_mode lowers VL_MODE before matching it.
                auto mode = mode_named(*value);
                if (!mode) {
                    return usage_error(program, "invalid value '" + *value + "' for '" + display(*option) +
                                                    "'\n  [possible values: legacy-grpc, local, remote]");
                }
                cli.mode = mode;
                break;
            }
            case Opt::Policy: cli.policy = std::filesystem::path(*value); break;
            case Opt::Listen:
                cli.listen = *value;
                // Lets check_options_for_mode tell an explicit --listen apart from the default,
                // even when both hold the same address.
                cli.listen_given = true;
                break;
            case Opt::Socket: cli.socket = std::filesystem::path(*value); break;
            case Opt::AuditDir: cli.audit_dir = std::filesystem::path(*value); break;
        }
    }
    return cli;
}

std::optional<CliExit> check_options_for_mode(const Cli& cli, Mode mode, const std::vector<std::string>& args) {
    // Nothing to refuse unless --listen was given and the mode is not legacy-grpc.
    if (!cli.listen_given || mode == Mode::LegacyGrpc) return std::nullopt;
    const std::string where = mode == Mode::Local
                                  ? "local mode listens on 127.0.0.1 at local.port in ~/.vlmr/config.yaml (default "
                                    "7391; VLMOR_GATEWAY_PORT replaces it)"
                                  : "remote mode listens on remote.listen_addr in ~/.vlmr/config.yaml (default "
                                    "0.0.0.0:7391; VLMOR_GATEWAY_PORT replaces its port)";
    // Builds the program name from `args` again, so the usage line matches the one parse_cli
    // prints.
    return usage_error(program_name(args), "the argument '--listen <LISTEN>' is only used in legacy-grpc mode: " + where);
}

std::variant<Mode, std::string> resolve_mode(std::optional<Mode> from_cli) {
    // A mode given on the command line wins over VL_MODE.
    if (from_cli) return *from_cli;
    const char* env = std::getenv("VL_MODE");
    // An unset VL_MODE, or one that is not valid UTF-8, falls back to legacy-grpc and is not an
    // error.
    if (env == nullptr || !platform::is_valid_utf8(env)) return Mode::LegacyGrpc;
    // "Local" becomes "local" and is accepted, but surrounding spaces are kept, so " local" is
    // refused.
    const std::string lowered = platform::ascii_lower(env);
    if (auto mode = mode_named(lowered)) return *mode;
    // Returns the text for the caller to report; the message shows the lowered value, not the raw
    // one.
    return "invalid VL_MODE=" + lowered + " — expected one of: legacy-grpc, local, remote";
}

}  // namespace vl::gateway::server
