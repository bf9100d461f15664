#pragma once
// The command line of `vl-gateway` and the choice of deployment mode.
//
// The parser is our own rather than a library's, because the process promises exact usage-error, help and version
// texts (scripts and operators match on them): five long options, each taking one value, plus -h/--help and
// -V/--version.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vl::gateway::server {

enum class Mode { LegacyGrpc, Local, Remote };

/// "legacy-grpc", "local" or "remote".
std::string_view to_string(Mode mode);

inline constexpr std::string_view kDefaultListen = "127.0.0.1:50051";

struct Cli {
    std::optional<Mode> mode;
    std::optional<std::filesystem::path> policy;
    std::string listen{kDefaultListen};
    bool listen_given = false;  ///< --listen was on the command line (`listen` is its default otherwise)
    std::optional<std::filesystem::path> socket;
    std::optional<std::filesystem::path> audit_dir;
};

/// What the parser says instead of a command line: help or version (status 0, text for standard output) or a
/// usage error (status 2, text for standard error).
struct CliExit {
    int status = 0;
    std::string out;
    std::string err;
};

/// Parses `args` (args[0] is the program path, whose file name appears in the usage line).
std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args);

/// The usage error for an option the chosen mode would ignore: --listen names the gRPC address of
/// legacy-grpc mode, while the HTTP modes take theirs from the configuration. nullopt when all is used.
std::optional<CliExit> check_options_for_mode(const Cli& cli, Mode mode, const std::vector<std::string>& args);

/// The mode from the command line, else from VL_MODE (lower-cased in ASCII, not trimmed), else legacy-grpc. A
/// VL_MODE that is not valid UTF-8 counts as unset. The error is the text to report.
std::variant<Mode, std::string> resolve_mode(std::optional<Mode> from_cli);

}  // namespace vl::gateway::server
