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
        LiteralCase{"Anthropic", "key sk-ant-api03-abc next", K::AnthropicKey, {{K::AnthropicKey, 4, 20}}},
        LiteralCase{"AnthropicUpperCase", "SK-ANT-XYZ", K::AnthropicKey, {{K::AnthropicKey, 0, 10}}},
        LiteralCase{"AnthropicIsNotOpenAi", "sk-ant-abc", K::OpenAiKey, {}},
        LiteralCase{"OpenAiStopsAtComma", "key=sk-proj-abc,x", K::OpenAiKey, {{K::OpenAiKey, 4, 15}}},
        LiteralCase{"AwsLongTerm", "AKIAIOSFODNN7EXAMPLE", K::AwsAccessKey, {{K::AwsAccessKey, 0, 20}}},
        LiteralCase{"AwsTemporary", "id ASIAXYZ;", K::AwsAccessKey, {{K::AwsAccessKey, 3, 10}}},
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
        LiteralCase{"GitHubClassicPat", "t ghp_abc", K::GitHubPat, {{K::GitHubPat, 2, 9}}},
        LiteralCase{"GitHubFineGrainedPat", "t github_pat_11AB'", K::GitHubPat, {{K::GitHubPat, 2, 17}}},
        LiteralCase{"GitHubApp", "ghs_abc)", K::GitHubAppToken, {{K::GitHubAppToken, 0, 7}}},
        LiteralCase{"GitHubOAuth", "gho_abc]", K::GitHubOAuthToken, {{K::GitHubOAuthToken, 0, 7}}},
        LiteralCase{"GitHubUser", "ghu_abc}", K::GitHubUserToken, {{K::GitHubUserToken, 0, 7}}},
        LiteralCase{"GitHubRefresh", "GHR_abc", K::GitHubRefreshToken, {{K::GitHubRefreshToken, 0, 7}}},
        LiteralCase{"SlackBot", "xoxb-1-2", K::SlackBotToken, {{K::SlackBotToken, 0, 8}}},
        LiteralCase{"SlackUser", "xoxp-1-2", K::SlackUserToken, {{K::SlackUserToken, 0, 8}}},
        LiteralCase{"SlackWorkspaceApp", "xoxa-1-2", K::SlackOAuthToken, {{K::SlackOAuthToken, 0, 8}}},
        LiteralCase{"SlackAppLevel", "xapp-1-2", K::SlackAppToken, {{K::SlackAppToken, 0, 8}}},
        LiteralCase{"SlackRefresh", "xoxe-1-2", K::SlackRefreshToken, {{K::SlackRefreshToken, 0, 8}}},
        LiteralCase{"Postgres", "db postgres://u:p@h/db next", K::PostgresUrl, {{K::PostgresUrl, 3, 22}}},
        LiteralCase{"Mysql", "mysql://u:p@h/db", K::MysqlUrl, {{K::MysqlUrl, 0, 16}}},
        LiteralCase{"Mongodb", "'mongodb://h:27017'", K::MongodbUrl, {{K::MongodbUrl, 1, 18}}},
        LiteralCase{"RsaPem", "-----BEGIN RSA PRIVATE KEY-----\nMIIE", K::RsaPrivateKey, {{K::RsaPrivateKey, 0, 31}}},
        LiteralCase{"EcPem", "-----BEGIN EC PRIVATE KEY-----\n", K::EcPrivateKey, {{K::EcPrivateKey, 0, 30}}},
        LiteralCase{"OpensshPem",
                    "-----BEGIN OPENSSH PRIVATE KEY-----\n",
                    K::OpensshPrivateKey,
                    {{K::OpensshPrivateKey, 0, 35}}},
        LiteralCase{"Pkcs8Pem", "-----BEGIN PRIVATE KEY-----\n", K::PrivateKey, {{K::PrivateKey, 0, 27}}},
        LiteralCase{
            "PgpArmour", "-----BEGIN PGP PRIVATE KEY BLOCK-----\n", K::PgpPrivateKey, {{K::PgpPrivateKey, 0, 37}}},
        LiteralCase{"TokenEndsAtUnicodeSpace", "ghp_ab\xE2\x80\xA8z", K::GitHubPat, {{K::GitHubPat, 0, 6}}},
        LiteralCase{"TokenEndsAtNoBreakSpace", "ghp_ab\xC2\xA0z", K::GitHubPat, {{K::GitHubPat, 0, 6}}},
        LiteralCase{"TokenRunsToTextEnd", "ghp_ab\xE2\x80z", K::GitHubPat, {{K::GitHubPat, 0, 9}}},
        LiteralCase{"RepeatedPrefixMergesIntoOne", "sk-abcsk-def", K::OpenAiKey, {{K::OpenAiKey, 0, 12}}},
        LiteralCase{
            "SeparateTokensStaySeparate", "sk-a sk-b", K::OpenAiKey, {{K::OpenAiKey, 0, 4}, {K::OpenAiKey, 5, 9}}}),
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
                      LiteralCase{"AccountKeyIsCaseSensitive", "accountkey=abc", K::AzureConnectionString, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScannerConfigTest, CustomPatternsAreReportedAsCustom) {
    auto scanner = CredentialScanner::with_config({{"corp-secret-", ""}, false});
    EXPECT_EQ(spans(scanner.scan("x CORP-SECRET-42;")), (std::vector<Span>{{K::Custom, 2, 16}}));
}

TEST(ScannerConfigTest, BuiltinsWinOverLaterCustomPatternsAtSameStart) {
    auto scanner = CredentialScanner::with_config({{"sk-"}, false});
    EXPECT_EQ(spans(scanner.scan("sk-1")), (std::vector<Span>{{K::OpenAiKey, 0, 4}}));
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
    const auto result = default_scanner().scan("ghp_secretvalue");
    ASSERT_EQ(result.findings.size(), 1u);
    EXPECT_EQ(result.findings[0].matched, "[REDACTED:GitHubPat]");
}

}  // namespace
}  // namespace vl::security
