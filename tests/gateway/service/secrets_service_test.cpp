// Secret dispatch through the real server: two organisations (and a tenant-less agent) with seeded secrets,
// each caller resolving only its own tenant's values, and every failure text.

#include <gtest/gtest.h>

#include "services_gateway.h"

namespace vl::gateway::service::testing {
namespace {

namespace spb = ::velmora::secrets::v1;

// Builds the full key that register_secret takes by joining organisation, team and name with the
// 0x1f separator, for example key("acme", "red", "API_KEY") gives "acme\x1fred\x1fAPI_KEY"; the
// untenanted secret, with organisation and team empty, has a key that starts with two separators.
std::string key(const std::string& org, const std::string& team, const std::string& name) {
    return org + '\x1f' + team + '\x1f' + name;
}

// The parameter picks the transport for every call: true sends it over the Unix socket, false over
// loopback TCP.
class SecretsServiceTest : public ::testing::TestWithParam<bool> {
protected:
    // Fails the test if the store refuses the secret, so that later cases never run against a
    // store missing a value they expect.
    void seed(const std::string& full_key, const std::string& value) {
        ASSERT_TRUE(gateway.secrets()->register_secret({full_key, value}).has_value());
    }

    // A null caller adds no credential token, which is how the last case reaches UNAUTHENTICATED.
    // Every call asks for the tool http_get with a 30-second deadline, on a fresh stub over the
    // channel the parameter picks.
    std::pair<grpc::Status, spb::DispatchToolResponse> dispatch(const TestAgent* caller, const std::string& args) {
        grpc::ClientContext context;
        if (caller != nullptr) authenticate(context, *caller);
        set_deadline(context);
        spb::DispatchToolRequest request;
        request.set_tool("http_get");
        request.set_args_json(args);
        spb::DispatchToolResponse response;
        auto stub = spb::SecretsService::NewStub(gateway.channel(GetParam()));
        grpc::Status status = stub->DispatchTool(&context, request, &response);
        return {status, response};
    }

    // Each test gets its own gateway, so the registry and the secrets store start empty and hold
    // only what this test seeds.
    ServicesGateway gateway;
};

TEST_P(SecretsServiceTest, EachCallerResolvesItsOwnTenantOnly) {
    const TestAgent acme_red = gateway.agent("acme", "red", "did:key:zSecretsAcme");
    const TestAgent globex_red = gateway.agent("globex", "red", "did:key:zSecretsGlobex");
    const TestAgent acme_blue = gateway.agent("acme", "blue", "did:key:zSecretsBlue");
    const TestAgent nobody = gateway.agent("", "", "did:key:zSecretsNobody");
    seed(key("acme", "red", "API_KEY"), "acme-red-key");
    seed(key("acme", "red", "DB_PASS"), "s3cr\"et");
    seed(key("globex", "red", "API_KEY"), "globex-red-key");
    seed(key("", "", "API_KEY"), "untenanted-key");
    // The inserted text cannot be written back out as JSON, which drives the INTERNAL case.
    seed(key("acme", "red", "BAD_UTF8"), std::string("\xff\xfe", 2));

    // When the code is OK, result is the resolved JSON and names the placeholders resolved, in
    // walk order and with repeats. Otherwise result is the expected status message.
    struct Case {
        std::string name;
        const TestAgent* caller;
        std::string args;
        grpc::StatusCode code;
        std::string result;  // resolved JSON, or the status message
        std::vector<std::string> names = {};
    };
    // The cases rely on the output being compact with its keys sorted. A placeholder in a key or
    // in the wrong form is left alone. A missing name that the walk meets before too-deep nesting
    // wins over the depth error. Unclosed nesting fails as invalid JSON rather than as too deep.
    const std::vector<Case> cases = {
        {"acme's value", &acme_red, R"({"key":"${API_KEY}"})", grpc::OK, R"({"key":"acme-red-key"})", {"API_KEY"}},
        {"same team name, other organisation",
         &globex_red,
         R"({"key":"${API_KEY}"})",
         grpc::OK,
         R"({"key":"globex-red-key"})",
         {"API_KEY"}},
        {"no organisation and no team",
         &nobody,
         R"({"key":"${API_KEY}"})",
         grpc::OK,
         R"({"key":"untenanted-key"})",
         {"API_KEY"}},
        {"another team of the organisation holds none", &acme_blue, R"({"key":"${API_KEY}"})",
         grpc::FAILED_PRECONDITION, "Unknown placeholder: ${API_KEY}"},
        {"globex cannot read acme's other secret", &globex_red, R"({"p":"${DB_PASS}"})", grpc::FAILED_PRECONDITION,
         "Unknown placeholder: ${DB_PASS}"},
        {"no placeholders: compact, keys sorted", &acme_red, "{ \"b\" : 1,  \"a\" : [true, null, 2.5] }", grpc::OK,
         R"({"a":[true,null,2.5],"b":1})"},
        {"twice in one string, inserted text escaped",
         &acme_red,
         R"({"u":"${DB_PASS}:${DB_PASS}","v":["${API_KEY}"]})",
         grpc::OK,
         R"({"u":"s3cr\"et:s3cr\"et","v":["acme-red-key"]})",
         {"DB_PASS", "DB_PASS", "API_KEY"}},
        {"look-alikes stay", &acme_red, R"({"a":"${api_key}","b":"$API_KEY","c":"${1X}","${API_KEY}":0})", grpc::OK,
         R"({"${API_KEY}":0,"a":"${api_key}","b":"$API_KEY","c":"${1X}"})"},
        {"first missing name in walk order", &acme_red, R"({"b":"${API_KEY}","a":"${MISSING}"})",
         grpc::FAILED_PRECONDITION, "Unknown placeholder: ${MISSING}"},
        {"not JSON", &acme_red, "{\"a\":", grpc::INVALID_ARGUMENT, "args_json is not valid JSON: "},
        {"empty arguments", &acme_red, "", grpc::INVALID_ARGUMENT, "args_json is not valid JSON: "},
        {"secret that cannot be written as JSON", &acme_red, R"({"x":"${BAD_UTF8}"})", grpc::INTERNAL,
         "failed to serialize resolved args: "},
        {"nested too deep", &acme_red, std::string(200, '[') + std::string(200, ']'), grpc::INVALID_ARGUMENT,
         "arguments nested too deeply"},
        {"nested far too deep", &acme_red, std::string(300000, '[') + std::string(300000, ']'),
         grpc::INVALID_ARGUMENT, "arguments nested too deeply"},
        {"missing name before the deep part in walk order", &acme_red,
         R"({"a":"${MISSING}","b":)" + std::string(300, '[') + std::string(300, ']') + "}", grpc::FAILED_PRECONDITION,
         "Unknown placeholder: ${MISSING}"},
        {"far too deep and not closed", &acme_red, std::string(300000, '['), grpc::INVALID_ARGUMENT,
         "args_json is not valid JSON: "},
        {"no credential token", nullptr, "{}", grpc::UNAUTHENTICATED, "missing credential token"},
    };
    // Cases run in order against the same seeded store, each with its own client context and stub.
    for (const Case& c : cases) {
        const auto [status, response] = dispatch(c.caller, c.args);
        EXPECT_EQ(status.error_code(), c.code) << c.name << ": " << status.error_message();
        if (c.code == grpc::OK) {
            EXPECT_EQ(response.resolved_args_json(), c.result) << c.name;
            EXPECT_EQ(std::vector<std::string>(response.resolved_names().begin(), response.resolved_names().end()),
                      c.names)
                << c.name;
        } else if (c.result.ends_with(": ")) {
            EXPECT_TRUE(status.error_message().starts_with(c.result)) << c.name << ": " << status.error_message();
            EXPECT_GT(status.error_message().size(), c.result.size()) << c.name;
        } else {
            EXPECT_EQ(status.error_message(), c.result) << c.name;
        }
    }
    // Dispatch only reads the store.
    EXPECT_EQ(gateway.secrets()->list().size(), 5u);
}

// The test names end in Tcp or UnixSocket, so a failure shows which transport it came from.
INSTANTIATE_TEST_SUITE_P(Transports, SecretsServiceTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "UnixSocket" : "Tcp"; });

}  // namespace
}  // namespace vl::gateway::service::testing
