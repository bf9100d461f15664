// The lifecycle service driven by an independent Python grpcio client, over TCP and the Unix socket.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>

#include "lifecycle_gateway.h"
#include "tests/support/temp_dir.h"

namespace vl::gateway::lifecycle::testing {
namespace {

TEST(PythonLifecycleClient, OverTcpAndUnixSocket) {
    vl::testing::TempDir single_dir;
    vl::testing::TempDir tenanted_dir;
    LifecycleGateway gateway(single_dir.path());
    LifecycleGateway tenanted(tenanted_dir.path(), TenancyMode::Tenanted);
    for (const std::string& target : {gateway.tcp_target(), gateway.unix_target()}) {
        const std::string command = std::string("/usr/bin/python3 ") + VL_LIFECYCLE_PYTHON_CLIENT + " " +
                                    VL_LIFECYCLE_PYTHON_STUBS + " " + target + " " + tenanted.tcp_target() + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string output;
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
        const int status = pclose(pipe);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << target << "\n" << output;
        EXPECT_NE(output.find("ok"), std::string::npos) << output;
    }
}

}  // namespace
}  // namespace vl::gateway::lifecycle::testing
