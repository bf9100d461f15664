#pragma once
// The one-time check of the remote mode's TLS files before serving HTTPS: both files readable,
// the certificate a parseable PEM X.509 certificate, and how far its expiry lies ahead.

#include <cstdint>
#include <string>
#include <system_error>

#include "core/config.h"
#include "platform/result.h"

namespace vl::gateway::remote_mode {

inline constexpr std::int64_t kSecsPerDay = 86400;
/// Below this many seconds before notAfter a certificate is expiring soon (31 days).
inline constexpr std::int64_t kExpiringSoonSecs = 2678400;

/// How far a certificate's expiry lies ahead.
struct CertValidity {
    enum class Kind { Valid, ExpiringSoon, Expired };
    Kind kind = Kind::Valid;
    std::int64_t days = 0;  ///< ExpiringSoon: days_until_expiry (0..30); Expired: expired_days_ago (>= 1)

    static CertValidity valid() { return {Kind::Valid, 0}; }
    static CertValidity expiring_soon(std::int64_t days_until_expiry) {
        return {Kind::ExpiringSoon, days_until_expiry};
    }
    static CertValidity expired(std::int64_t expired_days_ago) { return {Kind::Expired, expired_days_ago}; }
    bool operator==(const CertValidity&) const = default;
};

/// Why the check failed.
struct TlsError {
    enum class Kind { CertFileMissing, KeyFileMissing, Io, CertParse };
    Kind kind = Kind::CertFileMissing;
    std::string path;    ///< CertFileMissing, KeyFileMissing, Io
    std::error_code io;  ///< Io
    std::string text;    ///< CertParse

    /// e.g. "TLS cert_file not found: /etc/tls/cert.pem".
    std::string to_string() const;
    /// e.g. `CertFileMissing("/etc/tls/cert.pem")`, `Io { path: "/x", source: Os { ... } }`.
    std::string debug_string() const;
};

/// The classification of notAfter against now (both Unix seconds).
CertValidity classify_expiry(std::int64_t not_after, std::int64_t now);

/// The check against the current wall clock. Blocks on the two file reads; logs nothing.
platform::Result<CertValidity, TlsError> validate(const core::TlsConfig& config);

/// The check against `now` (Unix seconds).
platform::Result<CertValidity, TlsError> validate(const core::TlsConfig& config, std::int64_t now);

}  // namespace vl::gateway::remote_mode
