#pragma once
// The JSON routes of the HTTP control planes: the liveness probe /healthz, the versioned health
// route /api/v1/health and the authenticated storage report /api/v1/admin/status.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/config.h"
#include "auth/problem.h"
#include "auth/scope.h"
#include "gateway/src/http/router.h"
#include "gateway/src/storage/backend.h"
#include "gateway/src/storage/records.h"

namespace vl::gateway::routes {

namespace asio = boost::asio;
using http::Extensions;
using http::Request;
using http::Response;

/// The gateway's version as reported by its routes and banners.
inline constexpr std::string_view kGatewayVersion = "0.0.1-rc.6";

struct HealthzState {
    std::string mode;
    std::string storage;
    std::string version;
    std::chrono::steady_clock::time_point started;
};

struct ApiHealthState {
    std::string version;
    std::chrono::steady_clock::time_point started;
};

/// Days within which audit rows count as hot when nothing else is configured.
inline constexpr std::uint32_t kDefaultHotDays = 30;

struct AdminStatusState {
    std::string mode;
    std::string version;
    std::chrono::steady_clock::time_point started;
    std::optional<std::string> storage_path;
    std::optional<std::string> database_url;  ///< unredacted; shown only through redact_database_url
    std::shared_ptr<storage::StorageBackend> storage;
    /// "audit_events_hot" counts the rows stamped within this many days (storage.retention.hot_days).
    std::uint32_t hot_days = kDefaultHotDays;
};

/// The earliest time stamp of a hot row: `now` less `hot_days` days; nullopt when that is before 1970 (every row
/// is hot).
std::optional<storage::Timestamp> hot_cutoff(std::uint32_t hot_days, storage::Timestamp now);

/// Whole seconds since `started` on the monotonic clock; 0 when the clock reads earlier.
std::uint64_t uptime_secs(std::chrono::steady_clock::time_point started,
                          std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

/// The storage member of the admin status.
struct StorageHealthBlock {
    struct Timescale {
        std::uint32_t total_chunks = 0;
        std::uint32_t compressed_chunks = 0;
        float compression_ratio = 0;
    };
    std::string backend;
    std::optional<std::string> path;
    std::optional<std::string> database_url;  ///< already redacted
    storage::StorageHealthStatus health = storage::StorageHealthStatus::Ok;
    std::uint32_t latency_ms = 0;
    std::uint64_t audit_events_hot = 0;
    std::uint64_t agents = 0;
    std::uint64_t policy_versions = 0;
    std::optional<Timescale> timescaledb;

    static StorageHealthBlock from_health(const storage::StorageHealthReport& report,
                                          const std::optional<std::string>& path,
                                          const std::optional<std::string>& database_url);

    /// The compact JSON object, members in fixed order, absent ones left out.
    std::string to_json() const;
};

/// The database URL as the admin status shows it: every password hidden as libpq would read the setting, or the
/// whole setting hidden where that reading is unclear (postgres::ConnectionText).
std::string redact_database_url(std::string_view url);

/// The shortest text that reads back as the same 32-bit float, with ".0" on whole numbers.
std::string float_json(float value);

// ---- authentication ------------------------------------------------------------------------------

/// How a caller proved who it is.
enum class Credential { ApiKey, Token, Bypass };

/// Who made an authenticated request.
struct Caller {
    Credential credential = Credential::Bypass;
    std::string id;
    std::vector<auth::Scope> scopes;
    std::optional<std::string> team_id;
    std::optional<std::string> org_id;

    bool has_scope(auth::Scope scope) const;
    /// The caller's rate-limit bucket: the kind of credential and its id ("api_key:ops", "token:ops"), so that
    /// a token whose subject is a key's id never spends that key's requests.
    std::string rate_limit_key() const;
};

/// The id of the caller used when authentication is disabled.
inline constexpr std::string_view kBypassCallerId = "__bypass__";

/// Authenticates a request against the authentication objects in `ext` and takes one token from
/// the caller's rate-limit bucket (Caller::rate_limit_key). API keys are verified on the key-verification pool. Aborts the
/// process when an authentication object is missing (the router always attaches them).
asio::awaitable<platform::Result<Caller, auth::AuthError>> authenticate(const Request& request, const Extensions& ext);

/// An auth::HttpResponse as a server response.
Response to_response(const auth::HttpResponse& response);

/// 500 for a route whose state the router did not attach.
Response missing_extension(std::string_view type_name);

// ---- handlers ------------------------------------------------------------------------------------

asio::awaitable<Response> healthz(const Request& request, const Extensions& ext);
asio::awaitable<Response> api_health(const Request& request, const Extensions& ext);
asio::awaitable<Response> admin_status(const Request& request, const Extensions& ext);

/// The four authentication objects and the key-verification pool as extensions.
Extensions auth_extensions(const auth::AuthExtensions& objects);

}  // namespace vl::gateway::routes
