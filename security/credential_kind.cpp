/*
 * Maps each CredentialKind to its name, its redaction label and its priority through one table
 * indexed by the enum's value, and maps a name back to its kind. Each lookup goes through `info`,
 * which reads the Custom row for a value past the table.
 */
#include <array>

#include "security/scanner.h"

namespace vl::security {
namespace {

struct KindInfo {
    std::string_view name;
    std::string_view label;
    int priority;
};

// The macro stringizes the kind, so the AwsAccessKey row gets the name "AwsAccessKey" and the
// label "[REDACTED:AwsAccessKey]".
#define VL_KIND(name, priority) \
    KindInfo { #name, "[REDACTED:" #name "]", priority }
// Row i must describe the kind whose value is i, because `info` indexes by that value and
// `credential_kind_from_string` casts the row index back.
constexpr std::array<KindInfo, kCredentialKindCount> kKinds = {
    VL_KIND(AnthropicKey, 2),
    VL_KIND(AwsAccessKey, 2),
    VL_KIND(GcpServiceAccount, 2),
    VL_KIND(OpenAiKey, 2),
    VL_KIND(AzureConnectionString, 2),
    VL_KIND(GitHubAppToken, 2),
    VL_KIND(GitHubOAuthToken, 2),
    VL_KIND(GitHubPat, 2),
    VL_KIND(GitHubRefreshToken, 2),
    VL_KIND(GitHubUserToken, 2),
    VL_KIND(SlackAppToken, 2),
    VL_KIND(SlackBotToken, 2),
    VL_KIND(SlackOAuthToken, 2),
    VL_KIND(SlackRefreshToken, 2),
    VL_KIND(SlackUserToken, 2),
    VL_KIND(MongodbUrl, 2),
    VL_KIND(MysqlUrl, 2),
    VL_KIND(PostgresUrl, 2),
    VL_KIND(EcPrivateKey, 2),
    VL_KIND(OpensshPrivateKey, 2),
    VL_KIND(PgpPrivateKey, 2),
    VL_KIND(PrivateKey, 2),
    VL_KIND(RsaPrivateKey, 2),
    VL_KIND(CreditCardLuhn, 2),
    VL_KIND(EmailAddress, 1),
    VL_KIND(SsnPattern, 2),
    VL_KIND(GenericHighEntropy, 0),
    VL_KIND(Custom, 2),
};
#undef VL_KIND

const KindInfo& info(CredentialKind kind) {
    const auto i = static_cast<std::size_t>(kind);
    // An out-of-range value, such as one made by a cast, gets Custom's name, label and priority 2.
    return kKinds[i < kKinds.size() ? i : static_cast<std::size_t>(CredentialKind::Custom)];
}

}  // namespace

std::string_view to_string(CredentialKind kind) { return info(kind).name; }

std::string_view redaction_label(CredentialKind kind) { return info(kind).label; }

int kind_priority(CredentialKind kind) { return info(kind).priority; }

std::optional<CredentialKind> credential_kind_from_string(std::string_view name) {
    // This is a linear, case-sensitive match against the bare names, not the labels. An unknown
    // name gives nullopt.
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
        if (kKinds[i].name == name) return static_cast<CredentialKind>(i);
    }
    return std::nullopt;
}

}  // namespace vl::security
