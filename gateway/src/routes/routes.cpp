/*
 * Serves three JSON control-plane routes and the authentication step that one of them depends on.
 * Handlers read their state from request extensions attached by the router and answer 500 when
 * that state is absent. They build bodies by hand with the append helpers, so member order stays
 * fixed. admin_status first runs authenticate, which pulls the objects installed by
 * auth_extensions, verifies either an API key on a blocking pool or a JWT, then spends a
 * rate-limit token. Only then does it query storage and render a StorageHealthBlock, and a storage
 * failure still yields a 200 body with the backend reported unavailable.
 */
#include "gateway/src/routes/routes.h"

#include <boost/beast/http/field.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "gateway/src/postgres/connection_text.h"
#include "platform/ascii.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace vl::gateway::routes {

using log = platform::log::Module<"vl_gateway::routes">;
namespace bhttp = boost::beast::http;
using platform::Result;

namespace {

constexpr std::string_view kJson = "application/json";

/// A JSON string literal; bytes that are not UTF-8 become U+FFFD.
void append_string(std::string& out, std::string_view text) {
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_member(std::string& out, std::string_view key, std::string_view text) {
    append_string(out, key);
    out += ':';
    append_string(out, text);
}

// Numbers are written bare with std::to_string, so they need no escaping.
void append_member(std::string& out, std::string_view key, std::uint64_t value) {
    append_string(out, key);
    out += ':';
    out += std::to_string(value);
}

// Logs the message, also writes it to stderr, then aborts; used when an object that authentication
// cannot work without was not installed.
[[noreturn]] void missing_auth_object(std::string_view message) {
    log::error(message);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::abort();
}

/// Where API keys are checked: Argon2 must not run on a runtime worker.
struct KeyVerificationPool {
    // authenticate aborts when this is null.
    std::shared_ptr<platform::BlockingPool> pool;
};

// Rejects control characters other than tab and any byte of 0x80 or above.
bool visible_ascii_or_tab(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7e);
    });
}

}  // namespace

std::optional<storage::Timestamp> hot_cutoff(std::uint32_t hot_days, storage::Timestamp now) {
    // Compared in seconds: 2^32 days do not fit in nanoseconds.
    const auto span = std::chrono::seconds(std::int64_t{hot_days} * 86400);
    // Example: hot_days 30 gives a span of 2,592,000 seconds; if the clock is not yet that far
    // past the epoch, no cutoff can be formed, and nullopt means every row counts as hot.
    if (span >= std::chrono::floor<std::chrono::seconds>(now.time_since_epoch())) return std::nullopt;
    return now - span;
}

std::uint64_t uptime_secs(std::chrono::steady_clock::time_point started, std::chrono::steady_clock::time_point now) {
    if (now < started) return 0;
    // duration_cast truncates, so 2.9 seconds of uptime reports 2.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - started).count());
}

// ---- storage block -------------------------------------------------------------------------------

StorageHealthBlock StorageHealthBlock::from_health(const storage::StorageHealthReport& report,
                                                   const std::optional<std::string>& path,
                                                   const std::optional<std::string>& database_url) {
    StorageHealthBlock block;
    block.backend = report.backend;
    // Only the sqlite backend shows a path and only postgres shows a URL, which is redacted here;
    // any other backend name gets neither.
    if (report.backend == "sqlite") {
        block.path = path;
    } else if (report.backend == "postgres" && database_url) {
        block.database_url = redact_database_url(*database_url);
    }
    block.health = report.status;
    block.latency_ms = report.latency_ms;
    block.audit_events_hot = report.audit_events;
    block.agents = report.zezuz_registry;
    block.policy_versions = report.policy_versions;
    // The tenths count becomes a float ratio, e.g. 35 tenths gives 3.5.
    if (report.timescale) {
        block.timescaledb = Timescale{report.timescale->total_chunks, report.timescale->compressed_chunks,
                                      static_cast<float>(report.timescale->compression_ratio_tenths) / 10.0f};
    }
    return block;
}

std::string StorageHealthBlock::to_json() const {
    std::string out = "{";
    append_member(out, "backend", backend);
    if (path) {
        out += ',';
        append_member(out, "path", *path);
    }
    if (database_url) {
        out += ',';
        append_member(out, "database_url", *database_url);
    }
    out += ',';
    append_member(out, "health", storage::to_string(health));
    out += ',';
    append_member(out, "latency_ms", latency_ms);
    // Row counts sit in a nested object; timescaledb is emitted only when present, and then always
    // with enabled true.
    out += ",\"row_counts\":{";
    append_member(out, "audit_events_hot", audit_events_hot);
    out += ',';
    append_member(out, "agents", agents);
    out += ',';
    append_member(out, "policy_versions", policy_versions);
    out += '}';
    if (timescaledb) {
        out += ",\"timescaledb\":{\"enabled\":true,";
        append_member(out, "total_chunks", timescaledb->total_chunks);
        out += ',';
        append_member(out, "compressed_chunks", timescaledb->compressed_chunks);
        out += ",\"compression_ratio\":";
        out += float_json(timescaledb->compression_ratio);
        out += '}';
    }
    out += '}';
    return out;
}

std::string float_json(float value) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, ec == std::errc() ? end : buf);
    // Integral values such as 3.0f print as "3" and gain ".0"; text with an exponent such as
    // "1e+20", or "inf" and "nan" (both contain n), is left alone.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

// ---- redaction -----------------------------------------------------------------------------------

std::string redact_database_url(std::string_view url) { return postgres::ConnectionText(url).shown(); }

// ---- authentication ------------------------------------------------------------------------------

bool Caller::has_scope(auth::Scope scope) const {
    // Linear scan for exact membership; holding one scope does not imply another here.
    return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

std::string Caller::rate_limit_key() const {
    // Bypass callers fall out of the switch and get the "bypass:" prefix, as would any value not
    // listed.
    switch (credential) {
        case Credential::ApiKey: return "api_key:" + id;
        case Credential::Token: return "token:" + id;
        case Credential::Bypass: break;
    }
    return "bypass:" + id;
}

Extensions auth_extensions(const auth::AuthExtensions& objects) {
    Extensions ext;
    ext.insert(objects.config);
    ext.insert(objects.api_keys);
    ext.insert(objects.jwt);
    ext.insert(objects.rate_limiter);
    // The pool is wrapped in KeyVerificationPool so authenticate can look it up by that private
    // type; the other objects are stored under their own types.
    ext.insert(std::make_shared<const KeyVerificationPool>(KeyVerificationPool{objects.key_verification_pool}));
    return ext;
}

asio::awaitable<Result<Caller, auth::AuthError>> authenticate(const Request& request, const Extensions& ext) {
    using auth::AuthError;
    const auto* config = ext.get<const auth::AuthConfig>();
    // All four objects are checked before anything else, so a missing one aborts on the first
    // authenticated request even when authentication is disabled.
    if (config == nullptr) missing_auth_object("AuthConfig extension missing — did you forget to add it in build_app?");
    const auto* jwt = ext.get<const auth::JwtVerifier>();
    if (jwt == nullptr) missing_auth_object("JwtVerifier extension missing");
    std::shared_ptr<const auth::ApiKeyStore> keys = ext.get_shared<const auth::ApiKeyStore>();
    if (keys == nullptr) missing_auth_object("ApiKeyStore extension missing");
    auto* limiter = ext.get<auth::RateLimiter>();
    if (limiter == nullptr) missing_auth_object("RateLimiter extension missing");

    // With authentication disabled, every request becomes the bypass caller holding all three
    // scopes and returns before the rate limiter is consulted.
    if (config->disabled) {
        co_return Caller{Credential::Bypass,
                         std::string(kBypassCallerId),
                         {auth::Scope::Read, auth::Scope::Write, auth::Scope::Admin},
                         std::nullopt,
                         std::nullopt};
    }

    const auto header = request.find(bhttp::field::authorization);
    // A header with control or non-ASCII bytes is reported the same as a missing one.
    if (header == request.end() || !visible_ascii_or_tab(header->value())) {
        co_return AuthError::missing_authorization();
    }
    const std::string_view value = header->value();
    constexpr std::string_view kBearer = "Bearer ";
    // The scheme match is case-sensitive and needs exactly one space, so "bearer x" fails here.
    if (!value.starts_with(kBearer)) co_return AuthError::invalid_token("expected 'Bearer <token>' format");
    const std::string_view token = value.substr(kBearer.size());

    Caller caller;
    // Tokens starting with "vl_" are treated as API keys and everything else as a JWT; there is no
    // fallback from one to the other.
    if (token.size() >= 3 && token.starts_with("vl_")) {
        const auto* pool = ext.get<const KeyVerificationPool>();
        if (pool == nullptr || pool->pool == nullptr) missing_auth_object("key verification pool extension missing");
        std::string presented(token);
        // Key verification runs on the blocking pool and this coroutine resumes when it completes;
        // a revoked key gets its own message, and every other failure gets "invalid API key".
        auto validation = auth::validate_on_pool(keys, presented, *pool->pool);
        auto entry = co_await std::move(validation);
        if (!entry) {
            co_return AuthError::invalid_token(entry.error() == auth::KeyValidationError::Revoked ? "revoked API key"
                                                                                                  : "invalid API key");
        }
        caller = Caller{Credential::ApiKey, entry->id, entry->scopes, entry->team_id, entry->org_id};
    } else {
        auto claims = jwt->verify(token);
        if (!claims) co_return AuthError::from_jwt_error(claims.error());
        caller = Caller{Credential::Token, claims->sub, claims->scope, claims->team_id, claims->org_id};
    }

    // Rate limiting happens only after successful authentication and is keyed by credential kind
    // and id, so rejected credentials never spend a bucket's tokens.
    const auto decision = limiter->check(caller.rate_limit_key());
    if (!decision.allowed) co_return AuthError::rate_limited(decision.retry_after_secs);
    co_return caller;
}

Response to_response(const auth::HttpResponse& response) {
    // 11 is HTTP/1.1 in Beast's version encoding; prepare_payload sets Content-Length from the
    // body copied in.
    Response out{static_cast<bhttp::status>(response.status), 11};
    for (const auto& [name, value] : response.headers) out.set(name, value);
    out.body() = response.body;
    out.prepare_payload();
    return out;
}

Response missing_extension(std::string_view type_name) {
    return http::make_response(bhttp::status::internal_server_error, "text/plain; charset=utf-8",
                               "Missing request extension: " + std::string(type_name));
}

// ---- handlers ------------------------------------------------------------------------------------

asio::awaitable<Response> healthz(const Request&, const Extensions& ext) {
    const auto* state = ext.get<const HealthzState>();
    // A missing state gives a 500 plain-text response rather than an abort, unlike the
    // authentication objects.
    if (state == nullptr) co_return missing_extension("HealthzState");
    std::string body = "{";
    append_member(body, "mode", state->mode);
    body += ',';
    append_member(body, "version", state->version);
    body += ',';
    append_member(body, "storage", state->storage);
    body += ',';
    append_member(body, "uptime_secs", uptime_secs(state->started));
    body += '}';
    co_return http::make_response(bhttp::status::ok, kJson, std::move(body));
}

asio::awaitable<Response> api_health(const Request&, const Extensions& ext) {
    const auto* state = ext.get<const ApiHealthState>();
    if (state == nullptr) co_return missing_extension("ApiHealthState");
    // status and api_version are constants; only version and uptime vary.
    std::string body = "{\"status\":\"ok\",";
    append_member(body, "version", state->version);
    body += ",\"api_version\":\"v1\",";
    append_member(body, "uptime_secs", uptime_secs(state->started));
    body += '}';
    co_return http::make_response(bhttp::status::ok, kJson, std::move(body));
}

asio::awaitable<Response> admin_status(const Request& request, const Extensions& ext) {
    auto authenticating = authenticate(request, ext);
    auto caller = co_await std::move(authenticating);
    // Authentication and scope failures become the auth error's own HTTP response, and storage is
    // never touched for them.
    if (!caller) co_return to_response(caller.error().into_response());
    if (!caller->has_scope(auth::Scope::Admin)) {
        co_return to_response(auth::AuthError::insufficient_scope(auth::Scope::Admin).into_response());
    }

    const auto* state = ext.get<const AdminStatusState>();
    if (state == nullptr || state->storage == nullptr) co_return missing_extension("AdminStatusState");
    std::shared_ptr<storage::StorageBackend> store = state->storage;
    auto checking = store->healthcheck();
    auto report = co_await std::move(checking);
    // The healthcheck's audit count is overwritten by a second, time-bounded count; if that count
    // fails, the whole report becomes the error and the status shows storage unavailable.
    if (report) {
        // The report counts every row; the status shows those within hot_days.
        storage::AuditQuery hot;
        hot.since = hot_cutoff(state->hot_days, std::chrono::system_clock::now());
        auto counting = store->count_audit_events(hot);
        auto counted = co_await std::move(counting);
        if (counted) {
            report->audit_events = *counted;
        } else {
            report = counted.error();
        }
    }
    StorageHealthBlock block;
    if (report) {
        block = StorageHealthBlock::from_health(*report, state->storage_path, state->database_url);
    } else {
        log::warn("storage healthcheck failed; reporting unavailable in admin status",
                  {{"error", report.error().to_string()}});
        storage::StorageHealthReport substitute;
        // Without a report, the backend is inferred from configuration: a storage path wins over a
        // database URL, and with neither it is "unknown".
        substitute.backend = state->storage_path ? "sqlite" : state->database_url ? "postgres" : "unknown";
        substitute.status = storage::StorageHealthStatus::Unavailable;
        block = StorageHealthBlock::from_health(substitute, state->storage_path, state->database_url);
    }

    std::string body = "{";
    append_member(body, "mode", state->mode);
    body += ',';
    append_member(body, "version", state->version);
    body += ',';
    append_member(body, "uptime_secs", uptime_secs(state->started));
    body += ",\"storage\":";
    body += block.to_json();
    body += '}';
    co_return http::make_response(bhttp::status::ok, kJson, std::move(body));
}

}  // namespace vl::gateway::routes
