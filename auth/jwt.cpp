/*
 * Verifies HS256 compact tokens against a shared secret and builds such tokens. verify splits the
 * token at its two dots, decodes the header and checks alg and crit, and compares the HMAC over
 * the signing input. Only then does it decode the payload, check sub, iat, exp and aud against the
 * clock, and convert the claims. Every failure is a decode JwtError whose cause names the failing
 * part or rule, never the token's contents.
 */
#include "auth/jwt.h"

#include <algorithm>
#include <chrono>
#include <span>

#include "auth/base64url.h"
#include "auth/strict_json.h"
#include "platform/crypto.h"

namespace vl::auth {
namespace {

using nlohmann::json;

JwtError fail(std::string_view cause) { return JwtError::decode(std::string(cause)); }

struct Parts {
    // signing_input is the header, a dot and the payload exactly as sent, which are the bytes the
    // MAC covers; all four views point into the caller's token.
    std::string_view header, payload, signature, signing_input;
};

std::optional<Parts> split_compact(std::string_view token) {
    const auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = token.find('.', first + 1);
    // Exactly two dots are allowed: "h.p.s" gives header "h", payload "p", signature "s" and
    // signing input "h.p", while "a.b" and "a.b.c.d" are refused. Empty parts are left to the
    // later checks.
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
    return Parts{token.substr(0, first), token.substr(first + 1, second - first - 1), token.substr(second + 1),
                 token.substr(0, second)};
}

/// Decodes one base64url part holding a JSON object. The cause names only the part.
platform::Result<json, JwtError> decode_object(std::string_view part, std::string_view name) {
    auto bytes = base64url_decode(part);
    if (!bytes) return platform::Err(fail("Base64(" + std::string(name) + ")"));
    auto parsed = parse_strict_json(*bytes);
    if (!parsed || !parsed->is_object()) return platform::Err(fail("Json(" + std::string(name) + ")"));
    return std::move(parsed).value();
}

platform::Result<void, JwtError> check_algorithm(const json& header) {
    auto alg = header.find("alg");
    if (alg == header.end() || !alg->is_string()) return platform::Err(fail("Json(header: alg)"));
    // The match is exact and case-sensitive, so "none" and "hs256" are refused and the header
    // cannot choose another algorithm.
    if (alg->get_ref<const std::string&>() != "HS256") return platform::Err(fail(jwt_cause::kInvalidAlgorithm));
    return {};
}

// A "crit" header names extensions that a recipient must understand and process, or else refuse the token
// (RFC 7515, 4.1.11). This verifier implements no extension, so every token that carries the member is refused; a
// member that is not a non-empty array of texts is refused as malformed.
platform::Result<void, JwtError> check_critical(const json& header) {
    auto crit = header.find("crit");
    if (crit == header.end()) return {};
    const bool well_formed = crit->is_array() && !crit->empty() &&
                             std::all_of(crit->begin(), crit->end(), [](const json& name) { return name.is_string(); });
    if (!well_formed) return platform::Err(fail("Json(header: crit)"));
    return platform::Err(fail(jwt_cause::kUnsupportedCritical));
}

platform::Result<void, JwtError> check_signature(const Parts& parts, std::string_view secret) {
    // An empty secret refuses every token before anything is decoded.
    if (secret.empty()) return platform::Err(fail(jwt_cause::kNoVerificationKey));
    auto signature = base64url_decode(parts.signature);
    if (!signature) return platform::Err(fail("Base64(signature)"));
    const auto mac = platform::hmac_sha256(secret, parts.signing_input);
    const std::string_view expected(reinterpret_cast<const char*>(mac.data()), mac.size());
    // The comparison takes the same time wherever the bytes first differ.
    if (!platform::constant_time_equal(expected, *signature)) return platform::Err(fail(jwt_cause::kInvalidSignature));
    return {};
}

std::optional<std::uint64_t> unsigned_member(const json& payload, const char* name) {
    auto it = payload.find(name);
    if (it == payload.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

platform::Result<void, JwtError> check_registered_claims(const json& payload, std::uint64_t now_secs) {
    for (const char* name : {"sub", "iat", "exp"}) {
        // Presence is checked first, so a missing claim reports MissingRequiredClaim before any
        // type is examined.
        if (!payload.contains(name)) return platform::Err(fail("MissingRequiredClaim(" + std::string(name) + ")"));
    }
    auto exp = unsigned_member(payload, "exp");
    if (!exp) return platform::Err(fail("Json(payload: exp)"));
    // A token counts as expired only when exp lies more than kExpiryLeewaySecs before now. The
    // first test keeps the unsigned subtraction from wrapping near the epoch. With a leeway of 60
    // and now at 1000, exp 939 is refused and exp 940 is accepted.
    if (now_secs > kExpiryLeewaySecs && *exp < now_secs - kExpiryLeewaySecs)
        return platform::Err(fail(jwt_cause::kExpiredSignature));
    // Any aud member is refused, whatever its value.
    if (payload.contains("aud")) return platform::Err(fail(jwt_cause::kInvalidAudience));
    return {};
}

/// Optional text member: absent and null both mean none.
platform::Result<std::optional<std::string>, JwtError> optional_text(const json& payload, const char* name) {
    auto it = payload.find(name);
    if (it == payload.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return platform::Err(fail("Json(payload: " + std::string(name) + ")"));
    return std::optional<std::string>(it->get<std::string>());
}

platform::Result<Claims, JwtError> read_claims(const json& payload) {
    Claims claims;
    // check_registered_claims has already required sub and checked exp, so at() finds sub and the
    // exp optional below always holds a value; read_claims must run after that check.
    const auto& sub = payload.at("sub");
    if (!sub.is_string()) return platform::Err(fail("Json(payload: sub)"));
    claims.sub = sub.get<std::string>();
    claims.exp = *unsigned_member(payload, "exp");
    auto iat = unsigned_member(payload, "iat");
    if (!iat) return platform::Err(fail("Json(payload: iat)"));
    claims.iat = *iat;
    auto scope = payload.find("scope");
    if (scope == payload.end()) return platform::Err(fail("MissingRequiredClaim(scope)"));
    if (!scope->is_array()) return platform::Err(fail("Json(payload: scope)"));
    for (const auto& item : *scope) {
        auto parsed = item.is_string() ? parse_scope(item.get_ref<const std::string&>()) : std::nullopt;
        // Neither a non-text item nor an unknown scope name appears in the cause.
        if (!parsed) return platform::Err(fail("Json(payload: scope: " + std::string(kUnknownScopeText) + ")"));
        claims.scope.push_back(*parsed);
    }
    auto team = optional_text(payload, "team_id");
    if (!team) return platform::Err(team.error());
    auto org = optional_text(payload, "org_id");
    if (!org) return platform::Err(org.error());
    claims.team_id = std::move(*team);
    claims.org_id = std::move(*org);
    return claims;
}

}  // namespace

std::string JwtError::to_string() const {
    return (kind == Kind::Encode ? "failed to encode JWT: " : "failed to decode JWT: ") + cause;
}

// The match is on a substring of the cause, so this holds only for errors built from
// kExpiredSignature.
bool JwtError::is_expired() const { return cause.find(jwt_cause::kExpiredSignature) != std::string::npos; }

JwtVerifier::JwtVerifier(std::string secret, std::shared_ptr<const platform::Clock> clock)
    : secret_(std::move(secret)), clock_(clock ? std::move(clock) : platform::system_clock()) {}

platform::Result<Claims, JwtError> JwtVerifier::verify(std::string_view token) const {
    auto parts = split_compact(token);
    if (!parts) return platform::Err(fail(jwt_cause::kInvalidToken));
    auto header = decode_object(parts->header, "header");
    if (!header) return platform::Err(header.error());
    if (auto alg = check_algorithm(*header); !alg) return platform::Err(alg.error());
    if (auto crit = check_critical(*header); !crit) return platform::Err(crit.error());
    // The signature is checked before the payload is decoded, so payload JSON from a token that
    // fails verification is never parsed.
    if (auto sig = check_signature(*parts, secret_); !sig) return platform::Err(sig.error());
    auto payload = decode_object(parts->payload, "payload");
    if (!payload) return platform::Err(payload.error());
    // A clock set before the epoch is read as 0 seconds.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
    if (auto registered = check_registered_claims(*payload, now < 0 ? 0 : static_cast<std::uint64_t>(now));
        !registered) {
        return platform::Err(registered.error());
    }
    return read_claims(*payload);
}

platform::Result<std::string, JwtError> encode_hs256(std::string_view header_json, std::string_view payload_json,
                                                     std::string_view secret) {
    // An empty secret is refused here, just as check_signature refuses it.
    if (secret.empty()) return platform::Err(JwtError::encode("an empty secret cannot sign"));
    // The header text is encoded as given; verify accepts the token only if that header says
    // HS256.
    std::string token = base64url_encode(header_json) + "." + base64url_encode(payload_json);
    const auto mac = platform::hmac_sha256(secret, token);
    token += "." + base64url_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
    return token;
}

}  // namespace vl::auth
