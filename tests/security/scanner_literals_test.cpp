#include <gtest/gtest.h>

#include "scanner_test_util.h"

namespace vl::security {
namespace {

using K = CredentialKind;

struct LiteralCase {
    const char* name;
    std::string_view text;
    K kind;
    std::vector<Span> expected;  // findings of `kind` only
};

class LiteralDetection : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(LiteralDetection, ReportsLiteralPlusRestOfToken) {
    const auto& c = GetParam();
    EXPECT_EQ(spans_of(default_scanner().scan(c.text), c.kind), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Positives, LiteralDetection,
    ::testing::Values(
        LiteralCase{
            "Anthropic", "key sk-ant-api03-aB3dE5gH7jK9mN1pQ2 next", K::AnthropicKey, {{K::AnthropicKey, 4, 35}}},
        LiteralCase{"AnthropicIsNotOpenAi", "sk-ant-api03-aB3dE5gH7jK9mN1pQ2", K::OpenAiKey, {}},
        LiteralCase{"OpenAiStopsAtComma", "key=sk-proj-aB3dE5gH7jK9mN1pQ2,x", K::OpenAiKey, {{K::OpenAiKey, 4, 30}}},
        LiteralCase{"OpenAiWhenTheLongerPrefixHasOtherCase",
                    "sk-ANT-aB3dE5gH7jK9mN1pQ2",
                    K::OpenAiKey,
                    {{K::OpenAiKey, 0, 25}}},
        LiteralCase{"AwsLongTerm", "AKIAIOSFODNN7EXAMPLE", K::AwsAccessKey, {{K::AwsAccessKey, 0, 20}}},
        LiteralCase{"AwsTemporary", "id ASIAY3DE5GH7JK9MN1P2;", K::AwsAccessKey, {{K::AwsAccessKey, 3, 23}}},
        LiteralCase{"GcpOneBlankAfterColon",
                    R"({"type": "service_account", "x":1})",
                    K::GcpServiceAccount,
                    {{K::GcpServiceAccount, 1, 26}}},
        LiteralCase{
            "GcpNoBlanks", R"({"type":"service_account"})", K::GcpServiceAccount, {{K::GcpServiceAccount, 1, 25}}},
        LiteralCase{"GcpBlankBeforeColon",
                    R"("type" :"service_account")",
                    K::GcpServiceAccount,
                    {{K::GcpServiceAccount, 0, 25}}},
        LiteralCase{"GcpBlanksBothSides",
                    R"("type" : "service_account")",
                    K::GcpServiceAccount,
                    {{K::GcpServiceAccount, 0, 26}}},
        LiteralCase{"AzureProtocol",
                    "DefaultEndpointsProtocol=https;AccountName=a",
                    K::AzureConnectionString,
                    {{K::AzureConnectionString, 0, 30}}},
        LiteralCase{
            "GitHubClassicPat", "t ghp_aB3dE5gH7jK9mN1pQ2rS4tU6vW8xY0zAbCd", K::GitHubPat, {{K::GitHubPat, 2, 41}}},
        LiteralCase{
            "GitHubFineGrainedPat", "t github_pat_11ABCDEFG0aB3dE5gH7jK9mN'", K::GitHubPat, {{K::GitHubPat, 2, 37}}},
        LiteralCase{"GitHubApp", "ghs_aB3dE5gH7jK9mN1pQ2rS4tU6)", K::GitHubAppToken, {{K::GitHubAppToken, 0, 28}}},
        LiteralCase{
            "GitHubOAuth", "gho_aB3dE5gH7jK9mN1pQ2rS4tU6]", K::GitHubOAuthToken, {{K::GitHubOAuthToken, 0, 28}}},
        LiteralCase{"GitHubUser", "ghu_aB3dE5gH7jK9mN1pQ2rS4tU6}", K::GitHubUserToken, {{K::GitHubUserToken, 0, 28}}},
        LiteralCase{
            "GitHubRefresh", "ghr_aB3dE5gH7jK9mN1pQ2rS4tU6", K::GitHubRefreshToken, {{K::GitHubRefreshToken, 0, 28}}},
        LiteralCase{"SlackBot", "xoxb-1234567890-0987654321-aB3dE5", K::SlackBotToken, {{K::SlackBotToken, 0, 33}}},
        LiteralCase{"SlackUser", "xoxp-1234567890-0987654321-aB3dE5", K::SlackUserToken, {{K::SlackUserToken, 0, 33}}},
        LiteralCase{"SlackWorkspaceApp",
                    "xoxa-2-1234567890-0987654321-aB3d",
                    K::SlackOAuthToken,
                    {{K::SlackOAuthToken, 0, 33}}},
        LiteralCase{"SlackAppLevel", "xapp-1-A0123456789-0987654321-ab", K::SlackAppToken, {{K::SlackAppToken, 0, 32}}},
        LiteralCase{
            "SlackRefresh", "xoxe-1-aB3dE5gH7jK9mN1pQ2rS4tU6", K::SlackRefreshToken, {{K::SlackRefreshToken, 0, 31}}},
        LiteralCase{"Postgres", "db postgres://u:p@h/db next", K::PostgresUrl, {{K::PostgresUrl, 3, 22}}},
        LiteralCase{"OtherLiteralsIgnoreCase", "POSTGRES://u:p@h/db", K::PostgresUrl, {{K::PostgresUrl, 0, 19}}},
        LiteralCase{"Mysql", "mysql://u:p@h/db", K::MysqlUrl, {{K::MysqlUrl, 0, 16}}},
        LiteralCase{"Mongodb", "'mongodb://h:27017'", K::MongodbUrl, {{K::MongodbUrl, 1, 18}}},
        // A private key block runs to its END line, or to the text end without one.
        LiteralCase{"RsaPem",
                    "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\nx",
                    K::RsaPrivateKey,
                    {{K::RsaPrivateKey, 0, 66}}},
        LiteralCase{"EcPem", "-----BEGIN EC PRIVATE KEY-----\n", K::EcPrivateKey, {{K::EcPrivateKey, 0, 31}}},
        LiteralCase{"OpensshPem",
                    "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n-----END OPENSSH PRIVATE KEY-----",
                    K::OpensshPrivateKey,
                    {{K::OpensshPrivateKey, 0, 74}}},
        LiteralCase{"Pkcs8Pem", "-----BEGIN PRIVATE KEY-----\nMIIB", K::PrivateKey, {{K::PrivateKey, 0, 32}}},
        LiteralCase{"PgpArmour",
                    "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQdG\n-----end pgp private key block----- x",
                    K::PgpPrivateKey,
                    {{K::PgpPrivateKey, 0, 79}}},
        LiteralCase{"EndLineOfAnotherKindDoesNotClose",
                    "-----BEGIN EC PRIVATE KEY-----\n-----END RSA PRIVATE KEY-----\n",
                    K::EcPrivateKey,
                    {{K::EcPrivateKey, 0, 61}}},
        LiteralCase{"TwoBlocksTwoFindings",
                    "-----BEGIN PRIVATE KEY-----\nA\n-----END PRIVATE KEY-----\n"
                    "-----BEGIN PRIVATE KEY-----\nB\n-----END PRIVATE KEY-----",
                    K::PrivateKey,
                    {{K::PrivateKey, 0, 55}, {K::PrivateKey, 56, 111}}},
        LiteralCase{
            "TokenEndsAtUnicodeSpace", "ghp_aB3dE5gH7jK9mN1pQ2\xE2\x80\xA8z", K::GitHubPat, {{K::GitHubPat, 0, 22}}},
        LiteralCase{
            "TokenEndsAtNoBreakSpace", "ghp_aB3dE5gH7jK9mN1pQ2\xC2\xA0z", K::GitHubPat, {{K::GitHubPat, 0, 22}}},
        LiteralCase{"TokenRunsToTextEnd", "ghp_aB3dE5gH7jK9mN1pQ\xE2\x80z", K::GitHubPat, {{K::GitHubPat, 0, 24}}},
        LiteralCase{
            "PrefixInsideATokenIsPartOfIt", "sk-aB3dE5gH7jK9mN1pQ2sk-def", K::OpenAiKey, {{K::OpenAiKey, 0, 27}}},
        LiteralCase{"SeparateTokensStaySeparate",
                    "sk-aB3dE5gH7jK9mN1pQ2 sk-zY0xW8vU6tS4rQ2pN1",
                    K::OpenAiKey,
                    {{K::OpenAiKey, 0, 21}, {K::OpenAiKey, 22, 43}}},
        LiteralCase{"AfterJsonEscapedLineFeed",
                    R"({"env":"A=1\nAKIAIOSFODNN7EXAMPLE\n"})",
                    K::AwsAccessKey,
                    {{K::AwsAccessKey, 13, 35}}},
        // A percent escape ("%3D", "%2f") ends the word before it, as in a URL query.
        LiteralCase{"AwsAfterPercentEscape", "key%3DAKIAIOSFODNN7EXAMPLE", K::AwsAccessKey, {{K::AwsAccessKey, 6, 26}}},
        LiteralCase{"AwsTemporaryAfterPercentEscape",
                    "?id%3dASIAY3DE5GH7JK9MN1P2 x",
                    K::AwsAccessKey,
                    {{K::AwsAccessKey, 6, 26}}},
        LiteralCase{"AnthropicAfterPercentEscape",
                    "k%3Dsk-ant-api03-aB3dE5gH7jK9mN1pQ2",
                    K::AnthropicKey,
                    {{K::AnthropicKey, 4, 35}}},
        LiteralCase{
            "OpenAiAfterPercentEscape", "k%3Dsk-proj-aB3dE5gH7jK9mN1pQ2", K::OpenAiKey, {{K::OpenAiKey, 4, 30}}},
        LiteralCase{"GitHubClassicPatAfterPercentEscape",
                    "t%2Fghp_aB3dE5gH7jK9mN1pQ2rS4tU6vW8xY0zAbCd",
                    K::GitHubPat,
                    {{K::GitHubPat, 4, 43}}},
        LiteralCase{"GitHubFineGrainedPatAfterPercentEscape",
                    "t%2fgithub_pat_11ABCDEFG0aB3dE5gH7jK9mN",
                    K::GitHubPat,
                    {{K::GitHubPat, 4, 39}}},
        LiteralCase{"GitHubAppAfterPercentEscape",
                    "t%3Dghs_aB3dE5gH7jK9mN1pQ2rS4tU6",
                    K::GitHubAppToken,
                    {{K::GitHubAppToken, 4, 32}}},
        LiteralCase{"GitHubOAuthAfterPercentEscape",
                    "t%3Dgho_aB3dE5gH7jK9mN1pQ2rS4tU6",
                    K::GitHubOAuthToken,
                    {{K::GitHubOAuthToken, 4, 32}}},
        LiteralCase{"GitHubUserAfterPercentEscape",
                    "t%3Dghu_aB3dE5gH7jK9mN1pQ2rS4tU6",
                    K::GitHubUserToken,
                    {{K::GitHubUserToken, 4, 32}}},
        LiteralCase{"GitHubRefreshAfterPercentEscape",
                    "t%3Dghr_aB3dE5gH7jK9mN1pQ2rS4tU6",
                    K::GitHubRefreshToken,
                    {{K::GitHubRefreshToken, 4, 32}}},
        LiteralCase{"SlackBotAfterPercentEscape",
                    "t%3Dxoxb-1234567890-0987654321-aB3dE5",
                    K::SlackBotToken,
                    {{K::SlackBotToken, 4, 37}}},
        LiteralCase{"SlackUserAfterPercentEscape",
                    "t%3Dxoxp-1234567890-0987654321-aB3dE5",
                    K::SlackUserToken,
                    {{K::SlackUserToken, 4, 37}}},
        LiteralCase{"SlackWorkspaceAppAfterPercentEscape",
                    "t%3Dxoxa-2-1234567890-0987654321-aB3d",
                    K::SlackOAuthToken,
                    {{K::SlackOAuthToken, 4, 37}}},
        LiteralCase{"SlackAppLevelAfterPercentEscape",
                    "t%3Dxapp-1-A0123456789-0987654321-ab",
                    K::SlackAppToken,
                    {{K::SlackAppToken, 4, 36}}},
        LiteralCase{"SlackRefreshAfterPercentEscape",
                    "t%3Dxoxe-1-aB3dE5gH7jK9mN1pQ2rS4tU6",
                    K::SlackRefreshToken,
                    {{K::SlackRefreshToken, 4, 35}}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    NearMisses, LiteralDetection,
    ::testing::Values(LiteralCase{"UnderscoreNotHyphen", "sk_ant_abc", K::AnthropicKey, {}},
                      LiteralCase{"ShortAwsPrefix", "AKI AKIB", K::AwsAccessKey, {}},
                      LiteralCase{"GitHubHyphen", "ghp-abc", K::GitHubPat, {}},
                      LiteralCase{"GitHubPatNoUnderscore", "githubpat_x", K::GitHubPat, {}},
                      LiteralCase{"SlackOtherLetter", "xoxc-1", K::SlackBotToken, {}},
                      LiteralCase{"PostgresSingleSlash", "postgres:/h", K::PostgresUrl, {}},
                      LiteralCase{"GcpHyphenated", R"("type": "service-account")", K::GcpServiceAccount, {}},
                      LiteralCase{"GcpTwoBlanks", R"("type":  "service_account")", K::GcpServiceAccount, {}},
                      LiteralCase{"PemPublicKey", "-----BEGIN PUBLIC KEY-----", K::PrivateKey, {}},
                      LiteralCase{"AccountKeyIsCaseSensitive", "accountkey=abc", K::AzureConnectionString, {}},
                      // Hex digits without their "%", or a "%" whose two characters are not both hex
                      // digits, are still part of the word.
                      LiteralCase{"HexDigitsWithoutPercent", "key3DAKIAIOSFODNN7EXAMPLE", K::AwsAccessKey, {}},
                      LiteralCase{"PercentWithNonHex", "key%3GAKIAIOSFODNN7EXAMPLE", K::AwsAccessKey, {}},
                      LiteralCase{"LetterAfterPercentEscape", "key%3DxAKIAIOSFODNN7EXAMPLE", K::AwsAccessKey, {}},
                      LiteralCase{"OneHexDigitAfterPercent", "key%DAKIAIOSFODNN7EXAMPLE", K::AwsAccessKey, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScannerConfigTest, CustomPatternsAreReportedAsCustom) {
    auto scanner = CredentialScanner::with_config({{"corp-secret-", ""}, false});
    EXPECT_EQ(spans(scanner.scan("x CORP-SECRET-42;")), (std::vector<Span>{{K::Custom, 2, 16}}));
}

TEST(ScannerConfigTest, BuiltinsWinOverLaterCustomPatternsAtSameStart) {
    auto scanner = CredentialScanner::with_config({{"sk-"}, false});
    EXPECT_EQ(spans(scanner.scan("sk-aB3dE5gH7jK9mN1pQ2")), (std::vector<Span>{{K::OpenAiKey, 0, 21}}));
    // A built-in prefix that does not count there leaves the place to the custom pattern.
    EXPECT_EQ(spans(scanner.scan("sk-1")), (std::vector<Span>{{K::Custom, 0, 4}}));
}

TEST(ScannerConfigTest, DisabledScannerFindsNothing) {
    auto scanner = CredentialScanner::with_config({{"abc"}, true});
    for (std::string_view text : {"abc", "sk-ant-x 123-45-6789 a@b.co", ""}) {
        EXPECT_TRUE(scanner.scan(text).findings.empty()) << text;
    }
}

TEST(ScannerConfigTest, EmptyTextHasNoFindingsAndRedactsToEmpty) {
    const auto result = default_scanner().scan("");
    EXPECT_TRUE(result.findings.empty());
    EXPECT_EQ(result.redact(""), "");
}

TEST(CredentialKindTest, NamesLabelsAndPrioritiesRoundTrip) {
    for (std::size_t i = 0; i < kCredentialKindCount; ++i) {
        const auto kind = static_cast<CredentialKind>(i);
        EXPECT_EQ(credential_kind_from_string(to_string(kind)), kind);
        EXPECT_EQ(redaction_label(kind), "[REDACTED:" + std::string(to_string(kind)) + "]");
    }
    EXPECT_EQ(to_string(K::GitHubOAuthToken), "GitHubOAuthToken");
    EXPECT_EQ(to_string(K::Custom), "Custom");
    EXPECT_EQ(static_cast<int>(K::GenericHighEntropy), 26);
    EXPECT_EQ(redaction_label(K::GenericHighEntropy), "[REDACTED:GenericHighEntropy]");
    EXPECT_EQ(kind_priority(K::EmailAddress), 1);
    EXPECT_EQ(kind_priority(K::GenericHighEntropy), 0);
    EXPECT_EQ(kind_priority(K::SsnPattern), 2);
    EXPECT_EQ(credential_kind_from_string("githubpat"), std::nullopt);
}

TEST(CredentialKindTest, FindingCarriesLabelNotCredential) {
    const auto result = default_scanner().scan("ghp_secretvalue0123456789");
    ASSERT_EQ(result.findings.size(), 1u);
    EXPECT_EQ(result.findings[0].matched, "[REDACTED:GitHubPat]");
}

}  // namespace
}  // namespace vl::security
