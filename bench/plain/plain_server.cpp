// The plain generated callback service the gRPC benchmarks measure the gateway against, as a process of its own,
// so that a benchmark can count its context switches and CPU time apart from the load generator's:
//
//     vl_plain_server [--append FILE] --socket PATH | --listen HOST:PORT
//
// It answers every CheckAction with a fixed allow (the framework's own floor), with the framework settings the
// gateway runs with, prints "listening <target>" once bound and serves until SIGTERM or SIGINT. With --append, it
// first appends one audit-sized line to FILE per call (opened for appending, created if missing): the floor plus
// the one write system call a decision's audit line costs.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <absl/synchronization/mutex.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "bench/support/grpc_load.h"

int main(int argc, char** argv) {
    const bool with_append = argc == 5 && std::strcmp(argv[1], "--append") == 0;
    char** listen = with_append ? argv + 3 : argv + 1;
    if ((argc != 3 && !with_append) ||
        (std::strcmp(listen[0], "--socket") != 0 && std::strcmp(listen[0], "--listen") != 0)) {
        std::fprintf(stderr, "usage: %s [--append FILE] --socket PATH | --listen HOST:PORT\n", argv[0]);
        return 2;
    }
    int append_fd = -1;
    if (with_append) {
        append_fd = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (append_fd < 0) {
            std::perror(argv[2]);
            return 1;
        }
    }
    const bool unix_socket = std::strcmp(listen[0], "--socket") == 0;
    std::string target = unix_socket ? "unix:" + std::string(listen[1]) : std::string(listen[1]);

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // before the framework starts its threads

    // As the gateway does: Debian's abseil keeps mutex deadlock detection on, and gRPC's locks pay for it.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

    vl::bench::PlainPolicy service(append_fd);
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort(target, grpc::InsecureServerCredentials(), &port);
    vl::bench::common_settings(builder);
    builder.RegisterService(&service);
    auto server = builder.BuildAndStart();
    if (!server) {
        std::fprintf(stderr, "cannot serve on %s\n", target.c_str());
        return 1;
    }
    if (!unix_socket) target = target.substr(0, target.rfind(':') + 1) + std::to_string(port);
    std::printf("listening %s\n", target.c_str());
    std::fflush(stdout);

    int received = 0;
    sigwait(&stop_signals, &received);
    server->Shutdown();
    if (append_fd >= 0) ::close(append_fd);
    return 0;
}
