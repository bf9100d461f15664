#pragma once
// Problem-detail answers (RFC 9457, content type application/problem+json) for authentication
// and rate-limit failures, as plain response values for the HTTP server to send.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/jwt.h"
#include "auth/scope.h"

namespace vl::auth {

/// A response the HTTP layer sends as is. Header names are lower case.
struct HttpResponse {
    std::uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    /// The first value of a header, or nullopt.
    std::optional<std::string_view> header(std::string_view name) const;
};

/// The body sent when a problem cannot be rendered (67 bytes).
inline constexpr std::string_view kFallbackProblemBody =
    R"({"type":"about:blank","title":"Internal Server Error","status":500})";

/// One problem body. Members are written in declaration order; optional ones only when set.
struct ProblemDetail {
    std::string type = "about:blank";
    std::string title;
    std::uint16_t status = 500;
    std::optional<std::string> detail;
    std::optional<std::string> instance;
    std::optional<std::string> error_code;

    /// "about:blank", the reason phrase (or "Unknown Error"), no optional members.
    static ProblemDetail from_status(std::uint16_t status);
    ProblemDetail with_detail(std::string text) &&;

    /// Compact JSON body; nullopt when a member is not valid UTF-8.
    std::optional<std::string> to_json() const;

    /// Status `status` when it lies in 100..999, else 500; the JSON body, or the fallback body
    /// when it cannot be written; "content-type: application/problem+json".
    HttpResponse into_response() const;
};

/// An authentication or limit failure of an HTTP request.
struct AuthError {
    enum class Kind { MissingAuthorization, InvalidToken, TokenExpired, RateLimited, InsufficientScope };
    Kind kind = Kind::MissingAuthorization;
    std::string reason;                  ///< InvalidToken: why (never the token itself)
    std::uint64_t retry_after_secs = 0;  ///< RateLimited
    Scope scope = Scope::Read;           ///< InsufficientScope: the scope required

    static AuthError missing_authorization() { return {Kind::MissingAuthorization, {}, 0, Scope::Read}; }
    static AuthError invalid_token(std::string reason) {
        return {Kind::InvalidToken, std::move(reason), 0, Scope::Read};
    }
    static AuthError token_expired() { return {Kind::TokenExpired, {}, 0, Scope::Read}; }
    static AuthError rate_limited(std::uint64_t secs) { return {Kind::RateLimited, {}, secs, Scope::Read}; }
    static AuthError insufficient_scope(Scope scope) { return {Kind::InsufficientScope, {}, 0, scope}; }

    /// A refused bearer token: TokenExpired when it expired, else InvalidToken with the error text.
    static AuthError from_jwt_error(const JwtError& error);

    /// 401, 401, 401, 429 or 403.
    std::uint16_t status() const;
    /// The problem's "detail" text, e.g. "Rate limit exceeded. Retry after 30 seconds".
    std::string detail() const;
    /// The problem response; RateLimited adds "retry-after" with the seconds in decimal.
    HttpResponse into_response() const;
};

}  // namespace vl::auth
