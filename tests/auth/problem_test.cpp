// Problem-detail responses, byte for byte.

#include "auth/problem.h"

#include <gtest/gtest.h>

namespace vl::auth {
namespace {

struct ErrorCase {
    const char* name;
    AuthError error;
    std::uint16_t status;
    std::string body;
    // The expected Retry-After value, or nullopt when that header must be absent.
    std::optional<std::string> retry_after;
};

class AuthErrorResponseTest : public ::testing::TestWithParam<ErrorCase> {};

// content-type is always set and retry-after only when expected. The header count of 1 or 2 rules
// out any other header.
TEST_P(AuthErrorResponseTest, RendersStatusHeadersAndBody) {
    const auto& c = GetParam();
    const HttpResponse response = c.error.into_response();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.header("content-type"), "application/problem+json");
    EXPECT_EQ(response.header("retry-after"), c.retry_after);
    EXPECT_EQ(response.headers.size(), c.retry_after ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, AuthErrorResponseTest,
    ::testing::Values(
        ErrorCase{
            "missing", AuthError::missing_authorization(), 401,
            R"({"type":"about:blank","title":"Unauthorized","status":401,"detail":"Missing Authorization header"})",
            std::nullopt},
        ErrorCase{
            "invalid", AuthError::invalid_token("failed to decode JWT: InvalidSignature"), 401,
            R"({"type":"about:blank","title":"Unauthorized","status":401,"detail":"Invalid token: failed to decode JWT: InvalidSignature"})",
            std::nullopt},
        ErrorCase{"expired", AuthError::token_expired(), 401,
                  R"({"type":"about:blank","title":"Unauthorized","status":401,"detail":"Token has expired"})",
                  std::nullopt},
        ErrorCase{
            "rate_limited", AuthError::rate_limited(30), 429,
            R"({"type":"about:blank","title":"Too Many Requests","status":429,"detail":"Rate limit exceeded. Retry after 30 seconds"})",
            "30"},
        ErrorCase{
            "scope", AuthError::insufficient_scope(Scope::Admin), 403,
            R"({"type":"about:blank","title":"Forbidden","status":403,"detail":"Insufficient scope: requires 'admin'"})",
            std::nullopt},
        ErrorCase{
            "escaped_reason", AuthError::invalid_token("a \"quoted\"\nline\x1f"), 401,
            R"({"type":"about:blank","title":"Unauthorized","status":401,"detail":"Invalid token: a \"quoted\"\nline\u001f"})",
            std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Only an ExpiredSignature decode error becomes TokenExpired. Other decode errors become
// InvalidToken, with the JWT error text after "Invalid token: ".
TEST(AuthErrorTest, JwtErrorsMapToExpiredOrInvalid) {
    EXPECT_EQ(AuthError::from_jwt_error(JwtError::decode("ExpiredSignature")).kind, AuthError::Kind::TokenExpired);
    auto invalid = AuthError::from_jwt_error(JwtError::decode("InvalidSignature"));
    EXPECT_EQ(invalid.kind, AuthError::Kind::InvalidToken);
    EXPECT_EQ(invalid.detail(), "Invalid token: failed to decode JWT: InvalidSignature");
}

struct ProblemCase {
    const char* name;
    ProblemDetail problem;
    std::uint16_t status;
    std::string body;
};

// A 404 with every optional member set, so their order in the body can be checked.
ProblemDetail full_problem() {
    auto p = ProblemDetail::from_status(404).with_detail("no such thing");
    p.instance = "/v1/x";
    p.error_code = "E1";
    return p;
}

class ProblemDetailTest : public ::testing::TestWithParam<ProblemCase> {};

TEST_P(ProblemDetailTest, RendersMembersInOrder) {
    const auto& c = GetParam();
    const auto response = c.problem.into_response();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.header("content-type"), "application/problem+json");
}

// Statuses 1000 and 99 are sent as HTTP 500 while the body keeps the given number. 599 is kept as
// the status but has no phrase, so its title is "Unknown Error". The unwritable detail replaces
// the whole response with a fixed 500 body.
INSTANTIATE_TEST_SUITE_P(
    Problems, ProblemDetailTest,
    ::testing::Values(
        ProblemCase{"bare", ProblemDetail::from_status(503), 503,
                    R"({"type":"about:blank","title":"Service Unavailable","status":503})"},
        ProblemCase{
            "all_members", full_problem(), 404,
            R"({"type":"about:blank","title":"Not Found","status":404,"detail":"no such thing","instance":"/v1/x","error_code":"E1"})"},
        ProblemCase{"status_1000", ProblemDetail::from_status(1000), 500,
                    R"({"type":"about:blank","title":"Unknown Error","status":1000})"},
        ProblemCase{"status_99", ProblemDetail::from_status(99), 500,
                    R"({"type":"about:blank","title":"Unknown Error","status":99})"},
        ProblemCase{"status_599_no_phrase", ProblemDetail::from_status(599), 599,
                    R"({"type":"about:blank","title":"Unknown Error","status":599})"},
        ProblemCase{"unwritable_detail", ProblemDetail::from_status(401).with_detail("bad \xff utf-8"), 401,
                    R"({"type":"about:blank","title":"Internal Server Error","status":500})"}),
    [](const auto& info) { return std::string(info.param.name); });

// 67 bytes is the length of the 500 body expected in unwritable_detail: 22 bytes for type, 32 for
// title and 13 for status with the closing brace.
TEST(ProblemDetailTest, FallbackBodyIsSixtySevenBytes) { EXPECT_EQ(kFallbackProblemBody.size(), 67u); }

}  // namespace
}  // namespace vl::auth
