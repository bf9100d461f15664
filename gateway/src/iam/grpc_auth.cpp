/*
 * Takes a credential token from call metadata, resolves it through the registry to a
 * VerifiedCaller, and applies the result in two interceptors. extract_token tries the dedicated
 * header first and falls back to a Bearer authorization value. resolve_caller needs two registry
 * lookups, token to key and then key to record. The strict interceptor turns a missing token or a
 * failed lookup into an unauthenticated status counted by reason; the lenient one attaches the
 * caller only when both lookups succeed.
 */
#include "gateway/src/iam/grpc_auth.h"

#include <algorithm>

#include "gateway/src/registry/store.h"
#include "platform/metrics.h"

namespace vl::gateway::iam {
namespace {

constexpr std::string_view kBlank = " \t";

// Tab and bytes 0x20 to 0x7E pass; a single control byte or byte above 0x7E rejects the whole
// value. An empty value passes.
bool is_visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(),
                       [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// An all-blank input gives an empty view; otherwise find_last_not_of cannot be npos, so " ab "
// gives first 1, last 2, length 2.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

/// The first value under `key`, trimmed, when it is visible ASCII (tab allowed); nullopt otherwise.
std::optional<std::string_view> trimmed_value(const Metadata& metadata, std::string_view key) {
    // Only the first value under the key is checked; when it is rejected, a later repeat is not
    // tried.
    const std::string* value = find_metadata(metadata, key);
    if (value == nullptr || !is_visible_ascii(*value)) return std::nullopt;
    return trim(*value);
}

/// `text` as a token, or nullopt when it is empty.
std::optional<std::string> non_empty(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> from_credential_header(const Metadata& metadata) {
    auto value = trimmed_value(metadata, kCredentialTokenKey);
    if (!value) return std::nullopt;
    return non_empty(*value);
}

std::optional<std::string> from_authorization(const Metadata& metadata) {
    auto value = trimmed_value(metadata, kAuthorizationKey);
    // Only these two casings of the scheme match; the 7 skipped bytes are the scheme and its
    // space, and the rest is trimmed again, so "Bearer   t" yields "t".
    if (!value || !(value->starts_with("Bearer ") || value->starts_with("bearer "))) return std::nullopt;
    return non_empty(trim(value->substr(7)));
}

void count_rejection(std::string_view reason) {
    platform::metrics::counter(kRejectedMetric, {{"reason", std::string(reason)}}).increment();
}

}  // namespace

std::string VerifiedCaller::zezuz_id_str() const { return core::to_uuid_string(zezuz_id.bytes()); }

std::optional<std::string> extract_token(const Metadata& metadata) {
    // A dedicated header that is present but blank or not visible ASCII yields nullopt, so the
    // authorization value is tried next.
    if (auto token = from_credential_header(metadata)) return token;
    return from_authorization(metadata);
}

std::optional<VerifiedCaller> resolve_caller(const registry::ZezuzRegistry& registry, std::string_view token) {
    auto id = registry.find_by_credential_token(token);
    if (!id) return std::nullopt;
    // A token whose key has no record is treated the same as an unknown token.
    auto record = registry.get(*id);
    if (!record) return std::nullopt;
    return VerifiedCaller{*id, record->team_id, record->org_id};
}

AuthInterceptor::AuthInterceptor(std::shared_ptr<const registry::ZezuzRegistry> registry)
    : registry_(std::move(registry)) {}

std::optional<Status> AuthInterceptor::operator()(const Metadata& metadata, Extensions& extensions) const {
    auto token = extract_token(metadata);
    if (!token) {
        count_rejection("missing");
        return Status{code::kUnauthenticated, "missing credential token", {}, {}};
    }
    // Without a registry every present token is counted as invalid, not missing.
    auto caller = registry_ ? resolve_caller(*registry_, *token) : std::nullopt;
    if (!caller) {
        count_rejection("invalid");
        return Status{code::kUnauthenticated, "invalid credential token", {}, {}};
    }
    // Inserting replaces any VerifiedCaller already in the extensions.
    extensions.insert(std::move(*caller));
    return std::nullopt;
}

OptionalAuthInterceptor::OptionalAuthInterceptor(std::shared_ptr<const registry::ZezuzRegistry> registry)
    : registry_(std::move(registry)) {}

std::optional<Status> OptionalAuthInterceptor::operator()(const Metadata& metadata, Extensions& extensions) const {
    // With no registry, or no token, the extensions are left untouched and the call proceeds.
    if (!registry_) return std::nullopt;
    auto token = extract_token(metadata);
    if (!token) return std::nullopt;
    if (auto caller = resolve_caller(*registry_, *token)) extensions.insert(std::move(*caller));
    return std::nullopt;
}

AuthInterceptor auth_interceptor(std::shared_ptr<const registry::ZezuzRegistry> registry) {
    return AuthInterceptor(std::move(registry));
}

OptionalAuthInterceptor optional_auth_interceptor(std::shared_ptr<const registry::ZezuzRegistry> registry) {
    return OptionalAuthInterceptor(std::move(registry));
}

}  // namespace vl::gateway::iam
