// Credential tokens and their constant-time check.

#include <gtest/gtest.h>

#include <string>

#include "gateway/src/registry/store.h"
#include "gateway/src/registry/token.h"
#include "test_support.h"

namespace vl::gateway::registry {
namespace {

using testing::id_of;
using testing::record_of;

// Two calls must differ and each must have the 36-character 8-4-4-4-12 layout in lowercase hex.
// Index 14 holds the version digit '4', and index 19 holds one of 8, 9, a or b, the standard UUID
// variant.
TEST(TokenTest, GeneratedTokensAreDistinctVersion4Uuids) {
    const std::string a = generate_credential_token();
    const std::string b = generate_credential_token();
    EXPECT_NE(a, b);
    for (const std::string& t : {a, b}) {
        ASSERT_EQ(t.size(), 36u);
        EXPECT_EQ(t[14], '4');
        EXPECT_NE(std::string("89ab").find(t[19]), std::string::npos) << t;
        for (std::size_t i = 0; i < t.size(); ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                EXPECT_EQ(t[i], '-');
            } else {
                EXPECT_NE(std::string("0123456789abcdef").find(t[i]), std::string::npos) << t;
            }
        }
    }
}

// The stored token is set on agent id_of(1) only when registered is true. The name becomes the
// test's suffix.
struct TokenCase {
    const char* name;
    std::string stored;
    std::string presented;
    bool registered;
    TokenValidation expected;
};

class ValidateTokenTest : public ::testing::TestWithParam<TokenCase> {};

// Each case builds a fresh registry, so no case sees another's agent.
TEST_P(ValidateTokenTest, Outcome) {
    const TokenCase& c = GetParam();
    ZezuzRegistry registry;
    if (c.registered) {
        ZezuzRecord r = record_of(id_of(1));
        r.credential_token = c.stored;
        ASSERT_TRUE(registry.register_zezuz(r));
    }
    EXPECT_EQ(validate_token(registry, id_of(1), c.presented), c.expected);
}

// The other cases' presented values are made from this one by cutting, altering or emptying it.
const std::string kToken = "6f1c2a8e-3b4d-4e5f-9a0b-1c2d3e4f5a6b";

// The cases cover a shorter value, differences at the first and at the last character, and empty
// presented tokens. An empty stored token is rejected even against an empty presentation. An agent
// that is not registered yields NotFound carrying its id.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateTokenTest,
    ::testing::Values(
        TokenCase{"equal", kToken, kToken, true, {TokenValidation::Valid{}}},
        TokenCase{"one_char_short", kToken, kToken.substr(0, 35), true, {TokenValidation::Mismatch{}}},
        TokenCase{"last_char_differs", kToken, kToken.substr(0, 35) + "c", true, {TokenValidation::Mismatch{}}},
        TokenCase{"first_char_differs", kToken, "7" + kToken.substr(1), true, {TokenValidation::Mismatch{}}},
        TokenCase{"empty_presented", kToken, "", true, {TokenValidation::Mismatch{}}},
        // An agent without a token (one restored from storage) never authenticates.
        TokenCase{"both_empty", "", "", true, {TokenValidation::Mismatch{}}},
        TokenCase{"empty_stored", "", kToken, true, {TokenValidation::Mismatch{}}},
        TokenCase{"unknown_agent", kToken, kToken, false, {TokenValidation::NotFound{id_of(1)}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vl::gateway::registry
