// The lifecycle service driven by an independent Python grpcio client, over TCP and the Unix socket.

#include <gtest/gtest.h>

#include "lifecycle_gateway.h"
#include "tests/support/command.h"
#include "tests/support/temp_dir.h"

namespace vl::gateway::lifecycle::testing {
namespace {

TEST(PythonLifecycleClient, OverTcpAndUnixSocket) {
    vl::testing::TempDir single_dir;
    vl::testing::TempDir tenanted_dir;
    LifecycleGateway gateway(single_dir.path());
    LifecycleGateway tenanted(tenanted_dir.path(), TenancyMode::Tenanted);
    // Each address of the single-tenant gateway is tried in turn, while the tenanted gateway is
    // passed by its TCP target on both runs.
    for (const std::string& target : {gateway.tcp_target(), gateway.unix_target()}) {
        // The "2>&1" folds the client's error stream into the captured output, so a failing run's
        // messages appear in the assertion text.
        const std::string command = std::string("/usr/bin/python3 ") + VL_LIFECYCLE_PYTHON_CLIENT + " " +
                                    VL_LIFECYCLE_PYTHON_STUBS + " " + target + " " + tenanted.tcp_target() + " 2>&1";
        const auto run = vl::testing::run_command(command);
        EXPECT_TRUE(run.exited_zero) << target << "\n" << run.output;
        // A zero exit is not enough on its own: the output must also contain "ok".
        EXPECT_NE(run.output.find("ok"), std::string::npos) << run.output;
    }
}

}  // namespace
}  // namespace vl::gateway::lifecycle::testing
