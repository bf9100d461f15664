#pragma once
// Running a helper program (a Python client, a browser) through the shell and collecting its output.

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace vl::testing {

struct CommandRun {
    bool exited_zero = false;
    std::string output;  ///< what the command wrote to its standard output (add 2>&1 for its errors too)
};

/// Runs `command` with /bin/sh and reads its output as it comes; `on_line` sees each whole line, newline
/// included, as soon as it arrives, so a test can answer a client that waits.
inline CommandRun run_command(const std::string& command,
                              const std::function<void(std::string_view line)>& on_line = {}) {
    CommandRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        run.output = "cannot start the command: " + std::string(std::strerror(errno));
        return run;
    }
    char* line = nullptr;
    std::size_t capacity = 0;
    for (ssize_t n; (n = ::getline(&line, &capacity, pipe)) > 0;) {
        const std::string_view text(line, static_cast<std::size_t>(n));
        run.output += text;
        if (on_line) on_line(text);
    }
    std::free(line);
    const int status = ::pclose(pipe);
    run.exited_zero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

}  // namespace vl::testing
