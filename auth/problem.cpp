/*
 * Builds problem-detail HTTP responses. ProblemDetail renders its members as ordered JSON and
 * wraps them with the problem content type. AuthError maps each failure kind to a status and a
 * detail text, then goes through ProblemDetail::from_status and with_detail. A rate-limit failure
 * also gets a retry-after header.
 */
#include "auth/problem.h"

#include <nlohmann/json.hpp>

#include "platform/http_status.h"

namespace vl::auth {
namespace {

constexpr std::string_view kProblemContentType = "application/problem+json";

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // A linear scan with exact comparison returns the first match. Lookups must use the
        // lower-case names that are stored.
        if (key == name) return std::string_view(value);
    }
    return std::nullopt;
}

// ---- ProblemDetail -------------------------------------------------------------------------------

ProblemDetail ProblemDetail::from_status(std::uint16_t status) {
    ProblemDetail p;
    // A code with no known phrase, such as 799, gets "Unknown Error".
    p.title = std::string(platform::http_reason_phrase(status).value_or("Unknown Error"));
    p.status = status;
    return p;
}

ProblemDetail ProblemDetail::with_detail(std::string text) && {
    detail = std::move(text);
    // The rvalue qualifier lets from_status(...).with_detail(...) move the whole value instead of
    // copying it.
    return std::move(*this);
}

std::optional<std::string> ProblemDetail::to_json() const {
    // ordered_json keeps insertion order, so keys come out as type, title, status, then whichever
    // optional members are set.
    nlohmann::ordered_json body;
    body["type"] = type;
    body["title"] = title;
    body["status"] = status;
    if (detail) body["detail"] = *detail;
    if (instance) body["instance"] = *instance;
    if (error_code) body["error_code"] = *error_code;
    try {
        // dump throws for a string that is not valid UTF-8, and that case gives nullopt.
        return body.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

HttpResponse ProblemDetail::into_response() const {
    HttpResponse response;
    // A status such as 0 or 1000 is sent as 500, but the JSON body still carries the original
    // status.
    response.status = (status >= 100 && status <= 999) ? status : 500;
    response.body = to_json().value_or(std::string(kFallbackProblemBody));
    response.headers.emplace_back("content-type", std::string(kProblemContentType));
    return response;
}

// ---- AuthError -----------------------------------------------------------------------------------

AuthError AuthError::from_jwt_error(const JwtError& error) {
    // Expiry is checked first, so an expired token gives TokenExpired rather than a generic
    // InvalidToken.
    if (error.is_expired()) return token_expired();
    return invalid_token(error.to_string());
}

std::uint16_t AuthError::status() const {
    switch (kind) {
        case Kind::MissingAuthorization:
        case Kind::InvalidToken:
        case Kind::TokenExpired: return 401;
        case Kind::RateLimited: return 429;
        case Kind::InsufficientScope: return 403;
    }
    return 500;
}

std::string AuthError::detail() const {
    switch (kind) {
        case Kind::MissingAuthorization: return "Missing Authorization header";
        case Kind::InvalidToken: return "Invalid token: " + reason;
        case Kind::TokenExpired: return "Token has expired";
        case Kind::RateLimited:
            return "Rate limit exceeded. Retry after " + std::to_string(retry_after_secs) + " seconds";
        case Kind::InsufficientScope: return "Insufficient scope: requires '" + std::string(to_string(scope)) + "'";
    }
    return {};
}

HttpResponse AuthError::into_response() const {
    HttpResponse response = ProblemDetail::from_status(status()).with_detail(detail()).into_response();
    // This header goes after content-type, so header("retry-after") finds it as the only value.
    if (kind == Kind::RateLimited) response.headers.emplace_back("retry-after", std::to_string(retry_after_secs));
    return response;
}

}  // namespace vl::auth
