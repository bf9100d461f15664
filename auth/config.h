#pragma once
// HTTP authentication settings from the environment, and the shared objects every protected
// route consults: the settings, the API-key store, the bearer-token verifier and the limiter.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "auth/api_key.h"
#include "auth/jwt.h"
#include "auth/rate_limiter.h"
#include "platform/result.h"
#include "platform/clock.h"

namespace vl::platform {
class BlockingPool;
}

namespace vl::auth {

/// Shortest accepted VL_JWT_SECRET, in bytes.
inline constexpr std::size_t kMinJwtSecretBytes = 32;
/// Requests per window when VL_RATE_LIMIT_RPM is unset.
inline constexpr std::uint32_t kDefaultRateLimitRpm = 1000;
/// Key path of bypass mode: never exists, so the key store is empty.
inline constexpr std::string_view kBypassKeysPath = "/nonexistent-vl-gateway-bypass-keys";

/// How the HTTP routes treat callers.
enum class AuthMode {
    Enforced,            ///< tokens and keys are checked
    DisabledExplicitly,  ///< switched off on purpose (VL_AUTH=off, or VL_GATEWAY_AUTH set to an off word)
    BypassByDefault,     ///< nothing was configured; a server must not expose this beyond loopback
};

/// A configuration error; its text never contains the secret.
struct AuthConfigError {
    enum class Kind { MissingJwtSecret, JwtSecretTooShort, InvalidRateLimitRpm };
    Kind kind = Kind::MissingJwtSecret;
    std::size_t got = 0;  ///< JwtSecretTooShort: the secret's length in bytes
    std::string value;    ///< InvalidRateLimitRpm: the variable's value

    static AuthConfigError missing_jwt_secret() { return {Kind::MissingJwtSecret, 0, {}}; }
    static AuthConfigError jwt_secret_too_short(std::size_t got) { return {Kind::JwtSecretTooShort, got, {}}; }
    static AuthConfigError invalid_rate_limit_rpm(std::string value) {
        return {Kind::InvalidRateLimitRpm, 0, std::move(value)};
    }

    std::string to_string() const;
    bool operator==(const AuthConfigError&) const = default;
};

/// The authentication settings.
struct AuthConfig {
    std::optional<std::string> jwt_secret;  ///< absent when authentication is disabled; never log it
    std::filesystem::path api_keys_path;
    std::uint32_t rate_limit_rpm = kDefaultRateLimitRpm;
    bool disabled = false;  ///< every request is treated as an administrator
    AuthMode mode = AuthMode::Enforced;
    /// DisabledExplicitly: the setting that switched authentication off, as set ("VL_AUTH=off").
    std::string disabled_by;

    /// The strict-mode settings: VL_AUTH ("off"/"OFF" disables), VL_JWT_SECRET (required, at
    /// least 32 bytes), VL_API_KEYS_PATH (default "~/.vl/api-keys.json", "~/" expanded against
    /// HOME), VL_RATE_LIMIT_RPM.
    static platform::Result<AuthConfig, AuthConfigError> from_env();

    /// True when authentication is off only because nothing was configured.
    bool bypass_by_default() const { return mode == AuthMode::BypassByDefault; }
    /// Why requests are not authenticated: "switched off by VL_AUTH=off", or "not configured (neither
    /// VL_GATEWAY_AUTH nor VL_JWT_SECRET is set)". Empty when authentication is enforced.
    std::string disabled_reason() const;
};

/// VL_RATE_LIMIT_RPM: 1000 when unset; otherwise a decimal unsigned 32-bit number (optional
/// leading "+") above zero, else InvalidRateLimitRpm.
platform::Result<std::uint32_t, AuthConfigError> resolve_rate_limit_rpm();

/// The four shared objects of the HTTP authentication, plus the small pool that runs Argon2.
struct AuthExtensions {
    std::shared_ptr<const AuthConfig> config;
    std::shared_ptr<ApiKeyStore> api_keys;
    std::shared_ptr<const JwtVerifier> jwt;
    std::shared_ptr<RateLimiter> rate_limiter;
    std::shared_ptr<platform::BlockingPool> key_verification_pool;

    /// Threads of the key-verification pool.
    static constexpr std::size_t kKeyVerificationThreads = 2;

    /// Strict mode when VL_GATEWAY_AUTH or VL_AUTH is an on word (platform::read_switch_word: 1, true, yes,
    /// on, enabled, required; trimmed, any case), or when VL_JWT_SECRET is set at all; then
    /// AuthConfig::from_env, and an invalid set-up aborts the process. VL_GATEWAY_AUTH or VL_AUTH set to
    /// anything that is no switch word (a misspelt "true", the empty text) aborts it too, naming the variable:
    /// read as off, it would leave every request an administrator's. Otherwise bypass mode (VL_AUTH switches
    /// authentication off only as "off" or "OFF"); bypass that nobody asked for is logged as a warning.
    static AuthExtensions from_env();

    /// from_env without the abort: the error is the abort message.
    static platform::Result<AuthExtensions, std::string> try_from_env();

    /// Builds the objects. A key file that cannot be loaded leaves an empty store (with a warning).
    static AuthExtensions from_config(AuthConfig config,
                                      std::shared_ptr<const platform::Clock> clock = platform::system_clock());
};

}  // namespace vl::auth
