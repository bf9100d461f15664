// The policy service driven by an independent Python grpcio client over TCP and the Unix socket, including an
// OpControlStream that receives signals published in this process.

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>

#include "decision_gateway.h"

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
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
            output += buffer;
            // The client has opened its OpControlStream: publish what it waits for.
            if (std::string_view(buffer) == "subscribed\n") {
                gateway.publisher()->publish({"acme", "core", did}, "op-py", ops::kSignalTerminate);
                gateway.publisher()->publish_global_halt(1);
            }
        }
        const int status = pclose(pipe);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << target << "\n" << output;
        EXPECT_NE(output.find("ok"), std::string::npos) << output;
    }
}

}  // namespace
}  // namespace vl::gateway::service::testing
