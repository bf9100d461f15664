#pragma once
// The credential scanner's built-in literals and the rule that judges a match
// of each. Internal to the scanner; its reference tests read the same table.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "security/scanner.h"

namespace vl::security {

// How a literal's match is judged.
enum class LiteralRule : std::uint8_t {
    Plain,         // any case, anywhere; the finding runs to the token end
    VendorPrefix,  // exact case, at a token start, token of at least kMinVendorToken bytes
    PrivateKey,    // any case; the finding runs to the end of the matching END line
};

// A vendor key prefix counts only as the start of a token this long (prefix plus body): real
// keys are far longer, while words that merely contain a prefix are short.
inline constexpr std::size_t kMinVendorToken = 20;

struct BuiltinLiteral {
    std::string_view text;
    CredentialKind kind;
    LiteralRule rule = LiteralRule::Plain;
    std::string_view end_line = {};  // PrivateKey: the line that closes the block
};

inline constexpr auto kVendor = LiteralRule::VendorPrefix;
inline constexpr auto kKey = LiteralRule::PrivateKey;

// Order matters: on matches at the same position the earlier literal wins
// ("sk-ant-" before "sk-").
inline constexpr std::array<BuiltinLiteral, 28> kBuiltinLiterals = {{
    {"sk-ant-", CredentialKind::AnthropicKey, kVendor},
    {"sk-", CredentialKind::OpenAiKey, kVendor},
    {"AKIA", CredentialKind::AwsAccessKey, kVendor},
    {R"("type": "service_account")", CredentialKind::GcpServiceAccount},
    {"DefaultEndpointsProtocol=", CredentialKind::AzureConnectionString},
    {"ghp_", CredentialKind::GitHubPat, kVendor},
    {"ghs_", CredentialKind::GitHubAppToken, kVendor},
    {"xoxb-", CredentialKind::SlackBotToken, kVendor},
    {"xoxp-", CredentialKind::SlackUserToken, kVendor},
    {"xoxa-", CredentialKind::SlackOAuthToken, kVendor},
    {"postgres://", CredentialKind::PostgresUrl},
    {"mysql://", CredentialKind::MysqlUrl},
    {"mongodb://", CredentialKind::MongodbUrl},
    {"-----BEGIN RSA PRIVATE KEY-----", CredentialKind::RsaPrivateKey, kKey, "-----END RSA PRIVATE KEY-----"},
    {"-----BEGIN EC PRIVATE KEY-----", CredentialKind::EcPrivateKey, kKey, "-----END EC PRIVATE KEY-----"},
    {"-----BEGIN OPENSSH PRIVATE KEY-----", CredentialKind::OpensshPrivateKey, kKey,
     "-----END OPENSSH PRIVATE KEY-----"},
    {"-----BEGIN PRIVATE KEY-----", CredentialKind::PrivateKey, kKey, "-----END PRIVATE KEY-----"},
    {"-----BEGIN PGP PRIVATE KEY BLOCK-----", CredentialKind::PgpPrivateKey, kKey,
     "-----END PGP PRIVATE KEY BLOCK-----"},
    {R"("type":"service_account")", CredentialKind::GcpServiceAccount},
    {R"("type" :"service_account")", CredentialKind::GcpServiceAccount},
    {R"("type" : "service_account")", CredentialKind::GcpServiceAccount},
    {"gho_", CredentialKind::GitHubOAuthToken, kVendor},
    {"ghu_", CredentialKind::GitHubUserToken, kVendor},
    {"ghr_", CredentialKind::GitHubRefreshToken, kVendor},
    {"github_pat_", CredentialKind::GitHubPat, kVendor},
    {"xapp-", CredentialKind::SlackAppToken, kVendor},
    {"xoxe-", CredentialKind::SlackRefreshToken, kVendor},
    {"ASIA", CredentialKind::AwsAccessKey, kVendor},
}};

}  // namespace vl::security
