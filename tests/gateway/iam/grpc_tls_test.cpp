// gRPC TLS settings from the environment and loading of the PEM files.

#include "gateway/src/iam/grpc_tls.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vl::gateway::iam {
namespace {

struct TlsCase {
    const char* name;
    // Values for the cert, key and client CA variables, handed to ScopedEnv for the length of the
    // test.
    std::optional<std::string> cert, key, ca;
    std::optional<GrpcTlsConfig> expected;
    // Checked only when a config is expected.
    ClientCertPolicy policy = ClientCertPolicy::None;
};

class GrpcTlsEnvTest : public ::testing::TestWithParam<TlsCase> {};

// Compares the three paths; the policy is checked separately, through client_cert_policy().
bool same(const GrpcTlsConfig& a, const GrpcTlsConfig& b) {
    return a.cert_path == b.cert_path && a.key_path == b.key_path && a.client_ca_path == b.client_ca_path;
}

TEST_P(GrpcTlsEnvTest, ReadsTheVariables) {
    const auto& c = GetParam();
    vl::testing::ScopedEnv env{
        {"VL_GATEWAY_GRPC_TLS_CERT", c.cert}, {"VL_GATEWAY_GRPC_TLS_KEY", c.key}, {"VL_GATEWAY_GRPC_CLIENT_CA", c.ca}};
    auto config = GrpcTlsConfig::from_env();
    ASSERT_EQ(config.has_value(), c.expected.has_value());
    if (config) {
        EXPECT_TRUE(same(*config, *c.expected));
        EXPECT_EQ(config->client_cert_policy(), c.policy);
    }
}

// A config needs both a cert and a key, each non-empty and valid UTF-8; a CA alone gives none.
// Paths are kept untrimmed, and an empty CA counts as absent. A CA path turns the policy to
// RequireAndVerify.
INSTANTIATE_TEST_SUITE_P(
    Variables, GrpcTlsEnvTest,
    ::testing::Values(TlsCase{"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                      TlsCase{"only_client_ca", std::nullopt, std::nullopt, "/ca.pem", std::nullopt},
                      TlsCase{"cert_without_key", "/c.pem", std::nullopt, std::nullopt, std::nullopt},
                      TlsCase{"empty_key", "/c.pem", "", std::nullopt, std::nullopt},
                      TlsCase{"invalid_utf8_cert", "/c\xff.pem", "/k.pem", std::nullopt, std::nullopt},
                      TlsCase{"server_tls", "/c.pem", "/k.pem", std::nullopt,
                              GrpcTlsConfig{"/c.pem", "/k.pem", std::nullopt}},
                      TlsCase{"untrimmed", " /c.pem", "/k.pem ", "", GrpcTlsConfig{" /c.pem", "/k.pem ", std::nullopt}},
                      TlsCase{"mutual_tls", "/c.pem", "/k.pem", "/ca.pem", GrpcTlsConfig{"/c.pem", "/k.pem", "/ca.pem"},
                              ClientCertPolicy::RequireAndVerify}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GrpcTlsLoadTest, ReadsFilesAndRequiresClientCertificatesWithACa) {
    const vl::testing::TempDir dir;
    GrpcTlsConfig config{dir.write("c.pem", "CERT").string(), dir.write("k.pem", "PRIVATE KEY MATERIAL").string(),
                         dir.write("ca.pem", "CA").string()};
    // load() returns the file contents as read, without checking them as PEM, since these files
    // hold plain words.
    auto material = config.load();
    ASSERT_TRUE(material) << material.error();
    EXPECT_EQ(material->cert_chain_pem, "CERT");
    EXPECT_EQ(material->private_key_pem, "PRIVATE KEY MATERIAL");
    EXPECT_EQ(material->client_ca_pem, "CA");
    EXPECT_EQ(material->client_cert_policy, ClientCertPolicy::RequireAndVerify);

    // With the CA path pointing at a missing file, loading fails. The error names the client CA
    // file and carries the OS message, but never the private key contents.
    config.client_ca_path = (dir / "missing.pem").string();
    auto failed = config.load();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("client CA file"), std::string::npos);
    EXPECT_NE(failed.error().find("No such file or directory"), std::string::npos);
    EXPECT_EQ(failed.error().find("PRIVATE KEY"), std::string::npos);
}

}  // namespace
}  // namespace vl::gateway::iam
