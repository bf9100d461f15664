#include "security/scanner.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "security/detectors.h"
#include "security/text_classes.h"

namespace vl::security {
namespace {

using detect::RawFinding;

struct BuiltinLiteral {
    std::string_view text;
    CredentialKind kind;
};

// Order matters: on matches at the same position the earlier literal wins
// ("sk-ant-" before "sk-").
constexpr std::array<BuiltinLiteral, 28> kBuiltinLiterals = {{
    {"sk-ant-", CredentialKind::AnthropicKey},
    {"sk-", CredentialKind::OpenAiKey},
    {"AKIA", CredentialKind::AwsAccessKey},
    {R"("type": "service_account")", CredentialKind::GcpServiceAccount},
    {"DefaultEndpointsProtocol=", CredentialKind::AzureConnectionString},
    {"ghp_", CredentialKind::GitHubPat},
    {"ghs_", CredentialKind::GitHubAppToken},
    {"xoxb-", CredentialKind::SlackBotToken},
    {"xoxp-", CredentialKind::SlackUserToken},
    {"xoxa-", CredentialKind::SlackOAuthToken},
    {"postgres://", CredentialKind::PostgresUrl},
    {"mysql://", CredentialKind::MysqlUrl},
    {"mongodb://", CredentialKind::MongodbUrl},
    {"-----BEGIN RSA PRIVATE KEY-----", CredentialKind::RsaPrivateKey},
    {"-----BEGIN EC PRIVATE KEY-----", CredentialKind::EcPrivateKey},
    {"-----BEGIN OPENSSH PRIVATE KEY-----", CredentialKind::OpensshPrivateKey},
    {"-----BEGIN PRIVATE KEY-----", CredentialKind::PrivateKey},
    {"-----BEGIN PGP PRIVATE KEY BLOCK-----", CredentialKind::PgpPrivateKey},
    {R"("type":"service_account")", CredentialKind::GcpServiceAccount},
    {R"("type" :"service_account")", CredentialKind::GcpServiceAccount},
    {R"("type" : "service_account")", CredentialKind::GcpServiceAccount},
    {"gho_", CredentialKind::GitHubOAuthToken},
    {"ghu_", CredentialKind::GitHubUserToken},
    {"ghr_", CredentialKind::GitHubRefreshToken},
    {"github_pat_", CredentialKind::GitHubPat},
    {"xapp-", CredentialKind::SlackAppToken},
    {"xoxe-", CredentialKind::SlackRefreshToken},
    {"ASIA", CredentialKind::AwsAccessKey},
}};

[[noreturn]] void panic(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    std::abort();
}

// Each detector's findings are already in ascending offset order; merging the
// runs (ties go to the earlier detector) equals a stable sort by offset.
std::vector<RawFinding> merge_runs(const std::vector<RawFinding>& all, const std::vector<std::size_t>& run_ends) {
    std::vector<std::size_t> cursor(run_ends.size());
    for (std::size_t r = 1; r < run_ends.size(); ++r) cursor[r] = run_ends[r - 1];
    std::vector<RawFinding> sorted;
    sorted.reserve(all.size());
    while (sorted.size() < all.size()) {
        std::size_t pick = run_ends.size();
        for (std::size_t r = 0; r < run_ends.size(); ++r) {
            if (cursor[r] == run_ends[r]) continue;
            if (pick == run_ends.size() || all[cursor[r]].offset < all[cursor[pick]].offset) pick = r;
        }
        sorted.push_back(all[cursor[pick]++]);
    }
    return sorted;
}

// Same-kind merge over findings in offset order: a finding joins the earlier
// finding of its kind whose end lies past its offset. Only the most recent
// finding of a kind can qualify (every earlier one ends at or before that
// one's offset), so one slot per kind keeps this linear.
std::vector<CredentialFinding> merge_same_kind(const std::vector<RawFinding>& sorted) {
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::array<std::size_t, kCredentialKindCount> last{};
    last.fill(kNone);
    std::vector<CredentialFinding> result;
    result.reserve(sorted.size());
    for (const RawFinding& f : sorted) {
        std::size_t& slot = last[static_cast<std::size_t>(f.kind)];
        if (slot != kNone && result[slot].end > f.offset) {
            result[slot].end = std::max(result[slot].end, f.end);
            continue;
        }
        slot = result.size();
        result.push_back(CredentialFinding{f.kind, f.offset, std::string(redaction_label(f.kind)), f.end});
    }
    return result;
}

}  // namespace

CredentialScanner::CredentialScanner() : CredentialScanner(ScannerConfig{}) {}

CredentialScanner CredentialScanner::with_config(ScannerConfig config) { return CredentialScanner(std::move(config)); }

CredentialScanner::CredentialScanner(ScannerConfig config) : disabled_(config.disabled) {
    std::vector<std::string_view> literals;
    for (const auto& builtin : kBuiltinLiterals) {
        literals.push_back(builtin.text);
        kinds_.push_back(builtin.kind);
    }
    // An empty literal would match everywhere and carry no information.
    for (const auto& custom : config.custom_patterns) {
        if (custom.empty()) continue;
        literals.push_back(custom);
        kinds_.push_back(CredentialKind::Custom);
    }
    auto automaton = AhoCorasick::build(literals);
    if (!automaton) panic("AC patterns are always valid");
    automaton_ = std::move(*automaton);
}

ScanResult CredentialScanner::scan(std::string_view text) const {
    if (disabled_ || text.empty()) return {};
    std::vector<RawFinding> raw;
    std::vector<std::size_t> run_ends;

    std::vector<AhoCorasick::Match> matches;
    automaton_.find_all(text, matches);
    for (const auto& m : matches) raw.push_back({m.start, text::token_end(text, m.end), kinds_[m.pattern]});
    run_ends.push_back(raw.size());

    using Detector = void (*)(std::string_view, std::vector<RawFinding>&);
    for (Detector detector : {detect::digit_runs, detect::email_addresses, detect::high_entropy_tokens,
                              detect::hex_runs, detect::base64_runs, detect::separated_hex, detect::account_keys}) {
        detector(text, raw);
        run_ends.push_back(raw.size());
    }
    if (raw.empty()) return {};
    return ScanResult{merge_same_kind(merge_runs(raw, run_ends))};
}

}  // namespace vl::security
