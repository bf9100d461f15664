// The approval, audit and secrets services driven by an independent Python grpcio client over TCP and the Unix
// socket.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services_gateway.h"
#include "tests/support/command.h"

namespace vl::gateway::service::testing {
namespace {

// Wraps `text` in single quotes so the shell passes it as one argument; each embedded single quote
// becomes '\'' (close, escaped quote, reopen), so it's turns into 'it'\''s'.
std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char ch : text) {
        if (ch == '\'') {
            out += "'\\''";
        } else {
            out += ch;
        }
    }
    return out + "'";
}

// Each round starts its own gateway, so the TCP and Unix-socket runs share no agents, secrets or
// approvals.
TEST(PythonServicesClient, ApprovalsAuditAndSecretsOverTcpAndUnixSocket) {
    const std::string client =
        (std::filesystem::path(VL_DECISION_PYTHON_CLIENT).parent_path() / "services_client.py").string();
    int round = 0;
    for (const bool unix_socket : {false, true}) {
        ServicesGateway gateway;
        // The round number suffixes every DID, keeping the two rounds' agents distinct.
        const std::string n = std::to_string(round++);
        const TestAgent approver = gateway.agent("acme", "red", "did:key:zPyApprover" + n);
        const TestAgent peer = gateway.agent("acme", "red", "did:key:zPyPeer" + n);
        const TestAgent globex = gateway.agent("globex", "red", "did:key:zPyGlobex" + n);
        // Each key is the org, team and name joined by a separator byte; the literal is split
        // before the name because a hex escape would otherwise swallow the name's leading hex
        // digits. Both organisations hold API_KEY with different values, and only acme holds
        // ACME_ONLY.
        ASSERT_TRUE(gateway.secrets()
                        ->register_secret({"acme\x1fred\x1f"
                                           "API_KEY",
                                           "acme-key"})
                        .has_value());
        ASSERT_TRUE(gateway.secrets()
                        ->register_secret({"acme\x1fred\x1f"
                                           "ACME_ONLY",
                                           "acme-only"})
                        .has_value());
        ASSERT_TRUE(gateway.secrets()
                        ->register_secret({"globex\x1fred\x1f"
                                           "API_KEY",
                                           "globex-key"})
                        .has_value());

        // The client learns each agent's credentials and the id of one approval filed by that
        // agent.
        nlohmann::json setup;
        for (const auto& [name, agent] : {std::pair{"approver", &approver}, {"peer", &peer}, {"globex", &globex}}) {
            setup["agents"][name] = {
                {"org", agent->org}, {"team", agent->team}, {"did", agent->did}, {"token", agent->token}};
            setup["approvals"][name] = gateway.file_approval(*agent).to_string();
        }
        // The JSON travels as one quoted argument, and stderr is merged into the captured output
        // so a failure shows in the test message.
        const std::string command = "/usr/bin/python3 " + client + " " + VL_DECISION_PYTHON_STUBS + " " +
                                    (unix_socket ? gateway.unix_target() : gateway.tcp_target()) + " " +
                                    shell_quote(setup.dump()) + " 2>&1";
        const auto run = vl::testing::run_command(command);
        EXPECT_TRUE(run.exited_zero) << (unix_socket ? "unix" : "tcp") << "\n" << run.output;
        EXPECT_NE(run.output.find("ok"), std::string::npos) << run.output;
    }
}

}  // namespace
}  // namespace vl::gateway::service::testing
