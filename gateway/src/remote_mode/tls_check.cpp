/*
 * Checks the TLS files before HTTPS is served. validate first confirms that both configured files
 * exist and can be read. It then decodes the first PEM block of the certificate with OpenSSL to
 * get its notAfter in Unix seconds, and hands that with the current time to classify_expiry. Every
 * failure comes back as a TlsError value. OpenSSL failures become CertParse text taken from the
 * error queue, which is cleared before decoding and after each read, so no stale reason leaks into
 * a later message.
 */
#include "gateway/src/remote_mode/tls_check.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "gateway/src/http/error_text.h"
#include "platform/debug_quote.h"
#include "platform/fs.h"

namespace vl::gateway::remote_mode {

using platform::Result;

namespace {

std::string shown(const std::string& path) { return http::display_path(path); }

// Only checks that the file exists: a file that exists but cannot be read passes here and fails
// later as Io in validate.
bool has_metadata(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

/// The reason text of the oldest queued OpenSSL error (and clears the queue).
std::string openssl_reason() {
    // Peeks rather than pops, so the entry stays queued until ERR_clear_error empties the queue; a
    // code with no reason string gives unknown error.
    const unsigned long code = ERR_peek_error();
    std::string text;
    if (const char* reason = ERR_reason_error_string(code)) {
        text = reason;
    } else {
        text = "unknown error";
    }
    ERR_clear_error();
    return text;
}

TlsError parse_error(std::string text) {
    TlsError e;
    e.kind = TlsError::Kind::CertParse;
    e.text = std::move(text);
    return e;
}

/// notAfter of the first PEM block's certificate, in Unix seconds.
Result<std::int64_t, TlsError> cert_not_after(const std::string& pem) {
    // Drops errors left by earlier OpenSSL calls, so the reasons read below belong to this decode.
    ERR_clear_error();
    // The BIO reads pem's bytes in place, so pem must outlive bio; as a parameter it does.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return parse_error("pem decode: " + openssl_reason());
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Reads only the first PEM block, whatever its label; a file that begins with a key block
    // decodes here and is then rejected by d2i_X509.
    const int read = PEM_read_bio(bio.get(), &name, &header, &data, &len);
    // The guards free whatever PEM_read_bio allocated on every return path, including the failure
    // paths where the pointers may still be null.
    std::unique_ptr<char, void (*)(char*)> name_guard(name, [](char* p) { OPENSSL_free(p); });
    std::unique_ptr<char, void (*)(char*)> header_guard(header, [](char* p) { OPENSSL_free(p); });
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> data_guard(data,
                                                                        [](unsigned char* p) { OPENSSL_free(p); });
    if (read != 1) {
        // Takes the newest error: a file with no BEGIN line yields PEM_R_NO_START_LINE and gets
        // its own plain message, while any other PEM failure keeps OpenSSL's reason.
        const unsigned long code = ERR_peek_last_error();
        if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
            ERR_clear_error();
            return parse_error("no PEM block in cert file");
        }
        return parse_error("pem decode: " + openssl_reason());
    }
    const unsigned char* cursor = data;
    // d2i_X509 advances the cursor it is given, hence the copy; data_guard still owns the original
    // pointer.
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &cursor, len), X509_free);
    if (!cert) return parse_error("x509 decode: " + openssl_reason());
    const ASN1_TIME* not_after = X509_get0_notAfter(cert.get());
    std::tm tm{};
    if (not_after == nullptr || ASN1_TIME_to_tm(not_after, &tm) != 1) {
        return parse_error("x509 decode: " + openssl_reason());
    }
    // ASN1_TIME_to_tm fills tm in UTC, so timegm, not mktime, turns it into Unix seconds without
    // applying the local zone.
    return static_cast<std::int64_t>(::timegm(&tm));
}

}  // namespace

std::string TlsError::to_string() const {
    switch (kind) {
        case Kind::CertFileMissing: return "TLS cert_file not found: " + shown(path);
        case Kind::KeyFileMissing: return "TLS key_file not found: " + shown(path);
        case Kind::Io: return "failed to read TLS file " + shown(path) + ": " + io.message();
        case Kind::CertParse: return "failed to parse TLS cert as PEM x509: " + text;
    }
    // Reached only for a kind value outside the enumeration.
    return {};
}

std::string TlsError::debug_string() const {
    switch (kind) {
        case Kind::CertFileMissing: return "CertFileMissing(" + platform::debug_quote(shown(path)) + ")";
        case Kind::KeyFileMissing: return "KeyFileMissing(" + platform::debug_quote(shown(path)) + ")";
        case Kind::Io:
            return "Io { path: " + platform::debug_quote(shown(path)) + ", source: " + http::io_error_debug(io) + " }";
        case Kind::CertParse: return "CertParse(" + platform::debug_quote(text) + ")";
    }
    return {};
}

// Example: a diff of -90000 gives days -1, which is at most -86400, so expired(1); a diff of -3600
// gives days 0, so expiring_soon(0); a diff of exactly 2678400 is valid. A certificate that
// expired less than a day ago therefore counts as expiring soon with 0 days.
CertValidity classify_expiry(std::int64_t not_after, std::int64_t now) {
    const std::int64_t diff = not_after - now;
    const std::int64_t days = diff / kSecsPerDay;  // rounds toward zero
    if (diff <= -kSecsPerDay) return CertValidity::expired(-days);
    if (diff < kExpiringSoonSecs) return CertValidity::expiring_soon(days);
    return CertValidity::valid();
}

Result<CertValidity, TlsError> validate(const core::TlsConfig& config, std::int64_t now) {
    // Existence of both files is checked before either is read, and a missing certificate is
    // reported even when the key is missing too.
    if (!has_metadata(config.cert_file)) return TlsError{TlsError::Kind::CertFileMissing, config.cert_file, {}, {}};
    if (!has_metadata(config.key_file)) return TlsError{TlsError::Kind::KeyFileMissing, config.key_file, {}, {}};
    auto cert = platform::read_file(config.cert_file);
    if (!cert) return TlsError{TlsError::Kind::Io, config.cert_file, cert.error(), {}};
    // The key is only required to be readable here; serving loads and matches it.
    auto key = platform::read_file(config.key_file);
    if (!key) return TlsError{TlsError::Kind::Io, config.key_file, key.error(), {}};
    auto not_after = cert_not_after(*cert);
    if (!not_after) return not_after.error();
    return classify_expiry(*not_after, now);
}

Result<CertValidity, TlsError> validate(const core::TlsConfig& config) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // Clamps a clock set before 1970 to zero, so now is never negative.
    if (now < 0) now = 0;
    return validate(config, now);
}

}  // namespace vl::gateway::remote_mode
