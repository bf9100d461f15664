/*
 * Decides from environment variables whether HTTP authentication is enforced, switched off on
 * purpose, or bypassed because nothing was set. try_from_env first refuses switch values that are
 * no switch word. It then takes the strict path through AuthConfig::from_env, which needs a secret
 * unless VL_AUTH is off, or it builds a bypass configuration. from_config turns either result into
 * the limiter, verifier, key store and Argon2 pool. from_env makes the same decision but aborts
 * the process on error.
 */
#include "auth/config.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "auth/env.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "platform/ascii.h"
#include "platform/switch_word.h"

namespace vl::auth {
namespace {

using log = platform::log::Module<"vl_gateway::auth::config">;

constexpr std::string_view kDefaultKeysPath = "~/.vl/api-keys.json";

std::string_view trim(std::string_view text) {
    constexpr std::string_view kBlank = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    // A non-blank character exists once first is found, so find_last_not_of cannot return npos
    // here.
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

/// What an authentication switch says: nothing when it is not set, else its word.
struct SwitchSetting {
    std::optional<std::string> value;
    platform::SwitchWord word = platform::SwitchWord::Neither;

    // A switch counts as on or off only when its variable is set; an unset variable leaves both
    // false.
    bool on() const { return value && word == platform::SwitchWord::On; }
    bool off() const { return value && word == platform::SwitchWord::Off; }
};

SwitchSetting switch_setting(const char* name) {
    SwitchSetting s;
    s.value = env_var(name);
    if (s.value) s.word = platform::read_switch_word(*s.value);
    return s;
}

/// "VL_AUTH=off" (as spelt) when VL_AUTH switches authentication off, else nullopt.
std::optional<std::string> auth_switched_off() {
    auto value = env_var("VL_AUTH");
    // Only these two exact spellings match; "Off" or " off" does not.
    if (value && (*value == "off" || *value == "OFF")) return "VL_AUTH=" + *value;
    return std::nullopt;
}

/// The refusal of a switch of the authentication whose value is no switch word. Read as off, a misspelt "on"
/// ("ture", "enabeld") would serve every request as an administrator with nobody having said so.
std::optional<std::string> unknown_switch_word(const char* name, const SwitchSetting& s) {
    // Unset variables and recognised words pass; only a set value that read_switch_word classes as
    // Neither is refused.
    if (!s.value || s.word != platform::SwitchWord::Neither) return std::nullopt;
    return platform::switch_word_refusal(name, *s.value) +
           "; refusing to boot rather than guess whether HTTP authentication is meant to be on";
}

/// "~/rest" against HOME; any other text as written.
std::filesystem::path expand_home(std::string_view path) {
    // Only the "~/" form is expanded; "~" alone and "~user/x" stay literal, as does every path
    // when HOME is unset.
    if (!path.starts_with("~/")) return std::filesystem::path(path);
    auto home = env_var("HOME");
    if (!home) return std::filesystem::path(path);
    return std::filesystem::path(*home) / std::filesystem::path(path.substr(2));
}

AuthConfig bypass_config(AuthMode mode, std::string disabled_by = {}) {
    AuthConfig config;
    // This path never exists, so ApiKeyStore::load returns an empty store. jwt_secret stays
    // absent, so from_config gives the verifier an empty secret, and that secret refuses every
    // token.
    config.api_keys_path = std::filesystem::path(kBypassKeysPath);
    config.rate_limit_rpm = kDefaultRateLimitRpm;
    config.disabled = true;
    config.mode = mode;
    config.disabled_by = std::move(disabled_by);
    return config;
}

}  // namespace

std::string AuthConfigError::to_string() const {
    switch (kind) {
        case Kind::MissingJwtSecret: return "VL_JWT_SECRET must be set when authentication is enabled";
        case Kind::JwtSecretTooShort:
            return "VL_JWT_SECRET must be at least " + std::to_string(kMinJwtSecretBytes) + " bytes (got " +
                   std::to_string(got) + " bytes)";
        case Kind::InvalidRateLimitRpm: return "VL_RATE_LIMIT_RPM must be a positive integer: " + value;
    }
    return "invalid authentication configuration";
}

platform::Result<std::uint32_t, AuthConfigError> resolve_rate_limit_rpm() {
    auto value = env_var("VL_RATE_LIMIT_RPM");
    if (!value) return kDefaultRateLimitRpm;
    auto parsed = parse_plus_u64(*value);
    // Refused: a parse failure, zero and anything above 4294967295. "+60" gives 60, while
    // "4294967296" is refused.
    if (!parsed || *parsed == 0 || *parsed > std::numeric_limits<std::uint32_t>::max()) {
        return AuthConfigError::invalid_rate_limit_rpm(*value);
    }
    return static_cast<std::uint32_t>(*parsed);
}

std::string AuthConfig::disabled_reason() const {
    switch (mode) {
        case AuthMode::Enforced: return {};
        case AuthMode::DisabledExplicitly: return "switched off by " + disabled_by;
        case AuthMode::BypassByDefault: return "not configured (neither VL_GATEWAY_AUTH nor VL_JWT_SECRET is set)";
    }
    return {};
}

platform::Result<AuthConfig, AuthConfigError> AuthConfig::from_env() {
    AuthConfig config;
    // With VL_AUTH off the secret is neither required nor read, yet the key path and rate limit
    // are still resolved below, so a bad VL_RATE_LIMIT_RPM fails even then.
    if (auto off = auth_switched_off()) {
        log::warn("VL_AUTH=off: authentication is disabled — all requests treated as admin");
        config.disabled = true;
        config.mode = AuthMode::DisabledExplicitly;
        config.disabled_by = std::move(*off);
    } else {
        auto secret = env_var("VL_JWT_SECRET");
        // An empty secret counts as set, not missing; the length check then refuses it as 0 bytes.
        if (!secret) return AuthConfigError::missing_jwt_secret();
        if (secret->size() < kMinJwtSecretBytes) {
            return AuthConfigError::jwt_secret_too_short(secret->size());
        }
        config.jwt_secret = std::move(*secret);
    }
    config.api_keys_path = expand_home(env_var("VL_API_KEYS_PATH").value_or(std::string(kDefaultKeysPath)));
    auto rpm = resolve_rate_limit_rpm();
    if (!rpm) return rpm.error();
    config.rate_limit_rpm = *rpm;
    return config;
}

AuthExtensions AuthExtensions::from_config(AuthConfig config, std::shared_ptr<const platform::Clock> clock) {
    AuthExtensions ext;
    ext.rate_limiter = std::make_shared<RateLimiter>(config.rate_limit_rpm, clock);
    // An absent secret becomes the empty text, with which JwtVerifier refuses every token.
    ext.jwt = std::make_shared<JwtVerifier>(config.jwt_secret.value_or(std::string()), clock);
    auto store = ApiKeyStore::load(config.api_keys_path);
    if (store) {
        ext.api_keys = std::make_shared<ApiKeyStore>(std::move(store).value());
    } else {
        log::warn("api key file not loaded: no API key will be accepted",
                  {{"path", config.api_keys_path.string()}, {"error", store.error().to_string()}});
        ext.api_keys = std::make_shared<ApiKeyStore>();
    }
    ext.key_verification_pool = std::make_shared<platform::BlockingPool>(kKeyVerificationThreads);
    // This move comes last because the lines above still read from config.
    ext.config = std::make_shared<const AuthConfig>(std::move(config));
    return ext;
}

platform::Result<AuthExtensions, std::string> AuthExtensions::try_from_env() {
    const SwitchSetting gateway_auth = switch_setting("VL_GATEWAY_AUTH");
    const SwitchSetting vl_auth = switch_setting("VL_AUTH");
    // The refusals run before the strict test, so a misspelt word aborts even when VL_JWT_SECRET
    // is set.
    if (auto refused = unknown_switch_word("VL_GATEWAY_AUTH", gateway_auth)) return platform::Err(*refused);
    if (auto refused = unknown_switch_word("VL_AUTH", vl_auth)) return platform::Err(*refused);
    // VL_AUTH switches authentication off only as "off" or "OFF"; an on word there asks for it as
    // VL_GATEWAY_AUTH's does.
    const bool strict = gateway_auth.on() || vl_auth.on() || env_var("VL_JWT_SECRET").has_value();
    if (strict) {
        auto config = AuthConfig::from_env();
        if (!config) {
            return platform::Err(
                "gateway auth was explicitly enabled (VL_GATEWAY_AUTH/VL_JWT_SECRET) but its configuration is "
                "invalid: " +
                config.error().to_string() + "; refusing to boot in an insecure state");
        }
        return from_config(std::move(config).value());
    }
    if (auto off = auth_switched_off()) return from_config(bypass_config(AuthMode::DisabledExplicitly, *off));
    if (gateway_auth.off()) {
        // The value is trimmed and lower-cased before it is recorded, so an off word written " Off
        // " appears as "VL_GATEWAY_AUTH=off".
        const std::string word = platform::ascii_lower(trim(*gateway_auth.value));
        return from_config(bypass_config(AuthMode::DisabledExplicitly, "VL_GATEWAY_AUTH=" + word));
    }
    log::warn(
        "HTTP authentication is not configured (neither VL_GATEWAY_AUTH nor VL_JWT_SECRET is set): "
        "running in bypass mode, every request is treated as admin; set VL_GATEWAY_AUTH=off to make this explicit");
    return from_config(bypass_config(AuthMode::BypassByDefault));
}

AuthExtensions AuthExtensions::from_env() {
    auto ext = try_from_env();
    if (!ext) {
        log::error(ext.error());
        // The message goes both to the log and to stderr, and abort then ends the process without
        // unwinding.
        std::fprintf(stderr, "%s\n", ext.error().c_str());
        std::abort();
    }
    return std::move(ext).value();
}

}  // namespace vl::auth
