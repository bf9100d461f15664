// A server process for the benchmarks that run the gateway as its users do: started with a HOME of its own, its
// output in files there, its readiness read from that output, and stopped (SIGTERM, then waited for) when it goes.

#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vl::bench {

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

/// A child process with its own HOME, its standard output in a file; killed when it goes.
class Child {
public:
    Child(const std::filesystem::path& home, std::vector<std::string> argv_text) : out_(home / "stdout.log") {
        std::vector<std::string> entries;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.rfind("HOME=", 0) != 0 && entry.rfind("SPDLOG_LEVEL=", 0) != 0) entries.push_back(entry);
        }
        entries.push_back("HOME=" + home.string());
        entries.push_back("NO_COLOR=1");
        std::vector<char*> envp;
        for (auto& e : entries) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (out_.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
            std::fprintf(stderr, "cannot start %s\n", argv[0]);
            std::abort();
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    /// Waits until the output holds `marker` and returns the rest of that line.
    std::string wait_for(const std::string& marker) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            const std::string text = read_text(out_);
            if (const auto at = text.find(marker); at != std::string::npos) {
                const auto end = text.find('\n', at);
                if (end != std::string::npos) return text.substr(at + marker.size(), end - at - marker.size());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::fprintf(stderr, "no \"%s\" in %s:\n%s\n", marker.c_str(), out_.c_str(), read_text(out_).c_str());
        std::abort();
    }
    pid_t pid() const { return pid_; }

private:
    std::filesystem::path out_;
    pid_t pid_ = -1;
};

}  // namespace vl::bench
