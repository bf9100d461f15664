// The policy service driven by an independent Python grpcio client over TCP and the Unix socket, including an
// OpControlStream that receives signals published in this process.

#include <gtest/gtest.h>

#include "decision_gateway.h"
#include "tests/support/command.h"

namespace vl::gateway::service::testing {
namespace {

TEST(PythonDecisionClient, OverTcpAndUnixSocket) {
    DecisionGateway gateway;
    int n = 0;
    for (const std::string& target : {gateway.tcp_target(), gateway.unix_target()}) {
        const std::string did = "did:key:zPython" + std::to_string(n++);
        const std::string token = gateway.register_agent("acme", "core", did);
        const std::string command = std::string("/usr/bin/python3 ") + VL_DECISION_PYTHON_CLIENT + " " +
                                    VL_DECISION_PYTHON_STUBS + " " + target + " acme core " + did + " " + token +
                                    " 2>&1";
        const auto run = vl::testing::run_command(command, [&](std::string_view line) {
            // The client has opened its OpControlStream: publish what it waits for.
            if (line == "subscribed\n") {
                gateway.publisher()->publish({"acme", "core", did}, "op-py", ops::kSignalTerminate);
                gateway.publisher()->publish_global_halt(1);
            }
        });
        EXPECT_TRUE(run.exited_zero) << target << "\n" << run.output;
        EXPECT_NE(run.output.find("ok"), std::string::npos) << run.output;
    }
}

}  // namespace
}  // namespace vl::gateway::service::testing
