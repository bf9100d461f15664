#pragma once
// HS256 bearer tokens: compact JWS verification with registered-claim checks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "auth/scope.h"
#include "platform/clock.h"

namespace vl::auth {

/// The payload of an accepted token.
struct Claims {
    std::string sub;           ///< the caller's identity
    std::uint64_t exp = 0;     ///< expiry, Unix seconds
    std::uint64_t iat = 0;     ///< issue time, Unix seconds
    std::vector<Scope> scope;  ///< what the caller may do
    std::optional<std::string> team_id;
    std::optional<std::string> org_id;

    bool operator==(const Claims&) const = default;
};

/// A failed token operation. The cause names the failure kind only; it never quotes the token.
struct JwtError {
    enum class Kind { Encode, Decode };
    Kind kind = Kind::Decode;
    std::string cause;

    static JwtError encode(std::string cause) { return {Kind::Encode, std::move(cause)}; }
    static JwtError decode(std::string cause) { return {Kind::Decode, std::move(cause)}; }

    /// "failed to encode JWT: <cause>" or "failed to decode JWT: <cause>".
    std::string to_string() const;
    /// True when the token was refused because it expired (its text contains "ExpiredSignature").
    bool is_expired() const;
};

/// Failure kinds used as the cause of decode errors.
namespace jwt_cause {
inline constexpr std::string_view kInvalidToken = "InvalidToken";
inline constexpr std::string_view kInvalidAlgorithm = "InvalidAlgorithm";
inline constexpr std::string_view kInvalidSignature = "InvalidSignature";
inline constexpr std::string_view kNoVerificationKey = "NoVerificationKey";
inline constexpr std::string_view kExpiredSignature = "ExpiredSignature";
inline constexpr std::string_view kInvalidAudience = "InvalidAudience";
inline constexpr std::string_view kUnsupportedCritical = "UnsupportedCriticalHeader";
}  // namespace jwt_cause

/// Seconds by which "exp" may lie in the past and still be accepted.
inline constexpr std::uint64_t kExpiryLeewaySecs = 60;

/// Verifies HS256 tokens under one shared secret. Immutable; safe to share between threads.
///
/// A verifier built with an empty secret refuses every token: an HMAC under the empty key is
/// something anyone can compute, so it never proves anything.
class JwtVerifier {
public:
    explicit JwtVerifier(std::string secret, std::shared_ptr<const platform::Clock> clock = platform::system_clock());

    /// Checks, in order: three base64url parts; header "alg" exactly "HS256"; no header "crit" (no
    /// extension is understood, so a token that makes one critical is refused); the signature (in
    /// constant time); "sub", "iat" and "exp" present; "exp" no more than 60 seconds past; no
    /// "aud"; then reads the payload as Claims. Every failure is JwtError::Decode.
    platform::Result<Claims, JwtError> verify(std::string_view token) const;

    /// True when the verifier has a key and can accept anything at all.
    bool has_key() const { return !secret_.empty(); }

private:
    std::string secret_;
    std::shared_ptr<const platform::Clock> clock_;
};

/// Produces a compact HS256 token for the given header and payload JSON texts (used by token
/// issuers and tests). Fails with JwtError::Encode for an empty secret.
platform::Result<std::string, JwtError> encode_hs256(std::string_view header_json, std::string_view payload_json,
                                                     std::string_view secret);

}  // namespace vl::auth
