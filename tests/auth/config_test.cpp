// Authentication settings from the environment and the strict / bypass start-up decision.

#include "auth/config.h"

#include <gtest/gtest.h>

#include "platform/log.h"
#include "tests/auth/test_support.h"

namespace vl::auth {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// A secret of exactly 32 bytes. It is the shortest that the cases accept, while the 31-byte case
// beside it is refused, so the length boundary sits here.
const std::string kSecret32(32, 's');

/// Every authentication variable unset and HOME pointed at a private directory.
class AuthEnvTest : public ::testing::Test {
protected:
    // HOME is pointed at this directory so the default key path resolves inside it. It is declared
    // before clean_ because clean_'s initializer reads home_.path(), and members are built in
    // declaration order.
    TempDir home_;
    // Every variable the authentication settings read is unset, nullopt meaning unset, so the
    // runner's own environment cannot leak into a case. Each test then layers its own ScopedEnv
    // with only the variables it needs.
    ScopedEnv clean_{{"VL_AUTH", std::nullopt},           {"VL_GATEWAY_AUTH", std::nullopt},
                     {"VL_JWT_SECRET", std::nullopt},     {"VL_API_KEYS_PATH", std::nullopt},
                     {"VL_RATE_LIMIT_RPM", std::nullopt}, {"VL_RATE_LIMIT_WINDOW_SECS", std::nullopt},
                     {"HOME", home_.path().string()}};
};

// ---- AuthConfig::from_env ------------------------------------------------------------------------

struct ConfigCase {
    const char* name;
    // The VL_AUTH value. Nullopt leaves it unset, as it does for secret and rpm.
    std::optional<std::string> vl_auth;
    std::optional<std::string> secret;
    std::optional<std::string> rpm;
    // The error from_env must return. Nullopt means the call must succeed and the remaining checks
    // apply.
    std::optional<AuthConfigError> error;
    // Read only on success. True also requires that no JWT secret is held and that the mode is
    // DisabledExplicitly.
    bool disabled = false;
};

// Takes its cases from ConfigCase and its clean environment from AuthEnvTest.
class AuthConfigTest : public AuthEnvTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(AuthConfigTest, ReadsTheStrictSettings) {
    const auto& c = GetParam();
    // Sets only the case's three variables over the cleared environment, so the fields left as
    // nullopt stay unset.
    ScopedEnv env{{"VL_AUTH", c.vl_auth}, {"VL_JWT_SECRET", c.secret}, {"VL_RATE_LIMIT_RPM", c.rpm}};
    auto config = AuthConfig::from_env();
    if (c.error) {
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error(), *c.error);
        // A refusal must never quote a supplied secret. An empty secret is skipped because
        // find("") always matches at position 0.
        if (c.secret && !c.secret->empty()) {
            EXPECT_EQ(config.error().to_string().find(*c.secret), std::string::npos);
        }
        return;
    }
    // On failure the error text is streamed into the assertion message to show why.
    ASSERT_TRUE(config) << config.error().to_string();
    EXPECT_EQ(config->disabled, c.disabled);
    // An enabled configuration must carry the secret, and a disabled one must not.
    EXPECT_EQ(config->jwt_secret.has_value(), !c.disabled);
    EXPECT_EQ(config->mode, c.disabled ? AuthMode::DisabledExplicitly : AuthMode::Enforced);
}

// The too-short error reports the length seen: 31 for the 31-byte case, and 0 for an empty secret,
// which counts as set but too short rather than missing. VL_AUTH disables authentication only as
// exactly "off" or "OFF". "Off" and " off" fall through to the secret check and fail as missing. A
// rate of "0" is refused even alongside a valid secret. The final lambda turns each case's name
// into its test name.
INSTANTIATE_TEST_SUITE_P(
    Settings, AuthConfigTest,
    ::testing::Values(
        ConfigCase{"secret_32_bytes", std::nullopt, kSecret32, std::nullopt, std::nullopt},
        ConfigCase{"missing_secret", std::nullopt, std::nullopt, std::nullopt, AuthConfigError::missing_jwt_secret()},
        ConfigCase{"empty_secret", std::nullopt, "", std::nullopt, AuthConfigError::jwt_secret_too_short(0)},
        ConfigCase{"secret_31_bytes", std::nullopt, std::string(31, 'x'), std::nullopt,
                   AuthConfigError::jwt_secret_too_short(31)},
        ConfigCase{"auth_off_needs_no_secret", "off", std::nullopt, std::nullopt, std::nullopt, true},
        ConfigCase{"auth_OFF", "OFF", std::nullopt, std::nullopt, std::nullopt, true},
        ConfigCase{"auth_Off_is_not_off", "Off", std::nullopt, std::nullopt, AuthConfigError::missing_jwt_secret()},
        ConfigCase{"auth_off_padded_is_not_off", " off", std::nullopt, std::nullopt,
                   AuthConfigError::missing_jwt_secret()},
        ConfigCase{"bad_rpm", std::nullopt, kSecret32, "0", AuthConfigError::invalid_rate_limit_rpm("0")}),
    [](const auto& info) { return std::string(info.param.name); });

// Pins the exact wording of the three configuration errors. The length message names the byte
// count but never the secret.
TEST_F(AuthEnvTest, ErrorTexts) {
    EXPECT_EQ(AuthConfigError::missing_jwt_secret().to_string(),
              "VL_JWT_SECRET must be set when authentication is enabled");
    EXPECT_EQ(AuthConfigError::jwt_secret_too_short(31).to_string(),
              "VL_JWT_SECRET must be at least 32 bytes (got 31 bytes)");
    EXPECT_EQ(AuthConfigError::invalid_rate_limit_rpm("-1").to_string(),
              "VL_RATE_LIMIT_RPM must be a positive integer: -1");
}

// VL_AUTH=off must succeed and also log a warning that every request is served as admin. The
// capture must be alive across from_env to record that warning.
TEST_F(AuthEnvTest, VlAuthOffLogsTheWarning) {
    ScopedEnv env{{"VL_AUTH", "off"}};
    platform::log::CaptureForTest capture;
    ASSERT_TRUE(AuthConfig::from_env());
    EXPECT_TRUE(capture.contains("VL_AUTH=off: authentication is disabled — all requests treated as admin"));
}

struct PathCase {
    const char* name;
    // The VL_API_KEYS_PATH value, or nullopt to leave it unset; home_set false unsets HOME.
    std::optional<std::string> variable;
    bool home_set;
    std::string expected;  // "$HOME" stands for the test's home directory
};

// Only a leading "~/" is replaced by HOME, so "~/keys.json" with HOME=/h becomes "/h/keys.json".
// "~root/keys.json" and a bare "~" pass through unchanged. With HOME unset, even the default path
// keeps its literal "~/.vl/api-keys.json".
TEST_F(AuthEnvTest, KeyPathExpandsOnlyTildeSlashAgainstHome) {
    const std::string home = home_.path().string();
    const PathCase cases[] = {
        {"default", std::nullopt, true, home + "/.vl/api-keys.json"},
        {"tilde_slash", "~/keys.json", true, home + "/keys.json"},
        {"absolute", "/etc/vl/keys.json", true, "/etc/vl/keys.json"},
        {"tilde_user", "~root/keys.json", true, "~root/keys.json"},
        {"bare_tilde", "~", true, "~"},
        {"no_home", std::nullopt, false, "~/.vl/api-keys.json"},
    };
    for (const auto& c : cases) {
        // The secret is set so that from_env succeeds and only the key path varies from row to
        // row.
        ScopedEnv env{{"VL_JWT_SECRET", kSecret32},
                      {"VL_API_KEYS_PATH", c.variable},
                      {"HOME", c.home_set ? std::optional<std::string>(home) : std::nullopt}};
        auto config = AuthConfig::from_env();
        // Streaming c.name names the failing row, since all rows run inside one test.
        ASSERT_TRUE(config) << c.name;
        EXPECT_EQ(config->api_keys_path.string(), c.expected) << c.name;
    }
}

// ---- resolve_rate_limit_rpm ----------------------------------------------------------------------

TEST_F(AuthEnvTest, RateLimitRpmTable) {
    // Each row pairs a VL_RATE_LIMIT_RPM value with the expected rate, or nullopt for a refusal.
    // Unset gives the default 1000, and one leading '+' is accepted ("+60" is 60). Refused are: a
    // bare "+", "++1" and "+-1", whitespace on either side, zero, negatives, exponent notation,
    // and 4294967296. That last value is one past 4294967295, the largest accepted.
    const std::pair<std::optional<std::string>, std::optional<std::uint32_t>> cases[] = {
        {std::nullopt, 1000},
        {"60", 60},
        {"+60", 60},
        {"4294967295", 4294967295u},
        {"60 ", std::nullopt},
        {" 60", std::nullopt},
        {"-1", std::nullopt},
        {"0", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"4294967296", std::nullopt},
        {"1e3", std::nullopt},
        {"+-1", std::nullopt},
        {"++1", std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        ScopedEnv env{{"VL_RATE_LIMIT_RPM", value}};
        auto rpm = resolve_rate_limit_rpm();
        if (expected) {
            ASSERT_TRUE(rpm) << *value;
            EXPECT_EQ(*rpm, *expected);
        } else {
            ASSERT_FALSE(rpm) << *value;
            // The refusal carries the raw text. For example, "-1" yields the error built from
            // "-1", so the message echoes exactly what was set.
            EXPECT_EQ(rpm.error(), AuthConfigError::invalid_rate_limit_rpm(*value));
        }
    }
}

// ---- AuthExtensions::from_env --------------------------------------------------------------------

struct ModeCase {
    const char* name;
    std::optional<std::string> gateway_auth;
    std::optional<std::string> secret;
    std::optional<std::string> vl_auth;
    // The mode try_from_env must choose.
    AuthMode mode;
    // Whether the "running in bypass mode" warning must appear in the log.
    bool warned_bypass;
    const char* reason = "";  ///< disabled_reason()
};

class AuthModeTest : public AuthEnvTest, public ::testing::WithParamInterface<ModeCase> {};

// try_from_env reports a refusal as a value instead of ending the process. Every case here must
// succeed.
TEST_P(AuthModeTest, PicksStrictOrBypass) {
    const auto& c = GetParam();
    ScopedEnv env{{"VL_GATEWAY_AUTH", c.gateway_auth}, {"VL_JWT_SECRET", c.secret}, {"VL_AUTH", c.vl_auth}};
    platform::log::CaptureForTest capture;
    auto ext = AuthExtensions::try_from_env();
    ASSERT_TRUE(ext) << ext.error();
    EXPECT_EQ(ext->config->mode, c.mode);
    // Both bypass and explicit switch-off count as disabled; only Enforced leaves it false.
    EXPECT_EQ(ext->config->disabled, c.mode != AuthMode::Enforced);
    EXPECT_EQ(ext->config->disabled_reason(), c.reason);
    // The JWT verifier holds a key only when authentication is enforced.
    EXPECT_EQ(ext->jwt->has_key(), c.mode == AuthMode::Enforced);
    EXPECT_EQ(capture.contains("running in bypass mode"), c.warned_bypass);
    // Whatever the mode, the secret itself must never reach the log.
    if (c.secret) {
        EXPECT_FALSE(capture.contains(*c.secret));
    }
    // The key store, rate limiter and key verification pool exist in every mode, including bypass
    // and switched off.
    EXPECT_TRUE(ext->api_keys && ext->rate_limiter && ext->key_verification_pool);
}

// VL_GATEWAY_AUTH is trimmed and case-insensitive (" Yes ", "ENABLED", " FALSE"). A secret
// enforces authentication even when VL_GATEWAY_AUTH is "off". VL_AUTH=off outweighs an on word and
// is the variable the reason names when both are off. The reason shows VL_GATEWAY_AUTH trimmed and
// lower-cased (" FALSE" becomes "false") but VL_AUTH as written ("OFF"). Bypass, with its warning,
// is chosen only when nothing asks for authentication.
INSTANTIATE_TEST_SUITE_P(
    Modes, AuthModeTest,
    ::testing::Values(
        ModeCase{"nothing_set", std::nullopt, std::nullopt, std::nullopt, AuthMode::BypassByDefault, true,
                 "not configured (neither VL_GATEWAY_AUTH nor VL_JWT_SECRET is set)"},
        ModeCase{"secret_alone", std::nullopt, kSecret32, std::nullopt, AuthMode::Enforced, false},
        ModeCase{"gateway_auth_yes_padded", " Yes ", kSecret32, std::nullopt, AuthMode::Enforced, false},
        ModeCase{"gateway_auth_off_but_secret", "off", kSecret32, std::nullopt, AuthMode::Enforced, false},
        ModeCase{"gateway_auth_on_with_vl_auth_off", "ENABLED", std::nullopt, "off", AuthMode::DisabledExplicitly,
                 false, "switched off by VL_AUTH=off"},
        ModeCase{"gateway_auth_required_with_vl_auth_off", "Required", std::nullopt, "off",
                 AuthMode::DisabledExplicitly, false, "switched off by VL_AUTH=off"},
        ModeCase{"gateway_auth_off", "off", std::nullopt, std::nullopt, AuthMode::DisabledExplicitly, false,
                 "switched off by VL_GATEWAY_AUTH=off"},
        ModeCase{"gateway_auth_false", " FALSE", std::nullopt, std::nullopt, AuthMode::DisabledExplicitly, false,
                 "switched off by VL_GATEWAY_AUTH=false"},
        ModeCase{"vl_auth_off_alone", std::nullopt, std::nullopt, "OFF", AuthMode::DisabledExplicitly, false,
                 "switched off by VL_AUTH=OFF"},
        ModeCase{"both_off", "off", std::nullopt, "off", AuthMode::DisabledExplicitly, false,
                 "switched off by VL_AUTH=off"},
        // VL_AUTH switches authentication off only as "off" or "OFF"; its other off words leave it as unset, and
        // an on word asks for authentication as VL_GATEWAY_AUTH's does.
        ModeCase{"vl_auth_Off_is_not_off", std::nullopt, std::nullopt, "Off", AuthMode::BypassByDefault, true,
                 "not configured (neither VL_GATEWAY_AUTH nor VL_JWT_SECRET is set)"},
        ModeCase{"vl_auth_false_is_not_off", std::nullopt, kSecret32, " false", AuthMode::Enforced, false},
        ModeCase{"vl_auth_on_with_secret", std::nullopt, kSecret32, "TRUE", AuthMode::Enforced, false}),
    [](const auto& info) { return std::string(info.param.name); });

// With nothing set, bypass gives a fixed key path, the default 1000 requests per minute and an
// empty key store.
TEST_F(AuthEnvTest, BypassUsesAKeyPathThatNeverExists) {
    auto ext = AuthExtensions::try_from_env();
    ASSERT_TRUE(ext);
    EXPECT_EQ(ext->config->api_keys_path, std::filesystem::path("/nonexistent-vl-gateway-bypass-keys"));
    EXPECT_EQ(ext->config->rate_limit_rpm, 1000u);
    EXPECT_TRUE(ext->api_keys->entries().empty());
}

// "1" switches authentication on, and the 18-byte secret fails the 32-byte minimum. try_from_env
// wraps that configuration error in the boot refusal sentence, again without quoting the secret.
TEST_F(AuthEnvTest, InvalidStrictSetupIsRefusedWithTheBootMessage) {
    const std::string short_secret = "short-secret-value";
    ScopedEnv env{{"VL_GATEWAY_AUTH", "1"}, {"VL_JWT_SECRET", short_secret}};
    auto ext = AuthExtensions::try_from_env();
    ASSERT_FALSE(ext);
    EXPECT_EQ(ext.error(),
              "gateway auth was explicitly enabled (VL_GATEWAY_AUTH/VL_JWT_SECRET) but its configuration is invalid: "
              "VL_JWT_SECRET must be at least 32 bytes (got 18 bytes); refusing to boot in an insecure state");
    EXPECT_EQ(ext.error().find(short_secret), std::string::npos);
}

// "required" is an on word of every switch: without a secret the strict set-up is refused, not skipped.
TEST_F(AuthEnvTest, GatewayAuthRequiredWithoutASecretIsRefused) {
    // The padded value is trimmed to "required", an on word. With no secret, the result is the
    // missing-secret refusal.
    ScopedEnv env{{"VL_GATEWAY_AUTH", " required "}};
    auto ext = AuthExtensions::try_from_env();
    ASSERT_FALSE(ext);
    EXPECT_NE(ext.error().find("VL_JWT_SECRET must be set when authentication is enabled"), std::string::npos)
        << ext.error();
}

// An authentication switch set to anything that is no switch word stops the start, naming the variable, whatever
// else is set: read as off, a misspelt "true" would serve every request as an administrator's.
TEST_F(AuthEnvTest, AnAuthenticationSwitchThatIsNoSwitchWordIsRefused) {
    struct Case {
        const char* variable;
        std::string value;
        std::string shown;  ///< the value as the refusal quotes it
    };
    // Near misses such as "ture", "of" and "enforce", plus empty and blank values, are all refused
    // for either variable. The shown field is compared exactly against how the refusal quotes each
    // value.
    const Case cases[] = {
        {"VL_GATEWAY_AUTH", "ture", "\"ture\""},
        {"VL_GATEWAY_AUTH", "enabeld", "\"enabeld\""},
        {"VL_GATEWAY_AUTH", "enforce", "\"enforce\""},
        {"VL_GATEWAY_AUTH", "maybe", "\"maybe\""},
        {"VL_GATEWAY_AUTH", "yes please", "\"yes please\""},
        {"VL_GATEWAY_AUTH", "", "\"\""},
        {"VL_GATEWAY_AUTH", "  ", "\"  \""},
        {"VL_GATEWAY_AUTH", "of", "\"of\""},
        {"VL_GATEWAY_AUTH", "\xFF", "\"\xEF\xBF\xBD\""},
        {"VL_AUTH", "ture", "\"ture\""},
        {"VL_AUTH", "", "\"\""},
        {"VL_AUTH", "disable", "\"disable\""},
    };
    for (const auto& c : cases) {
        // Each value runs both without and with a valid secret, so a secret never rescues an
        // unknown switch word.
        for (const std::optional<std::string>& secret : {std::optional<std::string>(), std::optional(kSecret32)}) {
            // Labels any failure with the variable, the value and whether a secret was set.
            SCOPED_TRACE(std::string(c.variable) + "=" + c.value + (secret ? " with a secret" : ""));
            ScopedEnv env{{c.variable, c.value}, {"VL_JWT_SECRET", secret}};
            platform::log::CaptureForTest capture;
            auto ext = AuthExtensions::try_from_env();
            ASSERT_FALSE(ext);
            EXPECT_EQ(ext.error(), "invalid " + std::string(c.variable) + " value " + c.shown +
                                       " (expected 1, true, yes, on, enabled, required, or 0, false, no, off, "
                                       "disabled); refusing to boot rather than guess whether HTTP authentication is "
                                       "meant to be on");
            // The refusal comes before any mode is chosen, so the bypass warning must not be
            // logged.
            EXPECT_FALSE(capture.contains("running in bypass mode"));
        }
    }
}

// VL_AUTH set to an on word asks for authentication: without a secret the start is refused, not served open.
TEST_F(AuthEnvTest, VlAuthOnWithoutASecretIsRefused) {
    // On words are trimmed and case-insensitive (" Enabled "). VL_AUTH on with no secret is
    // refused rather than served open.
    for (const char* word : {"on", "true", "1", " Enabled "}) {
        SCOPED_TRACE(word);
        ScopedEnv env{{"VL_AUTH", word}};
        auto ext = AuthExtensions::try_from_env();
        ASSERT_FALSE(ext);
        EXPECT_NE(ext.error().find("VL_JWT_SECRET must be set when authentication is enabled"), std::string::npos)
            << ext.error();
    }
}

TEST_F(AuthEnvTest, EmptySecretSelectsStrictModeAndAborts) {
    ScopedEnv env{{"VL_JWT_SECRET", ""}};
    // Unlike try_from_env, from_env ends the process on a refused setup. EXPECT_DEATH runs it in a
    // child and matches the message. A set but empty secret selects strict mode and then fails the
    // length check.
    EXPECT_DEATH(AuthExtensions::from_env(), "refusing to boot in an insecure state");
}

TEST_F(AuthEnvTest, UnreadableKeyFileLeavesAnEmptyStoreWithAWarning) {
    // Pointing the key path at the home directory itself gives a path that is not a readable key
    // file.
    ScopedEnv env{{"VL_JWT_SECRET", kSecret32}, {"VL_API_KEYS_PATH", home_.path().string()}};
    platform::log::CaptureForTest capture;
    auto ext = AuthExtensions::try_from_env();
    // Start-up still succeeds: the store is left empty and a warning is logged instead.
    ASSERT_TRUE(ext);
    EXPECT_TRUE(ext->api_keys->entries().empty());
    EXPECT_TRUE(capture.contains("api key file not loaded"));
}

TEST_F(AuthEnvTest, StrictModeLoadsTheKeyFileUnderHome) {
    // The key file is written at the default location under HOME, so no VL_API_KEYS_PATH is
    // needed.
    std::filesystem::create_directories(home_.path() / ".vl");
    home_.write(".vl/api-keys.json", R"([["k", "h", ["admin"], 1, null]])");
    // "+5" parses to 5 requests per minute, and the window variable sets a 10-second window.
    ScopedEnv env{{"VL_JWT_SECRET", kSecret32}, {"VL_RATE_LIMIT_RPM", "+5"}, {"VL_RATE_LIMIT_WINDOW_SECS", "10"}};
    auto ext = AuthExtensions::try_from_env();
    ASSERT_TRUE(ext);
    ASSERT_EQ(ext->api_keys->entries().size(), 1u);
    EXPECT_EQ(ext->rate_limiter->rpm(), 5u);
    EXPECT_EQ(ext->rate_limiter->window_secs(), 10u);
}

}  // namespace
}  // namespace vl::auth
