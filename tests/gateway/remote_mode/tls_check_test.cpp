// The TLS certificate check on certificates and files made by the test.

#include <gtest/gtest.h>

#include "gateway/src/remote_mode/tls_check.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace vl::testing {
namespace {

namespace rm = gateway::remote_mode;
using Validity = rm::CertValidity;

// A fixed clock value is passed to every check, so the expected expiry classes never depend on the
// real time.
constexpr std::int64_t kNow = 1'800'000'000;

class TlsCheck : public ::testing::Test {
protected:
    // Each call overwrites the same cert.pem and key.pem in the temporary directory, so a loop
    // that calls it repeatedly checks only the most recent certificate.
    core::TlsConfig with_cert(const TestCert& cert) {
        cert.write(dir_ / "cert.pem", dir_ / "key.pem");
        return {(dir_ / "cert.pem").string(), (dir_ / "key.pem").string()};
    }
    // The certificate always starts 400 days before kNow, so its start is in the past and only the
    // end time differs between cases.
    core::TlsConfig expiring_at(std::int64_t not_after) {
        return with_cert(make_test_cert(kNow - 86400 * 400, not_after));
    }

    TempDir dir_;
};

TEST_F(TlsCheck, ClassifiesTheExpiry) {
    // With 86400 seconds per day, 2678400 seconds is 31 days, which is still valid, while one
    // second less is expiring_soon(30); whole days appear to be rounded down. From kNow to 86399
    // seconds past it the result is expiring_soon(0), and 86400 seconds past is the first
    // expired(1); 36 hours past is still expired(1).
    const std::pair<std::int64_t, Validity> cases[] = {
        {kNow + 365 * 86400, Validity::valid()},
        {kNow + 2678400, Validity::valid()},
        {kNow + 2678399, Validity::expiring_soon(30)},
        {kNow + 86400, Validity::expiring_soon(1)},
        {kNow, Validity::expiring_soon(0)},
        {kNow - 12 * 3600, Validity::expiring_soon(0)},
        {kNow - 86399, Validity::expiring_soon(0)},
        {kNow - 86400, Validity::expired(1)},
        {kNow - 36 * 3600, Validity::expired(1)},
        {kNow - 10 * 86400 - 5, Validity::expired(10)},
    };
    for (const auto& [not_after, expected] : cases) {
        // The offset from kNow is printed on failure so the failing case can be identified.
        EXPECT_EQ(rm::classify_expiry(not_after, kNow), expected) << not_after - kNow;
        // The same case then goes through validate on a real file, so the file path must classify
        // exactly as classify_expiry does.
        auto checked = rm::validate(expiring_at(not_after), kNow);
        ASSERT_TRUE(checked.has_value()) << checked.error().to_string();
        EXPECT_EQ(*checked, expected) << not_after - kNow;
    }
}

TEST_F(TlsCheck, ReportsMissingFilesAndUnreadableOnes) {
    auto config = with_cert(make_test_cert_days(100));
    const auto check = [&](core::TlsConfig c) { return rm::validate(c, kNow); };

    // A missing cert path gives both a readable message and a debug form, and each contains the
    // path it was given.
    auto missing_cert = check({(dir_ / "nope.pem").string(), config.key_file});
    ASSERT_FALSE(missing_cert.has_value());
    EXPECT_EQ(missing_cert.error().to_string(), "TLS cert_file not found: " + (dir_ / "nope.pem").string());
    EXPECT_EQ(missing_cert.error().debug_string(), "CertFileMissing(\"" + (dir_ / "nope.pem").string() + "\")");

    // An empty key path is reported as a missing key file, and the message ends with the empty
    // path.
    auto empty_key = check({config.cert_file, ""});
    ASSERT_FALSE(empty_key.has_value());
    EXPECT_EQ(empty_key.error().to_string(), "TLS key_file not found: ");
    EXPECT_EQ(empty_key.error().debug_string(), "KeyFileMissing(\"\")");

    // A directory exists but cannot be read as a file, so it is reported as an Io error carrying
    // the OS code EISDIR, not as a missing file.
    auto dir_cert = check({dir_.path().string(), config.key_file});
    ASSERT_FALSE(dir_cert.has_value());
    EXPECT_EQ(dir_cert.error().kind, rm::TlsError::Kind::Io);
    EXPECT_EQ(dir_cert.error().to_string(), "failed to read TLS file " + dir_.path().string() + ": Is a directory");
    EXPECT_EQ(dir_cert.error().debug_string(), "Io { path: \"" + dir_.path().string() + "\", source: Os { code: " +
                                                   std::to_string(EISDIR) + ", message: \"Is a directory\" } }");

    // The key file only has to exist: validate succeeds with arbitrary text in it.
    dir_.write("junk.key", "anything at all");
    EXPECT_TRUE(check({config.cert_file, (dir_ / "junk.key").string()}).has_value()) << "the key is not examined";
}

TEST_F(TlsCheck, ReportsCertificatesThatDoNotParse) {
    const auto cert = make_test_cert_days(100);
    const std::string key_file = (dir_ / "key.pem").string();
    dir_.write("key.pem", cert.key_pem);
    const auto check = [&](const std::string& content) {
        dir_.write("cert.pem", content);
        return rm::validate(core::TlsConfig{(dir_ / "cert.pem").string(), key_file}, kNow);
    };
    // An empty file and text with no BEGIN line both fail with the same no-PEM-block error.
    for (const std::string& empty : {std::string(), std::string("just some text\n")}) {
        auto r = check(empty);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), "failed to parse TLS cert as PEM x509: no PEM block in cert file");
        EXPECT_EQ(r.error().debug_string(), "CertParse(\"no PEM block in cert file\")");
    }
    // With the key block first, the failure comes from x509 decoding, so the certificate that
    // follows it does not make the file pass.
    auto key_first = check(cert.key_pem + cert.cert_pem);
    ASSERT_FALSE(key_first.has_value());
    EXPECT_TRUE(key_first.error().text.starts_with("x509 decode: ")) << key_first.error().text;
    // A body that is not base64 and a block with no END line both fail at PEM decoding, before any
    // x509 step.
    auto broken = check("-----BEGIN CERTIFICATE-----\n!!!not base64!!!\n-----END CERTIFICATE-----\n");
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(broken.error().text.starts_with("pem decode: ")) << broken.error().text;
    auto unterminated = check("-----BEGIN CERTIFICATE-----\nMIIB\n");
    ASSERT_FALSE(unterminated.has_value());
    EXPECT_TRUE(unterminated.error().text.starts_with("pem decode: ")) << unterminated.error().text;
    // Text before the BEGIN line is ignored, so a certificate with a readable header still
    // validates.
    auto preamble = check("Subject: localhost\nIssuer: localhost\n" + cert.cert_pem);
    EXPECT_TRUE(preamble.has_value()) << preamble.error().to_string();
}

}  // namespace
}  // namespace vl::testing
