// HS256 bearer-token verification: signature, algorithm and claim checks.

#include "auth/jwt.h"

#include <gtest/gtest.h>

#include "auth/base64url.h"
#include "platform/crypto.h"

namespace vl::auth {
namespace {

using namespace std::chrono_literals;

// The HMAC key, 32 characters long.
const std::string kSecret = "0123456789abcdef0123456789abcdef";
// The fixed current time in Unix seconds. Every claim time below is an offset from it.
constexpr std::uint64_t kNow = 1'700'000'000;
const std::string kHs256 = R"({"alg":"HS256","typ":"JWT"})";

// A manual clock starting at secs after the epoch. The verifier reads time from it, so tests can
// move time with advance.
std::shared_ptr<platform::ManualClock> clock_at(std::uint64_t secs) {
    return std::make_shared<platform::ManualClock>(std::chrono::system_clock::time_point(std::chrono::seconds(secs)));
}

// sub is "svc", iat is kNow - 100 and exp is kNow + exp_offset, with extra inserted before the
// closing brace. For example, an offset of -61 gives exp 1699999939. An empty extra drops scope,
// and an extra repeating a key creates a duplicate claim.
std::string claims_json(std::int64_t exp_offset, const std::string& extra = R"(,"scope":["read"])") {
    return R"({"sub":"svc","iat":)" + std::to_string(kNow - 100) + R"(,"exp":)" +
           std::to_string(static_cast<std::int64_t>(kNow) + exp_offset) + extra + "}";
}

// Signs through the library encoder. value() assumes encoding succeeds, which holds for the
// non-empty keys used here.
std::string sign(const std::string& header, const std::string& payload, const std::string& secret = kSecret) {
    return encode_hs256(header, payload, secret).value();
}

struct TokenCase {
    const char* name;
    std::string token;
    // A substring the error text must contain.
    std::optional<std::string> cause;  // nullopt: accepted
};

std::vector<TokenCase> token_cases() {
    const std::string valid = sign(kHs256, claims_json(3600));
    // Header and payload with no signature segment, reused for the two-part and empty-signature
    // cases.
    const std::string unsigned_part = base64url_encode(kHs256) + "." + base64url_encode(claims_json(3600));
    // An exp 60 seconds past is still accepted and 61 is refused, so the leeway is 60 seconds. alg
    // must be exactly "HS256". Any crit header is refused: as unsupported when it is a non-empty
    // string array, otherwise as malformed. Cutting two characters from the 43-character signature
    // of a 32-byte MAC leaves 41, and 41 mod 4 = 1 is never valid base64, so that case fails
    // decoding rather than the MAC check. An aud claim, a duplicate key and padded base64 are each
    // refused.
    return {
        {"valid", valid, std::nullopt},
        {"expired_30s_within_leeway", sign(kHs256, claims_json(-30)), std::nullopt},
        {"expired_exactly_60s", sign(kHs256, claims_json(-60)), std::nullopt},
        {"expired_61s", sign(kHs256, claims_json(-61)), "ExpiredSignature"},
        {"wrong_algorithm_hs384", sign(R"({"alg":"HS384"})", claims_json(3600)), "InvalidAlgorithm"},
        {"alg_none_unsigned", base64url_encode(R"({"alg":"none"})") + "." + base64url_encode(claims_json(3600)) + ".",
         "InvalidAlgorithm"},
        {"alg_lower_case", sign(R"({"alg":"hs256"})", claims_json(3600)), "InvalidAlgorithm"},
        {"alg_missing", sign(R"({"typ":"JWT"})", claims_json(3600)), "Json(header: alg)"},
        // A critical extension the verifier does not implement: refused however well the token is signed.
        {"crit_unknown_extension", sign(R"({"alg":"HS256","crit":["exp"],"exp":1})", claims_json(3600)),
         "UnsupportedCriticalHeader"},
        {"crit_b64_extension", sign(R"({"alg":"HS256","b64":false,"crit":["b64"]})", claims_json(3600)),
         "UnsupportedCriticalHeader"},
        {"crit_not_array", sign(R"({"alg":"HS256","crit":"exp","exp":1})", claims_json(3600)), "Json(header: crit)"},
        {"crit_empty", sign(R"({"alg":"HS256","crit":[]})", claims_json(3600)), "Json(header: crit)"},
        {"crit_non_string", sign(R"({"alg":"HS256","crit":["exp",7],"exp":1})", claims_json(3600)),
         "Json(header: crit)"},
        {"crit_null", sign(R"({"alg":"HS256","crit":null})", claims_json(3600)), "Json(header: crit)"},
        {"wrong_signature", sign(kHs256, claims_json(3600), kSecret + "x"), "InvalidSignature"},
        {"altered_signature", valid.substr(0, valid.size() - 4) + "AAAA", "InvalidSignature"},
        {"signature_bad_length", valid.substr(0, valid.size() - 2), "Base64(signature)"},
        {"empty_signature", unsigned_part + ".", "InvalidSignature"},
        {"tampered_payload",
         base64url_encode(kHs256) + "." + base64url_encode(claims_json(7200)) + valid.substr(valid.rfind('.')),
         "InvalidSignature"},
        {"audience_present", sign(kHs256, claims_json(3600, R"(,"scope":[],"aud":"x")")), "InvalidAudience"},
        {"missing_sub", sign(kHs256, R"({"iat":1,"exp":)" + std::to_string(kNow + 10) + R"(,"scope":[]})"),
         "MissingRequiredClaim(sub)"},
        {"missing_iat", sign(kHs256, R"({"sub":"s","exp":)" + std::to_string(kNow + 10) + R"(,"scope":[]})"),
         "MissingRequiredClaim(iat)"},
        {"missing_exp", sign(kHs256, R"({"sub":"s","iat":1,"scope":[]})"), "MissingRequiredClaim(exp)"},
        {"missing_scope", sign(kHs256, claims_json(3600, "")), "MissingRequiredClaim(scope)"},
        {"unknown_scope", sign(kHs256, claims_json(3600, R"(,"scope":["root"])")), "unknown scope"},
        {"scope_not_array", sign(kHs256, claims_json(3600, R"(,"scope":"read")")), "Json(payload: scope)"},
        {"exp_as_text", sign(kHs256, R"({"sub":"s","iat":1,"exp":"9999999999","scope":[]})"), "Json(payload: exp)"},
        {"sub_not_text", sign(kHs256, R"({"sub":1,"iat":1,"exp":)" + std::to_string(kNow + 10) + R"(,"scope":[]})"),
         "Json(payload: sub)"},
        {"duplicate_claim", sign(kHs256, claims_json(3600, R"(,"scope":[],"sub":"admin")")), "Json(payload)"},
        {"team_not_text", sign(kHs256, claims_json(3600, R"(,"scope":[],"team_id":5)")), "Json(payload: team_id)"},
        {"payload_not_object", sign(kHs256, "[1]"), "Json(payload)"},
        {"two_parts", unsigned_part, "InvalidToken"},
        {"four_parts", valid + ".x", "InvalidToken"},
        {"empty", "", "InvalidToken"},
        {"padded_base64", base64url_encode(kHs256) + "==." + base64url_encode(claims_json(3600)) + ".AA",
         "Base64(header)"},
        {"header_not_json", base64url_encode("{alg") + "." + base64url_encode(claims_json(3600)) + ".AA",
         "Json(header)"},
    };
}

class JwtVerifyTest : public ::testing::TestWithParam<TokenCase> {};

// An accepted token must yield sub "svc" and the read scope. A refused one must carry the decode
// prefix and the expected cause, report is_expired only for expiry, and never quote the token's
// first 8 characters.
TEST_P(JwtVerifyTest, AcceptsOrRefusesWithTheCause) {
    const auto& c = GetParam();
    JwtVerifier verifier(kSecret, clock_at(kNow));
    auto result = verifier.verify(c.token);
    if (!c.cause) {
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(result->sub, "svc");
        EXPECT_EQ(result->scope, std::vector<Scope>{Scope::Read});
        return;
    }
    ASSERT_FALSE(result);
    const std::string text = result.error().to_string();
    EXPECT_TRUE(text.starts_with("failed to decode JWT: ")) << text;
    EXPECT_NE(text.find(*c.cause), std::string::npos) << text;
    EXPECT_EQ(result.error().is_expired(), *c.cause == "ExpiredSignature");
    // Only tokens longer than 8 characters are checked, which skips the empty token.
    if (c.token.size() > 8) {
        EXPECT_EQ(text.find(c.token.substr(0, 8)), std::string::npos) << "error quotes the token";
    }
}

INSTANTIATE_TEST_SUITE_P(Tokens, JwtVerifyTest, ::testing::ValuesIn(token_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// An nbf 999 seconds in the future and an arbitrary iss do not cause a refusal. All three scopes
// are read in the order given.
TEST(JwtVerifierTest, ReadsEveryClaim) {
    JwtVerifier verifier(kSecret, clock_at(kNow));
    auto token =
        sign(kHs256, claims_json(10, R"(,"scope":["read","write","admin"],"team_id":"t","org_id":null,"nbf":)" +
                                         std::to_string(kNow + 999) + R"(,"iss":"anyone")"));
    auto claims = verifier.verify(token);
    ASSERT_TRUE(claims) << claims.error().to_string();
    EXPECT_EQ(*claims,
              (Claims{"svc", kNow + 10, kNow - 100, {Scope::Read, Scope::Write, Scope::Admin}, "t", std::nullopt}));
}

// The token's exp is exactly kNow. It stays valid 60 seconds later and expires at 61, which shows
// the verifier reads the shared clock on each call.
TEST(JwtVerifierTest, LeewayFollowsTheClock) {
    auto clock = clock_at(kNow);
    JwtVerifier verifier(kSecret, clock);
    const auto token = sign(kHs256, claims_json(0));
    EXPECT_TRUE(verifier.verify(token));
    clock->advance(60s);
    EXPECT_TRUE(verifier.verify(token));
    clock->advance(1s);
    EXPECT_TRUE(verifier.verify(token).error().is_expired());
}

// A verifier built with an empty secret reports no key. It refuses even a token whose MAC was
// correctly computed under the empty key, naming NoVerificationKey.
TEST(JwtVerifierTest, EmptySecretAcceptsNothing) {
    JwtVerifier verifier("", clock_at(kNow));
    EXPECT_FALSE(verifier.has_key());
    // A token whose MAC was computed under the empty key, exactly as an attacker would.
    const std::string input = base64url_encode(kHs256) + "." + base64url_encode(claims_json(3600));
    // An empty string_view serves as the empty HMAC key.
    const auto mac = platform::hmac_sha256(std::string_view(), input);
    const std::string token =
        input + "." + base64url_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
    auto result = verifier.verify(token);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().to_string().find("NoVerificationKey"), std::string::npos);
    // Encoding under an empty key fails as well, with the encode prefix at position 0.
    EXPECT_FALSE(encode_hs256(kHs256, claims_json(3600), ""));
    EXPECT_EQ(encode_hs256(kHs256, "{}", "").error().to_string().rfind("failed to encode JWT: ", 0), 0u);
}

// The round trip covers lengths 0 to 3 and raw bytes including a zero byte, which the explicit
// length 4 keeps. Decoding refuses padding, set unused bits, a length of 1 mod 4 and the standard
// alphabet's '+'.
TEST(Base64UrlTest, RoundTripsAndRefusesNonCanonicalText) {
    for (std::string bytes :
         {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("\xff\xfe\x00\x01", 4)}) {
        EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes);
    }
    EXPECT_EQ(base64url_decode("Zm9v"), "foo");
    EXPECT_FALSE(base64url_decode("Zg=="));  // padding
    EXPECT_FALSE(base64url_decode("Zh"));    // unused bits set
    EXPECT_FALSE(base64url_decode("Z"));     // impossible length
    EXPECT_FALSE(base64url_decode("Zm9+"));  // standard alphabet
}

}  // namespace
}  // namespace vl::auth
