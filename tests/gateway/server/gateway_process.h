#pragma once
// The real vl-gateway binary as a child process: its own HOME, its output captured in files, real signals.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vl::gateway::server::testing {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

/// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class GatewayProcess {
public:
    /// Starts the binary with `args` (without the program) in `home` as HOME. The variables the gateway reads
    /// are cleared unless `env` sets them; colour is off so that tests read plain lines. A `shell_setup` (for
    /// example "ulimit -n 256") runs in /bin/sh right before the binary replaces it, in the same process.
    GatewayProcess(const fs::path& home, const std::vector<std::string>& args, const EnvChanges& env = {},
                   const std::string& shell_setup = {})
        : out_(home / ("stdout-" + std::to_string(++serial()) + ".log")), err_(out_.string() + ".err") {
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const auto eq = entry.find('=');
            if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const char* name :
             {"VL_MODE", "VL_AUDIT_DIR", "VL_WEBHOOK_URL", "VL_OPCONTROL_NATS_URL", "VL_GATEWAY_GRPC_TLS_CERT",
              "VL_GATEWAY_GRPC_TLS_KEY", "VL_GATEWAY_GRPC_CLIENT_CA", "XDG_DATA_HOME", "SPDLOG_LEVEL"}) {
            vars.erase(name);
        }
        vars["HOME"] = home.string();
        vars["NO_COLOR"] = "1";
        vars["ASAN_OPTIONS"] = "detect_leaks=0";
        for (const auto& [k, v] : env) {
            if (v) {
                vars[k] = *v;
            } else {
                vars.erase(k);
            }
        }
        std::vector<std::string> entries;
        for (const auto& [k, v] : vars) entries.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : entries) envp.push_back(e.data());
        envp.push_back(nullptr);

        std::string program = VL_GATEWAY_BINARY;
        std::vector<std::string> argv_text{program};
        if (!shell_setup.empty()) {
            argv_text = {"/bin/sh", "-c", shell_setup + " && exec \"$0\" \"$@\"", program};
            program = "/bin/sh";
        }
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
        // Started as a service manager starts it: SIGXFSZ at its default action (killing), whatever this process
        // does with it, so that the gateway is seen to deal with a file-size limit itself.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGXFSZ);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) pid_ = -1;
    }

    ~GatewayProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            (void)wait();
        }
    }
    GatewayProcess(const GatewayProcess&) = delete;
    GatewayProcess& operator=(const GatewayProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const { return read_text(out_); }
    std::string err() const { return read_text(err_); }

    /// The address from "gRPC server listening addr=…", once logged; nullopt when the process ended first or
    /// nothing was logged in `limit` (start-up under the sanitizers takes seconds).
    std::optional<std::string> wait_listening(std::chrono::seconds limit = std::chrono::seconds(120)) {
        const std::string marker = "gRPC server listening addr=";
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            const std::string text = out();
            if (auto at = text.find(marker); at != std::string::npos) {
                const auto begin = at + marker.size();
                const auto end = text.find('\n', begin);
                if (end != std::string::npos) return text.substr(begin, end - begin);
            }
            if (exited()) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    void signal(int sig) const { ::kill(pid_, sig); }

    /// The exit status (128 + signal for a killed process); waits as long as it takes.
    int wait() {
        if (status_) return *status_;
        int raw = 0;
        while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {}
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return *status_;
    }

    bool exited() {
        if (status_) return true;
        int raw = 0;
        if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
    }

private:
    static int& serial() {
        static int n = 0;
        return n;
    }

    fs::path out_;
    fs::path err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

/// Runs the binary to its end: {status, stdout, stderr}.
struct Finished {
    int status;
    std::string out;
    std::string err;
};

inline Finished run_gateway(const fs::path& home, const std::vector<std::string>& args, const EnvChanges& env = {}) {
    GatewayProcess process(home, args, env);
    const int status = process.wait();
    return Finished{status, process.out(), process.err()};
}

}  // namespace vl::gateway::server::testing
