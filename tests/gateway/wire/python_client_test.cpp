// An independent client in another language (python3-grpcio with stubs generated from the .proto files)
// drives the dispatch over TCP and the Unix socket.

#include "test_server.h"
#include "test_services.h"
#include "tests/support/command.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vl::gateway::wire {
namespace {

using namespace vl::gateway::wire::testing;

TEST(PythonClient, DrivesEveryCallTypeOverTcpAndUnixSocket) {
    auto rejections = std::make_shared<std::atomic<int>>(0);
    std::vector<InterceptedDispatcher> services;
    // Policy and Lifecycle get the lenient interceptor; the other four dispatchers share one
    // strict interceptor setup and one rejection counter.
    services.push_back({make_dispatcher(std::make_shared<PolicyImpl>()), lenient_interceptor()});
    services.push_back({make_dispatcher(std::make_shared<SecretsImpl>()), strict_interceptor(rejections)});
    services.push_back({make_dispatcher(std::make_shared<AuditImpl>()), strict_interceptor(rejections)});
    services.push_back({make_dispatcher(std::make_shared<ApprovalImpl>()), strict_interceptor(rejections)});
    services.push_back({make_dispatcher(std::make_shared<InvalidationImpl>()), strict_interceptor(rejections)});
    services.push_back({make_dispatcher(std::make_shared<LifecycleImpl>()), lenient_interceptor()});
    // The server takes the six dispatchers by move, so `services` must not be used after this
    // line.
    TestServer server(std::move(services));

    // Arguments are the client script, the generated stubs, then the TCP and Unix-socket targets;
    // 2>&1 folds stderr into the captured output, so a failing run prints the client's errors.
    const std::string command = std::string("/usr/bin/python3 ") + VL_WIRE_PYTHON_CLIENT + " " + VL_WIRE_PYTHON_STUBS +
                                " " + server.tcp_target() + " " + server.unix_target() + " 2>&1";
    const auto run = vl::testing::run_command(command);
    EXPECT_TRUE(run.exited_zero) << run.output;
    // Both checks must hold: a zero exit, and "ok" anywhere in the output, since find matches a
    // substring.
    EXPECT_NE(run.output.find("ok"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace vl::gateway::wire
